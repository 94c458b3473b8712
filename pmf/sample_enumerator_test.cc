/*
 * Checks which points the enumerator reports, in what order and with what probability. A recorder
 * subclass copies each point as it is handed over, and the tests compare the collected list with
 * the expected support.
 */
#include <tuple>
#include <vector>

#include "pmf/accumulator.h"
#include "pmf/sample_enumerator.h"
#include "testing/test_support.h"

namespace hulvo {
namespace {

using hulvo_test::ArenaTest;
using Enumeration = ArenaTest;

class Recorder final : public SampleEnumerator {
 public:
  using SampleEnumerator::SampleEnumerator;
  std::vector<std::pair<std::vector<std::int32_t>, double>> seen;

 private:
  // Copies the values out because later points overwrite the same path entries. Counting starts at
  // 1, as path[0] holds the root and no value.
  void recordSample() override {
    std::vector<std::int32_t> point;
    for (std::int32_t k = 1; k <= depth; ++k) point.push_back(path[k].value);
    seen.emplace_back(point, path[depth].probability);
  }
};

TEST_F(Enumeration, SimpleSkipsZeros) {
  Pmf* p = allocateSimplePmf(&h, 3, 3);
  probabilities(p)[0] = 0.5;
  // Entry 1, the value 4, is not written here and must read as zero for the point to be skipped.
  probabilities(p)[2] = 0.5;
  Recorder r(p);
  r.run();
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0], (std::pair<std::vector<std::int32_t>, double>{{3}, 0.5}));
  EXPECT_EQ(r.seen[1], (std::pair<std::vector<std::int32_t>, double>{{5}, 0.5}));
  r.seen.clear();
  r.run();  // can run again
  EXPECT_EQ(r.seen.size(), 2u);
  Recorder empty(allocateSimplePmf(&h, 0, 0));
  empty.run();
  EXPECT_TRUE(empty.seen.empty());
}

TEST_F(Enumeration, JointInLexicographicOrder) {
  JointAccumulator a(&h, 2);
  // Points go in out of order, so the expected order must come from the pmf's structure and not
  // from insertion.
  a.putDouble(0.25, 3, 0);
  a.putDouble(0.5, 1, 4);
  a.putDouble(0.25, 1, 3);
  Recorder r(a.toPmf());
  r.run();
  ASSERT_EQ(r.seen.size(), 3u);
  const std::vector<std::int32_t> points[] = {{1, 3}, {1, 4}, {3, 0}};
  const double probabilities[] = {0.25, 0.5, 0.25};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.seen[i].first, points[i]);
    EXPECT_NEAR(r.seen[i].second, probabilities[i], 1e-15);
  }
  Recorder deep(defaultJointPmf(&h, 3));
  deep.run();
  ASSERT_EQ(deep.seen.size(), 1u);
  EXPECT_EQ(deep.seen[0].first, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(deep.seen[0].second, 1.0);
}

TEST_F(Enumeration, CompoundIsRefused) {
  Pmf* compound = createCompoundPmf(&h, {createAtomicSimplePmf(&h, 0)});
  // The constructor itself refuses, while computing the depth, so no run() is needed.
  EXPECT_HULVO_ERROR(Recorder{compound}, "HULVO internal error");
}

}  // namespace
}  // namespace hulvo
