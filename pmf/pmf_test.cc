/*
 * Checks pmf records against a live arena: the bytes each constructor charges, what lookups return
 * inside and outside the window, which records the defaults share, and what survives a sweep. The
 * tests allocate from the fixture's instance h, whose byte counter measures what was obtained or
 * freed. Hand-built records are filled through the array accessors right after allocation, and a
 * record must be flagged before release() to outlive it.
 */
#include "testing/pmf_test_support.h"

namespace hulvo {
namespace {

using hulvo_test::ArenaTest;
using hulvo_test::entries;
using Pmfs = ArenaTest;

// Stores the values as given, without normalizing them; the first one belongs to `offset`.
Pmf* simple(HObject* h, std::int32_t offset, std::initializer_list<double> values) {
  Pmf* pmf = allocateSimplePmf(h, offset, static_cast<std::int32_t>(values.size()));
  std::int32_t i = 0;
  for (double v : values) probabilities(pmf)[i++] = v;
  return pmf;
}

// A charge is header plus trailing array: 40 + 3 * 8 = 64 for a simple record of length 3, 32 + 3
// * 4 = 44 for a config of three dimensions. The default joint of dimension 4 adds up to three
// joint records of 48 + 8 bytes and a single 48-byte point mass.
TEST_F(Pmfs, ChargesOfEveryRecordKind) {
  struct Case {
    const char* what;
    std::uint64_t bytes;
    void (*make)(HObject*);
  } cases[] = {
      {"simple of length 3", 64, [](HObject* o) { allocateSimplePmf(o, 0, 3); }},
      {"simple of length 0", 40, [](HObject* o) { allocateSimplePmf(o, 0, 0); }},
      {"point mass", 48, [](HObject* o) { createAtomicSimplePmf(o, 7); }},
      {"empty joint", 88, [](HObject* o) { allocateEmptyJointPmf(o, 2); }},
      {"compound of 3", 64, [](HObject* o) { allocateCompoundPmf(o, 3); }},
      {"simple config", 28, [](HObject* o) { createSimplePmfConfig(o); }},
      {"joint config", 32, [](HObject* o) { createJointPmfConfig(o, 4); }},
      {"compound config of 3", 44,
       [](HObject* o) {
         createCompoundPmfConfig(o, {1, 2, 1});
       }},
      {"default joint of dimension 2", 104, [](HObject* o) { defaultJointPmf(o, 2); }},
      {"default joint of dimension 4", 48 + 56 * 3, [](HObject* o) { defaultJointPmf(o, 4); }},
  };
  for (const Case& c : cases) {
    // Nothing in the loop sweeps, so the difference covers every block the maker obtained, nested
    // records included.
    std::uint64_t before = h.currentMemoryUse;
    c.make(&h);
    EXPECT_EQ(h.currentMemoryUse - before, c.bytes) << c.what;
  }
}

// The window is 3 to 5: value 2 gives index -1 and value 6 gives index 3, which equals the length,
// so both read as 0.
TEST_F(Pmfs, LookupProbabilityAtTheWindowEdges) {
  Pmf* p = simple(&h, 3, {0.1, 0.2, 0.7});
  EXPECT_EQ(lookupProbability(p, 2), 0.0);
  EXPECT_EQ(lookupProbability(p, 3), 0.1);
  EXPECT_EQ(lookupProbability(p, 5), 0.7);
  EXPECT_EQ(lookupProbability(p, 6), 0.0);
  Pmf* empty = allocateSimplePmf(&h, 0, 0);
  for (int v : {-1, 0, 1}) EXPECT_EQ(lookupProbability(empty, v), 0.0);
}

TEST_F(Pmfs, DefaultsShareTheirPointMass) {
  Pmf* joint = defaultJointPmf(&h, 2);
  ASSERT_EQ(joint->kind, jointKind);
  EXPECT_EQ(joint->joint.dimension, 2);
  EXPECT_TRUE(isSamePmfInstance(joint->joint.marginal, conditionals(joint)[0]));
  // Dimensions of 1 and below all yield the point mass at 0 itself, with no joint record around
  // it.
  for (int d : {1, 0, -3}) {
    Pmf* p = defaultJointPmf(&h, d);
    EXPECT_EQ(p->kind, simpleKind);
    EXPECT_EQ(p->simple.offset, 0);
    EXPECT_EQ(entries(p), std::vector<double>{1.0});
  }
  Pmf* compound = defaultPmf(&h, createCompoundPmfConfig(&h, {1, 2, 1}));
  ASSERT_EQ(compound->compound.count, 3);
  EXPECT_EQ(components(compound)[0]->kind, simpleKind);
  EXPECT_EQ(components(compound)[1]->kind, jointKind);
  EXPECT_EQ(components(compound)[2]->kind, simpleKind);
  // Sharing stays inside one joint: two components of equal dimension still get separate records.
  EXPECT_FALSE(isSamePmfInstance(components(compound)[0], components(compound)[2]));
  Pmf* a = createAtomicSimplePmf(&h, 0);
  Pmf* b = createAtomicSimplePmf(&h, 0);
  EXPECT_FALSE(isSamePmfInstance(a, b));
  EXPECT_TRUE(isSamePmfInstance(a, a));
}

TEST_F(Pmfs, ConditioningWalksTheTree) {
  // (first, second): marginal 0.5 at 1, 0 at 2, 0.5 at 3.
  Pmf* marginal = simple(&h, 1, {0.5, 0.0, 0.5});
  Pmf* joint = allocateJointPmf(&h, marginal, 2);
  // Conditionals are indexed by position in the marginal's window, so value 1 is entry 0 and value
  // 3 is entry 2. Entry 1 is not filled because value 2 has no mass.
  conditionals(joint)[0] = createAtomicSimplePmf(&h, 4);
  conditionals(joint)[2] = createAtomicSimplePmf(&h, 9);
  EXPECT_EQ(lookupConditionalPmf(joint, {}), joint);
  EXPECT_EQ(lookupConditionalPmf(joint, {3}), conditionals(joint)[2]);
  // 0 and 4 fall outside the window and 2 lies inside it with probability zero; the error is the
  // same for each.
  for (int v : {0, 2, 4})
    EXPECT_HULVO_ERROR(lookupConditionalPmf(joint, {v}), "Attempt to condition on a value of probability zero");
  Pmf* deep = defaultJointPmf(&h, 3);
  // Two values use up two of the three dimensions, which leaves a simple pmf.
  EXPECT_EQ(lookupConditionalPmf(deep, {0, 0})->kind, simpleKind);
}

TEST_F(Pmfs, FlagKeepsExactlyWhatIsReachable) {
  Pmf* kept = defaultPmf(&h, createCompoundPmfConfig(&h, {2, 1}));
  allocateSimplePmf(&h, 0, 10);  // garbage
  // The cast selects the overload: a bare nullptr would fit both the Pmf and the PmfConfig
  // version.
  flag(static_cast<Pmf*>(nullptr));
  flag(kept);
  release(&h);
  // compound (56) + default joint (104) + point mass (48)
  EXPECT_EQ(h.currentMemoryUse, 56u + 104u + 48u);
}

}  // namespace
}  // namespace hulvo
