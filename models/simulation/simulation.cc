#include "models/simulation/simulation.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

#include "models/simulation/alias.h"
#include "models/simulation/philox.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace hulvo::simulation {

namespace {

// Above this many entries the counts or the clocks of one replication would
// not fit in memory anyway; refusing early keeps the products from overflowing.
constexpr std::int64_t largestTable = std::int64_t{1} << 40;

void check(bool condition) {
  if (!condition) fail(msg::invalidValue);
}

// A value drawn from a table: with no word when the table has one value.
std::int64_t drawFrom(const AliasTable& table, ReplicationStream& stream) {
  return table.certain() ? table.smallest() : table.draw(stream.next());
}

struct PreparedFactor {
  const StartFactor* factor;
  AliasTable entries;
  std::vector<std::size_t> entryStart;               // where each entry begins in the layout
  std::map<std::int64_t, AliasTable> remainingTime;  // representative: R given N = n
};

// A node's station as a replication reads it.
struct NodePlan {
  std::int32_t phases = 0;              // 0: the service is a pmf of durations
  std::int32_t firstPhase = 0;          // the table of a new service's phase
  std::vector<std::int32_t> nextPhase;  // per phase, the table of its step (phases: it ends)
  std::int64_t capacity = -1;
  double abandonment = 0.0;
  AliasTable leaves;  // 1: a waiting entity leaves (0 < abandonment < 1)
};

// Everything a replication reads, checked once per run.
struct Prepared {
  std::vector<AliasTable> tables;
  std::vector<NodePlan> stations;
  std::vector<std::int64_t> phaseStart;  // per node: where its phase counts begin
  bool counted = false;                  // losses and abandonment are recorded
  std::vector<std::int64_t> ringLength;  // per node: longer than any remaining time there
  std::vector<std::int64_t> ringStart;
  std::vector<PreparedFactor> factors;
  bool routed = false;  // some node sends entities on (else every inflow stays 0)
  // Every node serves with a pmf of durations and has neither a waiting room
  // nor abandonment: nothing is ever lost or abandoned.
  bool plain = true;
};

// Checks one entry of a factor's layout; a phase-type node's values are phases.
void walkEntry(const StartFactor& f, std::size_t& at, const std::vector<NodePlan>& stations,
               std::vector<std::int64_t>& longest) {
  for (std::size_t i = 0; i < f.nodes.size(); ++i) {
    const auto node = static_cast<std::size_t>(f.nodes[i]);
    const std::int32_t phases = stations[node].phases;
    check(at + 2 <= f.layout.size());
    const std::int64_t n = f.layout[at], k = f.layout[at + 1];
    check(n >= 0 && k >= 0 && k <= n && n < largestTable);
    check(static_cast<std::uint64_t>(k) <= f.layout.size() - at - 2);
    at += 2;
    for (std::int64_t j = 0; j < k; ++j, ++at) {
      const std::int64_t r = f.layout[at];
      check(r >= 1 && r < largestTable && (phases == 0 || r <= phases));
      if (phases == 0) longest[node] = std::max(longest[node], r);
    }
  }
}

NodePlan stationPlan(const Station& station, const std::vector<AliasTable>& tables) {
  NodePlan plan;
  check(station.capacity >= -1 && station.capacity < largestTable);
  check(station.abandonment >= 0.0 && station.abandonment <= 1.0);  // and not NaN
  plan.capacity = station.capacity;
  plan.abandonment = station.abandonment;
  if (station.abandonment > 0.0 && station.abandonment < 1.0)
    plan.leaves = AliasTable(0, {1.0 - station.abandonment, station.abandonment});
  if (station.phases.empty()) return plan;
  check(station.phases.size() >= 2 && station.phases.size() - 1 < largestTable);
  const auto phases = static_cast<std::int32_t>(station.phases.size() - 1);
  for (std::int32_t index : station.phases) check(index >= 0 && static_cast<std::size_t>(index) < tables.size());
  const AliasTable& first = tables[static_cast<std::size_t>(station.phases[0])];
  check(first.smallest() >= 0 && first.largest() < phases);
  for (std::int32_t i = 1; i <= phases; ++i) {
    const AliasTable& next = tables[static_cast<std::size_t>(station.phases[static_cast<std::size_t>(i)])];
    check(next.smallest() >= 0 && next.largest() <= phases);
    plan.nextPhase.push_back(station.phases[static_cast<std::size_t>(i)]);
  }
  plan.phases = phases;
  plan.firstPhase = station.phases[0];
  return plan;
}

Prepared prepare(const Model& m) {
  check(m.nodes >= 1 && m.steps >= 0);
  const auto nodes = static_cast<std::size_t>(m.nodes);
  const std::size_t cells = static_cast<std::size_t>(m.steps) * nodes;
  check(m.servers.size() == cells && m.arrivals.size() == cells);
  check(m.service.size() == nodes && m.routing.size() == nodes);
  check(m.stations.empty() || m.stations.size() == nodes);
  Prepared p;
  p.tables.reserve(m.distributions.size());
  for (const Distribution& d : m.distributions) {
    check(!d.weights.empty() && d.offset > -largestTable && d.offset < largestTable);
    p.tables.emplace_back(d.offset, d.weights);
  }
  const auto table = [&](std::int32_t index) -> const AliasTable& {
    check(index >= 0 && static_cast<std::size_t>(index) < p.tables.size());
    return p.tables[static_cast<std::size_t>(index)];
  };
  for (std::size_t c = 0; c < cells; ++c) {
    check(m.servers[c] >= 0);
    check(table(m.arrivals[c]).smallest() >= 0);
  }
  p.counted = !m.stations.empty();
  p.stations.resize(nodes);
  std::int64_t phaseCounts = 0;
  for (std::size_t j = 0; j < nodes; ++j) {
    if (p.counted) p.stations[j] = stationPlan(m.stations[j], p.tables);
    const NodePlan& plan = p.stations[j];
    if (plan.phases > 0 || plan.capacity >= 0 || plan.abandonment > 0.0) p.plain = false;
    p.phaseStart.push_back(phaseCounts);
    phaseCounts += p.stations[j].phases;
    if (phaseCounts >= largestTable) fail(msg::outOfMemory);
  }
  p.phaseStart.push_back(phaseCounts);
  std::vector<std::int64_t> longest(nodes, 1);
  for (std::size_t j = 0; j < nodes; ++j) {
    const AliasTable& service = table(m.service[j]);
    check(service.smallest() >= 1);
    // A phase-type node keeps no clocks: its ring stays one slot.
    if (p.stations[j].phases == 0) longest[j] = service.largest();
    if (m.routing[j] != -1) {
      p.routed = true;
      const AliasTable& row = table(m.routing[j]);
      check(row.smallest() >= 0 && row.largest() <= m.nodes);
    }
  }
  std::vector<int> covered(nodes, 0);
  p.factors.reserve(m.start.size());
  for (const StartFactor& f : m.start) {
    check(!f.nodes.empty() && !f.weights.empty());
    for (std::int32_t j : f.nodes) {
      check(j >= 0 && j < m.nodes);
      ++covered[static_cast<std::size_t>(j)];
    }
    PreparedFactor& pf = p.factors.emplace_back();
    pf.factor = &f;
    pf.entries = AliasTable(0, f.weights);
    std::size_t at = 0;
    std::map<std::int64_t, std::map<std::int64_t, double>> conditional;
    for (std::size_t e = 0; e < f.weights.size(); ++e) {
      pf.entryStart.push_back(at);
      if (f.representativeServers >= 0) {
        check(f.nodes.size() == 1 && at + 3 <= f.layout.size() && f.layout[at + 1] == 1);
        check(p.stations[static_cast<std::size_t>(f.nodes[0])].phases == 0);
        const std::int64_t n = f.layout[at], r = f.layout[at + 2];
        check(n >= 0 && n < largestTable && r < largestTable);
        // A remaining time is read only where a server is busy.
        if (n > 0 && f.representativeServers > 0 && f.weights[e] > 0.0) {
          check(r >= 1);
          longest[static_cast<std::size_t>(f.nodes[0])] = std::max(longest[static_cast<std::size_t>(f.nodes[0])], r);
          conditional[n][r] += f.weights[e];
        }
        at += 3;
      } else {
        walkEntry(f, at, p.stations, longest);
      }
    }
    check(at == f.layout.size());
    for (const auto& [n, weights] : conditional) {
      const std::int64_t low = weights.begin()->first, high = weights.rbegin()->first;
      std::vector<double> row(static_cast<std::size_t>(high - low + 1), 0.0);
      for (const auto& [r, w] : weights) row[static_cast<std::size_t>(r - low)] = w;
      pf.remainingTime.emplace(n, AliasTable(low, row));
    }
  }
  for (int c : covered) check(c == 1);
  std::int64_t total = 0;
  for (std::size_t j = 0; j < nodes; ++j) {
    p.ringStart.push_back(total);
    p.ringLength.push_back(p.stations[j].phases > 0 ? 1 : longest[j] + 1);
    total += p.ringLength.back();
    if (total >= largestTable) fail(msg::outOfMemory);
  }
  p.ringStart.push_back(total);
  return p;
}

// The state of one replication: per node the count N, the busy servers and,
// for each coming step (a ring of steps), how many of them finish in it; for
// a phase-type node instead how many busy servers are in each phase.
struct Replication {
  std::vector<std::int64_t> count, busy, inflow, lost, abandoned;
  std::vector<std::int64_t> ring;
  std::vector<std::int64_t> phase, nextPhase;
};

// A busy server at the start, whose ring is at slot 0 (and longer than any
// remaining time).
void startService(Replication& s, std::size_t node, std::int64_t base, std::int64_t remaining) {
  // Remaining time r counts the current step: it finishes in the step r - 1 from now.
  ++s.ring[static_cast<std::size_t>(base + remaining - 1)];
  ++s.busy[node];
}

// A busy server in phase `phase` (1 .. m).
void startPhase(const Prepared& p, Replication& s, std::size_t node, std::int64_t phase) {
  ++s.phase[static_cast<std::size_t>(p.phaseStart[node] + phase - 1)];
  ++s.busy[node];
}

void drawStart(const Prepared& p, Replication& s, ReplicationStream& stream) {
  for (const PreparedFactor& pf : p.factors) {
    const StartFactor& f = *pf.factor;
    const auto entry = static_cast<std::size_t>(drawFrom(pf.entries, stream));
    std::size_t at = pf.entryStart[entry];
    for (std::int32_t j : f.nodes) {
      const auto node = static_cast<std::size_t>(j);
      const std::int64_t base = p.ringStart[node];
      const std::int64_t n = f.layout[at];
      s.count[node] = n;
      if (f.representativeServers >= 0) {
        const std::int64_t busy = std::min<std::int64_t>(f.representativeServers, n);
        if (busy > 0) {
          startService(s, node, base, f.layout[at + 2]);
          const AliasTable& others = pf.remainingTime.at(n);
          for (std::int64_t i = 1; i < busy; ++i) startService(s, node, base, drawFrom(others, stream));
        }
        at += 3;
      } else {
        const std::int64_t k = f.layout[at + 1];
        const bool phased = p.stations[node].phases > 0;
        for (std::int64_t i = 0; i < k; ++i) {
          const std::int64_t value = f.layout[at + 2 + static_cast<std::size_t>(i)];
          if (phased) {
            startPhase(p, s, node, value);
          } else {
            startService(s, node, base, value);
          }
        }
        at += 2 + static_cast<std::size_t>(k);
      }
    }
  }
}

class Recorder {
 public:
  Recorder(std::size_t nodes, std::int32_t steps, bool counted)
      : rows_(static_cast<std::int64_t>(steps) + 1), out_(nodes) {
    for (NodeCounts& c : out_) {
      widen(c, 0);
      if (counted) {
        widen(c.lost, 0);
        widen(c.abandoned, 0);
      }
    }
  }

  NodeCounts& operator[](std::size_t node) { return out_[node]; }

  void record(Histogram& c, std::int64_t t, std::int64_t n) {
    if (n >= c.width) widen(c, n);
    ++c.counts[static_cast<std::size_t>(t * c.width + n)];
  }

  // Where the counts after t steps begin, and how many values they hold:
  // valid until the next widening.
  struct Row {
    std::int64_t* counts;
    std::int64_t width;
  };
  Row row(Histogram& c, std::int64_t t) { return {c.counts.data() + t * c.width, c.width}; }

  // k replications with value 0 after t steps, at once.
  void recordZeros(Histogram& c, std::int64_t t, std::int64_t k) {
    c.counts[static_cast<std::size_t>(t * c.width)] += k;
  }

  std::vector<NodeCounts> take() { return std::move(out_); }

 private:
  void widen(Histogram& c, std::int64_t n) {
    const std::int64_t width = std::max({c.width * 2, n + 1, std::int64_t{8}});
    if (width >= largestTable / rows_) fail(msg::outOfMemory);
    std::vector<std::int64_t> wider(static_cast<std::size_t>(rows_ * width), 0);
    for (std::int64_t t = 0; t < rows_ && c.width > 0; ++t)
      std::copy_n(c.counts.begin() + t * c.width, c.width, wider.begin() + t * width);
    c.counts = std::move(wider);
    c.width = width;
  }

  std::int64_t rows_;
  std::vector<NodeCounts> out_;
};

// Units of interrupt polling (about a nanosecond each) per node-step and per draw.
constexpr std::int64_t nodeStepUnits = 4;
constexpr std::int64_t drawUnits = 4;

// A replication's start, recorded as step 0.
void begin(const Prepared& p, Replication& s, ReplicationStream& stream, Recorder& out) {
  std::fill(s.count.begin(), s.count.end(), 0);
  std::fill(s.busy.begin(), s.busy.end(), 0);
  std::fill(s.ring.begin(), s.ring.end(), 0);
  std::fill(s.phase.begin(), s.phase.end(), 0);
  drawStart(p, s, stream);
  for (std::size_t j = 0; j < s.count.size(); ++j) {
    out.record(out[j], 0, s.count[j]);
    if (p.counted) {
      out.record(out[j].lost, 0, 0);
      out.record(out[j].abandoned, 0, 0);
    }
  }
}

// A phase-type node's departures and moves: every busy server in phase i
// draws where it goes (phase 1 first, its servers one by one); returns how
// many finished.
std::int64_t movePhases(const Prepared& p, Replication& s, std::size_t node, ReplicationStream& stream,
                        std::int64_t& draws) {
  const NodePlan& plan = p.stations[node];
  const auto m = static_cast<std::size_t>(plan.phases);
  std::int64_t* phase = s.phase.data() + p.phaseStart[node];
  std::int64_t* next = s.nextPhase.data();
  std::fill_n(next, m + 1, 0);  // next[m]: those that finish
  for (std::size_t i = 0; i < m; ++i) {
    const AliasTable& row = p.tables[static_cast<std::size_t>(plan.nextPhase[i])];
    draws += phase[i];
    for (std::int64_t e = 0; e < phase[i]; ++e) ++next[drawFrom(row, stream)];
  }
  std::copy_n(next, m, phase);
  return next[m];
}

// The waiting entities that leave: each with the station's probability.
std::int64_t abandon(const NodePlan& plan, std::int64_t waiting, ReplicationStream& stream, std::int64_t& draws) {
  if (plan.abandonment >= 1.0) return waiting;
  std::int64_t leaving = 0;
  draws += waiting;
  for (std::int64_t e = 0; e < waiting; ++e) leaving += drawFrom(plan.leaves, stream);
  return leaving;
}
// Replications run in lockstep, a batch at a time, so that the counts of a
// step are written together.
constexpr std::uint64_t batchSize = 16;

// The streams of replications first .. first + size - 1 and their starts.
void startBatch(const Prepared& p, std::vector<Replication>& batch, std::vector<ReplicationStream>& streams,
                std::uint64_t seed, std::uint64_t first, std::size_t size, Recorder& out) {
  streams.clear();
  for (std::size_t b = 0; b < size; ++b) {
    streams.emplace_back(seed, first + b);
    begin(p, batch[b], streams[b], out);
  }
}

// A value drawn from a table: with no word when the table has one value.
std::int64_t drawFrom(const AliasTable::View& table, ReplicationStream& stream) {
  return table.certain() ? table.smallest() : table.draw(stream.next());
}

// k entities each draw a value from the table, in turn, and add(value, 1)
// is called for each. The common case, k <= 1 with a word at hand, goes
// without a branch on k, whose outcome is a coin toss at every step: the
// word is read and drawn with, adding k, and stays in the stream when k is 0.
// (Two words read so ran as fast, with a sixth more instructions.)
template <class Add>
void drawEach(const AliasTable::View& table, std::int64_t k, ReplicationStream& stream, Add add) {
  if (table.certain()) {
    add(table.smallest(), k);
  } else if (k <= 1 && stream.room() >= 1) {
    add(table.draw(stream.peek(0)), k);
    stream.skip(static_cast<int>(k));
  } else {
    for (std::int64_t i = 0; i < k; ++i) add(table.draw(stream.next()), 1);
  }
}

// A node as its step reads it: what the model gives it and what changes
// with the step, taken out of the loops over replications.
struct NodeStep {
  AliasTable::View service, routing, arriving;  // arriving: this step's table
  std::int64_t base = 0, length = 1;            // its ring
  std::int64_t position = 0;                    // the ring's slot of this step
  std::int64_t next = 0;                        // and of the next
  std::int64_t servers = 0;                     // this step's
  bool routed = false;
  const NodePlan* plan = nullptr;  // its station: read by models that are not plain
};

// One step of one replication, every node at once, in the order the model
// describes; returns the draws it made. With Plain (every node serving with
// a pmf of durations, no waiting room, no abandonment) the stations' tests
// are compiled out, and with Single too the routing, for one node that
// sends nothing on: the same draws either way. The pointers are the
// replication's own state (the rings, N, busy servers and the inflow,
// nodes + 1 long: its last entry takes the entities that leave) and share
// nothing with `at` or the stream, which lets the compiler keep the nodes'
// data in registers across the stores; `s` gives the rest of the state
// (phases, losses), which only models with stations read. The inflow is
// left at 0.
template <bool Plain, bool Single>
std::int64_t step(const NodeStep* __restrict at, std::size_t nodes, std::int64_t* __restrict ring,
                  std::int64_t* __restrict n, std::int64_t* __restrict busy, std::int64_t* __restrict inflow,
                  ReplicationStream* __restrict stream, const Prepared& p, Replication& s) {
  static_assert(Plain || !Single, "a single node with a station takes the general step");
  if constexpr (Single) nodes = 1;
  std::int64_t draws = 0;
  // Departures: the servers whose remaining time is 1, or a phase-type
  // node's servers moving on.
  for (std::size_t j = 0; j < nodes; ++j) {
    const NodeStep& node = at[j];
    std::int64_t leaving;
    if (!Plain && node.plan->phases > 0) {
      leaving = movePhases(p, s, j, *stream, draws);
    } else {
      std::int64_t& slot = ring[node.base + node.position];
      leaving = slot;
      slot = 0;
    }
    busy[j] -= leaving;
    n[j] -= leaving;
    // Routing: each departing entity on its own, before any arrival.
    if (!Single && node.routed) {
      draws += leaving;
      drawEach(node.routing, leaving, *stream, [inflow](std::int64_t to, std::int64_t k) { inflow[to] += k; });
    }
  }
  for (std::size_t j = 0; j < nodes; ++j) {
    const NodeStep& node = at[j];
    std::int64_t present = n[j];
    if constexpr (!Plain) {
      // Abandonment of the entities still waiting after departures.
      if (node.plan->abandonment > 0.0) {
        const std::int64_t leaving = abandon(*node.plan, present - busy[j], *stream, draws);
        present -= leaving;
        s.abandoned[j] = leaving;
      }
    }
    // Arrivals from outside and from the other nodes (and this one), those
    // that find the waiting room full lost.
    std::int64_t arriving = drawFrom(node.arriving, *stream);
    if (!Single) {
      arriving += inflow[j];
      inflow[j] = 0;
    }
    if constexpr (!Plain) {
      if (node.plan->capacity >= 0) {
        const std::int64_t admitted = std::min(arriving, std::max<std::int64_t>(node.plan->capacity - present, 0));
        s.lost[j] = arriving - admitted;
        arriving = admitted;
      }
    }
    present += arriving;
    // Free servers (none when more are busy than there are servers now)
    // take waiting entities, computed without a branch, whose outcome would
    // be a coin toss at every step.
    const std::int64_t working = busy[j];
    const std::int64_t starting = std::min(std::max<std::int64_t>(node.servers - working, 0), present - working);
    draws += starting;
    n[j] = present;
    busy[j] = working + starting;
    if (!Plain && node.plan->phases > 0) {
      const AliasTable& first = p.tables[static_cast<std::size_t>(node.plan->firstPhase)];
      std::int64_t* const phase = s.phase.data() + p.phaseStart[j];
      for (std::int64_t i = 0; i < starting; ++i) ++phase[drawFrom(first, *stream)];
      continue;
    }
    // A service of d steps started now finishes d steps from now, in the
    // step d - 1 after the next one.
    const std::int64_t next = node.next;
    std::int64_t* const own = ring + node.base;
    const std::int64_t length = node.length;
    drawEach(node.service, starting, *stream, [own, next, length](std::int64_t duration, std::int64_t k) {
      std::int64_t slot = next + duration - 1;
      if (slot >= length) slot -= length;
      own[slot] += k;
    });
  }
  if (!Single) inflow[nodes] = 0;  // those that left
  return draws;
}

// Replications first .. first + count - 1, a batch at a time, step after
// step (Plain and Single as for step). Every replication of a batch moves
// its rings on together, so the ring positions are the batch's. The counts
// of a step are recorded replication after replication, so the histograms
// widen at the same moments however the steps are computed.
template <bool Plain, bool Single>
void run(const Model& model, const Prepared& p, std::vector<Replication>& batch, std::uint64_t seed,
         std::uint64_t first, std::uint64_t count, Recorder& out) {
  const std::size_t nodes = Single ? 1 : static_cast<std::size_t>(model.nodes);
  std::vector<NodeStep> at(nodes);
  for (std::size_t j = 0; j < nodes; ++j) {
    at[j].service = p.tables[static_cast<std::size_t>(model.service[j])].view();
    at[j].routed = model.routing[j] != -1;
    if (at[j].routed) at[j].routing = p.tables[static_cast<std::size_t>(model.routing[j])].view();
    at[j].length = p.ringLength[j];
    at[j].base = p.ringStart[j];
    at[j].plan = &p.stations[j];
  }
  for (Replication& s : batch) s.inflow.assign(nodes + 1, 0);
  std::vector<ReplicationStream> streams;
  std::vector<Recorder::Row> rows(nodes);  // of N after the step, node by node
  for (std::uint64_t done = 0; done < count; done += batchSize) {
    const auto size = static_cast<std::size_t>(std::min(batchSize, count - done));
    startBatch(p, batch, streams, seed, first + done, size, out);
    for (NodeStep& node : at) node.position = 0;
    for (std::int64_t t = 0; t < model.steps; ++t) {
      const std::size_t row = static_cast<std::size_t>(t) * nodes;
      for (std::size_t j = 0; j < nodes; ++j) {
        at[j].arriving = p.tables[static_cast<std::size_t>(model.arrivals[row + j])].view();
        at[j].servers = model.servers[row + j];
        at[j].next = at[j].position + 1 == at[j].length ? 0 : at[j].position + 1;
      }
      for (std::size_t j = 0; j < nodes; ++j) rows[j] = out.row(out[j], t + 1);
      std::int64_t draws = 0;
      for (std::size_t b = 0; b < size; ++b) {
        Replication& s = batch[b];
        draws += step<Plain, Single>(at.data(), nodes, s.ring.data(), s.count.data(), s.busy.data(), s.inflow.data(),
                                     &streams[b], p, s);
        for (std::size_t j = 0; j < nodes; ++j) {
          const std::int64_t n = s.count[j];
          if (n < rows[j].width) {
            ++rows[j].counts[n];
          } else {
            out.record(out[j], t + 1, n);
            rows[j] = out.row(out[j], t + 1);
          }
        }
        if constexpr (!Plain)
          for (std::size_t j = 0; j < nodes; ++j) {
            out.record(out[j].lost, t + 1, s.lost[j]);
            out.record(out[j].abandoned, t + 1, s.abandoned[j]);
          }
      }
      for (NodeStep& node : at) node.position = node.next;
      pollInterrupt(static_cast<std::int64_t>(size * nodes) * nodeStepUnits + draws * drawUnits);
    }
  }
  // A plain model loses and abandons nothing: row 0 came with the starts.
  if (Plain && p.counted)
    for (std::size_t j = 0; j < nodes; ++j)
      for (std::int64_t t = 1; t <= model.steps; ++t) {
        out.recordZeros(out[j].lost, t, static_cast<std::int64_t>(count));
        out.recordZeros(out[j].abandoned, t, static_cast<std::int64_t>(count));
      }
}

}  // namespace

std::vector<NodeCounts> simulate(const Model& model, std::uint64_t seed, std::uint64_t first, std::uint64_t count) {
  const Prepared p = prepare(model);
  const auto nodes = static_cast<std::size_t>(model.nodes);
  std::vector<Replication> batch(static_cast<std::size_t>(std::min(count, batchSize)));
  for (Replication& s : batch) {
    s.count.resize(nodes);
    s.busy.resize(nodes);
    s.inflow.assign(nodes, 0);
    s.lost.assign(nodes, 0);
    s.abandoned.assign(nodes, 0);
    s.ring.resize(static_cast<std::size_t>(p.ringStart.back()));
    s.phase.resize(static_cast<std::size_t>(p.phaseStart.back()));
    std::int32_t phases = 0;
    for (const NodePlan& plan : p.stations) phases = std::max(phases, plan.phases);
    s.nextPhase.resize(static_cast<std::size_t>(phases) + 1);
  }
  Recorder out(nodes, model.steps, p.counted);
  if (!p.plain) {
    run<false, false>(model, p, batch, seed, first, count, out);
  } else if (nodes == 1 && model.routing[0] == -1) {
    run<true, true>(model, p, batch, seed, first, count, out);
  } else {
    run<true, false>(model, p, batch, seed, first, count, out);
  }
  return out.take();
}

}  // namespace hulvo::simulation
