// The standard distributions against their closed forms, the edge
// cases that matter, validation before allocation and the release of
// every scratch table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "pmf/distributions.h"
#include "pmf/pmf.h"
#include "testing/pmf_test_support.h"

using namespace hulvo;
using hulvo_test::choose;
using hulvo_test::expectDrawsOfN;
using hulvo_test::expectFullyLayered;
using hulvo_test::expectPointMass;
using hulvo_test::expectRelativelyNear;
using hulvo_test::expectSimple;
using hulvo_test::makeSimple;
using hulvo_test::totalMass;

namespace {

class DistributionsTest : public hulvo_test::ArenaTest {};

// Takes ln(m!) as lgamma(m + 1), so no factorial is formed: 1000! is far beyond a double, while
// its logarithm is about 5912. As an example, logChoose(4, 2) is ln 24 - ln 2 - ln 2 = ln 6. Needs
// 0 <= k <= n.
double logChoose(int n, int k) { return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0); }

// ---- bernoulli

TEST_F(DistributionsTest, BernoulliEdgeCases) {
  expectPointMass(bernoulli(&h, 0.0), 0);
  // A p below 0 gives the same point mass as 0, and one above 1 the same as 1, rather than an
  // error or a negative entry.
  expectPointMass(bernoulli(&h, -0.3), 0);
  expectPointMass(bernoulli(&h, 1.0), 1);
  expectPointMass(bernoulli(&h, 1.2), 1);
  Pmf* b = bernoulli(&h, 0.25);
  ASSERT_EQ(b->kind, simpleKind);
  EXPECT_EQ(b->simple.offset, 0);
  ASSERT_EQ(b->simple.length, 2);
  // Exact comparison works because 0.25 and 1 - 0.25 are both representable in binary.
  EXPECT_EQ(probabilities(b)[0], 0.75);
  EXPECT_EQ(probabilities(b)[1], 0.25);
  // A simple pmf costs a 40-byte header plus 8 bytes per entry: four point masses of 48 bytes and
  // the two-entry pmf of 56 make 248.
  EXPECT_EQ(h.currentMemoryUse, 4 * 48u + 56u);
}

// ---- binomial

TEST_F(DistributionsTest, BinomialDegenerateProbabilities) {
  expectPointMass(binomial(&h, 5, 0.0), 0);
  expectPointMass(binomial(&h, 5, -1.0), 0);
  expectPointMass(binomial(&h, 5, 1.0), 5);
  expectPointMass(binomial(&h, 5, 1.5), 5);
  // With no draws the one outcome is 0 even for a p strictly between 0 and 1, and the window still
  // has an entry for it.
  Pmf* zeroDraws = binomial(&h, 0, 0.5);
  expectSimple(zeroDraws, 0, {1.0}, 0.0);
}

TEST_F(DistributionsTest, BinomialThreeHalves) {
  // The coefficients 1, 3, 3, 1 over 2^3.
  expectSimple(binomial(&h, 3, 0.5), 0, {0.125, 0.375, 0.375, 0.125}, 1e-15);
}

// Small n: exact coefficients times direct powers.
TEST_F(DistributionsTest, BinomialMatchesDirectProducts) {
  const int ns[] = {1, 2, 3, 4, 5, 10, 17, 25, 40, 60};
  const double ps[] = {1e-6, 0.01, 0.1, 0.25, 0.3, 0.5, 0.7, 0.9, 0.99, 1 - 1e-9};
  for (int n : ns) {
    for (double p : ps) {
      Pmf* pmf = binomial(&h, n, p);
      ASSERT_EQ(pmf->kind, simpleKind);
      ASSERT_EQ(pmf->simple.offset, 0);
      ASSERT_EQ(pmf->simple.length, n + 1);
      double mean = 0, second = 0;
      for (int k = 0; k <= n; ++k) {
        double expected = choose(n, k) * std::pow(p, k) * std::pow(1 - p, n - k);
        double actual = probabilities(pmf)[k];
        // The comparison is relative because tail entries can be minute: for n = 10 and p = 1e-6
        // the last one is 1e-60, where an absolute tolerance would accept nearly anything.
        expectRelativelyNear(actual, expected, 1e-9, "binomial entry");
        mean += k * actual;
        second += static_cast<double>(k) * k * actual;
      }
      EXPECT_NEAR(totalMass(pmf), 1.0, 1e-12) << "n=" << n << " p=" << p;
      EXPECT_NEAR(mean, n * p, 1e-10 * (n + 1)) << "n=" << n << " p=" << p;
      // The variance is a small difference of large numbers, so the tolerance grows with the
      // square of n. For n = 60 and p = 0.99 it is about 3528.954 - 3528.36 = 0.594.
      EXPECT_NEAR(second - mean * mean, n * p * (1 - p), 1e-9 * (n + 1) * (n + 1)) << "n=" << n << " p=" << p;
    }
  }
}

// Larger n: lgamma closed form.
TEST_F(DistributionsTest, BinomialMatchesLgammaClosedForm) {
  const int ns[] = {100, 257, 500, 1000};
  const double ps[] = {0.001, 0.05, 0.37, 0.5, 0.8, 0.999};
  for (int n : ns) {
    for (double p : ps) {
      Pmf* pmf = binomial(&h, n, p);
      ASSERT_EQ(pmf->simple.length, n + 1);
      for (int k = 0; k <= n; ++k) {
        // Summing logarithms avoids a premature zero: 0.001^1000 underflows long before the
        // coefficient could scale it. log1p(-p) also keeps the digits that forming 1 - p first
        // would round away for small p.
        double logExpected = logChoose(n, k) + k * std::log(p) + (n - k) * std::log1p(-p);
        double expected = std::exp(logExpected);
        expectRelativelyNear(probabilities(pmf)[k], expected, 1e-8, "binomial entry (lgamma)");
      }
      EXPECT_NEAR(totalMass(pmf), 1.0, 1e-11) << "n=" << n << " p=" << p;
    }
  }
}

TEST_F(DistributionsTest, BinomialOfThousandsKeepsTheFullWindowWithUnderflowedEnds) {
  const int n = 3000;
  Pmf* pmf = binomial(&h, n, 0.5);
  ASSERT_EQ(pmf->simple.offset, 0);
  ASSERT_EQ(pmf->simple.length, n + 1);
  // 0.5^3000 is about 1e-903, below the smallest positive double, so the end entries are exactly
  // zero. They still occupy their places: the window is not trimmed to the nonzero part.
  EXPECT_EQ(probabilities(pmf)[0], 0.0);
  EXPECT_EQ(probabilities(pmf)[n], 0.0);
  // The peak is near sqrt(2 / (pi * n)), about 0.0146 for n = 3000. This shows that underflow at
  // the ends has not spread to the middle.
  EXPECT_GT(probabilities(pmf)[n / 2], 0.01);
  EXPECT_NEAR(totalMass(pmf), 1.0, 1e-10);
  // One block of 40 + 8 * 3001 = 24048 bytes: nothing but the result is left in the arena.
  EXPECT_EQ(h.currentMemoryUse, 40u + 8u * (n + 1));
}

// ---- multinomial

double multinomialProbability(const std::vector<std::int32_t>& c, const std::vector<double>& p) {
  // The number of draws is not passed in; it is the sum of the counts.
  int n = 0;
  for (int x : c) n += x;
  double logP = std::lgamma(n + 1.0);
  for (std::size_t i = 0; i < c.size(); ++i) {
    logP -= std::lgamma(c[i] + 1.0);
    // A zero count is skipped because 0 * log(0) would be NaN for a category of probability 0. For
    // counts {1, 1, 0} and p = {0.5, 0.25, 0.25} the sum is ln 2 + ln 0.5 + ln 0.25, giving 0.25.
    if (c[i] > 0) logP += c[i] * std::log(p[i]);
  }
  return std::exp(logP);
}

Pmf* categoryPmf(HObject* owner, const std::vector<double>& p) {
  // Offset 0 and a length equal to the number of categories are what multinomial() demands. The
  // entries are copied as they are, without normalising.
  Pmf* pmf = allocateSimplePmf(owner, 0, static_cast<std::int32_t>(p.size()));
  for (std::size_t i = 0; i < p.size(); ++i) probabilities(pmf)[i] = p[i];
  return pmf;
}

struct MultinomialCase {
  // n draws over p.size() categories; the entries of p add up to 1.
  int n;
  std::vector<double> p;
};

TEST_F(DistributionsTest, MultinomialMatchesClosedForm) {
  const std::vector<MultinomialCase> cases = {
      {2, {0.5, 0.25, 0.25}},
      {5, {0.2, 0.3, 0.5}},
      {7, {0.1, 0.2, 0.3, 0.4}},
      {4, {0.6, 0.4}},
      {10, {0.05, 0.15, 0.3, 0.25, 0.25}},
      {0, {0.3, 0.7}},
      {12, {0.25, 0.25, 0.25, 0.25}},
      {6, {0.01, 0.98, 0.01}},
  };
  for (const auto& c : cases) {
    const int k = static_cast<int>(c.p.size());
    Pmf* pmf = multinomial(&h, c.n, k, categoryPmf(&h, c.p));
    expectFullyLayered(pmf, k);

    // Joint probabilities and support.
    const hulvo_test::DrawsOfN walk = expectDrawsOfN(
        pmf, k, c.n, {}, [&](const std::vector<std::int32_t>& x) { return multinomialProbability(x, c.p); },
        "multinomial point");
    // All compositions of n into k parts carry positive probability here.
    double compositions = std::round(std::exp(logChoose(c.n + k - 1, k - 1)));
    // Counts n split into k ordered parts: for n = 5 and k = 3 that is C(7, 2) = 21. The rounding
    // above turns the lgamma result back into a whole number, so exact equality can be asked for.
    EXPECT_EQ(static_cast<double>(walk.points), compositions) << "n=" << c.n << " k=" << k;
    for (int i = 0; i < k; ++i) EXPECT_NEAR(walk.means[i], c.n * c.p[i], 1e-11 * (c.n + 1));

    // Marginal: Binomial(n, p0).
    Pmf* marginal = pmf->joint.marginal;
    ASSERT_EQ(marginal->simple.offset, 0);
    // Each case has 0 < p[0] < 1, so the first count can take every value from 0 to n, and v
    // serves directly as the index.
    ASSERT_EQ(marginal->simple.length, c.n + 1);
    for (int v = 0; v <= c.n; ++v)
      expectRelativelyNear(probabilities(marginal)[v],
                           choose(c.n, v) * std::pow(c.p[0], v) * std::pow(1 - c.p[0], c.n - v), 1e-11,
                           "multinomial marginal");

    // Conditional of the second count given the first: Binomial(n - v, p1 / (1 - p0)).
    if (k >= 3) {
      // The check on k is needed because with two categories the row is already the last
      // coordinate, a simple pmf without a marginal. For p = {0.2, 0.3, 0.5} the renormalised
      // probability is 0.3 / 0.8 = 0.375.
      double q1 = c.p[1] / (1 - c.p[0]);
      for (int v = 0; v <= c.n; ++v) {
        Pmf* next = lookupConditionalPmf(pmf, {v});
        ASSERT_EQ(next->kind, jointKind);
        Pmf* second = next->joint.marginal;
        ASSERT_EQ(second->simple.offset, 0);
        // Only n - v draws remain after the first count. At v = n the window shrinks to the single
        // value 0.
        ASSERT_EQ(second->simple.length, c.n - v + 1);
        for (int w = 0; w <= c.n - v; ++w)
          expectRelativelyNear(probabilities(second)[w],
                               choose(c.n - v, w) * std::pow(q1, w) * std::pow(1 - q1, c.n - v - w), 1e-11,
                               "multinomial conditional");
      }
    }
  }
}

TEST_F(DistributionsTest, MultinomialTwoDrawsThreeCategories) {
  Pmf* pmf = multinomial(&h, 2, 3, makeSimple(&h, 0, {0.5, 0.25, 0.25}));
  ASSERT_EQ(pmf->kind, jointKind);
  ASSERT_EQ(pmf->joint.dimension, 3);
  expectSimple(pmf->joint.marginal, 0, {0.25, 0.5, 0.25}, 1e-15);
  // Given first count 0: second is Binomial(2, 0.5), third is the rest.
  Pmf* given0 = lookupConditionalPmf(pmf, {0});
  ASSERT_EQ(given0->kind, jointKind);
  // Each conditional covers the remaining coordinates, one fewer than its parent.
  ASSERT_EQ(given0->joint.dimension, 2);
  expectSimple(given0->joint.marginal, 0, {0.25, 0.5, 0.25}, 1e-15);
  // Once two counts are fixed the third is forced, so the last coordinate is a point mass at
  // whatever is left of the 2 draws.
  for (int w = 0; w <= 2; ++w) expectPointMass(lookupConditionalPmf(pmf, {0, w}), 2 - w);
  // Given first count 2: the point mass at (0, 0).
  Pmf* given2 = lookupConditionalPmf(pmf, {2});
  ASSERT_EQ(given2->kind, jointKind);
  expectPointMass(given2->joint.marginal, 0);
  expectPointMass(lookupConditionalPmf(pmf, {2, 0}), 0);
}

TEST_F(DistributionsTest, MultinomialAllMassOnTheFirstOfTwoCategories) {
  Pmf* pmf = multinomial(&h, 2, 2, makeSimple(&h, 0, {1.0, 0.0}));
  ASSERT_EQ(pmf->kind, jointKind);
  ASSERT_EQ(pmf->joint.dimension, 2);
  expectPointMass(pmf->joint.marginal, 2);
  // The marginal here holds just the value 2, so row 0 belongs to 2 and not to a first count of 0.
  // No draws are left for the second category.
  expectPointMass(conditionals(pmf)[0], 0);
}

TEST_F(DistributionsTest, MultinomialWithProbabilityExhaustedEarly) {
  // Categories after the first get nothing: every layer is a point mass, no NaN.
  Pmf* pmf = multinomial(&h, 2, 3, makeSimple(&h, 0, {1.0, 0.0, 0.0}));
  // The conditional probabilities come out as 1, 0, 1: the second is the 0 / 0 case that is
  // replaced by 0, and the last is set to 1 without a division.
  expectPointMass(pmf->joint.marginal, 2);
  Pmf* rest = lookupConditionalPmf(pmf, {2});
  expectPointMass(rest->joint.marginal, 0);
  expectPointMass(lookupConditionalPmf(pmf, {2, 0}), 0);
}

TEST_F(DistributionsTest, MultinomialOfOneCategoryIsThePointMassAtN) {
  expectPointMass(multinomial(&h, 3, 1, makeSimple(&h, 0, {1.0})), 3);
  // A layer of one category returns before it reads its probabilities, which is why a null array
  // is acceptable here.
  expectPointMass(multinomialLayer(&h, 4, 1, nullptr), 4);
}

TEST_F(DistributionsTest, MultinomialLayerUsesTheConditionalProbabilitiesAsGiven) {
  // These are already conditional, the values that category probabilities 0.5, 0.25, 0.25 would
  // yield. Their sum is 2, so dividing them by what remains again would change the result.
  const double q[] = {0.5, 0.5, 1.0};
  Pmf* pmf = multinomialLayer(&h, 2, 3, q);
  expectSimple(pmf->joint.marginal, 0, {0.25, 0.5, 0.25}, 1e-15);
  expectSimple(lookupConditionalPmf(pmf, {0})->joint.marginal, 0, {0.25, 0.5, 0.25}, 1e-15);
  // One draw is left after a first count of 1, so the second count is 0 or 1 with equal chance.
  expectSimple(lookupConditionalPmf(pmf, {1})->joint.marginal, 0, {0.5, 0.5}, 1e-15);
}

TEST_F(DistributionsTest, MultinomialAllocatesEachMarginalBeforeItsLayerAndConditionalsAfter) {
  Pmf* categories = makeSimple(&h, 0, {0.5, 0.25, 0.25});
  Pmf* pmf = multinomial(&h, 2, 3, categories);
  auto blocks = blocksInAllocationOrder();
  auto at = [&](const void* r) { return positionOf(blocks, r); };
  EXPECT_EQ(at(categories), 0);
  // The layer has one row per marginal entry, so the marginal must exist before the layer's size
  // is known.
  EXPECT_LT(at(pmf->joint.marginal), at(pmf));
  std::ptrdiff_t previous = at(pmf);
  for (int v = 0; v <= 2; ++v) {
    Pmf* layer = conditionals(pmf)[v];
    EXPECT_LT(at(layer->joint.marginal), at(layer));
    EXPECT_GT(at(layer->joint.marginal), previous);  // conditionals in increasing order, after the layer
    // With three categories the rows of these inner layers are the final point masses, made after
    // the layer that points to them.
    for (std::int32_t i = 0; i < layer->joint.marginal->simple.length; ++i)
      EXPECT_GT(at(conditionals(layer)[i]), at(layer));
    previous = at(layer);
  }
}

TEST_F(DistributionsTest, MultinomialRejectsUnsuitableCategoryPmfsBeforeAllocating) {
  Pmf* shifted = makeSimple(&h, 1, {0.5, 0.5});
  // Fits two categories, so it is refused below only through a k of 3 or 1 that disagrees with its
  // length.
  Pmf* good = makeSimple(&h, 0, {0.5, 0.5});
  Pmf* joint = defaultJointPmf(&h, 2);
  Pmf* compound = createCompoundPmf(&h, {good, good});
  // Its length of 0 agrees with k = 0, which leaves the test for k < 1 as the only one that can
  // refuse it.
  Pmf* empty = allocateSimplePmf(&h, 0, 0);
  // Taken after the fixtures are built, so that any later difference comes from the refused calls.
  std::uint64_t before = h.currentMemoryUse;
  Block* head = h.head;
  {
    // Starts counting only now; the allocations of the pmfs above must not enter the count.
    hulvo_test::CountingMemory memory;
    EXPECT_HULVO_ERROR(multinomial(&h, 2, 2, shifted), msg::invalidMultinomial);
    EXPECT_HULVO_ERROR(multinomial(&h, 2, 3, good), msg::invalidMultinomial);
    EXPECT_HULVO_ERROR(multinomial(&h, 2, 1, good), msg::invalidMultinomial);
    EXPECT_HULVO_ERROR(multinomial(&h, 2, 2, joint), msg::invalidMultinomial);
    EXPECT_HULVO_ERROR(multinomial(&h, 2, 2, compound), msg::invalidMultinomial);
    EXPECT_HULVO_ERROR(multinomial(&h, 2, 2, nullptr), msg::invalidMultinomial);
    // k < 1 has no meaning: refused with the same message.
    EXPECT_HULVO_ERROR(multinomial(&h, 2, 0, empty), msg::invalidMultinomial);
    EXPECT_EQ(memory.calls(), 0);  // not even a scratch array
  }
  EXPECT_EQ(h.currentMemoryUse, before);
  EXPECT_EQ(h.head, head);
}

TEST_F(DistributionsTest, MultinomialReleasesItsScratchOnEveryPath) {
  Pmf* categories = nullptr;
  long failures = hulvo_test::sweepOutOfMemory(&h, [&] {
    // Built inside the swept body, so its own allocation is among those that can fail.
    categories = makeSimple(&h, 0, {0.2, 0.3, 0.1, 0.4});
    multinomial(&h, 4, 4, categories);
  });
  // There are at least 14 allocations: the categories, the scratch array, the top marginal and
  // layer, and a marginal and layer for each of the five first counts.
  EXPECT_GT(failures, 10);
  {
    hulvo_test::CountingMemory memory;
    categories = makeSimple(&h, 0, {0.2, 0.3, 0.5});
    multinomial(&h, 3, 3, categories);
    // Each arena block is one live allocation, so a scratch array still held would make the live
    // count the larger of the two.
    EXPECT_EQ(memory.live(), static_cast<long>(blockCount()));  // only arena blocks remain
    release(&h);
    EXPECT_EQ(memory.live(), 0);
  }
}

// ---- hypergeometric

TEST_F(DistributionsTest, LogFactorialTable) {
  // Size 0 still gives one entry, ln(0!) = 0.
  double* zero = createLogFactorialArrayForHypergeometric(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero[0], 0.0);
  giveBack(zero);

  double* table = createLogFactorialArrayForHypergeometric(30);
  EXPECT_EQ(table[0], 0.0);
  double expected = 0;
  for (int i = 1; i <= 30; ++i) {
    expected += std::log(static_cast<double>(i));
    EXPECT_EQ(table[i], expected) << i;  // the same sums, in the same order
    // The factor 1 + table[i] makes the tolerance absolute near zero, where ln(1!) = 0, and
    // relative for the larger entries.
    EXPECT_NEAR(table[i], std::lgamma(i + 1.0), 1e-12 * (1 + table[i])) << i;
  }
  giveBack(table);
  EXPECT_EQ(h.currentMemoryUse, 0u);  // a heap array, not an arena block
}

TEST_F(DistributionsTest, HypergeometricSmallCases) {
  // Out of C(10, 4) = 210 selections, 35, 105, 63 and 7 contain 0, 1, 2 and 3 of the marked items.
  expectSimple(hypergeometric(&h, 10, 3, 4), 0, {1.0 / 6, 0.5, 0.3, 1.0 / 30}, 1e-14);
  // Only one item is unmarked, so three draws include at least two marked ones and the window
  // starts at 2: 6 and 4 of the 10 selections.
  expectSimple(hypergeometric(&h, 5, 4, 3), 2, {0.6, 0.4}, 1e-14);
}

TEST_F(DistributionsTest, HypergeometricMatchesExactBinomialCoefficients) {
  const int Ns[] = {0, 1, 2, 5, 10, 23, 40, 60, 66};
  std::size_t checked = 0;
  for (int N : Ns) {
    // For small N these picks repeat or leave the range: N = 0 yields -1 and 1 as well as 0.
    // Duplicates are removed here, invalid counts are skipped in the loop.
    std::vector<int> picks = {0, 1, N / 4, N / 3, N / 2, N - 1, N};
    std::sort(picks.begin(), picks.end());
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    for (int K : picks) {
      for (int n : picks) {
        if (K < 0 || n < 0 || K > N || n > N) continue;
        Pmf* pmf = hypergeometric(&h, N, K, n);
        // At most N - K draws can miss the marked items, which gives the lower end. For N = 10, K
        // = 9, n = 5 the window is 4 to 5.
        int lo = std::max(0, K + n - N), hi = std::min(n, K);
        ASSERT_EQ(pmf->kind, simpleKind);
        ASSERT_EQ(pmf->simple.offset, lo) << N << " " << K << " " << n;
        ASSERT_EQ(pmf->simple.length, hi - lo + 1) << N << " " << K << " " << n;
        for (int k = lo; k <= hi; ++k) {
          double expected = choose(K, k) * choose(N - K, n - k) / choose(N, n);
          expectRelativelyNear(probabilities(pmf)[k - lo], expected, 1e-11, "hypergeometric entry");
        }
        EXPECT_NEAR(totalMass(pmf), 1.0, 1e-12);
        ++checked;
      }
    }
  }
  // The grid holds 1 + 4 + 9 + 25 + 5 * 49 = 284 valid triples; the bound guards against the skip
  // above quietly discarding most of them.
  EXPECT_GT(checked, 200u);
}

TEST_F(DistributionsTest, HypergeometricHelperSharesALargerTable) {
  // The helper indexes the table no further than N, so one made for 50 serves N = 10 equally well.
  double* table = createLogFactorialArrayForHypergeometric(50);
  Pmf* viaHelper = hypergeometricHelper(&h, 10, 3, 4, table);
  // Given back before the pmf is examined: the result holds computed entries and no reference to
  // the table.
  giveBack(table);
  expectSimple(viaHelper, 0, {1.0 / 6, 0.5, 0.3, 1.0 / 30}, 1e-14);
}

TEST_F(DistributionsTest, HypergeometricRejectsInconsistentCountsBeforeAllocating) {
  // Counts heap arrays too, so a log-factorial table built before the validation would show up.
  hulvo_test::CountingMemory memory;
  EXPECT_HULVO_ERROR(hypergeometric(&h, 3, 4, 1), msg::invalidHypergeometric);  // K > N
  EXPECT_HULVO_ERROR(hypergeometric(&h, 3, 1, 4), msg::invalidHypergeometric);  // n > N
  EXPECT_HULVO_ERROR(hypergeometric(&h, -1, 0, 0), msg::invalidHypergeometric);
  EXPECT_HULVO_ERROR(hypergeometric(&h, 3, -1, 1), msg::invalidHypergeometric);
  EXPECT_HULVO_ERROR(hypergeometric(&h, 3, 1, -1), msg::invalidHypergeometric);
  EXPECT_EQ(memory.calls(), 0);
  EXPECT_EQ(h.head, nullptr);
  EXPECT_EQ(h.currentMemoryUse, 0u);
  // The edges are valid.
  expectPointMass(hypergeometric(&h, 0, 0, 0), 0);
  // Everything is marked and everything is drawn: the lower end 4 + 4 - 4 meets the upper end
  // min(4, 4).
  expectPointMass(hypergeometric(&h, 4, 4, 4), 4);
  // The lower end 0 + 3 - 4 is negative and is raised to 0, which is also min(3, 0).
  expectPointMass(hypergeometric(&h, 4, 0, 3), 0);
}

TEST_F(DistributionsTest, HypergeometricReleasesItsTableOnEveryPath) {
  // When the pmf allocation fails the table is already held, so that failure is the one that
  // exercises its release.
  long failures = hulvo_test::sweepOutOfMemory(&h, [&] { hypergeometric(&h, 20, 7, 9); });
  EXPECT_EQ(failures, 2);  // the table, then the pmf
  hulvo_test::CountingMemory memory;
  hypergeometric(&h, 20, 7, 9);
  EXPECT_EQ(memory.live(), 1);  // just the arena block
  release(&h);
  EXPECT_EQ(memory.live(), 0);
}

}  // namespace
