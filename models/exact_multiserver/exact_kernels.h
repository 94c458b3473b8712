// The row kernels of the exact step (exact_step.cc): each works on one row
// of a number of clocks, over a range of counts side by side. The vector
// kernels are compiled into a table per instruction set, the widest the
// processor offers chosen when the module is loaded
// (models/common/instruction_sets.h): the same products and sums count by
// count, so the same bits.
#pragma once

#include <cstdint>

#include "models/common/instruction_sets.h"

namespace hulvo {

// The counts a row kernel works on at once (one AVX-512 vector, two AVX2 or
// four SSE2 ones): every row given to them has room for its span rounded up
// to a multiple of this.
inline constexpr std::int32_t rowLanes = 8;

// w[c] += e[r * stride + c] for every row r < rows and c < stride: the mass
// of each count of a departure run.
void addRows(double* w, const double* e, std::int64_t stride, std::int64_t rows);

// Departures and arrivals of the rows of a departure run (the group's counts
// firstCount to lastCount) into rows of next counts: y[t] += the sum over
// the arrival numbers j of arrivals[j] times the row at count origin + t - j
// (0 outside the group's counts), for every t < span that the rows reach.
// The window is where the sums lie, the same for every row of the run:
// where the counts they read leave the group's range, the rows are read
// through `padded` (room for span + arrivalsLength + 2 * rowLanes doubles),
// whose padding arrivalWindow zeroes.
struct ArrivalWindow {
  std::int64_t first;  // the first t summed (a multiple of rowLanes)
  std::int64_t width;  // the t summed (a multiple of rowLanes; 0: none)
  std::int64_t from;   // the row's entries read, from .. upto
  std::int64_t upto;
  double* padded;       // null where the row is read where it lies
  std::int64_t offset;  // where `from` goes in `padded`, else where the sums read the row from
};
ArrivalWindow arrivalWindow(std::int64_t span, std::int64_t firstCount, std::int64_t lastCount, std::int64_t origin,
                            std::int32_t arrivalsLength, double* padded);

// With fourSums each sum is made of four partial sums (the arrival numbers
// by their remainder mod 4, the last arrivalsLength mod 4 in the first),
// else formed in the order of the arrival numbers; then added to y, which
// has room for span rounded up to a multiple of rowLanes.
void arrivalsOfRow(double* y, const ArrivalWindow& window, const double* e, const double* arrivals,
                   std::int32_t arrivalsLength, bool fourSums);

// y[n] += p[values[q]] * x[rows[q] * stride + n] for from <= n < span, for
// q = 0 .. count - 1 in turn (descending: from count - 1 down): a row's new
// services, from the rows of one clock less. The rows (y's and x's) have
// room for span rounded up to a multiple of rowLanes.
void addScaledRows(double* y, const double* x, std::int64_t stride, std::int64_t from, std::int64_t span,
                   const std::int32_t* rows, const std::int32_t* values, std::int64_t count, bool descending,
                   const double* p);

// y[n] = x[n] * scale for n < span: a final row into the new state.
void copyScaledRow(double* y, const double* x, std::int64_t span, double scale);

// Which table the vector kernels above run from: the widest set at load, or
// another (for tests that compare them).
void selectExactKernels(InstructionSet set);

// One more busy server for rows of k clocks (`from`, `rows` of them, each
// `width` counts) into the rows of k + 1 clocks (`to`): at the counts t where
// `active` is 1, every row r that holds mass gives (service[j] * active[t])
// times its count t to row next[j * rows + r], for each value j of positive
// probability (a reset's start rounds, one count wide).
void startOneMoreNarrow(const double* from, double* to, std::int64_t rows, const std::int32_t* next,
                        const double* service, std::int32_t values, const double* active, std::int32_t width);

}  // namespace hulvo
