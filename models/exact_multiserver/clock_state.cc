/*
 * Shapes, allocates and reduces the joint distribution of the count and the clocks. A caller
 * starts a layout, widens its groups count by count, may trim it, and then allocates. Allocation
 * calls layoutStates, which gives the groups their starts, so the starts in a layout mean nothing
 * before that. The readers then walk a group's matrix row by row with its number of columns as the
 * stride, either summing over rows into a pmf of the count or copying a range of columns into a
 * new, rescaled state.
 */
#include "models/exact_multiserver/clock_state.h"

#include <algorithm>

#include "models/exact_multiserver/clocks.h"
#include "runtime/errors.h"

namespace hulvo {

void startLayout(ClockLayout& layout, std::int32_t maxClock, std::int32_t firstClocks, std::int32_t lastClocks) {
  layout.maxClock = maxClock < 1 ? 1 : maxClock;
  layout.firstClocks = firstClocks;
  // Both ends belong to the layout: clocks 2..5 give 4 groups, and k is found at index k - 2.
  layout.groupCount = lastClocks - firstClocks + 1;
  layout.groups.reset(static_cast<std::size_t>(layout.groupCount));
}

void includeCount(ClockLayout& layout, std::int32_t k, std::int32_t n) {
  ClockGroup& g = layout.groups[static_cast<std::size_t>(k - layout.firstClocks)];
  // Zero columns mark a group that holds no count yet, whose firstCount must not enter the minimum
  // below.
  if (g.counts == 0) {
    g.firstCount = n;
    g.counts = 1;
    return;
  }
  // A group is one unbroken range, so counts between the old range and n get columns too: 3..4
  // widened to hold 7 becomes first 3 with 5 columns. The ends are taken in 64 bits because
  // firstCount + counts can pass the top of the ints.
  std::int64_t first = std::min<std::int64_t>(g.firstCount, n);
  std::int64_t last = std::max<std::int64_t>(static_cast<std::int64_t>(g.firstCount) + g.counts - 1, n);
  // A group of 2^31 counts holds more states than any limit can allow.
  if (last - first + 1 > INT32_MAX) fail(msg::stateLimitExceeded);
  g.firstCount = static_cast<std::int32_t>(first);
  g.counts = static_cast<std::int32_t>(last - first + 1);
}

// Lays the groups end to end. With maxClock 3, one clock with 2 counts takes 3 * 2 = 6 entries and
// two clocks with 4 counts take 6 * 4 = 24, so the starts are 0 and 6 and the total is 30. After a
// saturated return the later starts are unset.
std::uint64_t layoutStates(ClockLayout& layout) {
  std::uint64_t total = 0;
  for (std::int32_t i = 0; i < layout.groupCount; ++i) {
    ClockGroup& g = layout.groups[static_cast<std::size_t>(i)];
    g.start = static_cast<std::int64_t>(total);
    if (g.counts == 0) continue;
    std::uint64_t rows = multisetCount(layout.firstClocks + i, layout.maxClock);
    // Up to 2^62 rows times nearly 2^31 counts needs more than 64 bits. Comparing with the room
    // left, rather than adding first, keeps total below saturatedCount.
    unsigned __int128 entries = static_cast<unsigned __int128>(rows) * static_cast<std::uint64_t>(g.counts);
    if (entries >= saturatedCount - total) return saturatedCount;
    total += static_cast<std::uint64_t>(entries);
  }
  return total;
}

namespace {

ClockState* allocateState(HObject* owner, ClockLayout& layout, bool zeroed) {
  std::uint64_t states = layoutStates(layout);
  // Below 2^58 entries, 8 * states stays under 2^61, so the byte count cannot wrap and slip past
  // the memory check.
  if (states >= saturatedCount / 16) fail(msg::outOfMemory);
  std::uint64_t bytes =
      clockStateHeader + sizeof(ClockGroup) * static_cast<std::uint64_t>(layout.groupCount) + 8 * states;
  // Beyond the machine's memory the kernel's overcommit would hand out the
  // block and end the process when it is filled: refuse it here.
  // A step holds two states.
  if (bytes > physicalMemoryBytes() / 2) fail(msg::outOfMemory);
  auto* s = static_cast<ClockState*>(zeroed ? hmalloc(owner, bytes) : hmallocUnfilled(owner, bytes));
  // The header fields are written by hand in both cases. groupCount has to be set before entriesOf
  // is used, since the entries begin after the last group.
  s->maxClock = layout.maxClock;
  s->firstClocks = layout.firstClocks;
  s->groupCount = layout.groupCount;
  s->unused = 0;
  s->states = static_cast<std::int64_t>(states);
  for (std::int32_t i = 0; i < layout.groupCount; ++i) groupsOf(s)[i] = layout.groups[static_cast<std::size_t>(i)];
  return s;
}

}  // namespace

ClockState* allocateClockState(HObject* owner, ClockLayout& layout) { return allocateState(owner, layout, true); }

ClockState* allocateUnfilledClockState(HObject* owner, ClockLayout& layout) {
  return allocateState(owner, layout, false);
}

// Empty groups between filled ones stay, because a group's k is its index plus firstClocks.
// Columns 0, 0, 3, 0, 2, 0 from k = 1 become 3, 0, 2 from k = 3. If all are empty, the last one is
// left.
void trimLayout(ClockLayout& layout) {
  std::int32_t first = 0;
  std::int32_t last = layout.groupCount - 1;
  while (first < last && layout.groups[static_cast<std::size_t>(first)].counts == 0) ++first;
  while (last > first && layout.groups[static_cast<std::size_t>(last)].counts == 0) --last;
  if (first == 0 && last == layout.groupCount - 1) return;
  // Copying upwards from the front is sound because the target index is never above the source
  // index.
  for (std::int32_t i = first; i <= last; ++i)
    layout.groups[static_cast<std::size_t>(i - first)] = layout.groups[static_cast<std::size_t>(i)];
  layout.firstClocks += first;
  layout.groupCount = last - first + 1;
}

ClockState* emptyClockState(HObject* owner) {
  ClockLayout layout;
  startLayout(layout, 1, 0, 0);
  includeCount(layout, 0, 0);
  ClockState* s = allocateClockState(owner, layout);
  entriesOf(s)[0] = 1.0;
  return s;
}

std::int64_t groupRows(const ClockState* s, std::int32_t i) {
  return static_cast<std::int64_t>(multisetCount(s->firstClocks + i, s->maxClock));
}

namespace {

// The smallest and largest count with an entry, over all groups.
struct CountSpan {
  std::int64_t low = INT64_MAX;
  std::int64_t high = INT64_MIN;
};

// Goes by the columns held, whether or not they carry mass. Without columns, low stays above high,
// which both callers test for.
CountSpan countSpan(ClockState* s) {
  CountSpan span;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    span.low = std::min<std::int64_t>(span.low, g.firstCount);
    span.high = std::max<std::int64_t>(span.high, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
  }
  return span;
}

// Adds each count's entries of every group into sums[n - low].
void addCountSums(ClockState* s, std::int64_t low, double* sums) {
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    const double* e = entriesOf(s) + g.start;
    // Shifted so that column c lands on its own count: with low 2 and firstCount 5, column 0 adds
    // to sums[3].
    double* target = sums + (g.firstCount - low);
    std::int64_t rows = groupRows(s, i);
    for (std::int64_t r = 0; r < rows; ++r, e += g.counts)
      for (std::int32_t c = 0; c < g.counts; ++c) target[c] += e[c];
  }
}

}  // namespace

ScratchArray<double> countSums(ClockState* s, std::int64_t& first) {
  CountSpan span = countSpan(s);
  first = 0;
  if (span.low > span.high) return ScratchArray<double>();
  ScratchArray<double> sums(static_cast<std::size_t>(span.high - span.low + 1));
  addCountSums(s, span.low, sums.get());
  return withoutEmptyEnds(sums, span.low, first);
}

// Sums 0, 0.3, 0, 0.7, 0 from count 4 become 0.3, 0, 0.7 with first 5: zeros inside stay. Without
// any mass the result is empty and first is low plus the old size.
ScratchArray<double> withoutEmptyEnds(const ScratchArray<double>& sums, std::int64_t low, std::int64_t& first) {
  std::size_t a = 0;
  std::size_t b = sums.size();
  while (a < b && !(sums[a] > 0)) ++a;
  while (b > a && !(sums[b - 1] > 0)) --b;
  ScratchArray<double> kept(b - a);
  for (std::size_t i = a; i < b; ++i) kept[i - a] = sums[i];
  first = low + static_cast<std::int64_t>(a);
  return kept;
}

// Works in two passes: the first finds the columns to keep and their total mass, the second copies
// them divided by it. The layout is not trimmed in between, so index i names the same k, with the
// same rows, in both states.
ClockState* conditionOnCounts(HObject* owner, ClockState* s, std::int64_t low, std::int64_t high) {
  CountSpan span = countSpan(s);
  std::int64_t from = std::max(low, span.low);
  std::int64_t to = std::min(high - 1, span.high);
  if (from > to) fail(msg::emptyPmf);
  // Per group, the kept counts that carry mass.
  ClockLayout layout;
  startLayout(layout, s->maxClock, s->firstClocks, s->firstClocks + s->groupCount - 1);
  double total = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    std::int64_t a = std::max<std::int64_t>(from, g.firstCount);
    std::int64_t b = std::min<std::int64_t>(to, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
    const double* e = entriesOf(s) + g.start;
    std::int64_t rows = groupRows(s, i);
    for (std::int64_t n = a; n <= b; ++n) {
      double mass = 0;
      for (std::int64_t r = 0; r < rows; ++r) {
        // Entries that are not positive count as 0 here and in the copy, so the total matches what
        // is copied.
        double p = e[r * g.counts + (n - g.firstCount)];
        if (p > 0) mass += p;
      }
      if (mass > 0) {
        includeCount(layout, s->firstClocks + i, static_cast<std::int32_t>(n));
        total += mass;
      }
    }
  }
  if (!(total > 0)) fail(msg::emptyPmf);
  ClockState* result = allocateClockState(owner, layout);
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& to_ = groupsOf(result)[i];
    if (to_.counts == 0) continue;
    const ClockGroup& g = groupsOf(s)[i];
    // Starts at the first kept column, while each state keeps its own stride. With source counts
    // 4..9 and 6..7 kept, e begins 2 entries in, and row 1 is read from e[6] and written to t[2].
    const double* e = entriesOf(s) + g.start + (to_.firstCount - g.firstCount);
    double* t = entriesOf(result) + to_.start;
    std::int64_t rows = groupRows(s, i);
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int32_t c = 0; c < to_.counts; ++c) {
        double p = e[r * g.counts + c];
        t[r * to_.counts + c] = p > 0 ? p / total : 0.0;
      }
  }
  return result;
}

}  // namespace hulvo
