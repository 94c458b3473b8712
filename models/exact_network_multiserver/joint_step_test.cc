/*
 * Checks the joint state of an exact network against answers reached another way: exact stations
 * stepped beside it, products of such stations, multinomial splits and state counts worked out by
 * hand. Most network tests fill the parameters first, then pass the state through repeated steps,
 * resets or observations; a call returns a new state and the old one can still be read. For
 * comparison, states become ordered maps from each node's count and clocks to probability, so
 * internal numbering does not matter. The plan test instead compares raw layout and weight bytes,
 * where even the order of entries counts.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "models/exact_network_multiserver/exact_network_multiserver.h"
#include "testing/pmf_test_support.h"

namespace hulvo {
namespace {

using hulvo_test::ArenaTest;
using hulvo_test::makeSimple;
using Local = std::pair<std::int32_t, std::vector<std::int32_t>>;
using Joint = std::map<std::vector<Local>, double>;
using JointStep = ArenaTest;

// Resolves the local numbers in a state's key to words: w[0] is the count of entities, w[1] the
// number of clocks, and the clocks follow from w[2]. The resulting key compares across states
// whose local tables number things differently.
Joint toJoint(const JointState* s) {
  JointView v = viewOf(s);
  Joint joint;
  for (std::int64_t i = 0; i < v.states; ++i) {
    std::vector<Local> key;
    for (std::int32_t j = 0; j < v.nodes; ++j) {
      // Keys lie state after state with one local number per node: of two nodes, state 3 has node
      // 1 at index 3 * 2 + 1 = 7.
      const std::int32_t* w = v.local(j, v.keys[i * v.nodes + j]);
      key.push_back({w[0], std::vector<std::int32_t>(w + 2, w + 2 + w[1])});
    }
    // Adding rather than assigning keeps the total mass if two entries resolve to the same key.
    joint[key] += v.p[i];
  }
  return joint;
}

// The exact station's state as a joint state of one node.
Joint stationJoint(ClockState* s) {
  Joint joint;
  // The clocks arrive as a pointer and a length, so they are copied into the key, which is a
  // vector of just one node.
  forEachClockEntry(s, [&](std::int32_t n, const std::int32_t* r, std::int32_t k, double p) {
    joint[{Local{n, std::vector<std::int32_t>(r, r + k)}}] = p;
  });
  return joint;
}

// Both directions are needed because a key missing from the other map counts with its whole
// probability. With a = {x: 0.5} and b = {x: 0.5, y: 0.5} the first pass finds 0 and only the
// second finds 0.5.
double largestDifference(const Joint& a, const Joint& b) {
  double d = 0;
  for (const auto& [key, p] : a) d = std::max(d, std::fabs(p - (b.count(key) ? b.at(key) : 0.0)));
  for (const auto& [key, p] : b) d = std::max(d, std::fabs(p - (a.count(key) ? a.at(key) : 0.0)));
  return d;
}

// The product of independent nodes' joint pmfs.
Joint product(const Joint& a, const Joint& b) {
  Joint joint;
  for (const auto& [ka, pa] : a)
    for (const auto& [kb, pb] : b) {
      // The nodes of a come before those of b, so the arguments must be given in the network's
      // node order. Distinct pairs give distinct keys, so assignment loses nothing.
      std::vector<Local> key = ka;
      key.insert(key.end(), kb.begin(), kb.end());
      joint[key] = pa * pb;
    }
  return joint;
}

// The sums cover consecutive counts from first on; a count outside them has probability 0. With
// first = 1 and two sums, counts 1 and 2 are read and 0 or 3 give 0.
double countProbability(const JointState* s, std::int32_t node, std::int32_t n) {
  std::int64_t first;
  ScratchArray<double> sums = countSumsAtNode(s, node, first);
  if (n < first || n >= first + static_cast<std::int64_t>(sums.size())) return 0;
  return sums[static_cast<std::size_t>(n - first)];
}

// The count n alone makes the 400 states distinct, so each must get the number n when first met.
// The second round must find the same numbers again and add nothing.
TEST(LocalTable, NumbersEveryStateOnceAcrossGrowth) {
  LocalTable t;
  std::int32_t clocks[3];
  for (std::int32_t round = 0; round < 2; ++round)
    for (std::int32_t n = 0; n < 400; ++n) {
      // Only the first n % 3 clocks belong to the state: n = 5 passes the two clocks 3 and 2, n =
      // 6 passes none.
      clocks[0] = 1 + n % 3;
      clocks[1] = 2 + n % 5;
      EXPECT_EQ(t.intern(n, n % 3, clocks), n);
    }
  EXPECT_EQ(t.size(), 400);
}

TEST(JointStates, MergesEqualKeysAcrossGrowth) {
  JointStates s(3, 10'000);
  for (std::int32_t round = 0; round < 2; ++round)
    for (std::int32_t i = 0; i < 5'000; ++i) {
      // The last word makes every key of a round distinct, so the second round can only merge.
      // Each weight is then 0.5 + 0.5, exact in binary, which allows the comparison with ==.
      std::int32_t key[3] = {i % 7, i / 7, -i};
      s.add(key, 0.5);
    }
  ASSERT_EQ(s.size(), 5'000);
  for (std::int64_t i = 0; i < s.size(); ++i) EXPECT_EQ(s.weight(i), 1.0);
  std::int32_t more[3] = {0, 0, 1};
  // With a limit of one key, {0, 0, 1} fits and the different key {0, 0, 0} from the first table
  // is refused.
  JointStates full(3, 1);
  full.add(more, 1.0);
  EXPECT_HULVO_ERROR(full.add(s.key(0), 1.0), msg::stateLimitExceeded);
}

// The dense index numbers keys as the hash index does, in the order first
// met, whether its words span one value or many, and refuses what it cannot
// place; a span beyond its budget falls back to hashing.
TEST(JointStates, DenseIndexNumbersKeysAsTheHashIndex) {
  // Both ends of a range belong to it: the spans are 13, 1 and 41 values, which give 533 possible
  // keys. The 3,000 additions below stay inside them and meet each key five or six times.
  const WordRange ranges[3] = {{-3, 9}, {5, 5}, {0, 40}};
  JointStates hashed(3, 10'000);
  JointStates dense(3, 10'000);
  hashed.clear(4);
  ASSERT_TRUE(dense.clearDense(4, ranges));
  for (std::int32_t i = 0; i < 3'000; ++i) {
    std::int32_t key[3] = {-3 + (i * 7) % 13, 5, (i * 11) % 41};
    // Most of these weights are inexact in binary, so equal sums also need the two tables to add
    // them in the same order.
    const double w = 1.0 / (1 + i % 17);
    hashed.add(key, w);
    dense.add(key, w);
  }
  ASSERT_EQ(dense.size(), hashed.size());
  for (std::int64_t i = 0; i < dense.size(); ++i) {
    EXPECT_TRUE(std::equal(dense.key(i), dense.key(i) + 3, hashed.key(i)));
    EXPECT_EQ(dense.weight(i), hashed.weight(i));
  }
  // The first word is one above its range's upper end, 9.
  std::int32_t outside[3] = {10, 5, 0};
  EXPECT_HULVO_ERROR(dense.add(outside, 1.0), msg::internalError);
  // The limit counts the keys met, not the room in the ranges: two keys fit and the third is
  // refused although 533 could be placed.
  JointStates few(3, 2);
  ASSERT_TRUE(few.clearDense(4, ranges));
  std::int32_t a[3] = {0, 5, 0}, b[3] = {1, 5, 0}, c[3] = {2, 5, 0};
  few.add(a, 1.0);
  few.add(b, 1.0);
  EXPECT_HULVO_ERROR(few.add(c, 1.0), msg::stateLimitExceeded);
  // Each word spans about 2^31 values, so a dense index would need about 2^62 places. After the
  // false return the table must still accept keys, here the outermost ones, and merge them.
  const WordRange wide[2] = {{0, INT32_MAX}, {INT32_MIN, 0}};
  JointStates fallback(2, 10);
  EXPECT_FALSE(fallback.clearDense(4, wide));
  std::int32_t far[2] = {INT32_MAX, INT32_MIN};
  fallback.add(far, 1.0);
  fallback.add(far, 1.0);
  ASSERT_EQ(fallback.size(), 1);
  EXPECT_EQ(fallback.weight(0), 2.0);
}

// Each side steps from its own previous result, so a deviation in one step would carry into the
// later ones of the 30.
TEST_F(JointStep, OneNodeIsTheExactStation) {
  NetworkParameters p = constructionParameters(&h, 1);
  p.numberOfServers->elements()[0] = 2;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.3, 0.5, 0.2});
  p.serviceDurationPmf->elements()[0] = makeSimple(&h, 1, {0.2, 0.3, 0.5});
  JointState* network = emptyJointState(&h, 1);
  ClockState* station = emptyClockState(&h);
  for (int t = 0; t < 30; ++t) {
    network = stepJointState(&h, network, p, 1'000'000);
    station = stepClocks(&h, station, p.numberOfExternalArrivalsPmf->elements()[0], p.serviceDurationPmf->elements()[0],
                         2, 1'000'000);
    EXPECT_LE(largestDifference(toJoint(network), stationJoint(station)), 1e-15) << "step " << t;
  }
}

// No route is set, so the joint pmf should be the product of two stations stepped separately. The
// bound of 3e-8 leaves room for the tail cuts of both nodes.
TEST_F(JointStep, NodesWithoutRoutesStepAsIndependentStations) {
  NetworkParameters p = constructionParameters(&h, 2);
  p.numberOfServers->elements()[0] = 1;
  p.numberOfServers->elements()[1] = 2;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.6, 0.4});
  p.numberOfExternalArrivalsPmf->elements()[1] = makeSimple(&h, 0, {0.5, 0.3, 0.2});
  p.serviceDurationPmf->elements()[0] = makeSimple(&h, 1, {0.5, 0.5});
  p.serviceDurationPmf->elements()[1] = makeSimple(&h, 2, {0.7, 0.3});
  JointState* network = emptyJointState(&h, 2);
  ClockState* a = emptyClockState(&h);
  ClockState* b = emptyClockState(&h);
  for (int t = 0; t < 12; ++t) {
    network = stepJointState(&h, network, p, 1'000'000);
    a = stepClocks(&h, a, p.numberOfExternalArrivalsPmf->elements()[0], p.serviceDurationPmf->elements()[0], 1,
                   1'000'000);
    b = stepClocks(&h, b, p.numberOfExternalArrivalsPmf->elements()[1], p.serviceDurationPmf->elements()[1], 2,
                   1'000'000);
    // The product's own tail cut differs from the stations' by what they
    // drop: below 1e-8 a node.
    EXPECT_LE(largestDifference(toJoint(network), product(stationJoint(a), stationJoint(b))), 3e-8) << "step " << t;
  }
}

// Exactly one entity arrives at node 0 in each step. The first step leaves node 1 empty; in the
// second that entity moves on while the next arrives, and from then on both nodes hold one entity
// with clock 1.
TEST_F(JointStep, TandemOfUnitServicesFillsInTwoSteps) {
  NetworkParameters p = constructionParameters(&h, 2);
  p.numberOfServers->elements()[0] = 1;
  p.numberOfServers->elements()[1] = 1;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 1, {1.0});
  p.routingProbability->rows()[0]->elements()[1] = 1.0;
  JointState* s = stepJointState(&h, emptyJointState(&h, 2), p, 100);
  EXPECT_EQ(countProbability(s, 0, 1), 1.0);
  EXPECT_EQ(countProbability(s, 1, 0), 1.0);
  for (int t = 0; t < 3; ++t) {
    s = stepJointState(&h, s, p, 100);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((toJoint(s)), (Joint{{{Local{1, {1}}, Local{1, {1}}}, 1.0}}));
  }
}

TEST_F(JointStep, SpacedDeparturesReachTheNextNode) {
  // Service {2: 1} at node 0 never lets two departures follow each other, so
  // node 1 (one server, service 1) never holds more than one entity: the
  // node-independent network gives it a second one.
  NetworkParameters p = constructionParameters(&h, 2);
  p.numberOfServers->elements()[0] = 1;
  p.numberOfServers->elements()[1] = 1;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.6, 0.4});
  p.serviceDurationPmf->elements()[0] = makeSimple(&h, 2, {1.0});
  p.routingProbability->rows()[0]->elements()[1] = 1.0;
  JointState* s = emptyJointState(&h, 2);
  for (int t = 0; t < 20; ++t) {
    s = stepJointState(&h, s, p, 100'000);
    std::int64_t first;
    ScratchArray<double> sums = countSumsAtNode(s, 1, first);
    // The last sum belongs to the count first + size - 1, so this bounds the largest count node 1
    // can have, not just its likely ones.
    EXPECT_LE(first + static_cast<std::int64_t>(sums.size()) - 1, 1) << "step " << t;
  }
  // The bound above would also hold for a node that never receives anything; this shows that
  // entities do arrive.
  EXPECT_GT(countProbability(s, 1, 1), 0.1);
}

TEST_F(JointStep, RoutingSplitsDeparturesMultinomially) {
  // Node 0 starts with 2 entities on 2 servers finishing now; each goes to
  // node 1 with 0.5, to node 2 with 0.25, or leaves. Nodes 1 and 2 have no
  // servers, so they keep what they get.
  NetworkParameters p = constructionParameters(&h, 3);
  p.numberOfServers->elements()[0] = 2;
  p.routingProbability->rows()[0]->elements()[1] = 0.5;
  p.routingProbability->rows()[0]->elements()[2] = 0.25;
  JointState* s = resetNodeOfJointState(&h, emptyJointState(&h, 3), 0, p.serviceDurationPmf->elements()[0], 2, 2, 100);
  s = stepJointState(&h, s, p, 100);
  Joint j = toJoint(s);
  // Reading through operator[] gives 0 for a split that is absent, so a missing state fails its
  // check. The value for one entity at node 1 and one gone is 2 * 0.5 * 0.25 = 0.25. The six
  // values sum to 1, so no other outcome has mass.
  auto at = [&](std::int32_t x, std::int32_t y) { return j[{Local{0, {}}, Local{x, {}}, Local{y, {}}}]; };
  EXPECT_DOUBLE_EQ(at(2, 0), 0.25);
  EXPECT_DOUBLE_EQ(at(0, 2), 0.0625);
  EXPECT_DOUBLE_EQ(at(1, 1), 0.25);
  EXPECT_DOUBLE_EQ(at(1, 0), 0.25);
  EXPECT_DOUBLE_EQ(at(0, 1), 0.125);
  EXPECT_DOUBLE_EQ(at(0, 0), 0.0625);
}

TEST_F(JointStep, ObservationAtOneNodeConditionsTheOthers) {
  NetworkParameters p = constructionParameters(&h, 2);
  p.numberOfServers->elements()[0] = 1;
  p.numberOfServers->elements()[1] = 1;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.5, 0.5});
  p.serviceDurationPmf->elements()[0] = makeSimple(&h, 1, {0.5, 0.5});
  p.serviceDurationPmf->elements()[1] = makeSimple(&h, 1, {0.5, 0.5});
  p.routingProbability->rows()[0]->elements()[1] = 1.0;
  JointState* s = emptyJointState(&h, 2);
  for (int t = 0; t < 6; ++t) s = stepJointState(&h, s, p, 100'000);
  Joint before = toJoint(s);
  // The upper end is exclusive: 0 and 1 select the count 0 alone.
  JointState* seen = conditionAtNode(&h, s, 1, 0, 1);
  // P(node 0 = n | node 1 = 0) from the joint pmf.
  std::map<std::int32_t, double> expected;
  double total = 0;
  // The comma joins both additions into the one statement under the if, so total takes only the
  // mass that matches the observation.
  for (const auto& [key, q] : before)
    if (key[1].first == 0) expected[key[0].first] += q, total += q;
  for (const auto& [n, q] : expected) EXPECT_NEAR(countProbability(seen, 0, n), q / total, 1e-15);
  // Had the nodes been independent, the observation would leave node 0 as it was; the difference
  // shows that the joint pmf carries their dependence.
  EXPECT_NE(countProbability(seen, 0, 0), countProbability(s, 0, 0));
  // At most one entity arrives in each of six steps, so counts from 50 on have no mass to
  // condition on.
  EXPECT_HULVO_ERROR(conditionAtNode(&h, s, 1, 50, 60), msg::emptyPmf);
}

TEST_F(JointStep, ResetMakesTheNodeIndependent) {
  NetworkParameters p = constructionParameters(&h, 2);
  p.numberOfServers->elements()[0] = 1;
  p.numberOfServers->elements()[1] = 2;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.5, 0.5});
  p.routingProbability->rows()[0]->elements()[1] = 1.0;
  Pmf* service = makeSimple(&h, 1, {0.25, 0.75});
  JointState* s = emptyJointState(&h, 2);
  for (int t = 0; t < 5; ++t) s = stepJointState(&h, s, p, 100'000);
  // Three entities on two servers give two running clocks and one entity waiting without a clock.
  // Each clock is drawn from the service pmf, so both are 2 with probability 0.75 * 0.75 = 0.5625.
  JointState* r = resetNodeOfJointState(&h, s, 1, service, 2, 3, 100'000);
  Joint j = toJoint(r);
  std::map<std::int32_t, double> node0;
  for (const auto& [key, q] : toJoint(s)) node0[key[0].first] += q;
  double two = 0;
  for (const auto& [key, q] : j) {
    EXPECT_EQ(key[1].first, 3);
    if (key[1].second == std::vector<std::int32_t>{2, 2}) two += q;
  }
  EXPECT_NEAR(two, 0.75 * 0.75, 1e-15);
  // The reset must leave the distribution of node 0 as it was before.
  for (const auto& [n, q] : node0) EXPECT_NEAR(countProbability(r, 0, n), q, 1e-15);
}

TEST_F(JointStep, StateLimitRefusesBeforeTheStateGrows) {
  // Node 0 has no server and keeps what arrives; node 1 serves in one step.
  NetworkParameters p = constructionParameters(&h, 2);
  p.numberOfServers->elements()[1] = 1;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.5, 0.5});
  p.numberOfExternalArrivalsPmf->elements()[1] = makeSimple(&h, 0, {0.5, 0.5});
  JointState* s = emptyJointState(&h, 2);
  // From the empty network each node holds 0 or 1 entities after one step: 2 * 2 = 4 states,
  // exactly the limit.
  s = stepJointState(&h, s, p, 4);
  EXPECT_EQ(s->states, 4);
  // A second step gives node 0 the counts 0 to 2 and node 1 still 0 or 1, so 3 * 2 = 6 states: a
  // limit of 5 refuses and 6 suffices.
  EXPECT_HULVO_ERROR(stepJointState(&h, s, p, 5), msg::stateLimitExceeded);
  EXPECT_EQ(stepJointState(&h, s, p, 6)->states, 6);
  EXPECT_HULVO_ERROR(stepJointState(&h, s, p, -1), msg::stateLimitExceeded);
  // One entity with two possible clocks at node 0, times the two states of node 1, makes 4 states,
  // one above the limit.
  EXPECT_HULVO_ERROR(resetNodeOfJointState(&h, s, 0, makeSimple(&h, 1, {0.5, 0.5}), 1, 1, 3), msg::stateLimitExceeded);
}

TEST_F(JointStep, SplitsOfOneStateBeyondTheLimitAreRefusedUpFront) {
  // Three departures over three destinations and the outside: 20 splits.
  NetworkParameters p = constructionParameters(&h, 4);
  p.numberOfServers->elements()[0] = 3;
  // The three routes take 0.6 and leave 0.4 for the outside, so all four outcomes are possible and
  // the splits number C(6, 3) = 20.
  for (std::int32_t j = 1; j < 4; ++j) p.routingProbability->rows()[0]->elements()[j] = 0.2;
  JointState* s = resetNodeOfJointState(&h, emptyJointState(&h, 4), 0, p.serviceDurationPmf->elements()[0], 3, 3, 100);
  EXPECT_HULVO_ERROR(stepJointState(&h, s, p, 19), msg::stateLimitExceeded);
  EXPECT_EQ(stepJointState(&h, s, p, 20)->states, 20);
}

// Both states to the bit: layout, keys, weights and their order.
bool sameBits(const JointState* a, const JointState* b) {
  // The lengths are compared first, so that memcmp never reads past the shorter layout.
  if (layoutBytes(a) != layoutBytes(b) || std::memcmp(layoutOf(a), layoutOf(b), layoutBytes(a)) != 0) return false;
  return std::memcmp(viewOf(a).p, viewOf(b).p, 8 * static_cast<std::size_t>(a->states)) == 0;
}

// The state with weights f(p) renormalised, its layout kept.
template <class F>
JointState* reweighted(HObject* h, const JointState* s, F f) {
  // The new state takes the same sizes, so the layout can be copied as one block and only the
  // weights are written. The weights f returns must have a positive sum, since they are divided by
  // it.
  JointState* r = allocateJointState(h, s->nodes, s->locals, s->words, s->states);
  std::memcpy(const_cast<char*>(layoutOf(r)), layoutOf(s), layoutBytes(s));
  const double* p = viewOf(s).p;
  double* q = partsOf(r).p;
  double total = 0;
  for (std::int64_t i = 0; i < s->states; ++i) total += q[i] = f(p[i], i);
  for (std::int64_t i = 0; i < s->states; ++i) q[i] /= total;
  return r;
}

TEST_F(JointStep, APlanRepeatsTheStepToTheBitAndOnlyWhereItApplies) {
  NetworkParameters p = constructionParameters(&h, 2);
  p.numberOfServers->elements()[0] = 1;
  p.numberOfServers->elements()[1] = 2;
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.55, 0.35, 0.1});
  p.serviceDurationPmf->elements()[0] = makeSimple(&h, 1, {0.5, 0.5});
  p.serviceDurationPmf->elements()[1] = makeSimple(&h, 1, {0.3, 0.3, 0.4});
  p.routingProbability->rows()[0]->elements()[1] = 0.9;
  p.routingProbability->rows()[1]->elements()[0] = 0.3;
  p.routingProbability->rows()[1]->elements()[1] = 0.1;
  JointState* s = emptyJointState(&h, 2);
  for (int t = 0; t < 10; ++t) s = stepJointState(&h, s, p, 100'000);
  // A null plan asks the step to make one and hand it back through the pointer; later calls pass
  // the same pointer in.
  StepPlan* plan = nullptr;
  JointState* made = stepJointState(&h, s, p, 100'000, &plan);
  ASSERT_NE(plan, nullptr);
  StepPlan* kept = plan;
  EXPECT_TRUE(sameBits(made, stepJointState(&h, s, p, 100'000)));
  // Repeated: the plan stays, for the same or a larger limit.
  EXPECT_TRUE(sameBits(stepJointState(&h, s, p, 100'000, &plan), made));
  // Equal results alone would not show that the plan was used again; the unchanged pointer does.
  EXPECT_EQ(plan, kept);
  EXPECT_TRUE(sameBits(stepJointState(&h, s, p, 200'000, &plan), made));
  EXPECT_EQ(plan, kept);
  // The same layout with other weights, the tail rule's ranges moving with
  // them (the plan made again where they move).
  auto cube = [](double q, std::int64_t) { return q * q * q; };
  auto flat = [](double, std::int64_t) { return 1.0; };
  auto root = [](double q, std::int64_t i) { return std::sqrt(q) * static_cast<double>(1 + i % 3); };
  for (JointState* from : {reweighted(&h, s, cube), reweighted(&h, s, flat), reweighted(&h, s, root), s})
    EXPECT_TRUE(sameBits(stepJointState(&h, from, p, 100'000, &plan), stepJointState(&h, from, p, 100'000)));
  kept = plan;
  // The checks below rely on this: had the step kept the layout of s, the plan could still apply
  // and would not have to change.
  ASSERT_FALSE(layoutBytes(made) == layoutBytes(s) && std::memcmp(layoutOf(made), layoutOf(s), layoutBytes(s)) == 0);
  // Made anew: another layout, other parameters, a smaller limit, and
  // weights whose products round to 0 (the step drops those terms).
  JointState* next = stepJointState(&h, made, p, 100'000, &plan);
  EXPECT_NE(plan, kept);
  EXPECT_TRUE(sameBits(next, stepJointState(&h, made, p, 100'000)));
  kept = plan;
  // A change of about 1e-16 in one arrival weight must already count as other parameters.
  p.numberOfExternalArrivalsPmf->elements()[0] = makeSimple(&h, 0, {0.55, 0.35, 0.1000000000000001});
  EXPECT_TRUE(sameBits(stepJointState(&h, made, p, 100'000, &plan), stepJointState(&h, made, p, 100'000)));
  EXPECT_NE(plan, kept);
  kept = plan;
  // A plan serves its own limit or a larger one, so a limit smaller by one needs a new plan.
  EXPECT_TRUE(sameBits(stepJointState(&h, made, p, 99'999, &plan), stepJointState(&h, made, p, 99'999)));
  EXPECT_NE(plan, kept);
  kept = plan;
  // 5e-324 is the smallest positive double, and its product with a factor of one half or less
  // rounds to 0. The even entries keep their weights, so the sum stays positive.
  JointState* tiny = reweighted(&h, made, [](double q, std::int64_t i) { return i % 2 == 1 ? 5e-324 : q; });
  EXPECT_TRUE(sameBits(stepJointState(&h, tiny, p, 100'000, &plan), stepJointState(&h, tiny, p, 100'000)));
  EXPECT_EQ(plan, nullptr);  // not kept: a term that rounds to 0 is no term
}

// The row sums to 1.2. The network is empty and nothing would be routed yet, but the step refuses
// all the same.
TEST_F(JointStep, RoutingRowAboveOneIsRefused) {
  NetworkParameters p = constructionParameters(&h, 2);
  p.routingProbability->rows()[0]->elements()[0] = 0.6;
  p.routingProbability->rows()[0]->elements()[1] = 0.6;
  EXPECT_HULVO_ERROR(stepJointState(&h, emptyJointState(&h, 2), p, 100), msg::invalidRouting);
}

}  // namespace
}  // namespace hulvo
