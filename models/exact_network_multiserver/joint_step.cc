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
#include <bit>
#include <cstring>
#include <optional>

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

// What a step does to the weights, noted as it runs: every addition of a
// stage, in order, as (source state, target state, factor), the target's
// weight growing by the source's times the factor; each stage's states; the
// counts the tail rule reads and the ranges it keeps. The step is the same
// for every state of the same layout under the same parameters as long as
// every product stays positive and the tail rule keeps the same ranges (the
// additions, their order and the numbering of every stage follow from those
// alone), so that it can be repeated on the weights alone (StepPlan below).
class StepRecorder {
 public:
  // Beyond `most` additions the plan would not be kept: the noting stops
  // there, so that a step never holds more for it than a plan may take.
  StepRecorder(std::int32_t nodes, std::int64_t most) : nodes_(nodes), most_(most) {
    tails_.room(4 * static_cast<std::size_t>(nodes));
  }
  StepRecorder(const StepRecorder&) = delete;
  StepRecorder& operator=(const StepRecorder&) = delete;

  void note(std::int64_t source, std::int64_t target, double factor) {
    if (!usable) return;
    if (ops_ >= most_) {
      usable = false;
      source_.clear();
      target_.clear();
      factor_.clear();
      return;
    }
    const auto o = static_cast<std::size_t>(ops_++);
    source_.extend(o + 1, o)[o] = static_cast<std::int32_t>(source);
    target_.extend(o + 1, o)[o] = static_cast<std::int32_t>(target);
    factor_.extend(o + 1, o)[o] = factor;
  }
  void endStage(std::int64_t states) {
    const auto t = static_cast<std::size_t>(stages_++);
    stageEnd_.extend(t + 1, t)[t] = ops_;
    stageStates_.extend(t + 1, t)[t] = states;
    largest_ = std::max(largest_, states);
  }
  // The stage the tail rule reads: the stages made so far.
  std::int32_t* countsOf(std::int32_t node, std::int64_t states) {
    tailStage_ = stages_;
    tailStates_ = states;
    const auto width = static_cast<std::size_t>(states);
    return counts_.extend((static_cast<std::size_t>(node) + 1) * width, static_cast<std::size_t>(node) * width) +
           static_cast<std::size_t>(node) * width;
  }
  void tail(std::int32_t node, std::int64_t lowest, std::int64_t highest, std::int32_t low, std::int32_t high) {
    std::int64_t* t = tails_.get() + 4 * node;
    t[0] = lowest;
    t[1] = highest;
    t[2] = low;
    t[3] = high;
  }

  bool usable = true;  // false once a product was not positive, or past `most`

 private:
  friend struct PlanBuilder;
  std::int32_t nodes_;
  std::int64_t most_;
  std::int64_t ops_ = 0;
  std::int32_t stages_ = 0;
  std::int32_t tailStage_ = 0;
  std::int64_t tailStates_ = 0;
  std::int64_t largest_ = 0;
  ReusedArray<std::int32_t> source_;
  ReusedArray<std::int32_t> target_;
  ReusedArray<double> factor_;
  ReusedArray<std::int64_t> stageEnd_;
  ReusedArray<std::int64_t> stageStates_;
  ReusedArray<std::int32_t> counts_;  // per node, each state's count less the lowest
  ReusedArray<std::int64_t> tails_;   // per node: lowest, highest, low, high
};

// JointStates::add, noted: `weight` is the source's weight times `factor`.
inline void addNoted(JointStates& to, const std::int32_t* key, double weight, std::int64_t source, double factor,
                     StepRecorder* recorder) {
  if (!(weight > 0)) {
    if (recorder != nullptr) recorder->usable = false;
    return;
  }
  bool created;
  const std::int64_t id = to.locate(key, created);
  to.weights()[id] += weight;
  if (recorder != nullptr) recorder->note(source, id, factor);
}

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

// The kept counts of one node's tail rule from its count's pmf before the
// external arrivals: w[c] the weight of count lowest + c, up to highest.
void tailFromCounts(HObject* h, const double* w, std::int64_t lowest, std::int64_t highest, NodeOfStep& node) {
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

// Node j's count after the step, before the tail rule: over the states of
// `stage`, what stayed plus what was routed in, convolved with the external
// arrivals; then the kept range. A recorder keeps each state's count.
void tailOf(HObject* h, const JointStates& stage, std::int32_t m, std::int32_t j, const LocalTable& table,
            NodeOfStep& node, StepRecorder* recorder) {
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
  std::int32_t* counts = recorder != nullptr ? recorder->countsOf(j, stage.size()) : nullptr;
  for (std::int64_t s = 0; s < stage.size(); ++s) {
    const std::int32_t* key = stage.key(s);
    const std::int64_t c = table.of(key[j])[0] + key[2 * m + j] - lowest;
    w[static_cast<std::size_t>(c)] += stage.weight(s);
    if (counts != nullptr) counts[s] = static_cast<std::int32_t>(c);
  }
  tailFromCounts(h, w.get(), lowest, highest, node);
  if (recorder != nullptr) recorder->tail(j, lowest, highest, node.low, node.high);
}

}  // namespace

// A step noted by a StepRecorder, kept by the model to repeat while the
// state's layout and the parameters stay those it was made from. Its
// additions are regrouped by target: every state a stage makes is the sum,
// from 0 and in the order the step added them, of its sources' weights
// times their factors, so that the repeated step rounds as the noted one
// did, to the bit, and each sum is a register's instead of a store and a
// load per addition (a sparse matrix's rows, stage by stage). A state made
// of one source times 1 is that source's weight exactly and takes no room:
// its stage's readers read the source. Values live in one array: the input
// state's weights, then every stage's own sums.
//
// After the header: the parameters' words (parameterWords), the input and
// output layouts (layoutBytes), per stage the end of its groups and the
// smallest of its factors, its sums in groups of one number of terms
// (SumGroup: the stage's groups end at its end), per term its source and
// factor, per node its tail rule (lowest, highest, low, high)
// and the count of every state the tail rule reads, where those states'
// weights are, and where the weight of each of the output's keys is, and of
// each of the last stage's states.
struct StepPlan {
  Block block;
  std::int64_t limit;  // the state limit it was made under: any larger one makes the same step
  std::int64_t signatureWords;
  std::int64_t inputBytes;
  std::int64_t outputBytes;
  std::int64_t inputStates;
  std::int64_t outputStates;
  std::int64_t outputLocals;
  std::int64_t outputWords;
  std::int64_t sums;    // over all stages
  std::int64_t groups;  // over all stages
  std::int64_t terms;   // over all sums
  std::int64_t tailStates;
  std::int32_t stages;
  std::int32_t tailStage;  // the stages made before the tail rule reads
  std::int32_t nodes;
  std::int32_t unused;
};

namespace {

constexpr std::uint64_t roundUp8(std::uint64_t bytes) { return (bytes + 7) & ~std::uint64_t{7}; }

// Consecutive sums of one stage with the same number of terms: loops of a
// fixed length, without a mispredicted branch at the end of every sum.
struct SumGroup {
  std::int32_t terms;
  std::int32_t sums;
};

struct PlanOffsets {
  std::uint64_t signature, input, output, stageEnd, smallest, group, source, factor, tails, counts, tailAt, outputAt,
      finalAt, total;
};

PlanOffsets planOffsets(const StepPlan& p) {
  PlanOffsets o;
  const auto stages = static_cast<std::uint64_t>(p.stages);
  const auto terms = static_cast<std::uint64_t>(p.terms);
  const auto nodes = static_cast<std::uint64_t>(p.nodes);
  o.signature = sizeof(StepPlan);
  o.input = o.signature + 8 * static_cast<std::uint64_t>(p.signatureWords);
  o.output = o.input + roundUp8(static_cast<std::uint64_t>(p.inputBytes));
  o.stageEnd = o.output + roundUp8(static_cast<std::uint64_t>(p.outputBytes));
  o.smallest = o.stageEnd + 8 * stages;
  o.group = o.smallest + 8 * stages;
  o.source = o.group + sizeof(SumGroup) * static_cast<std::uint64_t>(p.groups);
  o.factor = o.source + roundUp8(4 * terms);
  o.tails = o.factor + 8 * terms;
  o.counts = o.tails + 32 * nodes;
  o.tailAt = o.counts + roundUp8(4 * nodes * static_cast<std::uint64_t>(p.tailStates));
  o.outputAt = o.tailAt + roundUp8(4 * static_cast<std::uint64_t>(p.tailStates));
  o.finalAt = o.outputAt + roundUp8(4 * static_cast<std::uint64_t>(p.outputStates));
  o.total = o.finalAt + roundUp8(4 * static_cast<std::uint64_t>(p.outputStates));
  return o;
}

template <class T>
T* partOf(const StepPlan* p, std::uint64_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(const_cast<StepPlan*>(p)) + offset);
}

// A plan is kept when it takes at most this many bytes per byte of the
// state it makes, or planFloorBytes: beyond that, the memory a model holds
// between steps would be mostly plan.
inline constexpr std::uint64_t planBytesPerStateByte = 16;
inline constexpr std::uint64_t planFloorBytes = std::uint64_t{1} << 20;

// The most bytes a plan of a step that makes a state like `s` may take.
std::uint64_t planBudget(const JointState* s) {
  const std::uint64_t stateBytes = sizeof(Block) + layoutBytes(s) + 8 * static_cast<std::uint64_t>(s->states);
  return std::max(planFloorBytes, planBytesPerStateByte * stateBytes);
}

// Every parameter the step reads, as words: servers, both pmfs' windows and
// probabilities and the routing row of every node. Equal words, equal step.
void parameterWords(const NetworkParameters& parameters, std::int32_t m, ReusedArray<std::uint64_t>& words,
                    std::int64_t& count) {
  std::size_t n = 0;
  auto put = [&](std::uint64_t w) {
    words.extend(n + 1, n)[n] = w;
    ++n;
  };
  auto putPmf = [&](Pmf* pmf) {
    put(static_cast<std::uint32_t>(pmf->simple.offset));
    put(static_cast<std::uint32_t>(pmf->simple.length));
    const double* q = probabilities(pmf);
    for (std::int32_t k = 0; k < pmf->simple.length; ++k) put(std::bit_cast<std::uint64_t>(q[k]));
  };
  put(static_cast<std::uint64_t>(m));
  for (std::int32_t i = 0; i < m; ++i) {
    put(static_cast<std::uint32_t>(lookup(parameters.numberOfServers, i)));
    putPmf(lookup(parameters.numberOfExternalArrivalsPmf, i));
    putPmf(lookup(parameters.serviceDurationPmf, i));
    const double* row = parameters.routingProbability->rows()[i]->elements();
    for (std::int32_t j = 0; j < m; ++j) put(std::bit_cast<std::uint64_t>(row[j]));
  }
  count = static_cast<std::int64_t>(n);
}

struct PlanBuilder {
  // The plan of a recorded step, or null when it is not worth keeping.
  static StepPlan* build(HObject* h, const StepRecorder& r, const std::uint64_t* signature, std::int64_t words,
                         const JointState* input, const JointState* output, const ScratchArray<std::int64_t>& order,
                         std::int64_t limit) {
    if (!r.usable || r.stages_ < 1 || r.tailStage_ < 1 || r.ops_ > INT32_MAX) return nullptr;
    const auto stages = static_cast<std::size_t>(r.stages_);
    const std::int32_t* opSource = r.source_.get();
    const std::int32_t* opTarget = r.target_.get();
    const double* opFactor = r.factor_.get();
    const auto largest = static_cast<std::size_t>(std::max(r.largest_, input->states));
    // Per stage: each state's terms, and where its weight is (a sum of its
    // own, numbered after the input's weights, or its one source's).
    ScratchArray<std::int32_t> terms(largest);
    ScratchArray<std::int64_t> place(largest);  // its first term's index, or -1
    ScratchArray<std::int32_t> at(largest);
    ScratchArray<std::int32_t> nextAt(largest);
    ScratchArray<std::int32_t> tailAt(static_cast<std::size_t>(r.tailStates_));
    for (std::int64_t s = 0; s < input->states; ++s) at[s] = static_cast<std::int32_t>(s);
    ScratchArray<std::int64_t> stageEnd(stages);
    ScratchArray<double> smallest(stages);
    ScratchArray<std::int32_t> ownStates(largest);
    ReusedArray<SumGroup> group;
    std::int64_t groups = 0;
    std::size_t groupStage = 0;
    ReusedArray<std::int32_t> source;
    ReusedArray<double> factor;
    std::int64_t sums = 0;
    std::int64_t termCount = 0;
    std::int64_t op = 0;
    for (std::size_t stage = 0; stage < stages; ++stage) {
      const std::int64_t states = r.stageStates_.get()[stage];
      const std::int64_t end = r.stageEnd_.get()[stage];
      std::fill(terms.get(), terms.get() + states, 0);
      for (std::int64_t k = op; k < end; ++k)
        if (terms[opTarget[k]]++ == 0) place[opTarget[k]] = k;
      // The stage's own sums, by their number of terms, then in the order
      // of their states (any order gives the same sums: each is its own).
      const std::int64_t firstTerm = termCount;
      std::int64_t own = 0;
      for (std::int64_t t = 0; t < states; ++t) {
        if (terms[t] == 1 && opFactor[place[t]] == 1.0) {
          nextAt[t] = at[opSource[place[t]]];
          place[t] = -1;
        } else {
          ownStates[own++] = static_cast<std::int32_t>(t);
        }
      }
      std::stable_sort(ownStates.get(), ownStates.get() + own,
                       [&terms](std::int32_t x, std::int32_t y) { return terms[x] < terms[y]; });
      if (input->states + sums + own > INT32_MAX) return nullptr;
      for (std::int64_t i = 0; i < own; ++i) {
        const std::int32_t t = ownStates[i];
        nextAt[t] = static_cast<std::int32_t>(input->states + sums);
        place[t] = termCount;
        termCount += terms[t];
        ++sums;
        if (groups == 0 || groupStage != stage || group.get()[groups - 1].terms != terms[t]) {
          group.extend(static_cast<std::size_t>(groups) + 1, static_cast<std::size_t>(groups))[groups] = {terms[t], 0};
          ++groups;
          groupStage = stage;
        }
        ++group.get()[groups - 1].sums;
      }
      // Their terms in the order added.
      std::int32_t* from = source.extend(static_cast<std::size_t>(termCount), static_cast<std::size_t>(firstTerm));
      double* by = factor.extend(static_cast<std::size_t>(termCount), static_cast<std::size_t>(firstTerm));
      double least = 1.0;
      for (std::int64_t k = op; k < end; ++k) {
        std::int64_t& next = place[opTarget[k]];
        if (next < 0) continue;
        from[next] = at[opSource[k]];
        by[next++] = opFactor[k];
        least = std::min(least, opFactor[k]);
      }
      stageEnd[stage] = groups;
      smallest[stage] = least;
      op = end;
      std::swap(at, nextAt);
      if (static_cast<std::int32_t>(stage) + 1 == r.tailStage_)
        std::copy(at.get(), at.get() + r.tailStates_, tailAt.get());
    }

    StepPlan head{};
    head.limit = limit;
    head.signatureWords = words;
    head.inputBytes = static_cast<std::int64_t>(layoutBytes(input));
    head.outputBytes = static_cast<std::int64_t>(layoutBytes(output));
    head.inputStates = input->states;
    head.outputStates = output->states;
    head.outputLocals = output->locals;
    head.outputWords = output->words;
    head.sums = sums;
    head.groups = groups;
    head.terms = termCount;
    head.tailStates = r.tailStates_;
    head.stages = r.stages_;
    head.tailStage = r.tailStage_;
    head.nodes = r.nodes_;
    const PlanOffsets o = planOffsets(head);
    if (o.total > planBudget(output)) return nullptr;
    auto* plan = static_cast<StepPlan*>(hmalloc(h, o.total));
    const Block block = plan->block;
    *plan = head;
    plan->block = block;
    std::memcpy(partOf<char>(plan, o.signature), signature, 8 * static_cast<std::size_t>(words));
    std::memcpy(partOf<char>(plan, o.input), layoutOf(input), static_cast<std::size_t>(head.inputBytes));
    std::memcpy(partOf<char>(plan, o.output), layoutOf(output), static_cast<std::size_t>(head.outputBytes));
    std::copy(stageEnd.get(), stageEnd.get() + stages, partOf<std::int64_t>(plan, o.stageEnd));
    std::copy(smallest.get(), smallest.get() + stages, partOf<double>(plan, o.smallest));
    std::copy(group.get(), group.get() + groups, partOf<SumGroup>(plan, o.group));
    std::copy(source.get(), source.get() + termCount, partOf<std::int32_t>(plan, o.source));
    std::copy(factor.get(), factor.get() + termCount, partOf<double>(plan, o.factor));
    std::copy(r.tails_.get(), r.tails_.get() + 4 * head.nodes, partOf<std::int64_t>(plan, o.tails));
    std::copy(r.counts_.get(), r.counts_.get() + static_cast<std::size_t>(head.nodes) * head.tailStates,
              partOf<std::int32_t>(plan, o.counts));
    std::copy(tailAt.get(), tailAt.get() + head.tailStates, partOf<std::int32_t>(plan, o.tailAt));
    std::int32_t* outputAt = partOf<std::int32_t>(plan, o.outputAt);
    for (std::int64_t s = 0; s < head.outputStates; ++s) outputAt[s] = at[order[s]];
    std::copy(at.get(), at.get() + head.outputStates, partOf<std::int32_t>(plan, o.finalAt));
    return plan;
  }
};

// out[i] = v[at[0]] f[0] + ... + v[at[terms - 1]] f[terms - 1], from 0, the
// terms of sum i being at + i terms .. (and f likewise).
template <int Terms>
void fixedSums(const double* v, const std::int32_t* at, const double* f, double* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    double w = 0.0;
    for (int t = 0; t < Terms; ++t) w += v[at[i * Terms + t]] * f[i * Terms + t];
    out[i] = w;
  }
}

void sumsOf(std::int32_t terms, const double* v, const std::int32_t* at, const double* f, double* out,
            std::int64_t n) {
  switch (terms) {
    case 1: return fixedSums<1>(v, at, f, out, n);
    case 2: return fixedSums<2>(v, at, f, out, n);
    case 3: return fixedSums<3>(v, at, f, out, n);
    case 4: return fixedSums<4>(v, at, f, out, n);
    default:
      for (std::int64_t i = 0; i < n; ++i) {
        double w = 0.0;
        for (std::int32_t t = 0; t < terms; ++t) w += v[at[i * terms + t]] * f[i * terms + t];
        out[i] = w;
      }
  }
}

// The least of n values and `least` (a register's, not a reference's).
// Four running minima, so that one comparison need not wait for the last.
[[gnu::noinline]] double leastOf(const double* a, std::int64_t n, double least) {
  double m[4] = {least, least, least, least};
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) m[l] = a[i + l] < m[l] ? a[i + l] : m[l];
  for (; i < n; ++i) m[0] = a[i] < m[0] ? a[i] : m[0];
  return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

// v[at[0]] + v[at[1]] + ..., from 0 and in that order.
[[gnu::noinline]] double gatheredSum(const double* v, const std::int32_t* at, std::int64_t n) {
  double total = 0;
  for (std::int64_t i = 0; i < n; ++i) total += v[at[i]];
  return total;
}

// The plan's step on the state's weights: null when the plan does not apply
// (another layout or other parameters, a smaller state limit, a product
// that might not be positive, or other kept ranges of the tail rule), the
// step then made as usual.
JointState* repeatStep(HObject* h, const JointState* state, const StepPlan* plan, const NodeOfStep* nodes,
                       const std::uint64_t* signature, std::int64_t words, std::int64_t limit) {
  if (limit < plan->limit || words != plan->signatureWords || plan->nodes != state->nodes) return nullptr;
  const PlanOffsets o = planOffsets(*plan);
  if (std::memcmp(partOf<char>(plan, o.signature), signature, 8 * static_cast<std::size_t>(words)) != 0)
    return nullptr;
  if (static_cast<std::int64_t>(layoutBytes(state)) != plan->inputBytes ||
      std::memcmp(partOf<char>(plan, o.input), layoutOf(state), static_cast<std::size_t>(plan->inputBytes)) != 0)
    return nullptr;
  const std::int64_t* stageEnd = partOf<std::int64_t>(plan, o.stageEnd);
  const double* smallest = partOf<double>(plan, o.smallest);
  const SumGroup* group = partOf<SumGroup>(plan, o.group);
  const std::int32_t* source = partOf<std::int32_t>(plan, o.source);
  const double* factor = partOf<double>(plan, o.factor);
  const std::int64_t* tails = partOf<std::int64_t>(plan, o.tails);
  const std::int32_t* counts = partOf<std::int32_t>(plan, o.counts);
  const std::int32_t* tailAt = partOf<std::int32_t>(plan, o.tailAt);
  const std::int32_t* outputAt = partOf<std::int32_t>(plan, o.outputAt);
  const std::int64_t inputs = plan->inputStates;
  ReusedArray<double> values;  // every value is written before it is read
  double* v = values.room(static_cast<std::size_t>(inputs + plan->sums));
  const double* p = viewOf(state).p;
  // The least weight so far: every product of a stage is at least it times
  // the stage's least factor, so that where that is positive every product
  // is, as the noted step's were (monotone rounding), and the step adds
  // what it added.
  std::copy(p, p + inputs, v);
  double least = leastOf(v, inputs, 1.0);
  std::int64_t sum = 0;
  std::int64_t term = 0;
  std::int64_t g = 0;
  for (std::int32_t stage = 0; stage < plan->stages; ++stage) {
    if (!(least * smallest[stage] > 0)) return nullptr;
    const std::int64_t first = sum;
    for (; g < stageEnd[stage]; ++g) {
      const std::int32_t c = group[g].terms;
      for (std::int64_t done = 0; done < group[g].sums;) {
        const std::int64_t n = std::min<std::int64_t>(group[g].sums - done, 1024);
        pollInterrupt(n * c);
        sumsOf(c, v, source + term, factor + term, v + inputs + sum, n);
        done += n;
        sum += n;
        term += n * c;
      }
    }
    least = leastOf(v + inputs + first, sum - first, least);
    if (stage + 1 != plan->tailStage) continue;
    for (std::int32_t j = 0; j < plan->nodes; ++j) {
      const std::int64_t* t = tails + 4 * j;
      ScratchArray<double> w(static_cast<std::size_t>(t[1] - t[0] + 1));
      const std::int32_t* c = counts + static_cast<std::int64_t>(j) * plan->tailStates;
      pollInterrupt(plan->tailStates);
      for (std::int64_t s = 0; s < plan->tailStates; ++s) w[static_cast<std::size_t>(c[s])] += v[tailAt[s]];
      NodeOfStep node = nodes[j];
      tailFromCounts(h, w.get(), t[0], t[1], node);
      if (node.low != t[2] || node.high != t[3]) return nullptr;
    }
  }
  // The total in the order of the last stage's states, as the step sums it.
  const std::int32_t* finalAt = partOf<std::int32_t>(plan, o.finalAt);
  const double total = gatheredSum(v, finalAt, plan->outputStates);
  if (!(total > 0)) fail(msg::emptyPmf);
  JointState* result = allocateJointState(h, plan->nodes, plan->outputLocals, plan->outputWords, plan->outputStates);
  std::memcpy(const_cast<char*>(layoutOf(result)), partOf<char>(plan, o.output),
              static_cast<std::size_t>(plan->outputBytes));
  double* to = partsOf(result).p;
  for (std::int64_t s = 0; s < plan->outputStates; ++s) to[s] = v[outputAt[s]] / total;
  return result;
}

}  // namespace

JointState* stepJointState(HObject* h, const JointState* state, const NetworkParameters& parameters,
                           std::int64_t stateLimit, StepPlan** plan, bool makePlan) {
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
  ReusedArray<std::uint64_t> signature;
  std::int64_t signatureWords = 0;
  std::optional<StepRecorder> noted;
  if (plan != nullptr) {
    parameterWords(parameters, m, signature, signatureWords);
    if (*plan != nullptr) {
      JointState* repeated = repeatStep(h, state, *plan, nodes.get(), signature.get(), signatureWords, stateLimit);
      if (repeated != nullptr) return repeated;
    }
    // Each addition takes 16 bytes as it is noted, 12 in the plan.
    if (makePlan) noted.emplace(m, static_cast<std::int64_t>(planBudget(state) / 12));
  }
  StepRecorder* recorder = noted ? &*noted : nullptr;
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
    addNoted(*from, key.get(), v.p[s], s, 1.0, recorder);
  }
  if (recorder != nullptr) recorder->endStage(from->size());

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
        addNoted(*to, k0, p, s, 1.0, recorder);
        continue;
      }
      std::copy(k0, k0 + width, key.get());
      key[m + l] = 0;
      splits.forEach(d, [&](const std::int32_t* x, double q) {
        pollInterrupt(unitsPerState);
        for (std::int32_t t = 0; t < count; ++t) key[2 * m + targets[t0 + t]] += x[t];
        addNoted(*to, key.get(), p * q, s, q, recorder);
        for (std::int32_t t = 0; t < count; ++t) key[2 * m + targets[t0 + t]] -= x[t];
      });
    }
    if (recorder != nullptr) recorder->endStage(to->size());
    std::swap(from, to);
  }

  // (3) The tail rule on every node's next count, all from the same stage:
  // each node's map below leaves the other nodes' counts as they are.
  for (std::int32_t j = 0; j < m; ++j) tailOf(h, *from, m, j, tables[j], nodes[j], recorder);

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
        addNoted(*to, key.get(), p * q, s, q, recorder);
      });
    }
    if (recorder != nullptr) recorder->endStage(to->size());
    std::swap(from, to);
  }

  double total = 0;
  for (std::int64_t s = 0; s < from->size(); ++s) total += from->weight(s);
  if (!(total > 0)) fail(msg::emptyPmf);
  if (recorder == nullptr) return buildJointState(h, m, tables, *from, total);
  ScratchArray<std::int64_t> order;
  JointState* result = buildJointState(h, m, tables, *from, total, &order);
  *plan = PlanBuilder::build(h, *recorder, signature.get(), signatureWords, state, result, order, stateLimit);
  return result;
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
