// The exact station's state: the joint pmf of N, the number of entities
// present, and the multiset of the busy servers' remaining times (clocks).
//
// One arena record. The states are grouped by the number of clocks k; the
// states of k clocks are a matrix with one row per multiset of k clocks with
// values 1..maxClock (numbered as in clocks.h) and one column per count N in
// the group's range of counts, the counts side by side in memory. Every
// entry is a joint probability P(N = n, clocks = row).
#pragma once

#include <cstdint>

#include "models/exact_multiserver/clocks.h"
#include "pmf/pmf.h"
#include "runtime/arena.h"
#include "runtime/memory.h"

namespace hulvo {

struct ClockGroup {
  std::int32_t firstCount;  // the smallest N of the group
  std::int32_t counts;      // columns; 0 when the state holds no k clocks
  std::int64_t start;       // its first entry
};

struct ClockState {
  Block block;
  std::int32_t maxClock;     // clocks take values 1..maxClock (at least 1)
  std::int32_t firstClocks;  // k of the first group
  std::int32_t groupCount;
  std::int32_t unused;
  std::int64_t states;  // entries, over all groups
};
static_assert(sizeof(ClockState) == 48);
static_assert(sizeof(ClockGroup) == 16);

inline constexpr std::uint64_t clockStateHeader = sizeof(ClockState);

inline ClockGroup* groupsOf(ClockState* s) {
  return reinterpret_cast<ClockGroup*>(reinterpret_cast<char*>(s) + clockStateHeader);
}
inline double* entriesOf(ClockState* s) { return reinterpret_cast<double*>(groupsOf(s) + s->groupCount); }

// The shape of a state before its numbers: a group per number of clocks
// firstClocks .. firstClocks + groupCount - 1, each a range of counts.
struct ClockLayout {
  std::int32_t maxClock = 1;
  std::int32_t firstClocks = 0;
  std::int32_t groupCount = 0;
  ScratchArray<ClockGroup> groups;  // firstCount and counts; start is filled by states()
};

// Starts an empty layout for groups firstClocks .. lastClocks.
void startLayout(ClockLayout& layout, std::int32_t maxClock, std::int32_t firstClocks, std::int32_t lastClocks);
// Widens group k's range of counts to hold n; "State limit exceeded ..."
// when the range would reach 2^31 counts.
void includeCount(ClockLayout& layout, std::int32_t k, std::int32_t n);
// Drops the groups without counts at both ends (one group stays).
void trimLayout(ClockLayout& layout);
// The entries the layout holds (saturating at saturatedCount); fills the
// groups' starts when that is below the saturation.
std::uint64_t layoutStates(ClockLayout& layout);

// A zero-filled state record of that layout, charged 48 + 16 per group +
// 8 per state; "Out of memory" when it cannot be had.
ClockState* allocateClockState(HObject* owner, ClockLayout& layout);
// The same record with its entries left unwritten, for a caller that writes
// every one of them before the record is read.
ClockState* allocateUnfilledClockState(HObject* owner, ClockLayout& layout);

// The state with N = 0 and no clock, probability 1.
ClockState* emptyClockState(HObject* owner);

// The rows of group i (multisets of firstClocks + i clocks).
std::int64_t groupRows(const ClockState* s, std::int32_t i);

// The pmf of N: the sum of each count's entries, ends without mass trimmed;
// `first` receives the count of sums[0] (an empty array when the state holds
// no mass).
ScratchArray<double> countSums(ClockState* s, std::int64_t& first);

// sums[0..] of the counts from `low` on, without the ends that hold no
// mass; `first` receives the count of the result's first entry.
ScratchArray<double> withoutEmptyEnds(const ScratchArray<double>& sums, std::int64_t low, std::int64_t& first);

// Visits (n, clocks, k, p) for every entry of positive probability, group
// by group, row by row (clocks ascending), count by count.
template <class Visit>
void forEachClockEntry(ClockState* s, Visit&& visit);

// The state conditioned on low <= N < high: the kept entries divided by their
// total; "Empty pmf" when the range holds no positive probability.
ClockState* conditionOnCounts(HObject* owner, ClockState* s, std::int64_t low, std::int64_t high);

inline void flag(ClockState* s) { _flag(s); }

template <class Visit>
void forEachClockEntry(ClockState* s, Visit&& visit) {
  ScratchArray<std::int32_t> r(static_cast<std::size_t>(s->firstClocks + s->groupCount));
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    const std::int32_t k = s->firstClocks + i;
    const double* e = entriesOf(s) + g.start;
    firstMultiset(r.get(), k);
    do {
      for (std::int32_t c = 0; c < g.counts; ++c, ++e)
        if (*e > 0) visit(g.firstCount + c, static_cast<const std::int32_t*>(r.get()), k, *e);
    } while (nextMultiset(r.get(), k, s->maxClock));
  }
}

}  // namespace hulvo
