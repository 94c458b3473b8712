// Monte Carlo simulation of the true system that the station and network
// models describe: every busy server keeps its own clock, and the nodes of a
// network move jointly, each departing entity routed on its own by its
// node's routing row. A step is, at every node at once: departures (the
// servers whose remaining time is 1), routing of the departed entities,
// external arrivals, service starts on the free servers, each new service
// drawing its duration.
//
// Replication r of a run with seed s draws from its own Philox stream (key
// s, counter r), so a run of replications first .. first + count - 1 gives
// the same counts however the replications are split into runs; counts of
// runs add up exactly. Memory is the counts (steps x support x nodes) and
// one replication's state.
#pragma once

#include <cstdint>
#include <vector>

namespace hulvo::simulation {

// Weights of offset, offset + 1, ..., normalised by their sum.
struct Distribution {
  std::int64_t offset = 0;
  std::vector<double> weights;
};

// The law of the starting state of some nodes, drawn jointly. `layout`
// holds, entry after entry and within an entry node after node of `nodes`:
// n, k and the k remaining times of the busy servers (each at least 1;
// k <= n). With representativeServers >= 0 the factor is of one node whose
// entries are (n, R) pairs written n, 1, r: the drawn entry's r is one busy
// server's remaining time and the other min(representativeServers, n) - 1
// are drawn independently from R given N = n (the entries of that n).
struct StartFactor {
  std::vector<std::int32_t> nodes;
  std::vector<double> weights;
  std::vector<std::int64_t> layout;
  std::int32_t representativeServers = -1;
};

// A node's station beyond its servers: a waiting room, abandonment and the
// service law when it is phase-type.
struct Station {
  std::int64_t capacity = -1;  // the most entities present, waiting or in service; -1: no limit
  double abandonment = 0.0;    // after departures, each waiting entity leaves with this probability
  // Empty: the service is the node's pmf of durations. Else a discrete
  // phase-type law of m = size() - 1 phases: [0] indexes the distribution of
  // a new service's phase (over 0 .. m - 1), [1 + i] that of where a server
  // in phase i goes in a step (0 .. m - 1, or m: it finishes).
  std::vector<std::int32_t> phases;
};

struct Model {
  std::int32_t nodes = 0;
  std::int32_t steps = 0;
  std::vector<Distribution> distributions;
  std::vector<std::int64_t> servers;   // steps x nodes: the servers during step t
  std::vector<std::int32_t> arrivals;  // steps x nodes: the distribution of external arrivals in step t
  std::vector<std::int32_t> service;   // nodes: the service-duration distribution (values >= 1)
  // nodes: a distribution over 0 .. nodes (value `nodes`: the entity leaves
  // the network), or -1: every departing entity leaves.
  std::vector<std::int32_t> routing;
  std::vector<StartFactor> start;  // every node in exactly one factor
  // Empty (no waiting room, no abandonment, durations: no losses are
  // counted) or one per node. A phase-type node's start layout lists the
  // busy servers' phases, 1 .. m, where the other nodes list remaining times.
  std::vector<Station> stations;
};

// counts[t * width + n]: the replications with value n after t steps.
struct Histogram {
  std::int64_t width = 0;
  std::vector<std::int64_t> counts;
};

// Of N at the node, for t = 0 .. steps (t = 0: the start); with station
// records, also of the entities lost and abandoned in step t (row 0 all
// at 0).
struct NodeCounts : Histogram {
  Histogram lost, abandoned;
};

// Replications first .. first + count - 1. Fails with "Invalid value" on a
// model that breaks the rules above and "Out of memory" when the counts do
// not fit; polls for interrupts as it goes.
std::vector<NodeCounts> simulate(const Model& model, std::uint64_t seed, std::uint64_t first, std::uint64_t count);

}  // namespace hulvo::simulation
