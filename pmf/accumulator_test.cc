/*
 * Checks accumulators against windows, entries, totals and error messages worked out by hand.
 * Tests put weighted samples in, ask for pmfs in the arena of the fixture's `h`, and compare the
 * results. Several go on using an accumulator after a refused sample or an earlier toPmf, so
 * neither may disturb the weights already collected.
 */
#include <climits>
#include <cmath>
#include <vector>

#include "pmf/accumulator.h"
#include "testing/pmf_test_support.h"

namespace hulvo {
namespace {

using hulvo_test::ArenaTest;
using hulvo_test::entries;
using Accumulators = ArenaTest;

struct Window {
  std::int32_t offset, length;
};

TEST_F(Accumulators, WindowsGrowGeometrically) {
  SimpleAccumulator a(&h);
  // A value above the window gives length 2 * (value - offset + 1), so 7 takes {5, 1} to {5, 6}. A
  // value below keeps the end: for 3 the end is 11, the length 2 * (11 - 3) = 16, and the offset
  // 11 - 16 is held at 0. 15 still fits in {0, 16}; 16 does not.
  const struct {
    std::int32_t value;
    Window after;
  } puts[] = {{5, {5, 1}}, {7, {5, 6}}, {3, {0, 16}}, {15, {0, 16}}, {16, {0, 34}}};
  for (const auto& p : puts) {
    a.putSingle(0.1, p.value);
    EXPECT_EQ(a.offset, p.after.offset) << "after " << p.value;
    EXPECT_EQ(a.length, p.after.length) << "after " << p.value;
  }
}

TEST_F(Accumulators, WeightRule) {
  // A weight above 1 counts as 1, so 1.5 at 1 and 0.5 at 2 total 1.5 and give 2/3 and 1/3. Zero
  // and negative weights are skipped and do not widen the support: the last case keeps only value
  // 3.
  const struct {
    std::vector<std::pair<double, std::int32_t>> puts;
    std::int32_t offset;
    std::vector<double> probabilities;
    double total;
  } cases[] = {
      {{{0.5, 0}, {0.5, 2}}, 0, {0.5, 0, 0.5}, 1.0},
      {{{0.2, 4}, {0.2, 6}}, 4, {0.5, 0, 0.5}, 0.4},
      {{{1.5, 1}, {0.5, 2}}, 1, {2.0 / 3, 1.0 / 3}, 1.5},
      {{{0.0, 0}, {-0.5, 1}, {0.25, 3}}, 3, {1.0}, 0.25},
  };
  for (const auto& c : cases) {
    SimpleAccumulator a(&h);
    for (auto [w, v] : c.puts) a.putSingle(w, v);
    double total = -1;
    Pmf* p = a.toPmf(&total);
    EXPECT_EQ(p->simple.offset, c.offset);
    ASSERT_EQ(entries(p).size(), c.probabilities.size());
    for (std::size_t i = 0; i < c.probabilities.size(); ++i) EXPECT_DOUBLE_EQ(entries(p)[i], c.probabilities[i]);
    EXPECT_DOUBLE_EQ(total, c.total);
  }
  SimpleAccumulator ignored(&h);
  ignored.putSingle(0.0, 1);
  ignored.putSingle(-0.5, 1);
  EXPECT_TRUE(ignored.isEmpty());
  EXPECT_HULVO_ERROR(ignored.toPmf(), "Empty pmf");
}

TEST_F(Accumulators, RefusedPutsLeaveTheAccumulatorAsItWas) {
  SimpleAccumulator a(&h);
  a.putSingle(1.0, 0);
  // Covering INT_MAX from offset 0 would need a length of 2 * 2^31, beyond 32 bits.
  EXPECT_HULVO_ERROR(a.putSingle(1.0, INT_MAX), "Out of memory");
  EXPECT_HULVO_ERROR(a.putSingle(1.0, -1), "Negative integer in pmf support");
  EXPECT_EQ(a.offset, 0);
  EXPECT_EQ(a.length, 1);
  EXPECT_EQ(entries(a.toPmf()), std::vector<double>{1.0});

  SimpleAccumulator top(&h);
  // A first put makes a window of one entry wherever it falls, so INT_MAX fits and its repeat
  // needs no growth; reaching down to 0 would.
  top.putSingle(1.0, INT_MAX);
  top.putSingle(1.0, INT_MAX);
  EXPECT_HULVO_ERROR(top.putSingle(1.0, 0), "Out of memory");
  EXPECT_EQ(top.toPmf()->simple.offset, INT_MAX);
}

TEST_F(Accumulators, JointSamples) {
  JointAccumulator a(&h, 2);
  a.putDouble(0.25, 1, 3);
  a.putDouble(0.5, 1, 4);
  a.putDouble(0.25, 3, 0);
  Pmf* p = a.toPmf();
  Pmf* m = p->joint.marginal;
  EXPECT_EQ(m->simple.offset, 1);
  // First coordinate 1 collects 0.25 + 0.5, 2 has nothing and so a null conditional, and 3 has
  // 0.25. Each conditional is divided by its own total, hence 0.25 / 0.75 = 1/3 below.
  EXPECT_EQ(entries(m), (std::vector<double>{0.75, 0, 0.25}));
  Pmf* c1 = conditionals(p)[0];
  EXPECT_EQ(c1->simple.offset, 3);
  EXPECT_DOUBLE_EQ(entries(c1)[0], 1.0 / 3);
  EXPECT_DOUBLE_EQ(entries(c1)[1], 2.0 / 3);
  EXPECT_EQ(conditionals(p)[1], nullptr);
  EXPECT_EQ(conditionals(p)[2]->simple.offset, 0);
  EXPECT_EQ(entries(conditionals(p)[2]), std::vector<double>{1.0});

  EXPECT_HULVO_ERROR(a.putDouble(0.5, -1, 0), "Samples must be nonnegative integers");
  EXPECT_HULVO_ERROR(a.putDouble(0.5, 2, -1), "Negative integer in pmf support");
  // The refused second coordinate left an empty child at 2: still absent.
  Pmf* again = a.toPmf();
  EXPECT_FALSE(isSamePmfInstance(again, p));
  EXPECT_EQ(entries(again->joint.marginal), (std::vector<double>{0.75, 0, 0.25}));
  EXPECT_EQ(conditionals(again)[1], nullptr);
}

TEST_F(Accumulators, HigherDimensionsAndCompounds) {
  JointAccumulator three(&h, 3);
  three.put(0.5, {0, 1, 2});
  three.put(0.5, {2, 0, 0});
  Pmf* p = three.toPmf();
  EXPECT_EQ(p->joint.dimension, 3);
  EXPECT_EQ(entries(p->joint.marginal), (std::vector<double>{0.5, 0, 0.5}));
  EXPECT_EQ(conditionals(p)[0]->joint.dimension, 2);
  EXPECT_EQ(lookupConditionalPmf(p, {0, 1})->simple.offset, 2);

  // The config splits a sample, in order, into one value and then two: 4 goes to the first
  // component, 1 and 2 to the joint second one.
  PmfConfig* config = createCompoundPmfConfig(&h, {1, 2});
  CompoundAccumulator compound(&h, config);
  EXPECT_TRUE(compound.isEmpty());
  EXPECT_HULVO_ERROR(compound.toPmf(), "Empty pmf");
  compound.put(1.0, {4, 1, 2});
  Pmf* c = compound.toPmf();
  ASSERT_EQ(c->compound.count, 2);
  EXPECT_EQ(components(c)[0]->simple.offset, 4);
  EXPECT_EQ(lookupConditionalPmf(components(c)[1], {1})->simple.offset, 2);

  // Samples of the wrong shape end in an internal error, and so does a put to a joint accumulator
  // of dimension 1.
  SimpleAccumulator simple(&h);
  EXPECT_HULVO_ERROR(simple.putDouble(1.0, 0, 0), "HULVO internal error");
  EXPECT_HULVO_ERROR(three.putSingle(1.0, 0), "HULVO internal error");
  EXPECT_HULVO_ERROR(compound.putSingle(1.0, 0), "HULVO internal error");
  JointAccumulator one(&h, 1);
  EXPECT_HULVO_ERROR(one.put(1.0, {0}), "HULVO internal error");
  EXPECT_HULVO_ERROR(three.put(1.0, {0, 1}), "HULVO internal error");  // too few values
}

TEST_F(Accumulators, ChildrenLeftByRefusedSamplesAreEmptyAtEveryLevel) {
  // A sample refused at its last coordinate leaves a joint child whose own
  // child got nothing: that child is empty too, so it neither widens the
  // marginal nor, when it is all there is, divides zero by zero.
  JointAccumulator three(&h, 3);
  EXPECT_HULVO_ERROR(three.put(0.5, {4, 0, -1}), "Negative integer in pmf support");
  EXPECT_TRUE(three.isEmpty());
  EXPECT_EQ(three.toPmf()->joint.marginal->simple.length, 0);
  three.put(0.5, {1, 2, 3});
  Pmf* p = three.toPmf();
  EXPECT_EQ(p->joint.marginal->simple.offset, 1);
  EXPECT_EQ(entries(p->joint.marginal), std::vector<double>{1.0});
}

TEST_F(Accumulators, ToPmfTwiceChargesTwice) {
  SimpleAccumulator a(&h);
  a.putSingle(1.0, 2);
  std::uint64_t before = h.currentMemoryUse;
  Pmf* first = a.toPmf();
  Pmf* second = a.toPmf();
  EXPECT_FALSE(isSamePmfInstance(first, second));
  EXPECT_EQ(entries(first), entries(second));
  // Each call builds its own record, so 96 bytes is the charge for both.
  EXPECT_EQ(h.currentMemoryUse - before, 96u);
  auto* owned = new SimpleAccumulator(&h);
  owned->putSingle(1.0, 3);
  // The call also ends the accumulator's life, so `owned` needs no delete and must not be used
  // afterwards.
  EXPECT_EQ(owned->toPmfAndDelete()->simple.offset, 3);
}

TEST_F(Accumulators, ReserveMatchesPuts) {
  // Bulk adds through reserve give the same pmf as the same puts one by one.
  SimpleAccumulator bulk(&h), single(&h);
  const double weights[] = {0.1, 0.0, 0.3};
  for (int round = 0; round < 3; ++round) {
    // The address is taken anew each round, since growing downwards moves the start of the window.
    // The rounds cover 4..6, 3..5 and 2..4, so the lowest value with weight is 2.
    double* w = bulk.reserve(4 - round, 6 - round);
    for (int i = 0; i < 3; ++i) {
      if (weights[i] > 0) w[i] += weights[i];
      single.putSingle(weights[i], 4 - round + i);
    }
  }
  bulk.reserve(20, 25);  // a window that only ever holds zeros is not support
  EXPECT_EQ(entries(bulk.toPmf()), entries(single.toPmf()));
  EXPECT_EQ(bulk.toPmf()->simple.offset, 2);
  SimpleAccumulator untouched(&h);
  untouched.reserve(0, 3);
  EXPECT_TRUE(untouched.isEmpty());
  EXPECT_HULVO_ERROR(untouched.toPmf(), "Empty pmf");
  EXPECT_HULVO_ERROR(untouched.reserve(-1, 0), "Negative integer in pmf support");
  JointAccumulator joint(&h, 2);
  joint.include(3);
  // The cast holds because the children of a joint accumulator of dimension 2 are simple. Child 3
  // gets a window of zeros only, so it must stay out of the marginal, which covers just 5.
  static_cast<SimpleAccumulator*>(joint.child(3))->reserve(1, 1);
  joint.putDouble(0.5, 5, 1);
  Pmf* p = joint.toPmf();
  EXPECT_EQ(p->joint.marginal->simple.offset, 5);
  EXPECT_EQ(p->joint.marginal->simple.length, 1);
}

}  // namespace
}  // namespace hulvo
