/*
 * Turns joint pmfs into flat, canonical records and back into tables that can be computed on. A
 * computation numbers per-node states in LocalTables, gathers weighted tuples of those numbers in
 * JointStates, and ends in buildJointState, which drops unused per-node states, renumbers and
 * sorts the rest, scales the weights and writes a fresh record. A per-node state must therefore be
 * interned before a key can name it, and its number holds only with the table that gave it.
 * Reading goes through viewOf, which recomputes every array's place from the four sizes in the
 * header. The operations that read a record leave it unchanged.
 */
#include "models/exact_network_multiserver/joint_state.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "models/exact_multiserver/clock_state.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace hulvo {

namespace {

constexpr std::uint64_t roundUp8(std::uint64_t bytes) { return (bytes + 7) & ~std::uint64_t{7}; }

// Byte offsets from the start of the record, header included; localStart needs none, as it follows
// the header directly.
struct Offsets {
  std::uint64_t wordStart, words, keys, p, total;
};

// Both index arrays have one entry more than they index, so that the end of the last item can be
// read like any other. For 2 nodes, 3 per-node states, 7 words and 2 joint states: wordStart is at
// 56 + 24 = 80, words at 80 + 32 = 112, keys at 112 + 32 = 144 (28 bytes rounded up), p at 160,
// and the total is 176.
Offsets offsetsOf(std::int64_t nodes, std::int64_t locals, std::int64_t words, std::int64_t states) {
  Offsets o;
  o.wordStart = sizeof(JointState) + 8 * static_cast<std::uint64_t>(nodes + 1);
  o.words = o.wordStart + 8 * static_cast<std::uint64_t>(locals + 1);
  o.keys = o.words + roundUp8(4 * static_cast<std::uint64_t>(words));
  o.p = o.keys + roundUp8(4 * static_cast<std::uint64_t>(states) * static_cast<std::uint64_t>(nodes));
  o.total = o.p + 8 * static_cast<std::uint64_t>(states);
  return o;
}

std::uint64_t mix(std::uint64_t h, std::uint32_t w) {
  h ^= w;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

// The closing shift folds high bits into the low ones: hashed() takes the slot from the low bits
// and the tag from the high half, so both need to be well mixed.
std::uint64_t hashWords(const std::int32_t* w, std::int32_t length) {
  std::uint64_t h = 0x243F6A8885A308D3ull ^ static_cast<std::uint64_t>(length);
  for (std::int32_t i = 0; i < length; ++i) h = mix(h, static_cast<std::uint32_t>(w[i]));
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// The hash of a per-node state (n, k, clocks), the same wherever it is made.
std::uint64_t localHash(std::int32_t n, std::int32_t k, const std::int32_t* clocks) {
  std::uint64_t h = mix(mix(0x13198A2E03707344ull, static_cast<std::uint32_t>(n)), static_cast<std::uint32_t>(k));
  for (std::int32_t i = 0; i < k; ++i) h = mix(h, static_cast<std::uint32_t>(clocks[i]));
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// Compares the whole key, since equal tags do not prove equal keys.
bool sameWords(const std::int32_t* a, const std::int32_t* b, std::int32_t length) {
  for (std::int32_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Slots of an open-addressing index over `count` entries: a power of two at
// least twice as many, all free.
template <class Slot>
std::size_t freshSlots(ReusedArray<Slot>& slots, std::size_t count) {
  // For 9 entries the capacity goes from 16 to 32, as 16 is below 18, and 31 is returned. Being a
  // power of two less one, the result serves as a mask in place of a remainder.
  std::size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  Slot* s = slots.room(capacity);
  // Bytes of 0xff make every 32-bit id -1, the mark of a free slot. Earlier entries are gone, so a
  // caller that still holds entries must index them again.
  std::memset(static_cast<void*>(s), 0xff, capacity * sizeof(Slot));
  return capacity - 1;
}

}  // namespace

// The pointers lead into the record itself, so the view is of use only while the record lives.
JointView viewOf(const JointState* s) {
  const char* base = reinterpret_cast<const char*>(s);
  Offsets o = offsetsOf(s->nodes, s->locals, s->words, s->states);
  JointView v;
  v.localStart = reinterpret_cast<const std::int64_t*>(base + sizeof(JointState));
  v.wordStart = reinterpret_cast<const std::int64_t*>(base + o.wordStart);
  v.words = reinterpret_cast<const std::int32_t*>(base + o.words);
  v.keys = reinterpret_cast<const std::int32_t*>(base + o.keys);
  v.p = reinterpret_cast<const double*>(base + o.p);
  v.nodes = s->nodes;
  v.states = s->states;
  return v;
}

// Counts from `nodes`, leaving out the block header, up to the probabilities. The range takes in
// the `unused` field and the padding after words and keys, which is why allocateJointState sets
// those to zero.
std::uint64_t layoutBytes(const JointState* s) {
  return offsetsOf(s->nodes, s->locals, s->words, s->states).p - offsetof(JointState, nodes);
}

// Equal layouts give equal hashes, but equal hashes do not prove equal layouts.
std::uint64_t layoutHash(const JointState* s) {
  // The layout's parts are rounded up to 8 bytes.
  const std::uint64_t words = layoutBytes(s) / 8;
  const char* bytes = layoutOf(s);
  std::uint64_t h = 0x243F6A8885A308D3ull;
  for (std::uint64_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes + 8 * i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  return h;
}

// Finds an equal entry or appends one; numbers are given in order from 0 and do not change when
// the table grows. The words may move on growth, so a pointer from of() should not be kept across
// a call that can add an entry.
std::int32_t LocalTable::intern(std::int32_t n, std::int32_t k, const std::int32_t* clocks) {
  const std::int32_t length = k + 2;
  // Tested before the search, so that the free slot found below is still the right one when the
  // entry is stored. An unused table has mask_ 0, so the first call always makes the slots; 16 of
  // them then last until 7 entries are held. Free slots always remain, which is what ends the
  // probing.
  if (2 * static_cast<std::size_t>(count_) + 2 > mask_) {
    // Grow and index every entry again.
    mask_ = freshSlots(slots_, 2 * static_cast<std::size_t>(count_) + 2);
    for (std::int32_t id = 0; id < count_; ++id) {
      const std::int32_t* w = of(id);
      std::size_t at = localHash(w[0], w[1], w + 2) & mask_;
      while (slots_.get()[at] >= 0) at = (at + 1) & mask_;
      slots_.get()[at] = id;
    }
  }
  std::size_t at = localHash(n, k, clocks) & mask_;
  for (;; at = (at + 1) & mask_) {
    std::int32_t id = slots_.get()[at];
    // Entries are never removed, so a free slot on the probe path proves that the state is new.
    if (id < 0) break;
    const std::int32_t* w = of(id);
    if (w[0] == n && w[1] == k && std::equal(clocks, clocks + k, w + 2)) return id;
  }
  if (count_ == INT32_MAX) fail(msg::stateLimitExceeded);
  auto start = static_cast<std::size_t>(wordCount_);
  std::int32_t* w = words_.extend(start + static_cast<std::size_t>(length), start) + start;
  w[0] = n;
  w[1] = k;
  std::copy(clocks, clocks + k, w + 2);
  starts_.extend(static_cast<std::size_t>(count_) + 1, static_cast<std::size_t>(count_))[count_] = wordCount_;
  wordCount_ += length;
  slots_.get()[at] = count_;
  return count_++;
}

void JointStates::clear(std::size_t expected) {
  count_ = 0;
  dense_ = false;
  // The slots keep their size when it serves: the stages of a step hold
  // similar numbers of states, and growing from a small table rehashes every
  // state several times (most of a step's time when it is small).
  if (2 * expected > mask_) {
    mask_ = freshSlots(slots_, expected);
  } else {
    std::memset(static_cast<void*>(slots_.get()), 0xff, (mask_ + 1) * sizeof(Slot));
  }
}

// Dividing the budget instead of multiplying the span keeps the test free of overflow. With ranges
// 0..2 and 5..6 the radices are 3 and 2: a budget of 6 gives 6, while a budget of 5 fails at the
// second word because 5 / 3 = 1 is below 2. An empty range also gives -1.
std::int64_t denseSpan(const WordRange* ranges, std::int32_t width, std::int64_t budget) {
  std::int64_t span = 1;
  for (std::int32_t w = 0; w < width; ++w) {
    if (ranges[w].high < ranges[w].low) return -1;
    const std::int64_t radix = static_cast<std::int64_t>(ranges[w].high) - ranges[w].low + 1;
    if (radix > budget / span) return -1;
    span *= radix;
  }
  return span;
}

// The budget is the larger of the floor and 8 slots a state: 1,000 expected states get 16,384
// slots, 10,000 get 80,000.
bool JointStates::clearDense(std::size_t expected, const WordRange* ranges) {
  // Ids and radices are 32-bit words.
  const std::int64_t budget = std::min<std::int64_t>(
      INT32_MAX, std::max(denseFloorSlots,
                          denseSlotsPerState * static_cast<std::int64_t>(std::min<std::size_t>(expected, INT32_MAX))));
  const std::int64_t span = denseSpan(ranges, width_, budget);
  if (span < 0) {
    clear(expected);
    return false;
  }
  count_ = 0;
  dense_ = true;
  std::int32_t* word = denseWord_.room(static_cast<std::size_t>(width_));
  std::int32_t* low = denseLow_.room(static_cast<std::size_t>(width_));
  std::int64_t* stride = denseStride_.room(static_cast<std::size_t>(width_));
  std::int32_t* radix = denseRadix_.room(static_cast<std::size_t>(width_));
  // The last word varies fastest; words of one value take no part.
  denseWords_ = 0;
  std::int64_t s = 1;
  // For ranges 0..2, 4..4 and 1..5 the last word gets stride 1 and radix 5, the middle one is
  // skipped and the first gets stride 5, 15 slots in all. The key (2, 4, 3) then lies at (3 - 1) *
  // 1 + 2 * 5 = 12. A skipped word is not looked at by locate, so the caller's range for it must
  // hold.
  for (std::int32_t w = width_ - 1; w >= 0; --w) {
    if (ranges[w].high == ranges[w].low) continue;
    word[denseWords_] = w;
    low[denseWords_] = ranges[w].low;
    radix[denseWords_] = ranges[w].high - ranges[w].low + 1;
    stride[denseWords_] = s;
    s *= radix[denseWords_++];
  }
  std::memset(static_cast<void*>(denseSlots_.room(static_cast<std::size_t>(span))), 0xff,
              static_cast<std::size_t>(span) * sizeof(std::int32_t));
  return true;
}

// Ids are handed out in order of arrival, and the caller enters the new id in its index. The
// weight starts at 0 so that add() can treat new and known keys alike.
std::int64_t JointStates::append(const std::int32_t* key) {
  // A new key: refused beyond the limit before anything grows.
  if (count_ >= limit_) fail(msg::stateLimitExceeded);
  // Slots store ids in 32 bits, whatever the limit given.
  if (count_ >= INT32_MAX) fail(msg::stateLimitExceeded);
  auto n = static_cast<std::size_t>(count_);
  std::int32_t* to = keys_.extend((n + 1) * static_cast<std::size_t>(width_), n * static_cast<std::size_t>(width_));
  std::copy(key, key + width_, to + n * static_cast<std::size_t>(width_));
  weights_.extend(n + 1, n)[n] = 0.0;
  return count_++;
}

std::int64_t JointStates::hashed(const std::int32_t* key, bool& created) {
  if (mask_ == 0) clear();
  const std::uint64_t h = hashWords(key, width_);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  std::size_t at = h & mask_;
  created = false;
  for (;; at = (at + 1) & mask_) {
    const Slot slot = slots_.get()[at];
    if (slot.id < 0) break;
    // The tag is compared first, so most keys that merely share a probe path are passed over
    // without reading their words.
    if (slot.tag == tag && sameWords(keys_.get() + static_cast<std::int64_t>(slot.id) * width_, key, width_))
      return slot.id;
  }
  created = true;
  const std::int64_t n = append(key);
  slots_.get()[at] = {tag, static_cast<std::int32_t>(n)};
  // Rebuilt with at least two slots a key. Ids stay as they are, since only the slots are
  // refilled, so `n` is still right afterwards.
  if (2 * static_cast<std::size_t>(count_) > mask_) {
    mask_ = freshSlots(slots_, static_cast<std::size_t>(count_));
    for (std::int64_t id = 0; id < count_; ++id) {
      const std::uint64_t g = hashWords(keys_.get() + id * width_, width_);
      std::size_t s = g & mask_;
      while (slots_.get()[s].id >= 0) s = (s + 1) & mask_;
      slots_.get()[s] = {static_cast<std::uint32_t>(g >> 32), static_cast<std::int32_t>(id)};
    }
  }
  return n;
}

JointState* allocateJointState(HObject* h, std::int32_t nodes, std::int64_t locals, std::int64_t words,
                               std::int64_t states) {
  Offsets o = offsetsOf(nodes, locals, words, states);
  // Checked before the allocation: a record larger than half the physical memory is refused.
  if (o.total > physicalMemoryBytes() / 2) fail(msg::outOfMemory);
  auto* result = static_cast<JointState*>(hmallocUnfilled(h, o.total));
  result->nodes = nodes;
  result->unused = 0;
  result->states = states;
  result->locals = locals;
  result->words = words;
  char* base = reinterpret_cast<char*>(result);
  // Seven words fill 28 of 32 bytes; without this the last 4 would hold leftovers, and equal
  // states could differ in layoutHash.
  std::memset(base + o.words, 0, o.keys - o.words);  // the padding too
  std::memset(base + o.keys, 0, o.p - o.keys);
  return result;
}

// Needs the four sizes already set in the record, as the places are derived from them.
JointParts partsOf(JointState* s) {
  JointView v = viewOf(s);
  return {const_cast<std::int64_t*>(v.localStart), const_cast<std::int64_t*>(v.wordStart),
          const_cast<std::int32_t*>(v.words), const_cast<std::int32_t*>(v.keys), const_cast<double*>(v.p)};
}

bool localLess(const std::int32_t* a, const std::int32_t* b) {
  if (a[0] != b[0]) return a[0] < b[0];
  if (a[1] != b[1]) return a[1] < b[1];
  // Both have the same k here, so the clock lists have equal length. Distinct states never compare
  // equal, which gives the sort a single outcome.
  return std::lexicographical_compare(a + 2, a + 2 + a[1], b + 2, b + 2 + b[1]);
}

// Reads only the first `nodes` words of each key, so those alone must tell the keys apart. Each
// key is written whatever its weight: the caller must pass positive weights and a positive total
// for the record to hold probabilities.
JointState* buildJointState(HObject* h, std::int32_t nodes, const LocalTables& tables, const JointStates& states,
                            double total, ScratchArray<std::int64_t>* keptOrder) {
  const std::int64_t count = states.size();
  // Per node: the states in use, sorted, and each one's new number.
  ScratchArray<std::int64_t> firstRenumber(static_cast<std::size_t>(nodes) + 1);
  std::int64_t renumberTotal = 0;
  for (std::int32_t i = 0; i < nodes; ++i) {
    firstRenumber[i] = renumberTotal;
    renumberTotal += tables[i].size();
  }
  firstRenumber[nodes] = renumberTotal;
  // One flat array for all tables, node i's part starting at firstRenumber[i]. An entry is -1
  // while unused, 0 once some key names it, and in the end its new number.
  ScratchArray<std::int32_t> renumber(static_cast<std::size_t>(renumberTotal));
  for (std::int64_t i = 0; i < renumberTotal; ++i) renumber[i] = -1;
  for (std::int64_t s = 0; s < count; ++s) {
    const std::int32_t* key = states.key(s);
    for (std::int32_t i = 0; i < nodes; ++i) renumber[firstRenumber[i] + key[i]] = 0;
  }
  std::int64_t locals = 0;
  std::int64_t words = 0;
  ScratchArray<std::int32_t> used(static_cast<std::size_t>(renumberTotal));
  ScratchArray<std::int64_t> usedStart(static_cast<std::size_t>(nodes) + 1);
  for (std::int32_t i = 0; i < nodes; ++i) {
    usedStart[i] = locals;
    std::int32_t* first = used.get() + locals;
    std::int32_t u = 0;
    for (std::int32_t id = 0; id < tables[i].size(); ++id)
      if (renumber[firstRenumber[i] + id] == 0) first[u++] = id;
    const LocalTable& t = tables[i];
    // If ids 0 = (2, 1, 3) and 1 = (0, 0) are in use and id 2 is not, the sorted list is 1, 0: id
    // 1 becomes 0, id 0 becomes 1, and id 2 is left out.
    std::sort(first, first + u, [&t](std::int32_t a, std::int32_t b) { return localLess(t.of(a), t.of(b)); });
    for (std::int32_t j = 0; j < u; ++j) {
      // Overwrites the in-use marks, which is harmless because this node's marks have been read
      // and the other nodes have their own parts.
      renumber[firstRenumber[i] + first[j]] = j;
      words += 2 + t.of(first[j])[1];
    }
    locals += u;
  }
  usedStart[nodes] = locals;
  JointState* result = allocateJointState(h, nodes, locals, words, count);
  JointParts parts = partsOf(result);
  std::int64_t* localStart = parts.localStart;
  std::int64_t* wordStart = parts.wordStart;
  std::int32_t* w = parts.words;
  std::int32_t* keys = parts.keys;
  double* p = parts.p;
  std::int64_t at = 0;
  for (std::int32_t i = 0; i < nodes; ++i) {
    localStart[i] = usedStart[i];
    for (std::int64_t j = usedStart[i]; j < usedStart[i + 1]; ++j) {
      const std::int32_t* from = tables[i].of(used[j]);
      wordStart[j] = at;
      std::copy(from, from + 2 + from[1], w + at);
      at += 2 + from[1];
    }
  }
  localStart[nodes] = locals;
  wordStart[locals] = at;
  // The keys in ascending order of their new numbers.
  ScratchArray<std::int32_t> renamed(static_cast<std::size_t>(count) * static_cast<std::size_t>(nodes));
  for (std::int64_t s = 0; s < count; ++s) {
    const std::int32_t* key = states.key(s);
    for (std::int32_t i = 0; i < nodes; ++i) renamed[s * nodes + i] = renumber[firstRenumber[i] + key[i]];
  }
  ScratchArray<std::int64_t> order(static_cast<std::size_t>(count));
  const std::int32_t* r = renamed.get();
  // The keys are distinct: where their product of per-node numbers is small,
  // placing each at its mixed-radix number and reading them back in order
  // sorts them in time linear in that product.
  ScratchArray<WordRange> spans(static_cast<std::size_t>(nodes));
  for (std::int32_t i = 0; i < nodes; ++i)
    spans[i] = {0, static_cast<std::int32_t>(usedStart[i + 1] - usedStart[i] - 1)};
  // With no states at all the spans run from 0 to -1, denseSpan gives -1 and the comparison sort
  // handles the empty list.
  const std::int64_t span =
      denseSpan(spans.get(), nodes, std::max(denseFloorSlots, denseSlotsPerState * std::max<std::int64_t>(count, 1)));
  if (span > 0) {
    ScratchArray<std::int64_t> at(static_cast<std::size_t>(span));  // 1 + the state placed there, or 0
    for (std::int64_t s = 0; s < count; ++s) {
      std::int64_t x = 0;
      // The first node is the most significant digit, so numeric order is lexicographic order.
      // With 3 and 2 per-node states, (1, 0) goes to 2 and (2, 1) to 5.
      for (std::int32_t i = 0; i < nodes; ++i) x = x * (spans[i].high + 1) + r[s * nodes + i];
      at[x] = s + 1;
    }
    std::int64_t next = 0;
    for (std::int64_t x = 0; x < span; ++x)
      if (at[x] > 0) order[next++] = at[x] - 1;
  } else {
    for (std::int64_t s = 0; s < count; ++s) order[s] = s;
    std::sort(order.get(), order.get() + count, [r, nodes](std::int64_t a, std::int64_t b) {
      return std::lexicographical_compare(r + a * nodes, r + (a + 1) * nodes, r + b * nodes, r + (b + 1) * nodes);
    });
  }
  for (std::int64_t s = 0; s < count; ++s) {
    std::copy(r + order[s] * nodes, r + (order[s] + 1) * nodes, keys + s * nodes);
    p[s] = states.weight(order[s]) / total;
  }
  // Moved only now, since the loop above still reads it.
  if (keptOrder != nullptr) *keptOrder = std::move(order);
  return result;
}

// Expects empty tables. The record's per-node states are distinct and visited in order, so intern
// numbers them just as the record does, and its keys can be used with the tables unchanged.
void loadTables(const JointState* s, LocalTables& tables) {
  JointView v = viewOf(s);
  for (std::int32_t i = 0; i < v.nodes; ++i)
    for (std::int64_t j = v.localStart[i]; j < v.localStart[i + 1]; ++j) {
      pollInterrupt(unitsPerState);
      const std::int32_t* w = v.words + v.wordStart[j];
      tables[i].intern(w[0], w[1], w + 2);
    }
}

JointState* emptyJointState(HObject* h, std::int32_t nodes) {
  LocalTables tables(nodes);
  JointStates states(nodes, 1);
  ScratchArray<std::int32_t> key(static_cast<std::size_t>(nodes));
  // Each table is new, so every number is 0; with k = 0 the null clocks are not read.
  for (std::int32_t i = 0; i < nodes; ++i) key[i] = tables[i].intern(0, 0, nullptr);
  states.add(key.get(), 1.0);
  return buildJointState(h, nodes, tables, states, 1.0);
}

ScratchArray<double> countSumsAtNode(const JointState* s, std::int32_t node, std::int64_t& first) {
  JointView v = viewOf(s);
  std::int64_t low = INT64_MAX;
  std::int64_t high = INT64_MIN;
  // The node's states are sorted by count: the first and last give the span.
  std::int64_t a = v.localStart[node];
  std::int64_t b = v.localStart[node + 1];
  first = 0;
  if (a == b) return ScratchArray<double>();
  // If the counts run from 2 to 5 there are four sums, and a joint state with count 4 adds to
  // sums[2].
  low = v.words[v.wordStart[a]];
  high = v.words[v.wordStart[b - 1]];
  ScratchArray<double> sums(static_cast<std::size_t>(high - low + 1));
  for (std::int64_t i = 0; i < v.states; ++i) {
    pollInterrupt(unitsPerState);
    sums[static_cast<std::size_t>(v.countAt(i, node) - low)] += v.p[i];
  }
  return withoutEmptyEnds(sums, low, first);
}

// With N = 0, 1, 2 at 0.5, 0.2, 0.3 and the range 1 to 3, the total is 0.5 and the new
// probabilities are 0.4 and 0.6. Conditioning at one node also reweights the others, as whole
// joint states are kept or dropped.
JointState* conditionAtNode(HObject* h, const JointState* s, std::int32_t node, std::int64_t low, std::int64_t high) {
  JointView v = viewOf(s);
  LocalTables tables(v.nodes);
  loadTables(s, tables);
  // The kept keys are a subset of the record's, so this limit cannot be exceeded.
  JointStates kept(v.nodes, v.states);
  double total = 0;
  for (std::int64_t i = 0; i < v.states; ++i) {
    pollInterrupt(unitsPerState);
    std::int64_t n = v.countAt(i, node);
    if (n < low || n >= high || !(v.p[i] > 0)) continue;
    kept.add(v.keys + i * v.nodes, v.p[i]);
    total += v.p[i];
  }
  if (!(total > 0)) fail(msg::emptyPmf);
  // The tables still hold every per-node state of s; those that no kept key names are dropped
  // here.
  return buildJointState(h, v.nodes, tables, kept, total);
}

// `out` must have been made with a width of `count`, and its own limit applies. Joint states that
// differ only in clocks or at nodes not asked for fall on one key and their probabilities add up.
void jointCounts(const JointState* s, const std::int32_t* nodes, std::int32_t count, JointStates& out,
                 ScratchArray<std::int64_t>& order) {
  JointView v = viewOf(s);
  out.clear();
  ScratchArray<std::int32_t> key(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < v.states; ++i) {
    pollInterrupt(unitsPerState);
    for (std::int32_t j = 0; j < count; ++j) key[j] = v.countAt(i, nodes[j]);
    out.add(key.get(), v.p[i]);
  }
  order.reset(static_cast<std::size_t>(out.size()));
  for (std::int64_t i = 0; i < out.size(); ++i) order[i] = i;
  // Sorts the indices alone: `out` keeps its order of arrival and is to be read through `order`.
  std::sort(order.get(), order.get() + out.size(), [&out, count](std::int64_t a, std::int64_t b) {
    return std::lexicographical_compare(out.key(a), out.key(a) + count, out.key(b), out.key(b) + count);
  });
}

}  // namespace hulvo
