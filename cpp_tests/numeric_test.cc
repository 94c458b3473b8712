// The guarded numeric functions, createPmfFromRealArray and the
// tail rule of pmf/tail.h.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "containers/containers.h"
#include "cpp_tests/test_support.h"
#include "pmf/distributions.h"
#include "pmf/numeric.h"
#include "pmf/tail.h"

using namespace hulvo;
using hulvo_test::makeSimple;

namespace {

// Gives the createPmfFromRealArray tests an arena; the plain functions above them use TEST without
// one.
class NumericTest : public hulvo_test::ArenaTest {};

// ---- floor and ceiling

TEST(NumericFloorCeiling, NegativeAndWholeValues) {
  // Rounding goes towards minus infinity, not towards zero: a plain cast would give -1.
  EXPECT_EQ(ifloor(-1.5), -2);
  EXPECT_EQ(iceiling(-1.5), -1);
  EXPECT_EQ(ifloor(2.0), 2);
  EXPECT_EQ(iceiling(2.0), 2);
  EXPECT_EQ(ifloor(2.7), 2);
  EXPECT_EQ(iceiling(2.2), 3);
  EXPECT_EQ(ifloor(-0.0), 0);
  EXPECT_EQ(iceiling(-0.5), 0);
  EXPECT_EQ(ifloor(2147483647.0), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
  // would give a wider type.
  EXPECT_EQ(iceiling(-2147483648.0), -2147483647 - 1);
}

TEST(NumericFloorCeiling, OutsideTheIntRangeSaturates) {
  // Outside the int range this implementation saturates and maps NaN to 0.
  EXPECT_EQ(ifloor(1e300), INT32_MAX);
  EXPECT_EQ(iceiling(-1e300), INT32_MIN);
  EXPECT_EQ(ifloor(std::numeric_limits<double>::infinity()), INT32_MAX);
  EXPECT_EQ(iceiling(std::nan("")), 0);
}

// ---- guarded functions

TEST(NumericGuarded, SafeSqrt) {
  EXPECT_EQ(safeSqrt(4.0), 2.0);
  EXPECT_EQ(safeSqrt(0.0), 0.0);
  double negativeZero = safeSqrt(-0.0);
  EXPECT_EQ(negativeZero, 0.0);
  // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign bit is tested separately.
  EXPECT_TRUE(std::signbit(negativeZero));
  // NaN is not below 0, so it passes through instead of raising.
  EXPECT_TRUE(std::isnan(safeSqrt(std::nan(""))));
  EXPECT_HULVO_ERROR(safeSqrt(-1e-300), msg::sqrtOfNegative);
  EXPECT_HULVO_ERROR(safeSqrt(-4.0), msg::sqrtOfNegative);
  EXPECT_HULVO_ERROR(safeSqrt(-std::numeric_limits<double>::infinity()), msg::sqrtOfNegative);
}

TEST(NumericGuarded, SafeLog) {
  EXPECT_EQ(safeLog(1.0), 0.0);
  // exp(2.0) is rounded, so the expected value is the library's logarithm of the same double and
  // not a literal 2.
  EXPECT_EQ(safeLog(std::exp(2.0)), std::log(std::exp(2.0)));
  double minusInfinity = safeLog(0.0);
  EXPECT_TRUE(std::isinf(minusInfinity));
  EXPECT_LT(minusInfinity, 0);
  EXPECT_TRUE(std::isinf(safeLog(-0.0)));  // -0.0 is not below 0
  EXPECT_HULVO_ERROR(safeLog(-1e-300), msg::logOfNegative);
  EXPECT_HULVO_ERROR(safeLog(-1.0), msg::logOfNegative);
}

TEST(NumericGuarded, SafePow) {
  EXPECT_EQ(safePow(2.0, 10.0), 1024.0);
  // A negative base is accepted when the result is finite. The cube root form below fails because
  // pow gives NaN for a negative base with a fractional exponent.
  EXPECT_EQ(safePow(-8.0, 1.0), -8.0);
  EXPECT_EQ(safePow(0.0, 0.0), 1.0);
  EXPECT_EQ(safePow(0.0, 2.0), 0.0);
  EXPECT_EQ(safePow(1e-200, 2.0), 0.0);  // underflow is finite
  EXPECT_HULVO_ERROR(safePow(0.0, -1.0), msg::invalidPow);
  EXPECT_HULVO_ERROR(safePow(-8.0, 1.0 / 3.0), msg::invalidPow);
  // 1e400 lies beyond the largest double, so the overflow to infinity is reported, unlike the
  // underflow to 0 above.
  EXPECT_HULVO_ERROR(safePow(10.0, 400.0), msg::invalidPow);
  EXPECT_HULVO_ERROR(safePow(std::nan(""), 2.0), msg::invalidPow);
}

// ---- random numbers

TEST(NumericRandom, RandomRealIsRandOverIntMax) {
  std::srand(12345);
  int expected = std::rand();
  // Seeding again with the same value replays the sequence, so randomReal must make exactly one
  // draw and get the number already seen.
  std::srand(12345);
  EXPECT_EQ(randomReal(), expected / 2147483647.0);
  for (int i = 0; i < 1000; ++i) {
    double r = randomReal();
    EXPECT_GE(r, 0.0);
    // The upper end is included: a draw of 2147483647 gives exactly 1.
    EXPECT_LE(r, 1.0);
  }
}

TEST(NumericRandom, RandomIntIsRandModuloN) {
  std::srand(777);
  int expected = std::rand() % 7;
  // The replayed seed makes the next draw the one that `expected` was computed from.
  std::srand(777);
  EXPECT_EQ(randomInt(7), expected);
  bool seen[5] = {};
  for (int i = 0; i < 2000; ++i) {
    int r = randomInt(5);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 5);
    // The range assertions above are ASSERTs, so a value outside 0 to 4 ends the test before it
    // could index past the array.
    seen[r] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
  EXPECT_EQ(randomInt(1), 0);
  // n <= 0 has no meaning: 0, never a division by zero.
  EXPECT_EQ(randomInt(0), 0);
  EXPECT_EQ(randomInt(-3), 0);
}

// ---- createPmfFromRealArray

TEST_F(NumericTest, CreatePmfFromRealArrayClampsAndTrims) {
  // The weights 2.0 and 3.0 both count as 1, hence 0.5 and 0.5; plain normalising would give 0.4
  // and 0.6. The outer zeros are trimmed, so the window starts at 1, and the zero between the two
  // positive entries stays.
  RealArray* weights = initializeRealArray(&h, {0, 2.0, 0, 3.0, 0});
  std::uint64_t before = h.currentMemoryUse;
  Pmf* pmf = createPmfFromRealArray(&h, weights);
  ASSERT_EQ(pmf->kind, simpleKind);
  EXPECT_EQ(pmf->simple.offset, 1);
  ASSERT_EQ(pmf->simple.length, 3);
  EXPECT_EQ(probabilities(pmf)[0], 0.5);
  EXPECT_EQ(probabilities(pmf)[1], 0.0);
  EXPECT_EQ(probabilities(pmf)[2], 0.5);
  // 40 bytes plus 3 doubles make 64, so nothing else may remain charged to the arena.
  EXPECT_EQ(h.currentMemoryUse - before, 40u + 8 * 3);  // only the pmf record
}

TEST_F(NumericTest, CreatePmfFromRealArrayNormalisesAndSkipsNonPositiveEntries) {
  // The positive entries sit at 1 and 3 and sum to 1. The negative ones count as no mass, and at
  // the ends they are trimmed like zeros.
  Pmf* pmf = createPmfFromRealArray(&h, initializeRealArray(&h, {-1.0, 0.25, -0.0, 0.75, 0.0, -2.0}));
  EXPECT_EQ(pmf->simple.offset, 1);
  ASSERT_EQ(pmf->simple.length, 3);
  EXPECT_EQ(probabilities(pmf)[0], 0.25);
  EXPECT_EQ(probabilities(pmf)[1], 0.0);
  EXPECT_EQ(probabilities(pmf)[2], 0.75);

  Pmf* single = createPmfFromRealArray(&h, initializeRealArray(&h, {0.1}));
  EXPECT_EQ(single->simple.offset, 0);
  ASSERT_EQ(single->simple.length, 1);
  // 0.1 divided by the total of 0.1 is 1.
  EXPECT_EQ(probabilities(single)[0], 1.0);

  Pmf* wide = createPmfFromRealArray(&h, initializeRealArray(&h, {0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(wide->simple.offset, 0);
  ASSERT_EQ(wide->simple.length, 4);
  // These decimals have no exact binary form, so the comparison allows for rounding.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(probabilities(wide)[i], 0.1 * (i + 1), 1e-15);
}

TEST_F(NumericTest, CreatePmfFromRealArrayWithoutPositiveEntryIsEmpty) {
  RealArray* zeros = initializeRealArray(&h, {0.0, -1.0, 0.0});
  std::uint64_t before = h.currentMemoryUse;
  {
    hulvo_test::CountingMemory memory;
    // No entry is positive, so there is no total to divide by and the call must throw.
    EXPECT_HULVO_ERROR(createPmfFromRealArray(&h, zeros), msg::emptyPmf);
    EXPECT_HULVO_ERROR(createPmfFromRealArray(&h, nullptr), msg::emptyPmf);
    // Work storage must be gone even though both calls ended in an exception.
    EXPECT_EQ(memory.live(), 0);
  }
  // An array of length 0 (array creation never makes one, so built by hand here).
  auto* empty = static_cast<RealArray*>(hmalloc(&h, 32));
  empty->length = 0;
  EXPECT_HULVO_ERROR(createPmfFromRealArray(&h, empty), msg::emptyPmf);
  // The 32 bytes are the hand-built array; the failed calls add no charge.
  EXPECT_EQ(h.currentMemoryUse, before + 32);
}

TEST_F(NumericTest, CreatePmfFromRealArrayDestroysItsAccumulatorOnEveryPath) {
  long failures = hulvo_test::sweepOutOfMemory(&h, [&] {
    RealArray* weights = initializeRealArray(&h, {0.0, 0.5, 0.25, 0.0, 0.125, 0.125, 0.0});
    Pmf* pmf = createPmfFromRealArray(&h, weights);
    // Positive entries stand at 1, 2, 4 and 5, so the window runs from 1 to 5 and keeps the zero
    // at 3.
    EXPECT_EQ(pmf->simple.offset, 1);
    EXPECT_EQ(pmf->simple.length, 5);
  });
  EXPECT_GE(failures, 3);  // the array, at least one accumulator window, the pmf
  hulvo_test::CountingMemory memory;
  createPmfFromRealArray(&h, initializeRealArray(&h, {0.5, 0.5, 0.5}));
  EXPECT_EQ(memory.live(), 2);  // the array and the pmf; the accumulator is gone
  // Nothing is flagged, so the sweep takes both remaining blocks.
  release(&h);
  EXPECT_EQ(memory.live(), 0);
}

// ---- tail rule

TEST(TailRule, ThresholdConstant) { EXPECT_EQ(tailThreshold, 5e-9); }

class TailRuleTest : public hulvo_test::ArenaTest {
 protected:
  // The window covers 10 to 14. The light ends hold 3e-9 on each side, below the 5e-9 threshold,
  // and the entries sum to 1.
  Pmf* example() { return makeSimple(&h, 10, {1e-9, 2e-9, 0.5, 0.5 - 6e-9, 3e-9}); }
};

TEST_F(TailRuleTest, CutsOfASmallPmf) {
  Pmf* pmf = example();
  // From the left the sums are 1e-9 and 3e-9, and the entry at 12 takes them past 5e-9. From the
  // right 3e-9 falls short at 14 and the entry at 13 reaches the threshold.
  EXPECT_EQ(computeLeftTail(pmf, 5e-9), 12);
  EXPECT_EQ(computeRightTail(pmf, 5e-9), 13);
  EXPECT_EQ(computeLeftTail(pmf, tailThreshold), 12);
  EXPECT_EQ(computeRightTail(pmf, tailThreshold), 13);
}

TEST_F(TailRuleTest, ZeroThresholdKeepsTheWholeWindow) {
  Pmf* pmf = example();
  // A sum of at least 0 is reached at the first entry from either side.
  EXPECT_EQ(computeLeftTail(pmf, 0.0), 10);
  EXPECT_EQ(computeRightTail(pmf, 0.0), 14);
  // Even when the end entries are 0: the first comparison already succeeds.
  Pmf* zeroEnds = makeSimple(&h, 3, {0.0, 1.0, 0.0});
  EXPECT_EQ(computeLeftTail(zeroEnds, 0.0), 3);
  EXPECT_EQ(computeRightTail(zeroEnds, 0.0), 5);
}

TEST_F(TailRuleTest, ThresholdAboveTheTotalMass) {
  Pmf* pmf = example();
  // The sum does not reach 1.5, so the left cut ends one past the window, 10 + 5 = 15, and the
  // right cut ends at the offset. Left is then greater than right, which callers have to allow
  // for.
  EXPECT_EQ(computeLeftTail(pmf, 1.5), 15);  // o + n
  EXPECT_EQ(computeRightTail(pmf, 1.5), 10);  // o
}

TEST_F(TailRuleTest, EndEntriesAtLeastTheThreshold) {
  Pmf* pmf = makeSimple(&h, 4, {0.3, 0.4, 0.3});
  // Reaching the threshold exactly is enough, so the first entry on each side already stops the
  // search.
  EXPECT_EQ(computeLeftTail(pmf, 0.3), 4);
  EXPECT_EQ(computeRightTail(pmf, 0.3), 6);
  EXPECT_EQ(computeLeftTail(pmf, 0.2), 4);
  EXPECT_EQ(computeRightTail(pmf, 0.2), 6);
}

TEST_F(TailRuleTest, APrefixSummingExactlyToTheThresholdEndsAtItsLastValue) {
  // Quarters and halves are exact in binary, so the sums hit the thresholds without rounding: 0.25
  // + 0.25 is 0.5 at value 1, and from the right 0.5 + 0.25 is 0.75 at value 1.
  Pmf* pmf = makeSimple(&h, 0, {0.25, 0.25, 0.5});
  EXPECT_EQ(computeLeftTail(pmf, 0.5), 1);
  EXPECT_EQ(computeRightTail(pmf, 0.5), 2);
  EXPECT_EQ(computeRightTail(pmf, 0.75), 1);
}

TEST_F(TailRuleTest, EmptyWindow) {
  Pmf* pmf = allocateSimplePmf(&h, 7, 0);
  // With offset 7 and length 0 both fallback results, offset plus length and offset, are 7.
  EXPECT_EQ(computeLeftTail(pmf, tailThreshold), 7);
  EXPECT_EQ(computeRightTail(pmf, tailThreshold), 7);
}

TEST_F(TailRuleTest, RequiresASimplePmf) {
  Pmf* joint = defaultJointPmf(&h, 2);
  Pmf* compound = createCompoundPmf(&h, {createAtomicSimplePmf(&h, 0)});
  // The two sides raise different messages, so each function is tested with both wrong kinds.
  EXPECT_HULVO_ERROR(computeLeftTail(joint, tailThreshold), msg::leftTailNeedsSimple);
  EXPECT_HULVO_ERROR(computeRightTail(joint, tailThreshold), msg::rightTailNeedsSimple);
  EXPECT_HULVO_ERROR(computeLeftTail(compound, tailThreshold), msg::leftTailNeedsSimple);
  EXPECT_HULVO_ERROR(computeRightTail(compound, tailThreshold), msg::rightTailNeedsSimple);
}

// The defining property on binomials: the values dropped on either side
// carry less than t, and the cut value itself brings the sum to t.
TEST_F(TailRuleTest, DroppedMassIsBelowTheThresholdOnEachSide) {
  const int ns[] = {1, 10, 100, 1000, 3000};
  const double ps[] = {0.01, 0.3, 0.5, 0.9};
  for (int n : ns) {
    for (double p : ps) {
      Pmf* pmf = binomial(&h, n, p);
      // The loops index `e` by value, which relies on the window of the binomial starting at 0 and
      // reaching n.
      const double* e = probabilities(pmf);
      std::int32_t left = computeLeftTail(pmf, tailThreshold);
      std::int32_t right = computeRightTail(pmf, tailThreshold);
      ASSERT_LE(left, right) << n << " " << p;
      double s = 0;
      // When left is 0 nothing is dropped and the sum stays 0.
      for (int k = 0; k < left; ++k) s += e[k];
      EXPECT_LT(s, tailThreshold);
      // Adding the cut value must reach the threshold; otherwise the cut could have gone further
      // in.
      EXPECT_GE(s + e[left], tailThreshold);
      s = 0;
      // Summing runs from n inwards, mirroring the left side, and stops short of the cut value
      // itself.
      for (int k = n; k > right; --k) s += e[k];
      EXPECT_LT(s, tailThreshold);
      EXPECT_GE(s + e[right], tailThreshold);
    }
  }
}

}  // namespace
