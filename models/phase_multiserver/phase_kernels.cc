/*
 * Runs the inner loops of the phase step over columns of doubles, with the same bits on every
 * processor. Each dispatched loop is written once as an inline function, wrapped in one struct per
 * instruction set and entered in that set's table. `selected` holds a copy of one table, and the
 * public functions forward through it, so it must be initialised before the first such call.
 * addStartsAt and transposeColumns are plain loops that bypass the tables. The kernels allocate
 * nothing and check no lengths or pointers: the caller owns the arrays and keeps them large
 * enough.
 */
#include "models/phase_multiserver/phase_kernels.h"

#include "models/common/instruction_sets.h"
#include "models/common/lanes.h"

namespace hulvo {

namespace {

// The loops of the kernels, each inlined into every instruction set's
// function (instruction_sets.h).

[[gnu::always_inline]] inline void addRunToCounts(double* __restrict out, std::int64_t stride,
                                                  const double* __restrict x, std::int64_t length,
                                                  const double* __restrict s, std::int64_t count) {
  for (std::int64_t c = 0; c < count; ++c) {
    const double e = s[c];
    // Written as a negation so that a NaN is skipped along with zeros and negatives. With s =
    // {0.5, 0, 0.25} and stride 10, x is added at out[0] on by 0.5 and at out[20] on by 0.25, and
    // the column at out[10] is not touched.
    if (!(e > 0)) continue;
    // The qualifier promises that the column does not overlap x; if it did, the vectorised loop
    // could read entries it had already changed.
    double* __restrict y = out + c * stride;
    for (std::int64_t i = 0; i < length; ++i) y[i] += x[i] * e;
  }
}

[[gnu::always_inline]] inline void addMovesToCountsOf(const MoveRun* runs, std::int64_t runCount, const double* s,
                                                      std::int64_t count) {
  // Runs may write to the same entries, so their order is part of the result: floating-point sums
  // taken in another order can differ in the last bits.
  for (std::int64_t r = 0; r < runCount; ++r)
    addRunToCounts(runs[r].out, runs[r].stride, runs[r].x, runs[r].length, s, count);
}

[[gnu::always_inline]] inline void addMultipleOf(double* __restrict y, const double* __restrict x, double a,
                                                 std::int64_t length) {
  // Product and sum are rounded separately. Fusing them in one instruction set would round once
  // and break the equality of bits between sets.
  for (std::int64_t i = 0; i < length; ++i) y[i] += a * x[i];
}

[[gnu::always_inline]] inline void zerosOf(double* __restrict y, std::int64_t length) {
  for (std::int64_t i = 0; i < length; ++i) y[i] = 0.0;
}

[[gnu::always_inline]] inline void addPiecesOf(const LevelPiece* pieces, std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k) {
    const LevelPiece& p = pieces[k];
    // A null x marks a fill, and `a` is then not read. Since pieces run in turn, a fill followed
    // by an add to the same y acts as an assignment, while the opposite order would erase the add.
    if (p.x == nullptr) {
      zerosOf(p.y, p.length);
    } else {
      addMultipleOf(p.y, p.x, p.a, p.length);
    }
  }
}

// The loop below advances by sumLanes but loads a whole Lanes8, so a difference in size would skip
// entries or count them twice.
static_assert(sizeof(Lanes8) == sumLanes * sizeof(double), "the lane sums of addArrivals are eight");

[[gnu::always_inline]] inline void addArrivalsOf(double* __restrict out, const std::int64_t* offsets, const double* w,
                                                 std::int32_t count, const double* __restrict x, std::int64_t length,
                                                 double* __restrict sums) {
  // The part that fills whole vectors: a length of 19 gives 16, so two vectors are taken and
  // entries 16 to 18 go through the tail loop. Below 8 it is 0 and only the tail runs.
  const std::int64_t whole = length - length % sumLanes;
  for (std::int32_t k = 0; k < count; ++k) {
    double* __restrict y = out + offsets[k];
    const double a = w[k];
    Lanes8 lanes = {};
    for (std::int64_t i = 0; i < whole; i += sumLanes) {
      Lanes8 v;
      Lanes8 old;
      loadLanes(v, x + i);
      loadLanes(old, y + i);
      // The same product goes to the row and to the lane sums, so sums[k] totals what was added
      // and not what the row held before.
      v = a * v;
      old += v;
      lanes += v;
      storeLanes(y + i, old);
    }
    // The pairing is fixed because another grouping would round differently. The tail is added to
    // this total afterwards, one entry at a time.
    double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (std::int64_t i = whole; i < length; ++i) {
      const double v = a * x[i];
      y[i] += v;
      sum += v;
    }
    // Overwrites whatever the caller had there; a length of 0 stores 0.
    sums[k] = sum;
  }
}

[[gnu::always_inline]] inline void addStartsOf(double* __restrict y, std::int64_t yStride, const double* __restrict x,
                                               std::int64_t xStride, std::int64_t length, std::int64_t counts, double p,
                                               double scale) {
  for (std::int64_t c = 0; c < counts; ++c) {
    double* __restrict to = y + c * yStride;
    const double* __restrict from = x + c * xStride;
    // Choosing 0.0 instead of branching keeps the loop a straight run over the column. A NaN or
    // negative entry also adds 0.0. The grouping (p * x) * scale is the same as in addStartsAt and
    // has to stay so for both to round alike.
    for (std::int64_t i = 0; i < length; ++i) to[i] += from[i] > 0 ? (p * from[i]) * scale : 0.0;
  }
}

// The kernels of one instruction set: each member is one of the loops above
// inlined into a function compiled for that set.
#define HULVO_PHASE_KERNELS(NAME, SET, TARGET) \
  struct NAME { \
    TARGET static void addMovesToCounts(const MoveRun* runs, std::int64_t runCount, const double* s, \
                                        std::int64_t count) { \
      addMovesToCountsOf(runs, runCount, s, count); \
    } \
    TARGET static void addPieces(const LevelPiece* pieces, std::int64_t count) { addPiecesOf(pieces, count); } \
    TARGET static void addMultiple(double* __restrict y, const double* __restrict x, double a, std::int64_t length) { \
      addMultipleOf(y, x, a, length); \
    } \
    TARGET static void addArrivals(double* __restrict out, const std::int64_t* offsets, const double* w, \
                                   std::int32_t count, const double* __restrict x, std::int64_t length, \
                                   double* __restrict sums) { \
      addArrivalsOf(out, offsets, w, count, x, length, sums); \
    } \
    TARGET static void addStarts(double* __restrict y, std::int64_t yStride, const double* __restrict x, \
                                 std::int64_t xStride, std::int64_t length, std::int64_t counts, double p, \
                                 double scale) { \
      addStartsOf(y, yStride, x, xStride, length, counts, p, scale); \
    } \
  };

// The loops must be inlined here, since only code inside a TARGET function is compiled for that
// set.
HULVO_FOR_EACH_INSTRUCTION_SET(HULVO_PHASE_KERNELS)
#undef HULVO_PHASE_KERNELS

// What one processor runs.
struct PhaseKernels {
  void (*addMovesToCounts)(const MoveRun*, std::int64_t, const double*, std::int64_t);
  void (*addPieces)(const LevelPiece*, std::int64_t);
  void (*addMultiple)(double*, const double*, double, std::int64_t);
  void (*addArrivals)(double*, const std::int64_t*, const double*, std::int32_t, const double*, std::int64_t, double*);
  void (*addStarts)(double*, std::int64_t, const double*, std::int64_t, std::int64_t, std::int64_t, double, double);
};

// The table of the kernel struct K.
template <class K>
constexpr PhaseKernels tableOf() {
  // Filled by position, so the order must follow the fields of PhaseKernels. The five signatures
  // differ, so a swap does not compile.
  return {K::addMovesToCounts, K::addPieces, K::addMultiple, K::addArrivals, K::addStarts};
}

// Every set's table, in the order of InstructionSet.
#define HULVO_TABLE_OF(NAME, SET, TARGET) tableOf<NAME>(),
// Indexed by the number of the instruction set, which holds because the structs and this table
// come from the same list.
constexpr PhaseKernels tables[] = {HULVO_FOR_EACH_INSTRUCTION_SET(HULVO_TABLE_OF)};
#undef HULVO_TABLE_OF

// A copy, so that a call reads its kernel with one load.
PhaseKernels selected = tables[static_cast<int>(widestInstructionSet())];

}  // namespace

void addMovesToCounts(const MoveRun* runs, std::int64_t runCount, const double* s, std::int64_t count) {
  selected.addMovesToCounts(runs, runCount, s, count);
}

void addPieces(const LevelPiece* pieces, std::int64_t count) { selected.addPieces(pieces, count); }

void addMultiple(double* y, const double* x, double a, std::int64_t length) { selected.addMultiple(y, x, a, length); }

void addArrivals(double* out, const std::int64_t* offsets, const double* w, std::int32_t count, const double* x,
                 std::int64_t length, double* sums) {
  selected.addArrivals(out, offsets, w, count, x, length, sums);
}

void addStarts(double* y, std::int64_t yStride, const double* x, std::int64_t xStride, std::int64_t length,
               std::int64_t counts, double p, double scale) {
  selected.addStarts(y, yStride, x, xStride, length, counts, p, scale);
}

void addStartsAt(double* y, const std::int64_t* offsets, const double* x, std::int64_t length, double p, double scale) {
  // Taken one entry at a time, so offsets that repeat add up correctly. Entries not above 0 leave
  // their target untouched.
  for (std::int64_t i = 0; i < length; ++i)
    if (x[i] > 0) y[offsets[i]] += (p * x[i]) * scale;
}

// The stride may exceed `rows`, and the gap is dropped: with 2 rows, 3 counts and stride 4, x[0],
// x[4], x[8] become y[0] to y[2], and x[1], x[5], x[9] become y[3] to y[5].
void transposeColumns(double* y, const double* x, std::int64_t rows, std::int64_t stride, std::int64_t counts) {
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < counts; ++c) y[r * counts + c] = x[c * stride + r];
}

}  // namespace hulvo
