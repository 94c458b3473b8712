// One time unit of the exact network, and the state of a node reset. In a
// step, from the joint state at its start: (1) at every node every busy
// server whose remaining time is 1 finishes; (2) each departing entity goes
// to node j with the routing probability (i, j), independently of the
// others, or leaves with what the row leaves below 1; (3) every node gets
// its external batch and what was routed to it; (4) free servers take
// waiting entities, each new service drawing its duration from the node's
// service pmf, and continuing services have a step less to go. Then the tail
// rule cuts every node's pmf of N, the joint states with a count in some
// node's dropped tails go, and the rest are renormalised once.
//
// The step is a chain of stages, each a map from joint states to joint
// states applied to every state and merged by key (joint_state.h), so that
// no stage holds more than the states it can reach:
// - departures: a deterministic relabelling of each node's (N, clocks) into
//   what stays and the number d that leaves;
// - routing, source by source: the d leaving entities of one source split
//   multinomially over its destinations and the outside;
// - arrivals and new services, node by node: one table per (what stayed,
//   what was routed in) lists the node's next (N, clocks) with their
//   probabilities, made on first use.
// Keys carry, per node, its state, its departures d and its routed arrivals
// a: three words a node.
#include <algorithm>

#include "models/exact_multiserver/clock_state.h"
#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "models/exact_network_multiserver/exact_network_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace hulvo {

namespace {

// The distribution of f fresh clocks, f = 0, 1, ...: the multisets of f
// durations of the service pmf, as the exact station starts them.
class FreshClocks {
 public:
  FreshClocks(HObject* h, Pmf* service, std::int64_t stateLimit) : h_(h), service_(service), limit_(stateLimit) {
    first_.room(1)[0] = 0;
  }
  FreshClocks(const FreshClocks&) = delete;
  FreshClocks& operator=(const FreshClocks&) = delete;

  // Visits (clocks, probability) of f fresh clocks, clocks ascending.
  template <class Visit>
  void forEach(std::int32_t f, Visit&& visit) {
    ensure(f);
    for (std::int64_t t = first_.get()[f]; t < first_.get()[f + 1]; ++t)
      visit(clocks_.get() + wordOf_.get()[t], p_.get()[t]);
  }

 private:
  void ensure(std::int32_t f) {
    for (; made_ <= f; ++made_) {
      const std::int32_t g = made_;
      ClockState* s = freshClocks(h_, service_, g, g, limit_);
      const double* e = entriesOf(s);
      ScratchArray<std::int32_t> r(static_cast<std::size_t>(g) + 1);
      firstMultiset(r.get(), g);
      first_.extend(static_cast<std::size_t>(g) + 2, static_cast<std::size_t>(g) + 1);
      std::int64_t row = 0;
      do {
        double q = e[row++];
        if (!(q > 0)) continue;
        auto t = static_cast<std::size_t>(tuples_);
        auto w = static_cast<std::size_t>(words_);
        std::int32_t* c = clocks_.extend(w + static_cast<std::size_t>(g) + 1, w);
        std::copy(r.get(), r.get() + g, c + w);
        wordOf_.extend(t + 1, t)[t] = words_;
        p_.extend(t + 1, t)[t] = q;
        ++tuples_;
        words_ += g;
      } while (nextMultiset(r.get(), g, s->maxClock));
      first_.get()[g + 1] = tuples_;
    }
  }

  HObject* h_;
  Pmf* service_;
  std::int64_t limit_;
  std::int32_t made_ = 0;
  std::int64_t tuples_ = 0;
  std::int64_t words_ = 0;
  ReusedArray<std::int64_t> first_;   // tuples of f clocks: first_[f] .. first_[f + 1] - 1
  ReusedArray<std::int64_t> wordOf_;  // each tuple's first word
  ReusedArray<std::int32_t> clocks_;
  ReusedArray<double> p_;
};

// The outcomes of d entities leaving one node: how many go to each of its
// destinations (the rest leave the network), with their multinomial
// probabilities, for every d up to the node's most departures.
class Splits {
 public:
  Splits(const std::int32_t* targets, const double* r, std::int32_t count, double leave, std::int64_t stateLimit)
      : targets_(targets), r_(r), count_(count), leave_(leave), limit_(stateLimit) {
    first_.room(1)[0] = 0;
  }
  Splits(const Splits&) = delete;
  Splits& operator=(const Splits&) = delete;

  template <class Visit>
  void forEach(std::int32_t d, Visit&& visit) {
    ensure(d);
    for (std::int64_t t = first_.get()[d]; t < first_.get()[d + 1]; ++t) visit(x_.get() + t * count_, p_.get()[t]);
  }
  const std::int32_t* targets() const { return targets_; }
  std::int32_t count() const { return count_; }

 private:
  void ensure(std::int32_t d) {
    for (; made_ <= d; ++made_) {
      const std::int32_t e = made_;
      // Every split of one state is a joint state of its own in the next
      // stage: more of them than the limit allows are refused up front.
      if (limit_ < 0 || multisetCount(e, count_ + 1) > static_cast<std::uint64_t>(limit_))
        fail(msg::stateLimitExceeded);
      first_.extend(static_cast<std::size_t>(e) + 2, static_cast<std::size_t>(e) + 1);
      ScratchArray<std::int32_t> x(static_cast<std::size_t>(count_) + 1);
      // Every x with sum at most e, in lexicographic order.
      std::int32_t sum = 0;
      for (;;) {
        // e! / (x_1! ... x_t! (e - sum)!) r_1^x_1 ... r_t^x_t leave^(e - sum),
        // as a product of binomial factors.
        double q = 1.0;
        std::int32_t left = e;
        for (std::int32_t j = 0; j < count_; ++j) {
          q *= binomial(left, x[j]);
          for (std::int32_t i = 0; i < x[j]; ++i) q *= r_[j];
          left -= x[j];
        }
        for (std::int32_t i = 0; i < left; ++i) q *= leave_;
        if (q > 0) {
          auto t = static_cast<std::size_t>(outcomes_);
          std::int32_t* to = x_.extend((t + 1) * static_cast<std::size_t>(count_) + 1, t * count_);
          std::copy(x.get(), x.get() + count_, to + t * count_);
          p_.extend(t + 1, t)[t] = q;
          ++outcomes_;
        }
        std::int32_t j = count_ - 1;
        for (; j >= 0; --j) {
          ++x[j];
          if (++sum <= e) break;
          sum -= x[j];
          x[j] = 0;
        }
        if (j < 0) break;
      }
      first_.get()[e + 1] = outcomes_;
    }
  }
  static double binomial(std::int32_t n, std::int32_t k) {
    double c = 1.0;
    for (std::int32_t i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c;
  }

  const std::int32_t* targets_;
  const double* r_;
  std::int32_t count_;
  double leave_;
  std::int64_t limit_;
  std::int32_t made_ = 0;
  std::int64_t outcomes_ = 0;
  ReusedArray<std::int64_t> first_;
  ReusedArray<std::int32_t> x_;
  ReusedArray<double> p_;
};

struct NodeOfStep {
  std::int32_t servers;
  Pmf* arrivals;
  Pmf* service;
  std::int32_t low;  // the kept counts of the tail rule
  std::int32_t high;
};

// The next (N, clocks) of one node, by what stayed after its departures and
// what was routed to it, over its external arrivals and new services.
class Arrivals {
 public:
  // The tables hold about `room` outcomes at most: beyond that they start
  // again, so that they never need more memory than the stage they serve.
  // `stayed` and `routed` bound the arguments of forEach; `expected` is the
  // number of states it serves.
  Arrivals(HObject* h, const NodeOfStep& node, LocalTable& table, std::int64_t stateLimit, std::int64_t room,
           WordRange stayed, WordRange routed, std::int64_t expected)
      : node_(node),
        table_(table),
        fresh_(h, node.service, stateLimit),
        index_(2, INT64_MAX),
        limit_(stateLimit),
        room_(room),
        ranges_{stayed, routed},
        expected_(static_cast<std::size_t>(expected)) {
    first_.room(1)[0] = 0;
    index_.clearDense(expected_, ranges_);
  }

  // The range of the per-node states made so far.
  WordRange nextRange() const { return {nextLow_, nextHigh_}; }

  template <class Visit>
  void forEach(std::int32_t stayed, std::int32_t routed, Visit&& visit) {
    if (outcomes_ > room_) {
      index_.clearDense(expected_, ranges_);
      made_ = 0;
      outcomes_ = 0;
    }
    std::int32_t key[2] = {stayed, routed};
    bool created;
    std::int64_t id = index_.locate(key, created);
    if (created) make(stayed, routed);
    for (std::int64_t t = first_.get()[id]; t < first_.get()[id + 1]; ++t) visit(next_.get()[t], p_.get()[t]);
  }

 private:
  void make(std::int32_t stayed, std::int32_t routed) {
    auto id = static_cast<std::size_t>(made_++);
    first_.extend(id + 2, id + 1);
    const std::int32_t* v = table_.of(stayed);
    const std::int32_t n = v[0];
    const std::int32_t k = v[1];
    std::int32_t* kept = kept_.room(static_cast<std::size_t>(k) + 1);
    std::copy(v + 2, v + 2 + k, kept);
    const Pmf* A = node_.arrivals;
    const double* a = probabilities(A);
    for (std::int32_t j = 0; j < A->simple.length; ++j) {
      if (!(a[j] > 0)) continue;
      const std::int64_t next = static_cast<std::int64_t>(n) + routed + A->simple.offset + j;
      if (next < node_.low || next > node_.high) continue;
      const std::int32_t busy = static_cast<std::int32_t>(std::min<std::int64_t>(node_.servers, next));
      const std::int32_t f = std::max(0, busy - k);
      std::int32_t* merged = merged_.room(static_cast<std::size_t>(k + f) + 1);
      fresh_.forEach(f, [&](const std::int32_t* clocks, double q) {
        // Each outcome of one state is a joint state of its own.
        if (outcomes_ - first_.get()[id] >= limit_) fail(msg::stateLimitExceeded);
        pollInterrupt(unitsPerState);
        std::merge(kept, kept + k, clocks, clocks + f, merged);
        std::int32_t u = table_.intern(static_cast<std::int32_t>(next), k + f, merged);
        nextLow_ = std::min(nextLow_, u);
        nextHigh_ = std::max(nextHigh_, u);
        auto t = static_cast<std::size_t>(outcomes_++);
        next_.extend(t + 1, t)[t] = u;
        p_.extend(t + 1, t)[t] = a[j] * q;
      });
    }
    first_.get()[id + 1] = outcomes_;
  }

  const NodeOfStep& node_;
  LocalTable& table_;
  FreshClocks fresh_;
  JointStates index_;
  std::int64_t limit_;
  std::int64_t room_;
  WordRange ranges_[2];
  std::size_t expected_;
  std::int32_t nextLow_ = INT32_MAX;
  std::int32_t nextHigh_ = INT32_MIN;
  std::int64_t made_ = 0;
  std::int64_t outcomes_ = 0;
  ReusedArray<std::int64_t> first_;
  ReusedArray<std::int32_t> next_;
  ReusedArray<double> p_;
  ReusedArray<std::int32_t> kept_;  // the stayed state's clocks, copied: interning may move them
  ReusedArray<std::int32_t> merged_;
};

// Node j's count after the step, before the tail rule: over the states of
// `stage`, what stayed plus what was routed in, convolved with the external
// arrivals; then the kept range.
void tailOf(HObject* h, const JointStates& stage, std::int32_t m, std::int32_t j, const LocalTable& table,
            NodeOfStep& node) {
  std::int64_t lowest = INT64_MAX;
  std::int64_t highest = INT64_MIN;
  for (std::int64_t s = 0; s < stage.size(); ++s) {
    const std::int32_t* key = stage.key(s);
    std::int64_t c = static_cast<std::int64_t>(table.of(key[j])[0]) + key[2 * m + j];
    lowest = std::min(lowest, c);
    highest = std::max(highest, c);
  }
  if (lowest > highest) fail(msg::emptyPmf);
  ScratchArray<double> w(static_cast<std::size_t>(highest - lowest + 1));
  for (std::int64_t s = 0; s < stage.size(); ++s) {
    const std::int32_t* key = stage.key(s);
    w[static_cast<std::size_t>(table.of(key[j])[0] + key[2 * m + j] - lowest)] += stage.weight(s);
  }
  const std::int32_t ao = node.arrivals->simple.offset;
  const std::int32_t al = node.arrivals->simple.length;
  const double* A = probabilities(node.arrivals);
  if (highest + ao + (al - 1) > INT32_MAX) fail(msg::outOfMemory);  // no window holds such a count
  SimpleAccumulator sums(h);
  double* next = sums.reserve(static_cast<std::int32_t>(lowest + ao), static_cast<std::int32_t>(highest + ao + al - 1));
  for (std::int64_t c = 0; c <= highest - lowest; ++c) {
    if (!(w[c] > 0)) continue;
    pollInterrupt(al);
    for (std::int32_t a = 0; a < al; ++a)
      if (A[a] > 0) next[c + a] += A[a] * w[c];
  }
  Pmf* partial = sums.toPmf();
  node.low = computeLeftTail(partial, tailThreshold);
  node.high = computeRightTail(partial, tailThreshold);
}

}  // namespace

JointState* stepJointState(HObject* h, const JointState* state, const NetworkParameters& parameters,
                           std::int64_t stateLimit) {
  const std::int32_t m = parameters.numberOfServers->length;
  if (m < 1) fail(msg::invalidArrayDimensions);
  Routes routes;
  validateAndCollect(parameters.routingProbability, m, routes);
  if (state->nodes != m) lookupOutOfRange();
  ScratchArray<NodeOfStep> nodes(static_cast<std::size_t>(m));
  for (std::int32_t i = 0; i < m; ++i) {
    nodes[i].servers = lookup(parameters.numberOfServers, i);
    nodes[i].arrivals = lookup(parameters.numberOfExternalArrivalsPmf, i);
    nodes[i].service = lookup(parameters.serviceDurationPmf, i);
    if (nodes[i].servers < 0) fail(msg::invalidServers);
    if (nodes[i].service->simple.offset == 0) fail(msg::invalidServiceDuration);
  }
  LocalTables tables(m);
  loadTables(state, tables);
  JointView v = viewOf(state);
  const std::int32_t width = 3 * m;
  JointStates one(width, stateLimit);
  JointStates two(width, stateLimit);
  JointStates* from = &one;
  JointStates* to = &two;
  ScratchArray<std::int32_t> key(static_cast<std::size_t>(width));

  // Each node's destinations of positive probability, itself among them,
  // ascending; a node without any sends every departure outside.
  ScratchArray<std::int64_t> targetStart(static_cast<std::size_t>(m) + 1);
  ScratchArray<std::int32_t> targets(static_cast<std::size_t>(routes.count + m));
  ScratchArray<double> routeProbability(static_cast<std::size_t>(routes.count + m));
  ScratchArray<double> leave(static_cast<std::size_t>(m));
  for (std::int32_t i = 0; i < m; ++i) {
    const double* row = parameters.routingProbability->rows()[i]->elements();
    std::int64_t t = targetStart[i];
    double sum = 0.0;
    for (std::int32_t j = 0; j < m; ++j) {
      if (!(row[j] > 0)) continue;
      sum += row[j];
      targets[t] = j;
      routeProbability[t++] = row[j];
    }
    leave[i] = sum >= 1.0 ? 0.0 : 1.0 - sum;
    targetStart[i + 1] = t;
  }

  // (1) Departures: per node, what each state of the start leaves behind
  // and how many leave (none routed where the node has no destination).
  ScratchArray<std::int64_t> firstLocal(static_cast<std::size_t>(m) + 1);
  for (std::int32_t i = 0; i < m; ++i) firstLocal[i + 1] = firstLocal[i] + tables[i].size();
  ScratchArray<std::int32_t> stays(static_cast<std::size_t>(firstLocal[m]));
  ScratchArray<std::int32_t> leaves(static_cast<std::size_t>(firstLocal[m]));
  ReusedArray<std::int32_t> restBuffer;
  for (std::int32_t i = 0; i < m; ++i) {
    const std::int32_t locals = tables[i].size();
    for (std::int32_t u = 0; u < locals; ++u) {
      pollInterrupt(unitsPerState);
      const std::int32_t* w = tables[i].of(u);
      const std::int32_t n = w[0];
      const std::int32_t k = w[1];
      std::int32_t d = 0;
      while (d < k && w[2 + d] == 1) ++d;
      std::int32_t* rest = restBuffer.room(static_cast<std::size_t>(k) + 1);
      for (std::int32_t c = d; c < k; ++c) rest[c - d] = w[2 + c] - 1;
      stays[firstLocal[i] + u] = tables[i].intern(n - d, k - d, rest);
      leaves[firstLocal[i] + u] = targetStart[i + 1] > targetStart[i] ? d : 0;
    }
  }
  // The range of every key word, stage by stage, for the dense indexes: the
  // per-node numbers are fixed before each stage that makes keys from them.
  ScratchArray<WordRange> ranges(static_cast<std::size_t>(width));
  for (std::int32_t i = 0; i < m; ++i) {
    ranges[i] = {INT32_MAX, INT32_MIN};
    ranges[m + i] = {INT32_MAX, INT32_MIN};
    ranges[2 * m + i] = {0, 0};
    for (std::int64_t u = firstLocal[i]; u < firstLocal[i + 1]; ++u) {
      ranges[i] = {std::min(ranges[i].low, stays[u]), std::max(ranges[i].high, stays[u])};
      ranges[m + i] = {std::min(ranges[m + i].low, leaves[u]), std::max(ranges[m + i].high, leaves[u])};
    }
  }
  from->clearDense(static_cast<std::size_t>(v.states), ranges.get());
  for (std::int64_t s = 0; s < v.states; ++s) {
    pollInterrupt(unitsPerState);
    const std::int32_t* old = v.keys + s * m;
    for (std::int32_t i = 0; i < m; ++i) {
      key[i] = stays[firstLocal[i] + old[i]];
      key[m + i] = leaves[firstLocal[i] + old[i]];
      key[2 * m + i] = 0;
    }
    from->add(key.get(), v.p[s]);
  }

  // (2) Routing, source by source.
  for (std::int32_t l = 0; l < m; ++l) {
    const std::int64_t t0 = targetStart[l];
    const auto count = static_cast<std::int32_t>(targetStart[l + 1] - t0);
    if (count == 0) continue;
    Splits splits(targets.get() + t0, routeProbability.get() + t0, count, leave[l], stateLimit);
    // l's departures are all routed; each destination gets at most as many.
    const std::int64_t most = std::max(ranges[m + l].high, 0);
    ranges[m + l] = {0, 0};
    for (std::int32_t t = 0; t < count; ++t) {
      WordRange& a = ranges[2 * m + targets[t0 + t]];
      a.high = static_cast<std::int32_t>(std::min<std::int64_t>(INT32_MAX, a.high + most));
    }
    to->clearDense(static_cast<std::size_t>(from->size()), ranges.get());
    for (std::int64_t s = 0; s < from->size(); ++s) {
      const std::int32_t* k0 = from->key(s);
      const double p = from->weight(s);
      const std::int32_t d = k0[m + l];
      if (d == 0) {
        pollInterrupt(unitsPerState);
        to->add(k0, p);
        continue;
      }
      std::copy(k0, k0 + width, key.get());
      key[m + l] = 0;
      splits.forEach(d, [&](const std::int32_t* x, double q) {
        pollInterrupt(unitsPerState);
        for (std::int32_t t = 0; t < count; ++t) key[2 * m + targets[t0 + t]] += x[t];
        to->add(key.get(), p * q);
        for (std::int32_t t = 0; t < count; ++t) key[2 * m + targets[t0 + t]] -= x[t];
      });
    }
    std::swap(from, to);
  }

  // (3) The tail rule on every node's next count, all from the same stage:
  // each node's map below leaves the other nodes' counts as they are.
  for (std::int32_t j = 0; j < m; ++j) tailOf(h, *from, m, j, tables[j], nodes[j]);

  // (4) Arrivals and new services, node by node, within the kept counts.
  for (std::int32_t j = 0; j < m; ++j) {
    Arrivals arrivals(h, nodes[j], tables[j], stateLimit,
                      std::max<std::int64_t>(std::int64_t{1} << 16, 2 * from->size()), ranges[j], ranges[2 * m + j],
                      from->size());
    // Every next state of node j numbered first, so that the stage's keys
    // have known ranges.
    for (std::int64_t s = 0; s < from->size(); ++s) {
      pollInterrupt(unitsPerState);
      const std::int32_t* k0 = from->key(s);
      arrivals.forEach(k0[j], k0[2 * m + j], [](std::int32_t, double) {});
    }
    ranges[j] = arrivals.nextRange();
    ranges[2 * m + j] = {0, 0};
    to->clearDense(static_cast<std::size_t>(from->size()), ranges.get());
    for (std::int64_t s = 0; s < from->size(); ++s) {
      const std::int32_t* k0 = from->key(s);
      const double p = from->weight(s);
      std::copy(k0, k0 + width, key.get());
      key[2 * m + j] = 0;
      arrivals.forEach(k0[j], k0[2 * m + j], [&](std::int32_t u, double q) {
        pollInterrupt(unitsPerState);
        key[j] = u;
        to->add(key.get(), p * q);
      });
    }
    std::swap(from, to);
  }

  double total = 0;
  for (std::int64_t s = 0; s < from->size(); ++s) total += from->weight(s);
  if (!(total > 0)) fail(msg::emptyPmf);
  return buildJointState(h, m, tables, *from, total);
}

JointState* resetNodeOfJointState(HObject* h, const JointState* state, std::int32_t node, Pmf* service,
                                  std::int32_t servers, std::int32_t number, std::int64_t stateLimit) {
  const std::int32_t m = state->nodes;
  if (node < 0 || node >= m) lookupOutOfRange();
  LocalTables tables(m);
  loadTables(state, tables);
  JointView v = viewOf(state);
  // The other nodes' joint pmf, node's word set aside.
  JointStates others(m, stateLimit);
  ScratchArray<std::int32_t> key(static_cast<std::size_t>(m));
  for (std::int64_t s = 0; s < v.states; ++s) {
    pollInterrupt(unitsPerState);
    std::copy(v.keys + s * m, v.keys + (s + 1) * m, key.get());
    key[node] = -1;
    others.add(key.get(), v.p[s]);
  }
  // Times the node's fresh start: N = number with min(servers, number) new
  // services, as the exact station resets.
  const std::int32_t busy = std::min(std::max(servers, 0), number);
  FreshClocks fresh(h, service, stateLimit);
  JointStates result(m, stateLimit);
  double total = 0;
  fresh.forEach(busy, [&](const std::int32_t* clocks, double q) {
    const std::int32_t u = tables[node].intern(number, busy, clocks);
    for (std::int64_t s = 0; s < others.size(); ++s) {
      pollInterrupt(unitsPerState);
      std::copy(others.key(s), others.key(s) + m, key.get());
      key[node] = u;
      const double w = others.weight(s) * q;
      result.add(key.get(), w);
      if (w > 0) total += w;
    }
  });
  if (!(total > 0)) fail(msg::emptyPmf);
  return buildJointState(h, m, tables, result, total);
}

}  // namespace hulvo
