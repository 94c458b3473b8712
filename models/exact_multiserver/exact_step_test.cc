/*
 * Checks the clock-state step against slow but plain references. A state is written as a map from
 * entity count and sorted remaining service times to probability; fromJoint packs it into a
 * ClockState, stepClocks or freshClocks runs on that, and toJoint unpacks the result for
 * comparison. The reference is either bruteStep, which enumerates the chain, or the states
 * computed with instruction set 0, which the other sets must match bit for bit. The remaining
 * tests use results worked out by hand for fresh clocks, the state limit and the tail rule, and a
 * sweep of failing allocations.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_kernels.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "pmf/tail.h"
#include "testing/pmf_test_support.h"

namespace hulvo {
namespace {

using hulvo_test::ArenaTest;
using hulvo_test::makeSimple;
using Clocks = std::vector<std::int32_t>;
using Joint = std::map<std::pair<std::int32_t, Clocks>, double>;
using ExactStep = ArenaTest;

// Packs a joint distribution in two passes: the first finds the layout's bounds, the second writes
// the entries. The map must not be empty, and each clock vector must be ascending, the order in
// which toJoint lists them. With {3, {2, 5}} and {1, {}} the bounds are clocks up to 5 and groups
// of 0 to 2 clocks; the group of one clock gets no count.
ClockState* fromJoint(HObject* h, const Joint& joint) {
  std::int32_t maxClock = 1;
  std::int32_t fewest = INT32_MAX;
  std::int32_t most = 0;
  for (const auto& [key, p] : joint) {
    for (std::int32_t r : key.second) maxClock = std::max(maxClock, r);
    fewest = std::min(fewest, static_cast<std::int32_t>(key.second.size()));
    most = std::max(most, static_cast<std::int32_t>(key.second.size()));
  }
  ClockLayout layout;
  startLayout(layout, maxClock, fewest, most);
  for (const auto& [key, p] : joint) includeCount(layout, static_cast<std::int32_t>(key.second.size()), key.first);
  ClockState* s = allocateClockState(h, layout);
  RankTerms terms(most, maxClock);
  for (const auto& [key, p] : joint) {
    std::int32_t k = static_cast<std::int32_t>(key.second.size());
    const ClockGroup& g = groupsOf(s)[k - s->firstClocks];
    // A group is a table with one row per multiset and one column per count, so the entry sits at
    // rank times the row width plus the count's distance from the group's first count.
    entriesOf(s)[g.start + multisetRank(key.second.data(), k, terms) * g.counts + (key.first - g.firstCount)] += p;
  }
  return s;
}

// The inverse of fromJoint. It never computes a rank: it walks the multisets with nextMultiset and
// advances the row alongside, so it holds only while that order is the rank order. With k = 0 the
// loop body still runs once, for the single empty multiset.
Joint toJoint(ClockState* s) {
  Joint joint;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    std::int32_t k = s->firstClocks + i;
    Clocks r(static_cast<std::size_t>(k));
    firstMultiset(r.data(), k);
    std::int64_t row = 0;
    do {
      for (std::int32_t c = 0; c < g.counts; ++c) {
        double p = entriesOf(s)[g.start + row * g.counts + c];
        // Zero entries are dropped, so the size of the map counts the states that have
        // probability, not the rows laid out.
        if (p > 0) joint[{g.firstCount + c, r}] = p;
      }
      ++row;
    } while (nextMultiset(r.data(), k, s->maxClock));
  }
  return joint;
}

// The chain written out: every state, every arrival number, every
// combination of new durations; then the tail rule on N.
Joint bruteStep(const Joint& state, std::int32_t c, const std::map<std::int32_t, double>& A,
                const std::map<std::int32_t, double>& S) {
  Joint next;
  for (const auto& [key, p] : state) {
    Clocks rest;
    std::int32_t d = 0;
    // A clock at 1 finishes and the others lose a step. The comma expression gives both branches
    // an int, since push_back returns void.
    for (std::int32_t r : key.second) r == 1 ? ++d : (rest.push_back(r - 1), 0);
    for (const auto& [a, pa] : A) {
      std::int32_t n2 = key.first - d + a;
      // Free servers take waiting entities. Three clocks left with one server give 1 - 3 = -2,
      // raised to 0: running services are not interrupted. No clocks, two servers and four
      // entities give 2 starts.
      std::int32_t starts = std::max(0, std::min(c, n2) - static_cast<std::int32_t>(rest.size()));
      std::vector<std::pair<Clocks, double>> partial{{rest, p * pa}};
      // Each pass extends every partial combination by every service value, so two starts over
      // three values give nine weighted combinations.
      for (std::int32_t s = 0; s < starts; ++s) {
        std::vector<std::pair<Clocks, double>> grown;
        for (const auto& [clocks, w] : partial)
          for (const auto& [v, pv] : S) {
            Clocks g = clocks;
            g.push_back(v);
            grown.push_back({g, w * pv});
          }
        partial = grown;
      }
      for (auto& [clocks, w] : partial) {
        // Servers are interchangeable: sorting makes the draws 2, 4 and 4, 2 the same key, and
        // their weights add up.
        std::sort(clocks.begin(), clocks.end());
        next[{n2, clocks}] += w;
      }
    }
  }
  std::map<std::int32_t, double> counts;
  double total = 0;
  for (const auto& [key, p] : next) counts[key.first] += p, total += p;
  // These starting bounds form an empty window; they stand only if the sums never reach the
  // threshold. The count at which a sum reaches it is itself kept, at both ends.
  std::int32_t low = counts.rbegin()->first + 1, high = counts.begin()->first;
  double sum = 0;
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if ((sum += it->second / total) >= tailThreshold) {
      low = it->first;
      break;
    }
  sum = 0;
  for (auto it = counts.rbegin(); it != counts.rend(); ++it)
    if ((sum += it->second / total) >= tailThreshold) {
      high = it->first;
      break;
    }
  Joint kept;
  double mass = 0;
  for (const auto& [key, p] : next)
    if (key.first >= low && key.first <= high) kept[key] = p, mass += p;
  for (auto& [key, p] : kept) p /= mass;
  return kept;
}

// Half the sum of absolute differences. The first loop covers the keys of a, including those b
// lacks, and the second those found only in b. Two distributions with no common state are at
// distance 1.
double totalVariation(const Joint& a, const Joint& b) {
  double tv = 0;
  for (const auto& [key, p] : a) {
    auto it = b.find(key);
    tv += std::fabs(p - (it == b.end() ? 0.0 : it->second));
  }
  for (const auto& [key, p] : b)
    if (a.find(key) == a.end()) tv += p;
  return tv / 2;
}

// Spreads the map over a contiguous range from its smallest to its largest value. Keys 0, 1 and 3
// need four slots, and the slot for 2 is not written here. The map must not be empty.
Pmf* simpleOf(HObject* h, const std::map<std::int32_t, double>& m) {
  Pmf* pmf = allocateSimplePmf(h, m.begin()->first, m.rbegin()->first - m.begin()->first + 1);
  for (const auto& [v, p] : m) probabilities(pmf)[v - m.begin()->first] = p;
  return pmf;
}

TEST_F(ExactStep, FollowsTheChainWrittenOutThroughChangesOfServers) {
  const std::map<std::int32_t, double> A{{0, 0.5}, {1, 0.3}, {3, 0.2}};
  const std::map<std::int32_t, double> S{{1, 0.2}, {2, 0.5}, {4, 0.3}};
  Joint brute{{{3, {2, 5}}, 0.6}, {{1, {}}, 0.4}};  // fewer clocks than servers, and one above S
  ClockState* s = fromJoint(&h, brute);
  std::int32_t servers = 2;
  for (std::int32_t t = 0; t < 14; ++t) {
    if (t == 5) servers = 3;
    if (t == 9) servers = 1;  // the busy clocks stay busy
    // Each side steps from its own previous result, so a difference in one step carries into the
    // later ones instead of being reset.
    s = stepClocks(&h, s, simpleOf(&h, A), simpleOf(&h, S), servers, 1 << 30);
    brute = bruteStep(brute, servers, A, S);
    ASSERT_LT(totalVariation(toJoint(s), brute), 1e-12) << "step " << t;
  }
}

// Where the rows of the numbers of clocks a step reaches pass 2^15, each
// entry's sums take their other order (arrivals in order, new services from
// the last row of one clock less to the first): six servers over 1..14 leave
// 8,568 + 27,132 rows. One and two new services, three arrival numbers.
TEST_F(ExactStep, FollowsTheChainWhereTheRowsAreMany) {
  const std::map<std::int32_t, double> A{{0, 0.5}, {1, 0.3}, {2, 0.2}};
  std::map<std::int32_t, double> S;
  // The values 1 to 14 without the multiples of 3 add up to 105 - 30 = 75, which makes the
  // probabilities sum to 1.
  for (std::int32_t v = 1; v <= 14; ++v) S[v] = v % 3 == 0 ? 0.0 : v / 75.0;  // each its own, gaps between
  // The first start loses one clock and always begins one service. The second loses two: with no
  // arrival five entities remain for four running clocks, so one service begins and five clocks
  // result; with one or two arrivals two begin. Both the five-clock and the six-clock rows are
  // therefore reached.
  Joint brute{{{7, {1, 2, 2, 2, 2, 14}}, 0.7}, {{7, {1, 1, 2, 3, 3, 14}}, 0.3}};
  ClockState* s = fromJoint(&h, brute);
  for (std::int32_t t = 0; t < 2; ++t) {
    s = stepClocks(&h, s, simpleOf(&h, A), simpleOf(&h, S), 6, 1 << 30);
    brute = bruteStep(brute, 6, A, S);
    ASSERT_LT(totalVariation(toJoint(s), brute), 1e-12) << "step " << t;
  }
}

// Every instruction set's kernels give the bits of the portable ones: the
// arrival sums unrolled (3 values), in their loop (20 values), and in the
// order of the arrival numbers with the new services from the last row (the
// many rows of six servers over 1..14).
struct KernelCase {
  const char* name;
  std::int32_t servers;
  std::map<std::int32_t, double> arrivals;
  std::int32_t serviceLast;
  Joint start;
  std::int32_t steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class ExactKernelSets : public ArenaTest, public ::testing::WithParamInterface<KernelCase> {
 protected:
  // The kernel selection outlives a test. Restoring it here also covers a failed ASSERT, which
  // leaves the test body early.
  void TearDown() override {
    selectExactKernels(widestInstructionSet());
    ArenaTest::TearDown();
  }
};

// A distribution over 0 to last with zeros at 2, 6, 10 and so on. For last = 19 the weights sum to
// 155 / 800 = 0.19375, and the missing 0.80625 goes to value 0, which ends at 0.8075.
std::map<std::int32_t, double> arrivalsOver(std::int32_t last) {
  std::map<std::int32_t, double> A;
  for (std::int32_t a = 0; a <= last; ++a) A[a] = (a % 4 == 2 ? 0.0 : 1.0 + a) / (2.0 * (last + 1) * (last + 1));
  A[0] += 1 - std::accumulate(A.begin(), A.end(), 0.0, [](double s, const auto& e) { return s + e.second; });
  return A;
}

TEST_P(ExactKernelSets, EverySetGivesThePortableBits) {
  const KernelCase& c = GetParam();
  std::map<std::int32_t, double> S;
  for (std::int32_t v = 1; v <= c.serviceLast; ++v)
    S[v] = v % 3 == 0 ? 0.0 : 2.0 / (c.serviceLast * (c.serviceLast + 1));
  // The states of set 0, one per step. The later sets are compared with them, so they must stay
  // alive on the heap until the last set is done.
  std::vector<ClockState*> portable;
  for (std::int32_t set = 0; set <= static_cast<std::int32_t>(widestInstructionSet()); ++set) {
    SCOPED_TRACE(::testing::Message() << c.name << ", instruction set " << set);
    selectExactKernels(static_cast<InstructionSet>(set));
    ClockState* s = fromJoint(&h, c.start);
    for (std::int32_t t = 0; t < c.steps; ++t) {
      s = stepClocks(&h, s, simpleOf(&h, c.arrivals), simpleOf(&h, S), c.servers, 1 << 30);
      if (set == 0) {
        portable.push_back(s);
        continue;
      }
      ClockState* p = portable[static_cast<std::size_t>(t)];
      // The shapes must agree first: the byte count below is taken from s alone and is valid for p
      // only if both have the same groups and states.
      ASSERT_EQ(std::make_tuple(s->maxClock, s->firstClocks, s->groupCount, s->states),
                std::make_tuple(p->maxClock, p->firstClocks, p->groupCount, p->states))
          << "step " << t;
      // The groups' layouts, then every entry, bit by bit.
      const std::size_t bytes = sizeof(ClockGroup) * static_cast<std::size_t>(s->groupCount) +
                                sizeof(double) * static_cast<std::size_t>(s->states);
      // One comparison covers groups and entries, which relies on the entries following the group
      // records directly. Unlike ==, it also tells 0.0 from -0.0.
      ASSERT_EQ(std::memcmp(groupsOf(s), groupsOf(p), bytes), 0) << "step " << t;
    }
  }
}

// The tests are named by index because the case names contain spaces and other characters that
// GoogleTest does not accept in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactKernelSets,
    ::testing::Values(
        KernelCase{
            "three arrival values", 3, {{0, 0.5}, {1, 0.3}, {3, 0.2}}, 7, {{{3, {2, 5}}, 0.6}, {{1, {}}, 0.4}}, 12},
        KernelCase{"twenty arrival values", 4, arrivalsOver(19), 9, {{{6, {1, 4, 8, 9}}, 1.0}}, 6},
        KernelCase{"rows past 2^15",
                   6,
                   {{0, 0.5}, {1, 0.3}, {2, 0.2}},
                   14,
                   {{{7, {1, 2, 2, 2, 2, 14}}, 0.7}, {{7, {1, 1, 2, 3, 3, 14}}, 0.3}},
                   2}),
    [](const ::testing::TestParamInfo<KernelCase>& info) { return std::to_string(info.index); });

TEST_F(ExactStep, FreshClocksAreIndependentDraws) {
  Pmf* S = makeSimple(&h, 2, {0.25, 0.0, 0.75});  // values 2 and 4
  // Three servers and five entities give three clocks. The multiset {2, 2, 4} arises in three
  // orders, each 0.25 * 0.25 * 0.75 = 3/64, hence 9/64.
  Joint joint = toJoint(freshClocks(&h, S, 3, 5, 1000));
  Joint expected{
      {{5, {2, 2, 2}}, 1.0 / 64}, {{5, {2, 2, 4}}, 9.0 / 64}, {{5, {2, 4, 4}}, 27.0 / 64}, {{5, {4, 4, 4}}, 27.0 / 64}};
  EXPECT_LT(totalVariation(joint, expected), 1e-15);
  EXPECT_EQ(toJoint(freshClocks(&h, S, 7, 2, 1000)).size(), 3u);  // two clocks for two entities
  EXPECT_EQ(toJoint(freshClocks(&h, S, 0, 4, 1000)), (Joint{{{4, {}}, 1.0}}));
}

TEST_F(ExactStep, StateLimitCountsEveryMultisetOfTheNewState) {
  Pmf* A = makeSimple(&h, 0, {1.0});
  Pmf* S = makeSimple(&h, 1, {0.5, 0.5});
  // Two busy servers with values up to 2: 3 multisets at count 2.
  EXPECT_NE(freshClocks(&h, S, 2, 2, 3), nullptr);
  EXPECT_HULVO_ERROR(freshClocks(&h, S, 2, 2, 2), msg::stateLimitExceeded);
  // Both clocks go from 2 to 1 with certainty, so a single state has probability. The limit still
  // counts the three rows {1, 1}, {1, 2} and {2, 2}: 2 is refused and 3 is enough.
  ClockState* s = fromJoint(&h, {{{2, {2, 2}}, 1.0}});
  EXPECT_HULVO_ERROR(stepClocks(&h, s, A, S, 2, 2), msg::stateLimitExceeded);
  EXPECT_EQ(toJoint(stepClocks(&h, s, A, S, 2, 3)), (Joint{{{2, {1, 1}}, 1.0}}));
}

TEST_F(ExactStep, RowsBeyondThirtyTwoBitNumbersAreRefusedWhateverTheLimit) {
  // Two clocks with values up to 70,000: C(70,001, 2) > 2^31 multisets.
  Pmf* S = allocateSimplePmf(&h, 1, 70'000);
  for (std::int32_t j = 0; j < 70'000; ++j) probabilities(S)[j] = 1.0 / 70'000;
  // Far above the roughly 2.45 billion rows, so the refusal below cannot come from the caller's
  // limit.
  const std::int64_t noLimit = std::int64_t{1} << 40;
  EXPECT_HULVO_ERROR(freshClocks(&h, S, 2, 2, noLimit), msg::stateLimitExceeded);
  ClockState* empty = fromJoint(&h, {{{0, {}}, 1.0}});
  EXPECT_HULVO_ERROR(stepClocks(&h, empty, makeSimple(&h, 2, {1.0}), S, 2, noLimit), msg::stateLimitExceeded);
  // One clock fewer fits.
  EXPECT_EQ(toJoint(stepClocks(&h, empty, makeSimple(&h, 1, {1.0}), S, 2, noLimit)).size(), 70'000u);
}

TEST_F(ExactStep, TheTailRuleCutsTheCountsAndRenormalises) {
  Pmf* S = makeSimple(&h, 1, {1.0});
  ClockState* empty = fromJoint(&h, {{{0, {}}, 1.0}});
  // The upper tail of 1e-9 stays under the threshold and is cut, and dividing by the kept mass
  // brings count 0 back to exactly 1. A tail of 1e-8 reaches the threshold and survives.
  Joint cut = toJoint(stepClocks(&h, empty, makeSimple(&h, 0, {1 - 1e-9, 1e-9}), S, 1, 100));
  EXPECT_EQ(cut, (Joint{{{0, {}}, 1.0}}));
  Joint kept = toJoint(stepClocks(&h, empty, makeSimple(&h, 0, {1 - 1e-8, 1e-8}), S, 1, 100));
  EXPECT_EQ(kept.size(), 2u);
  // Named outside the assertion because the commas inside braces would split the macro's
  // arguments.
  const std::pair<std::int32_t, Clocks> arrived{1, {1}};
  EXPECT_DOUBLE_EQ(kept[arrived], 1e-8);
}

TEST_F(ExactStep, EveryAllocationOfAStepOrAResetCanFail) {
  // One attempt chains two steps, the second with one more server, then draws fresh clocks and
  // conditions the starting state on its counts. The inputs are rebuilt each time, so no attempt
  // depends on what an earlier one left.
  auto step = [this] {
    // What a step keeps for the next one goes back after each attempt.
    struct Released {
      ~Released() { releaseStepScratch(); }
    } released;
    ClockState* s = fromJoint(&h, {{{3, {2, 5}}, 0.6}, {{1, {}}, 0.4}});
    Pmf* A = makeSimple(&h, 0, {0.5, 0.3, 0.2});
    Pmf* S = makeSimple(&h, 1, {0.2, 0.5, 0.0, 0.3});
    stepClocks(&h, stepClocks(&h, s, A, S, 2, 1000), A, S, 3, 1000);
    freshClocks(&h, S, 2, 4, 1000);
    conditionOnCounts(&h, s, 1, 3);
  };
  EXPECT_GT(hulvo_test::sweepOutOfMemory(&h, step), 10);
}

}  // namespace
}  // namespace hulvo
