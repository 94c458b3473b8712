#include "models/simulation/simulation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/test_support.h"

namespace hulvo::simulation {
namespace {

// A model of `nodes` nodes over `steps` steps with the same servers and
// arrivals in every step; distributions are added with `add`.
struct Builder {
  Model m;
  Builder(std::int32_t nodes, std::int32_t steps) {
    m.nodes = nodes;
    m.steps = steps;
    m.service.assign(static_cast<std::size_t>(nodes), 0);
    m.routing.assign(static_cast<std::size_t>(nodes), -1);
    m.servers.assign(static_cast<std::size_t>(nodes * steps), 0);
    m.arrivals.assign(static_cast<std::size_t>(nodes * steps), 0);
    add(1, {1.0});  // 0: one step of service; also no arrivals below
    add(0, {1.0});  // 1: no arrivals
    for (auto& a : m.arrivals) a = 1;
  }
  std::int32_t add(std::int64_t offset, std::vector<double> weights) {
    m.distributions.push_back({offset, std::move(weights)});
    return static_cast<std::int32_t>(m.distributions.size() - 1);
  }
  void servers(std::int32_t node, std::int64_t c) {
    for (std::int32_t t = 0; t < m.steps; ++t) m.servers[static_cast<std::size_t>(t * m.nodes + node)] = c;
  }
  void arrivals(std::int32_t node, std::int32_t pmf) {
    for (std::int32_t t = 0; t < m.steps; ++t) m.arrivals[static_cast<std::size_t>(t * m.nodes + node)] = pmf;
  }
  void emptyStart() {
    for (std::int32_t j = 0; j < m.nodes; ++j) m.start.push_back({{j}, {1.0}, {0, 0}, -1});
  }
};

// The value after t steps, for a run whose every replication has the same
// value there.
std::int64_t certainCount(const Histogram& c, std::int64_t t, std::uint64_t replications) {
  for (std::int64_t n = 0; n < c.width; ++n) {
    const std::int64_t k = c.counts[static_cast<std::size_t>(t * c.width + n)];
    if (k != 0) return k == static_cast<std::int64_t>(replications) ? n : -1;
  }
  return -1;
}

TEST(Simulation, TandemOfCertainStepsFillsBothNodes) {
  Builder b(2, 4);
  b.servers(0, 1);
  b.servers(1, 1);
  b.arrivals(0, b.add(1, {1.0}));
  b.m.routing[0] = b.add(0, {0.0, 1.0, 0.0});  // everything to node 1
  b.emptyStart();
  const auto out = simulate(b.m, 7, 0, 5);
  ASSERT_EQ(out.size(), 2u);
  // Node 0 holds the entity in service; node 1 gets it one step later.
  for (std::int64_t t = 1; t <= 4; ++t) EXPECT_EQ(certainCount(out[0], t, 5), 1) << t;
  EXPECT_EQ(certainCount(out[1], 1, 5), 0);
  for (std::int64_t t = 2; t <= 4; ++t) EXPECT_EQ(certainCount(out[1], t, 5), 1) << t;
}

TEST(Simulation, EveryServerFollowsItsOwnClock) {
  // Two servers, clocks 1 and 3, one waiting entity, services of 2 steps.
  Builder b(1, 5);
  b.servers(0, 2);
  b.m.service[0] = b.add(2, {1.0});
  b.m.start.push_back({{0}, {1.0}, {3, 2, 1, 3}, -1});
  const auto out = simulate(b.m, 1, 0, 3);
  // Step 1: clock 1 ends (N 2), the waiting entity starts 2 steps; step 2:
  // nothing ends; step 3: both end.
  const std::int64_t expected[] = {3, 2, 2, 0, 0, 0};
  for (std::int64_t t = 0; t <= 5; ++t) EXPECT_EQ(certainCount(out[0], t, 3), expected[t]) << t;
}

TEST(Simulation, FewerServersLetBusyOnesFinishFirst) {
  // Three busy clocks of 2 with one server: no service starts until fewer
  // than one is busy.
  Builder b(1, 4);
  b.servers(0, 1);
  b.m.service[0] = b.add(2, {1.0});
  b.m.start.push_back({{0}, {1.0}, {4, 3, 2, 2, 2}, -1});
  const auto out = simulate(b.m, 1, 0, 2);
  const std::int64_t expected[] = {4, 4, 1, 1, 0};
  for (std::int64_t t = 0; t <= 4; ++t) EXPECT_EQ(certainCount(out[0], t, 2), expected[t]) << t;
}

TEST(Simulation, RepresentativeStartDrawsTheOtherClocksGivenN) {
  // Two servers, N = 3 with R = 1 or 2 (weights 1 : 3); each replication's
  // busy servers finish in step 1 with probability 1/4 each.
  Builder b(1, 1);
  b.servers(0, 2);
  b.m.service[0] = b.add(5, {1.0});
  b.m.start.push_back({{0}, {1.0, 3.0}, {3, 1, 1, 3, 1, 2}, 2});
  const std::uint64_t replications = 40000;
  const auto out = simulate(b.m, 11, 0, replications);
  const NodeCounts& c = out[0];
  // N after the step is 3 - Binomial(2, 1/4).
  const double expected[] = {0.0625, 0.375, 0.5625};
  for (int d = 0; d < 3; ++d) {
    const double share = static_cast<double>(c.counts[static_cast<std::size_t>(c.width + 3 - d)]) / replications;
    EXPECT_NEAR(share, expected[2 - d], 0.01) << d;
  }
}

TEST(Simulation, CountsDoNotDependOnHowReplicationsAreSplit) {
  Builder b(2, 30);
  b.servers(0, 2);
  b.servers(1, 1);
  b.arrivals(0, b.add(0, {0.5, 0.3, 0.2}));
  b.m.service[0] = b.add(1, {0.2, 0.5, 0.3});
  b.m.routing[0] = b.add(0, {0.1, 0.6, 0.3});
  b.m.routing[1] = b.add(0, {0.3, 0.0, 0.7});
  b.emptyStart();
  const auto whole = simulate(b.m, 99, 0, 50);
  std::vector<std::vector<std::int64_t>> summed(2);
  for (std::uint64_t first = 0; first < 50; first += 7) {
    const auto part = simulate(b.m, 99, first, std::min<std::uint64_t>(7, 50 - first));
    for (std::size_t j = 0; j < 2; ++j) {
      const NodeCounts& c = part[j];
      auto& s = summed[j];
      s.resize(std::max(s.size(), static_cast<std::size_t>(31 * whole[j].width)), 0);
      ASSERT_LE(c.width, whole[j].width);
      for (std::int64_t t = 0; t <= 30; ++t)
        for (std::int64_t n = 0; n < c.width; ++n)
          s[static_cast<std::size_t>(t * whole[j].width + n)] += c.counts[static_cast<std::size_t>(t * c.width + n)];
    }
  }
  for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(summed[j], whole[j].counts) << "node " << j;
  // Another seed gives other counts.
  EXPECT_NE(simulate(b.m, 100, 0, 50)[0].counts, whole[0].counts);
}

// Models of durations alone take the step with the stations' tests compiled
// out: a waiting room too large to fill sends the same model down the
// general one, which must draw the same numbers. Routing back to the node itself, several servers
// and durations to 7 steps make several draws per step and replication,
// across the stream's refills, with one node and with a network.
TEST(Simulation, PlainModelsDrawWhatTheGeneralStepDraws) {
  for (const std::int32_t nodes : {1, 3}) {
    Builder b(nodes, 120);
    const std::int32_t arrivals = b.add(0, {0.3, 0.3, 0.2, 0.1, 0.1});
    const std::int32_t service = b.add(1, {0.1, 0.2, 0.1, 0.2, 0.1, 0.1, 0.2});
    for (std::int32_t j = 0; j < nodes; ++j) {
      b.servers(j, 3 + j);
      b.arrivals(j, arrivals);
      b.m.service[static_cast<std::size_t>(j)] = service;
    }
    // Node 0 sends entities everywhere, itself too; with one node some leave.
    b.m.routing[0] = nodes == 1 ? b.add(0, {0.4, 0.6}) : b.add(0, {0.2, 0.3, 0.3, 0.2});
    b.emptyStart();
    b.m.start[0] = {{0}, {1.0, 2.0}, {5, 2, 1, 7, 1, 1, 3}, -1};
    const auto plain = simulate(b.m, 3, 5, 37);
    b.m.stations.assign(static_cast<std::size_t>(nodes), Station{});
    b.m.stations[0].capacity = 1000000;
    const auto general = simulate(b.m, 3, 5, 37);
    for (std::size_t j = 0; j < static_cast<std::size_t>(nodes); ++j) {
      EXPECT_EQ(plain[j].width, general[j].width) << nodes << " nodes, node " << j;
      EXPECT_EQ(plain[j].counts, general[j].counts) << nodes << " nodes, node " << j;
      // The plain path counts no losses at all without station records.
      EXPECT_EQ(plain[j].lost.width, 0);
    }
    // With records that lose nothing, the plain path gives the general one's zeros.
    b.m.stations[0].capacity = -1;
    const auto records = simulate(b.m, 3, 5, 37);
    EXPECT_EQ(records[0].counts, general[0].counts);
    EXPECT_EQ(records[0].lost.counts, general[0].lost.counts);
    EXPECT_EQ(records[0].abandoned.counts, general[0].abandoned.counts);
  }
}

// A phase-type station: [first phase, then per phase where it goes].
Station phaseStation(Builder& b, std::vector<double> first, std::vector<std::vector<double>> rows) {
  Station st;
  st.phases.push_back(b.add(0, std::move(first)));
  for (auto& row : rows) st.phases.push_back(b.add(0, std::move(row)));
  return st;
}

TEST(Simulation, PhaseServersMoveOnAndFinishByTheirPhase) {
  // Phase 1 moves to phase 2, phase 2 finishes: services of 2 steps, begun in
  // phase 1. Two servers, one busy in each phase, two waiting.
  Builder b(1, 5);
  b.servers(0, 2);
  b.m.stations.push_back(phaseStation(b, {1.0, 0.0}, {{0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}));
  b.m.start.push_back({{0}, {1.0}, {4, 2, 1, 2}, -1});
  const auto out = simulate(b.m, 1, 0, 3);
  // Step 1: phase 2 ends (N 3), one starts; step 2: one ends (the first one),
  // the last starts; steps 3, 4: one ends each.
  const std::int64_t expected[] = {4, 3, 2, 1, 0, 0};
  for (std::int64_t t = 0; t <= 5; ++t) EXPECT_EQ(certainCount(out[0], t, 3), expected[t]) << t;
  for (std::int64_t t = 0; t <= 5; ++t) EXPECT_EQ(certainCount(out[0].lost, t, 3), 0) << t;
}

TEST(Simulation, AFullWaitingRoomLosesArrivalsAndWaitingEntitiesAbandon) {
  // One server busy for good (a phase that never ends), 3 arrivals a step,
  // room for 4, 3 waiting: each step the 3 waiting all abandon (probability
  // 1), then the 3 arrivals fill the room again and none is lost.
  Builder b(1, 3);
  b.servers(0, 1);
  b.arrivals(0, b.add(3, {1.0}));
  Station st = phaseStation(b, {1.0}, {{1.0, 0.0}});
  st.capacity = 4;
  st.abandonment = 1.0;
  b.m.stations.push_back(st);
  b.m.start.push_back({{0}, {1.0}, {4, 1, 1}, -1});
  const auto out = simulate(b.m, 5, 0, 2);
  for (std::int64_t t = 1; t <= 3; ++t) {
    EXPECT_EQ(certainCount(out[0], t, 2), 4) << t;
    EXPECT_EQ(certainCount(out[0].abandoned, t, 2), 3) << t;
    EXPECT_EQ(certainCount(out[0].lost, t, 2), 0) << t;
  }
  // No abandonment: the room stays full and every arrival is lost.
  b.m.stations[0].abandonment = 0.0;
  const auto full = simulate(b.m, 5, 0, 2);
  for (std::int64_t t = 1; t <= 3; ++t) EXPECT_EQ(certainCount(full[0].lost, t, 2), 3) << t;
  EXPECT_EQ(certainCount(full[0].abandoned, 3, 2), 0);
}

TEST(Simulation, RefusesModelsThatBreakTheRules) {
  const auto refused = [](auto change) {
    Builder b(2, 2);
    b.servers(0, 1);
    b.emptyStart();
    change(b);
    EXPECT_HULVO_ERROR(simulate(b.m, 0, 0, 1), msg::invalidValue);
  };
  refused([](Builder& b) { b.m.servers[1] = -1; });
  refused([](Builder& b) { b.m.service[1] = b.add(0, {0.5, 0.5}); });            // a duration of 0
  refused([](Builder& b) { b.m.arrivals[0] = b.add(-1, {1.0, 1.0}); });          // negative arrivals
  refused([](Builder& b) { b.m.routing[0] = b.add(0, {0.0, 0.0, 0.0, 1.0}); });  // past "leaves"
  refused([](Builder& b) { b.m.routing[1] = 17; });
  refused([](Builder& b) { b.m.start.pop_back(); });                           // node 1 has no start
  refused([](Builder& b) { b.m.start.push_back({{1}, {1.0}, {0, 0}, -1}); });  // node 1 twice
  refused([](Builder& b) { b.m.start[0].layout = {1, 2, 1, 1}; });             // k > n
  refused([](Builder& b) { b.m.start[0].layout = {2, 1, 0}; });                // a clock of 0
  refused([](Builder& b) { b.m.start[0].layout = {2, 2, 1}; });                // short layout
  refused([](Builder& b) { b.m.start[0] = {{0}, {1.0}, {2, 1, 0}, 1}; });      // R = 0 for a busy server
  refused([](Builder& b) { b.m.servers.pop_back(); });
  const auto station = [](Builder& b) {
    b.m.stations.assign(2, Station{});
    b.m.stations[0] = phaseStation(b, {0.5, 0.5}, {{0.0, 0.5, 0.5}, {0.0, 0.0, 1.0}});
  };
  {
    Builder valid(2, 2);
    valid.servers(0, 1);
    valid.emptyStart();
    station(valid);
    EXPECT_EQ(simulate(valid.m, 0, 0, 1)[0].lost.width, 8);  // what the cases below break
  }
  refused([&](Builder& b) { station(b), b.m.stations.pop_back(); });
  refused([&](Builder& b) { station(b), b.m.stations[1].capacity = -2; });
  refused([&](Builder& b) { station(b), b.m.stations[1].abandonment = 1.5; });
  refused([&](Builder& b) { station(b), b.m.stations[1].abandonment = std::nan(""); });
  refused([&](Builder& b) { station(b), b.m.stations[0].phases.pop_back(); });  // a row goes to phase 3
  refused([&](Builder& b) { station(b), b.m.stations[0].phases[2] = 99; });
  refused([&](Builder& b) { station(b), b.m.stations[1].phases = {0}; });               // no phase
  refused([&](Builder& b) { station(b), b.m.start[0].layout = {1, 1, 3}; });            // phase 3 of 2
  refused([&](Builder& b) { station(b), b.m.start[0] = {{0}, {1.0}, {1, 1, 1}, 1}; });  // representative
}

}  // namespace
}  // namespace hulvo::simulation
