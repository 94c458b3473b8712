// The tail rule of pmf/tail.h: where the kept window of a step begins and ends.
#include <gtest/gtest.h>

#include <cstdint>

#include "pmf/distributions.h"
#include "pmf/tail.h"
#include "testing/pmf_test_support.h"

using namespace hulvo;
using hulvo_test::makeSimple;

namespace {

// ---- tail rule

TEST(TailRule, ThresholdConstant) { EXPECT_EQ(tailThreshold, 5e-9); }

class TailRuleTest : public hulvo_test::ArenaTest {
 protected:
  // Values 10 to 14. From the left the sums run 1e-9, 3e-9, then about 0.5 at 12; from the right
  // 3e-9, then about 0.5 at 13. Those are the cuts for a threshold of 5e-9.
  Pmf* example() { return makeSimple(&h, 10, {1e-9, 2e-9, 0.5, 0.5 - 6e-9, 3e-9}); }
};

TEST_F(TailRuleTest, CutsOfASmallPmf) {
  Pmf* pmf = example();
  EXPECT_EQ(computeLeftTail(pmf, 5e-9), 12);
  EXPECT_EQ(computeRightTail(pmf, 5e-9), 13);
  EXPECT_EQ(computeLeftTail(pmf, tailThreshold), 12);
  EXPECT_EQ(computeRightTail(pmf, tailThreshold), 13);
}

TEST_F(TailRuleTest, ZeroThresholdKeepsTheWholeWindow) {
  Pmf* pmf = example();
  EXPECT_EQ(computeLeftTail(pmf, 0.0), 10);
  EXPECT_EQ(computeRightTail(pmf, 0.0), 14);
  // Even when the end entries are 0: the first comparison already succeeds.
  Pmf* zeroEnds = makeSimple(&h, 3, {0.0, 1.0, 0.0});
  EXPECT_EQ(computeLeftTail(zeroEnds, 0.0), 3);
  EXPECT_EQ(computeRightTail(zeroEnds, 0.0), 5);
}

// An unreachable threshold makes the cuts cross, left 15 against right 10, so a caller looping
// from left to right would visit nothing.
TEST_F(TailRuleTest, ThresholdAboveTheTotalMass) {
  Pmf* pmf = example();
  EXPECT_EQ(computeLeftTail(pmf, 1.5), 15);   // o + n
  EXPECT_EQ(computeRightTail(pmf, 1.5), 10);  // o
}

TEST_F(TailRuleTest, EndEntriesAtLeastTheThreshold) {
  Pmf* pmf = makeSimple(&h, 4, {0.3, 0.4, 0.3});
  // Equality counts as reaching the threshold. Each sum here is just the end entry, so 0.3 is
  // compared with itself and no rounding interferes.
  EXPECT_EQ(computeLeftTail(pmf, 0.3), 4);
  EXPECT_EQ(computeRightTail(pmf, 0.3), 6);
  EXPECT_EQ(computeLeftTail(pmf, 0.2), 4);
  EXPECT_EQ(computeRightTail(pmf, 0.2), 6);
}

TEST_F(TailRuleTest, APrefixSummingExactlyToTheThresholdEndsAtItsLastValue) {
  // These fractions add exactly in binary. From the left 0.25 + 0.25 meets 0.5 at value 1; from
  // the right 0.5 is met at value 2 at once, and 0.75 only after adding value 1.
  Pmf* pmf = makeSimple(&h, 0, {0.25, 0.25, 0.5});
  EXPECT_EQ(computeLeftTail(pmf, 0.5), 1);
  EXPECT_EQ(computeRightTail(pmf, 0.5), 2);
  EXPECT_EQ(computeRightTail(pmf, 0.75), 1);
}

// With no entries both functions return the offset: the left one exits before reading the first
// probability, and the right one never enters its loop.
TEST_F(TailRuleTest, EmptyWindow) {
  Pmf* pmf = allocateSimplePmf(&h, 7, 0);
  EXPECT_EQ(computeLeftTail(pmf, tailThreshold), 7);
  EXPECT_EQ(computeRightTail(pmf, tailThreshold), 7);
}

// Each function has its own message, so the tests also catch the two being swapped.
TEST_F(TailRuleTest, RequiresASimplePmf) {
  Pmf* joint = defaultJointPmf(&h, 2);
  Pmf* compound = createCompoundPmf(&h, {createAtomicSimplePmf(&h, 0)});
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
      // The loops below index `e` by value, which relies on the binomial's window starting at 0
      // and reaching n.
      const double* e = probabilities(pmf);
      std::int32_t left = computeLeftTail(pmf, tailThreshold);
      std::int32_t right = computeRightTail(pmf, tailThreshold);
      ASSERT_LE(left, right) << n << " " << p;
      // Adds in the same order as computeLeftTail, so the rounded sums agree and the strict bounds
      // need no tolerance.
      double s = 0;
      for (int k = 0; k < left; ++k) s += e[k];
      EXPECT_LT(s, tailThreshold);
      EXPECT_GE(s + e[left], tailThreshold);
      // The right side likewise adds from n downwards, as computeRightTail does; starting from the
      // small end in another order could round differently.
      s = 0;
      for (int k = n; k > right; --k) s += e[k];
      EXPECT_LT(s, tailThreshold);
      EXPECT_GE(s + e[right], tailThreshold);
    }
  }
}

}  // namespace
