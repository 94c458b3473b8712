/*
 * Checks the numbering of clock multisets against plain enumeration. allTuples lists the tuples by
 * stepping from the first to the last, and a tuple's place in that list is the number that the
 * ranks and run starts are compared with.
 */
#include "models/exact_multiserver/clocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace hulvo {
namespace {

std::vector<std::vector<std::int32_t>> allTuples(std::int32_t k, std::int32_t m) {
  std::vector<std::vector<std::int32_t>> tuples;
  // With clocks but no values there is no tuple, yet firstMultiset would still write ones. For k =
  // 0 the loop gives one empty tuple.
  if (multisetCount(k, m) == 0) return tuples;
  std::vector<std::int32_t> r(static_cast<std::size_t>(k));
  firstMultiset(r.data(), k);
  do tuples.push_back(r);
  while (nextMultiset(r.data(), k, m));
  return tuples;
}

TEST(Clocks, CountsAreBinomialsAndSaturate) {
  EXPECT_EQ(multisetCount(0, 0), 1u);
  EXPECT_EQ(multisetCount(3, 0), 0u);
  EXPECT_EQ(multisetCount(0, 7), 1u);
  EXPECT_EQ(multisetCount(4, 20), 8855u);  // C(23, 4)
  EXPECT_EQ(multisetCount(8, 5), 495u);    // C(12, 8)
  EXPECT_EQ(multisetCount(1000, 1), 1u);
  EXPECT_EQ(multisetCount(200, 200), saturatedCount);
  EXPECT_EQ(multisetCount(-1, 3), 0u);
}

TEST(Clocks, EnumerationIsSortedTuplesInLexicographicOrderNumberedByRank) {
  for (std::int32_t m : {1, 2, 3, 6}) {
    // Five clocks suffice: the first position of a tuple of 5 asks for the term with 4 later
    // positions, the table's last row.
    RankTerms terms(5, m);
    for (std::int32_t k = 0; k <= 5; ++k) {
      auto tuples = allTuples(k, m);
      ASSERT_EQ(tuples.size(), multisetCount(k, m)) << k << " " << m;
      EXPECT_TRUE(std::is_sorted(tuples.begin(), tuples.end()));
      for (std::size_t i = 0; i < tuples.size(); ++i) {
        EXPECT_TRUE(std::is_sorted(tuples[i].begin(), tuples[i].end()));
        EXPECT_EQ(multisetRank(tuples[i].data(), k, terms), static_cast<std::int64_t>(i));
      }
    }
  }
}

// The layout the step relies on: the tuples with exactly d ones are one run,
// numbered like the tuples of k - d clocks with values 1..m-1 once the ones
// are dropped and the rest lowered by 1; and adding a clock keeps the order.
TEST(Clocks, DepartureRunsAndNewClocksKeepTheOrder) {
  const std::int32_t m = 5;
  // Six, not five, because the second half ranks tuples grown by one clock.
  RankTerms terms(6, m);
  RankTerms lower(6, m - 1);
  for (std::int32_t k = 0; k <= 5; ++k) {
    auto tuples = allTuples(k, m);
    for (std::size_t i = 0; i < tuples.size(); ++i) {
      const auto& r = tuples[i];
      std::int32_t d = static_cast<std::int32_t>(std::count(r.begin(), r.end(), 1));
      std::vector<std::int32_t> left;
      for (std::int32_t v : r)
        if (v > 1) left.push_back(v - 1);
      std::int64_t within = multisetRank(left.data(), k - d, lower);
      // For (1, 1, 3), d is 2 and the run starts at 1, after (1, 1, 1). What is left is (2),
      // number 1 among single clocks, and 1 + 1 = 2 is the tuple's index.
      EXPECT_EQ(static_cast<std::int64_t>(departureRunStart(k, d, m)) + within, static_cast<std::int64_t>(i));
      // The number must also stay inside the run, or it would point at a tuple with fewer ones.
      EXPECT_LT(within, static_cast<std::int64_t>(multisetCount(k - d, m - 1)));
    }
    for (std::int32_t v = 1; v <= m; ++v) {
      std::int64_t previous = -1;
      for (const auto& r : tuples) {
        std::vector<std::int32_t> grown = r;
        // Inserting at the upper bound keeps the tuple sorted, which multisetRank needs.
        grown.insert(std::upper_bound(grown.begin(), grown.end(), v), v);
        std::int64_t rank = multisetRank(grown.data(), k + 1, terms);
        // Strictly greater, so two different tuples never become the same one when both gain the
        // clock v.
        EXPECT_GT(rank, previous);
        previous = rank;
      }
    }
  }
}

}  // namespace
}  // namespace hulvo
