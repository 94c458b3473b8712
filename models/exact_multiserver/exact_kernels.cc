#include "models/exact_multiserver/exact_kernels.h"

#include <algorithm>

#include "models/common/instruction_sets.h"
#include "models/common/lanes.h"

namespace hulvo {

namespace {

// Each set's kernels work in vectors of its own width (Vec: 2, 4 or 8
// counts), a row's rowLanes counts as one or more of them: a vector wider
// than the set's registers would be split through memory. Every count's
// products and sums are the same at any width, so the same bits.
template <InstructionSet S>
struct RowVecOf {
  using Type = Lanes2;
};
template <>
struct RowVecOf<InstructionSet::avx2> {
  using Type = Lanes4;
};
template <>
struct RowVecOf<InstructionSet::avx512> {
  using Type = Lanes8;
};

template <class Vec>
inline constexpr std::int64_t widthOf = sizeof(Vec) / sizeof(double);

// y[t] += sum over j of A[j] * b[t - j] over the counts of one vector: the
// arrivals that bring one row's counts to next counts (b at the count that
// arrives at the first of them with no arrival), in four partial sums so
// that the additions do not wait on each other.
template <class Vec>
[[gnu::always_inline]] inline void arrivalsOfLanesInFour(double* __restrict y, const double* __restrict b,
                                                         const double* __restrict A, std::int32_t arrivalsLength) {
  Vec sum[4] = {};
  std::int32_t j = 0;
  for (; j + 4 <= arrivalsLength; j += 4)
    for (std::int32_t q = 0; q < 4; ++q) {
      Vec v;
      loadLanes(v, b - (j + q));
      sum[q] += A[j + q] * v;
    }
  for (; j < arrivalsLength; ++j) {
    Vec v;
    loadLanes(v, b - j);
    sum[0] += A[j] * v;
  }
  Vec old;
  loadLanes(old, y);
  old += (sum[0] + sum[1]) + (sum[2] + sum[3]);
  storeLanes(y, old);
}

// The same with each sum in the order of the arrival numbers.
template <class Vec>
[[gnu::always_inline]] inline void arrivalsOfLanesInOrder(double* __restrict y, const double* __restrict b,
                                                          const double* __restrict A, std::int32_t arrivalsLength) {
  Vec sum = {};
  for (std::int32_t j = 0; j < arrivalsLength; ++j) {
    Vec v;
    loadLanes(v, b - j);
    sum += A[j] * v;
  }
  Vec old;
  loadLanes(old, y);
  old += sum;
  storeLanes(y, old);
}

// arrivalsOfLanesInFour over `width` counts for arrivalsLength L known
// when compiled: the same partial sums, each vector's loop unrolled.
template <std::int32_t L, class Vec>
[[gnu::always_inline]] inline void arrivalsInFour(double* __restrict to, const double* __restrict b,
                                                  const double* __restrict A, std::int64_t width) {
  for (std::int64_t t = 0; t < width; t += widthOf<Vec>) {
    Vec sum[4] = {};
#pragma GCC unroll 16
    for (std::int32_t j = 0; j < L; ++j) {
      Vec v;
      loadLanes(v, b + t - j);
      sum[j < L / 4 * 4 ? j % 4 : 0] += A[j] * v;
    }
    Vec old;
    loadLanes(old, to + t);
    old += (sum[0] + sum[1]) + (sum[2] + sum[3]);
    storeLanes(to + t, old);
  }
}

// Two vectors of counts at a time.
template <class Vec>
[[gnu::always_inline]] inline void arrivalsOfRowIn(double* __restrict y, const ArrivalWindow& w,
                                                   const double* __restrict e, const double* __restrict A,
                                                   std::int32_t arrivalsLength, bool fourSums) {
  constexpr std::int64_t W = widthOf<Vec>;
  if (w.width == 0) return;
  const double* b;
  if (w.padded) {
    double* __restrict copy = w.padded + w.offset;
    const double* __restrict row = e + w.from;
    for (std::int64_t n = 0; n <= w.upto - w.from; ++n) copy[n] = row[n];
    b = w.padded + (arrivalsLength - 1);
  } else {
    b = e + w.offset;
  }
  double* to = y + w.first;
  if (fourSums) {
    // The common lengths with the arrival numbers' loop unrolled.
    switch (arrivalsLength) {
#define HULVO_ARRIVALS_CASE(L) \
  case L: \
    return arrivalsInFour<L, Vec>(to, b, A, w.width);
      HULVO_ARRIVALS_CASE(1)
      HULVO_ARRIVALS_CASE(2) HULVO_ARRIVALS_CASE(3) HULVO_ARRIVALS_CASE(4) HULVO_ARRIVALS_CASE(5) HULVO_ARRIVALS_CASE(6)
          HULVO_ARRIVALS_CASE(7) HULVO_ARRIVALS_CASE(8) HULVO_ARRIVALS_CASE(9) HULVO_ARRIVALS_CASE(10)
              HULVO_ARRIVALS_CASE(11) HULVO_ARRIVALS_CASE(12) HULVO_ARRIVALS_CASE(13) HULVO_ARRIVALS_CASE(14)
                  HULVO_ARRIVALS_CASE(15) HULVO_ARRIVALS_CASE(16)
#undef HULVO_ARRIVALS_CASE
                      default : break;
    }
    std::int64_t t = 0;
    for (; t + 2 * W <= w.width; t += 2 * W) {
      arrivalsOfLanesInFour<Vec>(to + t, b + t, A, arrivalsLength);
      arrivalsOfLanesInFour<Vec>(to + t + W, b + t + W, A, arrivalsLength);
    }
    for (; t < w.width; t += W) arrivalsOfLanesInFour<Vec>(to + t, b + t, A, arrivalsLength);
  } else {
    for (std::int64_t t = 0; t < w.width; t += W) arrivalsOfLanesInOrder<Vec>(to + t, b + t, A, arrivalsLength);
  }
}

// The counts of the row's first rowLanes from `first` on take their
// coefficients times 1 at `from` and above, 0 below it (adding 0 to those
// below); the later counts up to span rounded up to rowLanes take them as
// they are. The rows and coefficients of the terms are looked up once, in
// the order they are added, for rows of up to `gathered` terms.
inline constexpr std::int64_t gathered = 16;

template <class Vec>
[[gnu::always_inline]] inline void addScaledRowsIn(double* __restrict y, const double* __restrict x,
                                                   std::int64_t stride, std::int64_t from, std::int64_t span,
                                                   const std::int32_t* rows, const std::int32_t* values,
                                                   std::int64_t count, bool descending, const double* p) {
  constexpr std::int64_t W = widthOf<Vec>;
  const std::int64_t first = from - from % rowLanes;
  const std::int64_t end = (span + rowLanes - 1) / rowLanes * rowLanes;
  const double* source[gathered];
  double coefficient[gathered];
  const bool looked = count <= gathered;
  if (looked)
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t q = descending ? count - 1 - i : i;
      source[i] = x + static_cast<std::int64_t>(rows[q]) * stride;
      coefficient[i] = p[values[q]];
    }
  for (std::int64_t t = first; t < end; t += W) {
    Vec sum;
    loadLanes(sum, y + t);
    if (t < first + rowLanes) {
      Vec active;
      for (std::int64_t lane = 0; lane < W; ++lane) active[lane] = t + lane >= from ? 1.0 : 0.0;
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t q = descending ? count - 1 - i : i;
        Vec v;
        loadLanes(v, x + static_cast<std::int64_t>(rows[q]) * stride + t);
        sum += (p[values[q]] * active) * v;
      }
    } else if (looked) {
      for (std::int64_t i = 0; i < count; ++i) {
        Vec v;
        loadLanes(v, source[i] + t);
        sum += coefficient[i] * v;
      }
    } else {
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t q = descending ? count - 1 - i : i;
        Vec v;
        loadLanes(v, x + static_cast<std::int64_t>(rows[q]) * stride + t);
        sum += p[values[q]] * v;
      }
    }
    storeLanes(y + t, sum);
  }
}

[[gnu::always_inline]] inline void copyScaledRowIn(double* __restrict y, const double* __restrict x, std::int64_t span,
                                                   double scale) {
  for (std::int64_t n = 0; n < span; ++n) y[n] = x[n] * scale;
}

[[gnu::always_inline]] inline void addRowsIn(double* __restrict w, const double* __restrict e, std::int64_t stride,
                                             std::int64_t rows) {
  for (std::int64_t r = 0; r < rows; ++r, e += stride)
    for (std::int64_t c = 0; c < stride; ++c) w[c] += e[c];
}

// What one processor runs.
struct ExactKernels {
  void (*arrivalsOfRow)(double*, const ArrivalWindow&, const double*, const double*, std::int32_t, bool);
  void (*addScaledRows)(double*, const double*, std::int64_t, std::int64_t, std::int64_t, const std::int32_t*,
                        const std::int32_t*, std::int64_t, bool, const double*);
  void (*copyScaledRow)(double*, const double*, std::int64_t, double);
  void (*addRows)(double*, const double*, std::int64_t, std::int64_t);
};

// The kernels of one instruction set, each the template above inlined into a
// function compiled for that set, and their table.
#define HULVO_EXACT_KERNELS(NAME, SET, TARGET) \
  struct NAME { \
    TARGET static void arrivalsOfRow(double* __restrict y, const ArrivalWindow& w, const double* __restrict e, \
                                     const double* __restrict A, std::int32_t arrivalsLength, bool fourSums) { \
      arrivalsOfRowIn<RowVecOf<InstructionSet::SET>::Type>(y, w, e, A, arrivalsLength, fourSums); \
    } \
    TARGET static void addScaledRows(double* __restrict y, const double* __restrict x, std::int64_t stride, \
                                     std::int64_t from, std::int64_t span, const std::int32_t* rows, \
                                     const std::int32_t* values, std::int64_t count, bool descending, \
                                     const double* p) { \
      addScaledRowsIn<RowVecOf<InstructionSet::SET>::Type>(y, x, stride, from, span, rows, values, count, descending, \
                                                           p); \
    } \
    TARGET static void copyScaledRow(double* __restrict y, const double* __restrict x, std::int64_t span, \
                                     double scale) { \
      copyScaledRowIn(y, x, span, scale); \
    } \
    TARGET static void addRows(double* __restrict w, const double* __restrict e, std::int64_t stride, \
                               std::int64_t rows) { \
      addRowsIn(w, e, stride, rows); \
    } \
    static constexpr ExactKernels table = {arrivalsOfRow, addScaledRows, copyScaledRow, addRows}; \
  };

HULVO_FOR_EACH_INSTRUCTION_SET(HULVO_EXACT_KERNELS)
#undef HULVO_EXACT_KERNELS

// Every set's table, in the order of InstructionSet.
#define HULVO_TABLE_OF(NAME, SET, TARGET) NAME::table,
constexpr ExactKernels tables[] = {HULVO_FOR_EACH_INSTRUCTION_SET(HULVO_TABLE_OF)};
#undef HULVO_TABLE_OF

// A copy, so that a call reads its kernel with one load.
ExactKernels selected = tables[static_cast<int>(widestInstructionSet())];

}  // namespace

ArrivalWindow arrivalWindow(std::int64_t span, std::int64_t firstCount, std::int64_t lastCount, std::int64_t origin,
                            std::int32_t arrivalsLength, double* padded) {
  ArrivalWindow w{};
  w.first = std::max<std::int64_t>(0, firstCount - origin);
  w.first -= w.first % rowLanes;
  const std::int64_t end = std::min<std::int64_t>(span, lastCount - origin + arrivalsLength);
  if (end <= w.first) return w;
  w.width = (end - w.first + rowLanes - 1) / rowLanes * rowLanes;
  const std::int64_t lowest = origin + w.first - (arrivalsLength - 1);
  const std::int64_t highest = origin + w.first + w.width - 1;
  w.from = std::max(lowest, firstCount) - firstCount;
  w.upto = std::min(highest, lastCount) - firstCount;
  w.padded = lowest >= firstCount && highest <= lastCount ? nullptr : padded;
  w.offset = w.padded ? w.from - (lowest - firstCount) : origin + w.first - firstCount;
  if (w.padded)
    for (std::int64_t q = 0; q < highest - lowest + 1; ++q) padded[q] = 0;
  return w;
}

void addRows(double* w, const double* e, std::int64_t stride, std::int64_t rows) {
  selected.addRows(w, e, stride, rows);
}

void arrivalsOfRow(double* y, const ArrivalWindow& window, const double* e, const double* arrivals,
                   std::int32_t arrivalsLength, bool fourSums) {
  selected.arrivalsOfRow(y, window, e, arrivals, arrivalsLength, fourSums);
}

void addScaledRows(double* y, const double* x, std::int64_t stride, std::int64_t from, std::int64_t span,
                   const std::int32_t* rows, const std::int32_t* values, std::int64_t count, bool descending,
                   const double* p) {
  selected.addScaledRows(y, x, stride, from, span, rows, values, count, descending, p);
}

void copyScaledRow(double* y, const double* x, std::int64_t span, double scale) {
  selected.copyScaledRow(y, x, span, scale);
}

void selectExactKernels(InstructionSet set) { selected = tables[static_cast<int>(set)]; }

void startOneMoreNarrow(const double* from, double* to, std::int64_t rows, const std::int32_t* next,
                        const double* service, std::int32_t values, const double* active, std::int32_t width) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const double* x = from + r * width;
    bool any = false;
    for (std::int32_t t = 0; t < width; ++t) any |= x[t] != 0.0;
    if (!any) continue;
    for (std::int32_t j = 0; j < values; ++j) {
      if (!(service[j] > 0)) continue;
      double* y = to + static_cast<std::int64_t>(next[j * rows + r]) * width;
      for (std::int32_t t = 0; t < width; ++t) y[t] += (service[j] * active[t]) * x[t];
    }
  }
}

}  // namespace hulvo
