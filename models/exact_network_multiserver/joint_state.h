// The exact network's state: one joint pmf over all nodes, a joint state
// being, for every node, its count N and the sorted remaining times of its
// busy servers (its clocks).
//
// Layout: sparse, every node's distinct (N, clocks) numbered once and
// sorted, a joint state the tuple of those numbers (one 32-bit word per
// node) with its probability; the tuples sorted, so that a state has one
// form whatever its history. A step merges its stages by key (joint_step.cc):
// each stage's states come out in no order, and one sort at the end replaces
// a sort per stage.
//
// Measured after 60 steps from empty (Bernoulli arrivals, 1 -> 1 tandems and
// triage -> 3 doctors; benchmarks/exact_network_benchmark.py prints them):
// the reached joint states are 39 of the 99 products of the nodes' reached
// states for service {2: 1} -> {2: 1}, 987 of 1,365 for triage -> doctors,
// 2,302 of 2,320 for uniform 1..3 and 840,938 of 841,000 for geometric
// service. Where departures space out, the sparse form keeps only what is
// reachable; where the product is nearly full, a dense array over per-node
// numbers would hold the same states in 8 bytes instead of 8 + 4 a node, at
// the price of the whole product wherever the nodes constrain each other.
// The sparse form serves both within a factor of (8 + 4 nodes) / 8 of
// memory; it is the one kept. The merges, though, index a stage's keys
// densely over the per-node numbers (JointStates::clearDense) wherever the
// product of their ranges is within a few slots a state, and hash them only
// beyond: hashing was about 70% of a step.
#pragma once

#include <cstdint>

#include "models/common/scratch.h"
#include "runtime/arena.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

// The interrupt units (runtime/interrupt.h, about a nanosecond each) of one
// state added through a hash index, its key hashed and compared, the index
// beyond the caches: the loops over states poll with it.
inline constexpr std::int64_t unitsPerState = 32;

struct JointState {
  Block block;
  std::int32_t nodes;
  std::int32_t unused;
  std::int64_t states;  // joint states of positive probability
  std::int64_t locals;  // per-node states, over all nodes
  std::int64_t words;   // words of the per-node states
};
static_assert(sizeof(JointState) == 56);

// After the header: localStart (nodes + 1), wordStart (locals + 1), the
// words of every per-node state (n, k, then its k clocks ascending), the
// keys (nodes words a state) and the probabilities.
struct JointView {
  const std::int64_t* localStart;  // node i's per-node states are localStart[i] .. localStart[i + 1] - 1
  const std::int64_t* wordStart;
  const std::int32_t* words;
  const std::int32_t* keys;  // key word i is a per-node state of node i, counted from localStart[i]
  const double* p;
  std::int32_t nodes;
  std::int64_t states;

  const std::int32_t* local(std::int32_t node, std::int32_t id) const {
    return words + wordStart[localStart[node] + id];
  }
  std::int32_t countAt(std::int64_t state, std::int32_t node) const {
    return local(node, keys[state * nodes + node])[0];
  }
};

JointView viewOf(const JointState* s);

// The bytes of a state record after its block header up to its
// probabilities: its shape, every per-node state and every key. Two states
// with equal layouts differ in their probabilities alone.
std::uint64_t layoutBytes(const JointState* s);
inline const char* layoutOf(const JointState* s) { return reinterpret_cast<const char*>(&s->nodes); }
// A hash of those bytes.
std::uint64_t layoutHash(const JointState* s);

// Growable per-node states of one node, each numbered once: (n, k, clocks).
class LocalTable {
 public:
  LocalTable() = default;
  LocalTable(const LocalTable&) = delete;
  LocalTable& operator=(const LocalTable&) = delete;

  // The number of (n, clocks[0..k-1]); clocks ascending.
  std::int32_t intern(std::int32_t n, std::int32_t k, const std::int32_t* clocks);
  const std::int32_t* of(std::int32_t id) const { return words_.get() + starts_.get()[id]; }
  std::int32_t size() const { return count_; }

 private:
  ReusedArray<std::int32_t> words_;
  ReusedArray<std::int64_t> starts_;
  ReusedArray<std::int32_t> slots_;  // -1 where free
  std::int64_t wordCount_ = 0;
  std::int32_t count_ = 0;
  std::size_t mask_ = 0;
};

// The inclusive range of one key word over the keys of a computation.
struct WordRange {
  std::int32_t low;
  std::int32_t high;
};

// Dense indexes hold at most this many slots per expected state (and never
// fewer than denseFloorSlots): 4 bytes a slot beside the 12 bytes a key word
// and weight take already, so that a stage's memory stays within a small
// factor of its states'. Beyond that the keys are hashed.
inline constexpr std::int64_t denseSlotsPerState = 8;
inline constexpr std::int64_t denseFloorSlots = std::int64_t{1} << 14;

// The slots of a dense index over keys whose words lie in `ranges`: the
// product of the words' spans, or -1 when it exceeds `budget`.
std::int64_t denseSpan(const WordRange* ranges, std::int32_t width, std::int64_t budget);

// The joint states of a computation: keys of `width` words and their
// weights, each key once, in the order first met; more than `limit` keys
// fail with "State limit exceeded ..." before any memory is taken for them.
//
// A key is found through a hash index, or, where the caller knows the range
// of every word and their product is small (clearDense), through a dense
// array over the words' mixed-radix number: the per-node numbers of a step's
// stages are fixed before the stage, and reached joint states fill most of
// their product (joint_state.h's layout note). Either index gives the same
// ids in the same order, so the sums and the order of keys do not depend on
// which one served.
class JointStates {
 public:
  JointStates(std::int32_t width, std::int64_t limit) : width_(width), limit_(limit) {}
  JointStates(const JointStates&) = delete;
  JointStates& operator=(const JointStates&) = delete;

  // Empties the states; room for `expected` of them without growing.
  void clear(std::size_t expected = 8);
  // Empties the states and indexes them densely when every key to come has
  // its words within `ranges` (width of them) and their product of spans is
  // at most max(denseFloorSlots, denseSlotsPerState * expected); else as
  // clear(expected). True when dense.
  bool clearDense(std::size_t expected, const WordRange* ranges);
  void add(const std::int32_t* key, double weight) {  // ignores weights not above 0
    if (!(weight > 0)) return;
    bool created;
    std::int64_t id = locate(key, created);  // may move the weights
    weights_.get()[id] += weight;
  }
  // The number of `key`, added with weight 0 when new (`created` tells).
  std::int64_t locate(const std::int32_t* key, bool& created) {
    if (!dense_) return hashed(key, created);
    std::int64_t at = 0;
    const std::int32_t* word = denseWord_.get();
    const std::int32_t* low = denseLow_.get();
    const std::int32_t* radix = denseRadix_.get();
    const std::int64_t* stride = denseStride_.get();
    for (std::int32_t w = 0; w < denseWords_; ++w) {
      // A word outside the ranges given is a fault of the caller's bounds.
      const auto o = static_cast<std::uint64_t>(static_cast<std::int64_t>(key[word[w]]) - low[w]);
      if (o >= static_cast<std::uint64_t>(radix[w])) fail(msg::internalError);
      at += static_cast<std::int64_t>(o) * stride[w];
    }
    std::int32_t& slot = denseSlots_.get()[at];
    created = slot < 0;
    if (created) slot = static_cast<std::int32_t>(append(key));
    return slot;
  }
  std::int64_t size() const { return count_; }
  std::int32_t width() const { return width_; }
  const std::int32_t* key(std::int64_t i) const { return keys_.get() + i * width_; }
  double weight(std::int64_t i) const { return weights_.get()[i]; }
  double* weights() const { return weights_.get(); }

 private:
  std::int64_t hashed(const std::int32_t* key, bool& created);
  std::int64_t append(const std::int32_t* key);  // a new key, within the limit

  std::int32_t width_;
  std::int64_t limit_;
  std::int64_t count_ = 0;
  std::size_t mask_ = 0;
  // Dense mode: the words of span above 1, each with its low end and stride.
  bool dense_ = false;
  std::int32_t denseWords_ = 0;
  ReusedArray<std::int32_t> denseWord_;
  ReusedArray<std::int32_t> denseLow_;
  ReusedArray<std::int64_t> denseStride_;
  ReusedArray<std::int32_t> denseRadix_;
  ReusedArray<std::int32_t> denseSlots_;  // -1 where free
  ReusedArray<std::int32_t> keys_;
  ReusedArray<double> weights_;
  struct Slot {
    std::uint32_t tag;  // the key's hash, high half
    std::int32_t id;    // -1 where free
  };
  ReusedArray<Slot> slots_;
};

// One table per node, for one computation.
class LocalTables {
 public:
  explicit LocalTables(std::int32_t nodes) : tables_(static_cast<std::size_t>(nodes)) {
    for (std::int32_t i = 0; i < nodes; ++i) tables_.make(static_cast<std::size_t>(i));
  }
  LocalTable& operator[](std::int32_t i) const { return tables_[static_cast<std::size_t>(i)]; }

 private:
  LazyObjects<LocalTable> tables_;
};

// A state record of the joint states whose first `nodes` key words number
// states of tables[0..nodes-1], each weight divided by `total`. Only the
// per-node states in use are kept, numbered in ascending (n, k, clocks)
// order, and the keys are sorted. Charged 56 + 8 (nodes + 1) + 8 (locals
// + 1) + 4 words + 4 nodes + 8 a state, the parts rounded up to 8 bytes.
// With `order`, it receives which of `states` each key of the record is.
JointState* buildJointState(HObject* owner, std::int32_t nodes, const LocalTables& tables, const JointStates& states,
                            double total, ScratchArray<std::int64_t>* order = nullptr);

// A record of these sizes charged as buildJointState charges it, its
// padding zeroed and its parts unset, and its parts to fill.
struct JointParts {
  std::int64_t* localStart;
  std::int64_t* wordStart;
  std::int32_t* words;
  std::int32_t* keys;
  double* p;
};
JointState* allocateJointState(HObject* owner, std::int32_t nodes, std::int64_t locals, std::int64_t words,
                               std::int64_t states);
JointParts partsOf(JointState* s);

// Orders per-node states (n, k, clocks) by n, then k, then clocks.
bool localLess(const std::int32_t* a, const std::int32_t* b);

// Node i's per-node states of s into tables[i], numbered as in s.
void loadTables(const JointState* s, LocalTables& tables);

// The state with every node empty: N = 0 and no clock, probability 1.
JointState* emptyJointState(HObject* owner, std::int32_t nodes);

// The pmf of N at one node, ends without mass trimmed; `first` receives the
// count of sums[0].
ScratchArray<double> countSumsAtNode(const JointState* s, std::int32_t node, std::int64_t& first);

// The state conditioned on low <= N < high at one node: "Empty pmf" when
// that has no positive probability.
JointState* conditionAtNode(HObject* owner, const JointState* s, std::int32_t node, std::int64_t low,
                            std::int64_t high);

// The joint pmf of the counts at the given nodes: keys of `count` words in
// ascending order with their probabilities.
void jointCounts(const JointState* s, const std::int32_t* nodes, std::int32_t count, JointStates& out,
                 ScratchArray<std::int64_t>& order);

inline void flag(JointState* s) { _flag(s); }

}  // namespace hulvo
