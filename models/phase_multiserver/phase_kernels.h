// The inner kernels of the phase step (phase_step.cc). Its grids keep, for
// each number of busy servers and each count, the column of every phase
// vector's mass contiguous: the vectors of one count are where the work
// lies (a count below the servers holds a single count per number of busy
// servers, so a row over counts would be one entry long). Each kernel is one
// loop over such a column, in a table per instruction set, the widest the
// processor runs chosen when the module is loaded
// (models/common/instruction_sets.h): the same IEEE product and sum for
// each entry, lane by lane, so the same bits everywhere.
#pragma once

#include <cstdint>

namespace hulvo {

// A run of one phase vector's moves: the `length` entries x go to out, out +
// stride, ... (the columns of the vector's counts).
struct MoveRun {
  double* out;
  std::int64_t stride;
  const double* x;
  std::int64_t length;
};

// For each run in turn, out[c * stride + i] += x[i] * s[c] for i < length
// and every c < count with s[c] > 0: the moves of one phase vector, applied
// to its counts s. One call for all of a vector's runs, most of which are a
// few entries long.
void addMovesToCounts(const MoveRun* runs, std::int64_t runCount, const double* s, std::int64_t count);

// A piece of a level's update: y[i] += a * x[i] for i < length, or, when x
// is null, y[i] = 0.
struct LevelPiece {
  double* y;
  const double* x;
  double a;
  std::int64_t length;
};

// The pieces in turn (a server added to a level, phase_step.cc).
void addPieces(const LevelPiece* pieces, std::int64_t count);

// y[i] += a * x[i] for i < length.
void addMultiple(double* y, const double* x, double a, std::int64_t length);

// One column x of `length` entries and its arrival numbers k < count: each
// adds the products w[k] * x[i] to out[offsets[k] + i], and sums[k] receives
// their total: the lanes i % 8 of the whole vectors summed apart, the eight
// lane sums added in pairs, then the rest one by one.
inline constexpr std::int32_t sumLanes = 8;
void addArrivals(double* out, const std::int64_t* offsets, const double* w, std::int32_t count, const double* x,
                 std::int64_t length, double* sums);

// y[c * yStride + i] += (p * x[c * xStride + i]) * scale for i < length and
// c < counts where that x is above 0: new services of one split into the rows
// of each of its counts.
void addStarts(double* y, std::int64_t yStride, const double* x, std::int64_t xStride, std::int64_t length,
               std::int64_t counts, double p, double scale);

// The same at y[offsets[i]]: rows that a split scatters.
void addStartsAt(double* y, const std::int64_t* offsets, const double* x, std::int64_t length, double p, double scale);

// y[r * counts + c] = x[c * stride + r] for r < rows: columns of `rows`
// entries, one per count, laid out row by row.
void transposeColumns(double* y, const double* x, std::int64_t rows, std::int64_t stride, std::int64_t counts);

}  // namespace hulvo
