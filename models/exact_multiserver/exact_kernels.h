// The tile kernels of the exact step (exact_step.cc). A tile holds, for a few
// next counts side by side, the rows of every number of clocks the step
// reaches: row r of k clocks at tile + (its block's start + r) * width, one
// double per count. A full tile is eight counts wide, one vector per row;
// the vector kernels are compiled for AVX-512, AVX2 and the portable default
// and chosen when the module is loaded, with the same products and sums lane
// by lane, so the same bits. Narrow tiles (fewer counts, where the rows are
// many) run the scalar kernels.
#pragma once

#include <cstdint>

namespace hulvo {

// The counts of a full tile.
inline constexpr std::int32_t tileLanes = 8;

// The rows that arrivalsOfRun copies at a time where a run needs zero
// padding: its `padded` scratch holds paddedRows * (arrival window + 8)
// doubles.
inline constexpr std::int64_t paddedRows = 64;

// w[c] += e[r * stride + c] for every row r < rows and c < stride: the mass
// of each count of a departure run.
void addRows(double* w, const double* e, std::int64_t stride, std::int64_t rows);

// Departures and arrivals of one run into a full tile: row r of the run
// (entries e + r * stride, the group's counts `firstCount` to `lastCount`)
// adds to tile row to[r] (r when `to` is null), at each of the tile's
// counts, the sum over the arrival numbers j of arrivals[j] times the row at
// the count that reaches it with j arrivals. `origin` is the count that
// reaches the tile's first count with no arrival. Each sum is made of four
// partial sums, then added to the tile.
void arrivalsOfRun(double* tile, const std::int32_t* to, const double* e, std::int64_t stride, std::int64_t rows,
                   std::int64_t firstCount, std::int64_t lastCount, std::int64_t origin, const double* arrivals,
                   std::int32_t arrivalsLength, double* padded);

// The same into a narrow tile, `width` counts a row of which the first
// `span` are the step's: each sum is formed in the order of the arrival
// numbers, then added to the tile.
void arrivalsOfRunNarrow(double* tile, std::int32_t width, std::int32_t span, const std::int32_t* to, const double* e,
                         std::int64_t stride, std::int64_t rows, std::int64_t firstCount, std::int64_t lastCount,
                         std::int64_t origin, const double* arrivals, std::int32_t arrivalsLength);

// One more busy server for the rows of k clocks of a full tile (`from`,
// `rows` of them) into the rows of k + 1 clocks (`to`): for each service
// value j listed in `positive`, row r adds coefficient[j * 8 + t] times its
// count t to row next[j * rows + r]. coefficient[j * 8 + t] is the service
// pmf's j-th entry where count t takes one more clock, else 0.
void startOneMoreInTile(const double* from, double* to, std::int64_t rows, const std::int32_t* next,
                        const std::int32_t* positive, std::int32_t positives, const double* coefficient);

// The same on a narrow tile (or a single column, width 1): at the counts t
// where `active` is 1, every row that holds mass gives (service[j] *
// active[t]) times its count t to row next[j * rows + r], for each value j
// of positive probability.
void startOneMoreNarrow(const double* from, double* to, std::int64_t rows, const std::int32_t* next,
                        const double* service, std::int32_t values, const double* active, std::int32_t width);

// y[r * ystride + n] = x[r * xstride + n] * scale for n < span and r < rows:
// a count's final rows from a tile into the new state.
void copyScaled(double* y, std::int64_t ystride, const double* x, std::int64_t xstride, std::int64_t rows,
                std::int64_t span, double scale);

}  // namespace hulvo
