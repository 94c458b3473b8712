// Pmfs made from typed arrays: createPmfFromRealArray, and the multivariate
// hypergeometric pmf against its closed form, its checks in order before any
// allocation, and the release of its scratch table.
#include "containers/array_pmfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "pmf/distributions.h"
#include "testing/pmf_test_support.h"

using namespace hulvo;
using hulvo_test::choose;
using hulvo_test::expectDrawsOfN;
using hulvo_test::expectFullyLayered;
using hulvo_test::expectPointMass;
using hulvo_test::expectRelativelyNear;
using hulvo_test::expectSimple;
using hulvo_test::forEachPoint;
using hulvo_test::makeSimple;

namespace {

class ArrayPmfsTest : public hulvo_test::ArenaTest {};

// ---- createPmfFromRealArray

TEST_F(ArrayPmfsTest, CreatePmfFromRealArrayClampsAndTrims) {
  // 2.0 and 3.0 are both above 1, so each counts as 1; the total is 2 and both become 0.5. The
  // zeros at indexes 0 and 4 fall outside the stored range, while the zero at index 2 stays as an
  // inner entry: offset 1, length 3.
  RealArray* weights = initializeRealArray(&h, {0, 2.0, 0, 3.0, 0});
  // Read after the weight array exists, so the difference below leaves out the array's own charge.
  std::uint64_t before = h.currentMemoryUse;
  Pmf* pmf = createPmfFromRealArray(&h, weights);
  ASSERT_EQ(pmf->kind, simpleKind);
  EXPECT_EQ(pmf->simple.offset, 1);
  ASSERT_EQ(pmf->simple.length, 3);
  EXPECT_EQ(probabilities(pmf)[0], 0.5);
  EXPECT_EQ(probabilities(pmf)[1], 0.0);
  EXPECT_EQ(probabilities(pmf)[2], 0.5);
  // 40 + 24 = 64 bytes. The accumulator's window must not show up in the instance's count.
  EXPECT_EQ(h.currentMemoryUse - before, 40u + 8 * 3);  // only the pmf record
}

TEST_F(ArrayPmfsTest, CreatePmfFromRealArrayNormalisesAndSkipsNonPositiveEntries) {
  // Only indexes 1 and 3 are positive; -0.0 is not greater than 0 and is skipped like the negative
  // entries. 0.25 + 0.75 is exactly 1 in binary, so the results can be compared with EXPECT_EQ.
  Pmf* pmf = createPmfFromRealArray(&h, initializeRealArray(&h, {-1.0, 0.25, -0.0, 0.75, 0.0, -2.0}));
  EXPECT_EQ(pmf->simple.offset, 1);
  ASSERT_EQ(pmf->simple.length, 3);
  EXPECT_EQ(probabilities(pmf)[0], 0.25);
  EXPECT_EQ(probabilities(pmf)[1], 0.0);
  EXPECT_EQ(probabilities(pmf)[2], 0.75);

  // A lone positive weight becomes 1 whatever its size, here 0.1 / 0.1.
  Pmf* single = createPmfFromRealArray(&h, initializeRealArray(&h, {0.1}));
  EXPECT_EQ(single->simple.offset, 0);
  ASSERT_EQ(single->simple.length, 1);
  EXPECT_EQ(probabilities(single)[0], 1.0);

  // These decimals have no exact binary form, so the sum may be off by a rounding step and the
  // comparison needs a tolerance.
  Pmf* wide = createPmfFromRealArray(&h, initializeRealArray(&h, {0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(wide->simple.offset, 0);
  ASSERT_EQ(wide->simple.length, 4);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(probabilities(wide)[i], 0.1 * (i + 1), 1e-15);
}

TEST_F(ArrayPmfsTest, CreatePmfFromRealArrayWithoutPositiveEntryIsEmpty) {
  RealArray* zeros = initializeRealArray(&h, {0.0, -1.0, 0.0});
  std::uint64_t before = h.currentMemoryUse;
  {
    // Scoped so that it sees just the two failing calls; the array built by hand afterwards would
    // otherwise count as live memory.
    hulvo_test::CountingMemory memory;
    EXPECT_HULVO_ERROR(createPmfFromRealArray(&h, zeros), msg::emptyPmf);
    EXPECT_HULVO_ERROR(createPmfFromRealArray(&h, nullptr), msg::emptyPmf);
    EXPECT_EQ(memory.live(), 0);
  }
  // An array of length 0 (array creation never makes one, so built by hand here).
  auto* empty = static_cast<RealArray*>(hmalloc(&h, 32));
  empty->length = 0;
  EXPECT_HULVO_ERROR(createPmfFromRealArray(&h, empty), msg::emptyPmf);
  // The three failed calls charged nothing: the growth is the 32-byte record made by hand and no
  // more.
  EXPECT_EQ(h.currentMemoryUse, before + 32);
}

TEST_F(ArrayPmfsTest, CreatePmfFromRealArrayDestroysItsAccumulatorOnEveryPath) {
  // The weights are created inside the lambda so that their allocation is among those made to
  // fail. A run that gets through must still give the right pmf: positive entries at 1, 2, 4 and 5
  // span indexes 1 to 5, hence length 5 with the zero at index 3 kept.
  long failures = hulvo_test::sweepOutOfMemory(&h, [&] {
    RealArray* weights = initializeRealArray(&h, {0.0, 0.5, 0.25, 0.0, 0.125, 0.125, 0.0});
    Pmf* pmf = createPmfFromRealArray(&h, weights);
    EXPECT_EQ(pmf->simple.offset, 1);
    EXPECT_EQ(pmf->simple.length, 5);
  });
  EXPECT_GE(failures, 3);  // the array, at least one accumulator window, the pmf
  hulvo_test::CountingMemory memory;
  createPmfFromRealArray(&h, initializeRealArray(&h, {0.5, 0.5, 0.5}));
  EXPECT_EQ(memory.live(), 2);  // the array and the pmf; the accumulator is gone
  release(&h);
  // Nothing was flagged, so the release frees both the array and the pmf.
  EXPECT_EQ(memory.live(), 0);
}

// ---- multivariate hypergeometric

double multivariateHypergeometricProbability(const std::vector<std::int32_t>& c, const std::vector<int>& K) {
  // Product of choose(K[i], c[i]) over choose(N, n), with N and n summed from the arguments. For K
  // = {2, 2, 1} and c = {1, 1, 0}: 2 * 2 * 1 / choose(5, 2) = 4 / 10 = 0.4. `c` needs at least as
  // many entries as `K`.
  int N = 0, n = 0;
  for (std::size_t i = 0; i < K.size(); ++i) {
    N += K[i];
    n += c[i];
  }
  double p = 1;
  for (std::size_t i = 0; i < K.size(); ++i) p *= choose(K[i], c[i]);
  return p / choose(N, n);
}

// Builds the counts from a vector known only at run time, which initializeIntArray cannot take
// because it wants an initializer list. `K` must not be empty, since createIntArray refuses length
// 0.
IntArray* countsArray(HObject* owner, const std::vector<int>& K) {
  IntArray* a = createIntArray(owner, static_cast<std::int32_t>(K.size()));
  for (std::size_t i = 0; i < K.size(); ++i) a->elements()[i] = K[i];
  return a;
}

// N is not stored: the test sums it from K, so a case cannot break the rule that the counts add up
// to N.
struct MultivariateCase {
  int n;
  std::vector<int> K;
};

TEST_F(ArrayPmfsTest, MultivariateHypergeometricMatchesClosedForm) {
  // Besides ordinary draws, the cases cover an empty category in the middle, a draw of nothing,
  // and two empty categories after one that holds everything, where the results are certain.
  const std::vector<MultivariateCase> cases = {
      {2, {2, 2, 1}},       {4, {3, 3, 4}},   {6, {1, 5, 0, 6}},      {7, {2, 5}},     {0, {1, 2, 3}},
      {9, {4, 4, 4, 4, 4}}, {10, {10, 0, 0}}, {13, {6, 7, 8, 9, 10}}, {20, {3, 9, 8}},
  };
  for (const auto& c : cases) {
    const int d = static_cast<int>(c.K.size());
    int N = 0;
    for (int k : c.K) N += k;
    Pmf* pmf = multivariateHypergeometric(&h, N, c.n, d, countsArray(&h, c.K));
    expectFullyLayered(pmf, d);
    const hulvo_test::DrawsOfN walk = expectDrawsOfN(
        pmf, d, c.n, c.K,
        [&](const std::vector<std::int32_t>& x) { return multivariateHypergeometricProbability(x, c.K); }, "mvh point");
    // The expected count for a category is n * K[i] / N. The tolerance grows with n because the
    // means do.
    for (int i = 0; i < d; ++i) EXPECT_NEAR(walk.means[i], static_cast<double>(c.n) * c.K[i] / N, 1e-11 * (c.n + 1));
    // The marginal is the univariate hypergeometric of the first category.
    Pmf* marginal = pmf->joint.marginal;
    // At least K[0] + n - N must come from the first category once the others are used up, and no
    // more than n or K[0] can. For 7 drawn from {2, 5} both bounds are 2, so the marginal is a
    // single point.
    int lo = std::max(0, c.K[0] + c.n - N), hi = std::min(c.n, c.K[0]);
    ASSERT_EQ(marginal->simple.offset, lo);
    ASSERT_EQ(marginal->simple.length, hi - lo + 1);
  }
}

TEST_F(ArrayPmfsTest, MultivariateHypergeometricSmallCase) {
  Pmf* pmf = multivariateHypergeometric(&h, 5, 2, 3, initializeIntArray(&h, {2, 2, 1}));
  ASSERT_EQ(pmf->kind, jointKind);
  ASSERT_EQ(pmf->joint.dimension, 3);
  // Of choose(5, 2) = 10 draws, choose(3, 2) = 3 take none of the first category, 2 * 3 = 6 take
  // one and 1 takes both.
  expectSimple(pmf->joint.marginal, 0, {0.3, 0.6, 0.1}, 1e-14);
  // Given 0 of the first category: 2 drawn from (2, 1).
  expectSimple(lookupConditionalPmf(pmf, {0})->joint.marginal, 1, {2.0 / 3, 1.0 / 3}, 1e-14);
  // Both draws are used up by the second category, so nothing is left for the third.
  expectPointMass(lookupConditionalPmf(pmf, {0, 2}), 0);
}

TEST_F(ArrayPmfsTest, MultivariateHypergeometricOfOneCategoryIsThePointMassAtN) {
  // With one category there is no choice: all n = 3 drawn entities come from it, and the result is
  // a simple pmf, not a joint one.
  expectPointMass(multivariateHypergeometric(&h, 5, 3, 1, initializeIntArray(&h, {5})), 3);
}

TEST_F(ArrayPmfsTest, MultivariateHypergeometricLayerAllocationOrder) {
  IntArray* counts = initializeIntArray(&h, {2, 2, 1});
  Pmf* pmf = multivariateHypergeometric(&h, 5, 2, 3, counts);
  // Positions in this list stand for allocation order, so the comparisons below fix the order in
  // which the layers are built.
  auto blocks = blocksInAllocationOrder();
  auto at = [&](const void* r) { return positionOf(blocks, r); };
  EXPECT_EQ(at(counts), 0);
  EXPECT_LT(at(pmf->joint.marginal), at(pmf));
  // `v` is a position in the marginal, not a drawn count. Each child layer starts after its
  // parent's record exists, and within a layer the marginal comes before the record that holds it.
  for (std::int32_t v = 0; v < pmf->joint.marginal->simple.length; ++v) {
    Pmf* layer = conditionals(pmf)[v];
    EXPECT_GT(at(layer->joint.marginal), at(pmf));
    EXPECT_LT(at(layer->joint.marginal), at(layer));
  }
}

TEST_F(ArrayPmfsTest, MultivariateHypergeometricValidatesInOrderBeforeAllocating) {
  IntArray* good = initializeIntArray(&h, {2, 2, 1});
  IntArray* sumsToFour = initializeIntArray(&h, {2, 1, 1});
  // The entries still sum to 5, so the sum check would let this array through; only the test on
  // single entries can refuse it.
  IntArray* negative = initializeIntArray(&h, {3, -1, 3});
  std::uint64_t before = h.currentMemoryUse;
  // The arrays above are already in the arena. An unchanged head and an unchanged byte count show
  // together that no block was added.
  Block* head = h.head;
  {
    hulvo_test::CountingMemory memory;
    const char* m = msg::invalidMultivariateHypergeometric;
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, 5, 2, 3, sumsToFour), m);
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, 5, 6, 3, good), m);    // n > N
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, -5, 0, 3, good), m);   // n > N, N negative
    // -1 > -1 is false, so this call passes the first check and is stopped by the sign check.
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, -1, -1, 3, good), m);  // N negative
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, 5, -1, 3, good), m);   // n negative
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, 5, 2, 2, good), m);    // length is not d
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, 5, 2, 4, good), m);
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, 5, 2, 3, negative), m);
    EXPECT_HULVO_ERROR(multivariateHypergeometric(&h, 5, 2, 3, nullptr), m);
    // Counts calls, not live blocks, so even a table allocated and freed again before the failure
    // would be noticed.
    EXPECT_EQ(memory.calls(), 0);
  }
  EXPECT_EQ(h.currentMemoryUse, before);
  EXPECT_EQ(h.head, head);
}

TEST_F(ArrayPmfsTest, MultivariateHypergeometricReleasesItsTableOnEveryPath) {
  long failures = hulvo_test::sweepOutOfMemory(&h, [&] {
    IntArray* counts = initializeIntArray(&h, {3, 2, 4, 1});
    multivariateHypergeometric(&h, 10, 4, 4, counts);
  });
  EXPECT_GT(failures, 10);
  hulvo_test::CountingMemory memory;
  IntArray* counts = initializeIntArray(&h, {3, 2, 4, 1});
  multivariateHypergeometric(&h, 10, 4, 4, counts);
  // Live allocations equal to the blocks in the arena mean that the scratch table, which is not an
  // arena block, has been freed.
  EXPECT_EQ(memory.live(), static_cast<long>(blockCount()));
  release(&h);
  EXPECT_EQ(memory.live(), 0);
}

TEST_F(ArrayPmfsTest, ResultsAreReclaimedByTheSweepWhenUnreachable) {
  Pmf* kept = multinomial(&h, 3, 3, makeSimple(&h, 0, {0.2, 0.3, 0.5}));
  multivariateHypergeometric(&h, 5, 2, 3, initializeIntArray(&h, {2, 2, 1}));
  hypergeometric(&h, 10, 3, 4);
  // Only this result is marked. The simple pmf passed to multinomial, the counts array and the two
  // other results are left for the release to free.
  flag(kept);
  release(&h);
  // What remains is exactly the multinomial's records.
  std::uint64_t charged = 0;
  // Adds up the record sizes by walking marginals and conditionals; std::function is there because
  // the lambda calls itself. A record reached twice would be added twice, so the equality below
  // also requires that no two layers share one.
  std::function<void(Pmf*)> sum = [&](Pmf* p) {
    charged += p->block.size;
    if (p->kind == jointKind) {
      sum(p->joint.marginal);
      for (std::int32_t i = 0; i < p->joint.marginal->simple.length; ++i) sum(conditionals(p)[i]);
    }
  };
  sum(kept);
  EXPECT_EQ(h.currentMemoryUse, charged);
  double mass = 0;
  // The kept pmf must still be readable after its neighbours in the arena are freed: its points
  // still sum to 1.
  forEachPoint(kept, [&](const std::vector<std::int32_t>&, double p) { mass += p; });
  EXPECT_NEAR(mass, 1.0, 1e-12);
}

}  // namespace
