// One time unit of the exact station, and the state of a reset. In a step:
// (1) every busy server whose remaining time is 1 finishes and its entity
// leaves; (2) a batch arrives; (3) free servers take waiting entities; (4)
// each new service draws its duration from the service pmf and every
// continuing one has a step less to go. Then the tail rule cuts the pmf of N
// and the kept states are renormalised.
//
// The work is done a tile of next counts at a time, in a scratch block that
// holds, for those counts, the states of every number of clocks:
// - departures and arrivals: the states of k clocks with exactly d ones are
//   one run of rows (clocks.h), which leaves as the rows of k - d clocks,
//   each count column shifted by d and spread over the arrival numbers;
// - new services, server by server: the rows of k clocks at the counts where
//   more than k servers are busy after the step take one more clock, drawn
//   from the service pmf, into the rows of k + 1 clocks (a monotone map
//   from tables built for the step);
// - the rows of each count's final number of clocks are copied into the new
//   state, divided by the kept mass.
// So a step holds the old and the new state, the tables and one tile.
#include <algorithm>
#include <cstring>

#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// Rows of every number of clocks from firstClocks to lastClocks over values
// 1..maxClock, one after the other.
struct RowBlock {
  std::int32_t firstClocks = 0;
  std::int32_t lastClocks = -1;
  std::int32_t maxClock = 1;
  ScratchArray<std::int64_t> starts;  // lastClocks - firstClocks + 2 entries
  std::int64_t start(std::int32_t k) const { return starts[static_cast<std::size_t>(k - firstClocks)]; }
  std::int64_t rows(std::int32_t k) const { return start(k + 1) - start(k); }
  std::int64_t total() const { return start(lastClocks + 1); }
};

void layOutRows(RowBlock& b, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t maxClock) {
  b.firstClocks = firstClocks;
  b.lastClocks = lastClocks;
  b.maxClock = maxClock;
  b.starts.reset(static_cast<std::size_t>(lastClocks - firstClocks + 2));
  std::uint64_t total = 0;
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    b.starts[static_cast<std::size_t>(k - firstClocks)] = static_cast<std::int64_t>(total);
    total += multisetCount(k, maxClock);
    if (total >= saturatedCount) fail(msg::outOfMemory);
  }
  b.starts[static_cast<std::size_t>(lastClocks - firstClocks + 1)] = static_cast<std::int64_t>(total);
}

// For each number of clocks k of a row block and each value of the service
// pmf's window, the row of k + 1 clocks that one more clock of that value
// makes of each row of k clocks.
struct StartTables {
  RowBlock from;
  std::int32_t values = 0;  // the service window's length
  ScratchArray<std::int32_t> next;  // rows of `from` x values

  const std::int32_t* of(std::int32_t k) const { return next.get() + from.start(k) * values; }
};

void buildStartTables(StartTables& t, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t maxClock,
                      const Pmf* service, const Binomials& b) {
  layOutRows(t.from, firstClocks, lastClocks, maxClock);
  t.values = service->simple.length;
  t.next.reset(static_cast<std::size_t>(t.from.total() * t.values));
  ScratchArray<std::int32_t> r(static_cast<std::size_t>(lastClocks) + 2);
  ScratchArray<std::int32_t> grown(static_cast<std::size_t>(lastClocks) + 2);
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    std::int32_t* out = t.next.get() + t.from.start(k) * t.values;
    firstMultiset(r.get(), k);
    do {
      for (std::int32_t j = 0; j < t.values; ++j) {
        std::int32_t v = service->simple.offset + j;
        // Insert v after the clocks not above it.
        std::int32_t p = 0;
        while (p < k && r[static_cast<std::size_t>(p)] <= v) {
          grown[static_cast<std::size_t>(p)] = r[static_cast<std::size_t>(p)];
          ++p;
        }
        grown[static_cast<std::size_t>(p)] = v;
        for (std::int32_t q = p; q < k; ++q) grown[static_cast<std::size_t>(q + 1)] = r[static_cast<std::size_t>(q)];
        *out++ = static_cast<std::int32_t>(multisetRank(grown.get(), k + 1, maxClock, b));
      }
    } while (nextMultiset(r.get(), k, maxClock));
  }
}

// The row of each multiset of k clocks with values 1..m among those with
// values 1..maxClock (maxClock >= m), for k from 0 to lastClocks; null
// (the identity) when m equals maxClock.
struct WiderRows {
  bool identity = true;
  RowBlock from;
  ScratchArray<std::int32_t> row;
  const std::int32_t* of(std::int32_t k) const { return identity ? nullptr : row.get() + from.start(k); }
};

void buildWiderRows(WiderRows& w, std::int32_t lastClocks, std::int32_t m, std::int32_t maxClock, const Binomials& b) {
  w.identity = m == maxClock;
  if (w.identity) return;
  layOutRows(w.from, 0, lastClocks, m < 1 ? 1 : m);
  w.row.reset(static_cast<std::size_t>(w.from.total()));
  ScratchArray<std::int32_t> r(static_cast<std::size_t>(lastClocks) + 1);
  for (std::int32_t k = 0; k <= lastClocks; ++k) {
    if (multisetCount(k, m) == 0) continue;
    std::int32_t* out = w.row.get() + w.from.start(k);
    firstMultiset(r.get(), k);
    do {
      *out++ = static_cast<std::int32_t>(multisetRank(r.get(), k, maxClock, b));
    } while (nextMultiset(r.get(), k, m));
  }
}

// The counts of a group with positive mass in one departure run.
struct RunMass {
  std::int64_t offset;  // into the masses
  std::int32_t first;   // first and last count with positive mass; first > last when none
  std::int32_t last;
};

// One pass of new services over the rows of k clocks of a tile: at the
// columns where `active`, every row gives each service value's share to the
// row of k + 1 clocks the tables name.
void startOneMore(double* tile, const RowBlock& rows, std::int32_t k, const StartTables& tables, const Pmf* service,
                  const double* active, std::int32_t width) {
  const double* S = probabilities(const_cast<Pmf*>(service));
  const std::int32_t* next = tables.of(k);
  const std::int64_t count = rows.rows(k);
  const double* from = tile + rows.start(k) * width;
  double* to = tile + rows.start(k + 1) * width;
  const std::int32_t values = tables.values;
  for (std::int64_t r = 0; r < count; ++r) {
    const double* x = from + r * width;
    bool any = false;
    for (std::int32_t t = 0; t < width; ++t) any |= x[t] != 0.0;
    if (!any) continue;
    for (std::int32_t j = 0; j < values; ++j) {
      if (!(S[j] > 0)) continue;
      double* y = to + static_cast<std::int64_t>(next[r * values + j]) * width;
      for (std::int32_t t = 0; t < width; ++t) y[t] += (S[j] * active[t]) * x[t];
    }
  }
}

std::int32_t busyAfter(std::int32_t servers, std::int64_t n) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(servers, n));
}

}  // namespace

ClockState* stepClocks(HObject* h, ClockState* s, Pmf* arrivals, Pmf* service, std::int32_t servers,
                       std::int64_t stateLimit) {
  const std::int32_t M = s->maxClock;
  const std::int32_t smax = service->simple.offset + (service->simple.length - 1);
  const std::int32_t Mp = std::max(std::max(M - 1, smax), 1);
  const std::int32_t ao = arrivals->simple.offset;
  const std::int32_t al = arrivals->simple.length;
  const double* A = probabilities(arrivals);
  const ClockGroup* groups = groupsOf(s);
  const double* entries = entriesOf(s);

  // (1) The mass of every count in every departure run.
  std::int64_t runsTotal = 0;
  std::int32_t maxClocks = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    if (groups[i].counts == 0) continue;
    std::int32_t k = s->firstClocks + i;
    maxClocks = std::max(maxClocks, k);
    runsTotal += static_cast<std::int64_t>(k + 1) * groups[i].counts;
  }
  ScratchArray<double> masses(static_cast<std::size_t>(runsTotal));
  ScratchArray<RunMass> runs(static_cast<std::size_t>(s->groupCount) * (static_cast<std::size_t>(maxClocks) + 1));
  std::int64_t lowest = INT64_MAX;
  std::int64_t highest = INT64_MIN;
  {
    std::int64_t offset = 0;
    for (std::int32_t i = 0; i < s->groupCount; ++i) {
      const ClockGroup& g = groups[i];
      if (g.counts == 0) continue;
      std::int32_t k = s->firstClocks + i;
      for (std::int32_t d = 0; d <= k; ++d) {
        RunMass& run = runs[static_cast<std::size_t>(i) * (maxClocks + 1) + d];
        run.offset = offset;
        double* w = masses.get() + offset;
        offset += g.counts;
        std::int64_t first = static_cast<std::int64_t>(departureRunStart(k, d, M));
        std::int64_t count = static_cast<std::int64_t>(multisetCount(k - d, M - 1));
        const double* e = entries + g.start + first * g.counts;
        for (std::int64_t r = 0; r < count; ++r, e += g.counts)
          for (std::int32_t c = 0; c < g.counts; ++c) w[c] += e[c] > 0 ? e[c] : 0.0;
        run.first = 0;
        run.last = g.counts - 1;
        while (run.first <= run.last && !(w[run.first] > 0)) ++run.first;
        while (run.last >= run.first && !(w[run.last] > 0)) --run.last;
        if (run.first > run.last) continue;
        lowest = std::min<std::int64_t>(lowest, static_cast<std::int64_t>(g.firstCount) + run.first - d);
        highest = std::max<std::int64_t>(highest, static_cast<std::int64_t>(g.firstCount) + run.last - d);
      }
    }
  }
  if (lowest > highest) fail(msg::emptyPmf);
  lowest += ao;
  highest += static_cast<std::int64_t>(ao) + (al - 1);
  if (highest > INT32_MAX) fail(msg::outOfMemory);  // no window holds such a count

  // (2) The pmf of the next count and the tail rule.
  SimpleAccumulator partialSums(h);
  double* next = partialSums.reserve(static_cast<std::int32_t>(lowest), static_cast<std::int32_t>(highest));
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groups[i];
    if (g.counts == 0) continue;
    std::int32_t k = s->firstClocks + i;
    for (std::int32_t d = 0; d <= k; ++d) {
      const RunMass& run = runs[static_cast<std::size_t>(i) * (maxClocks + 1) + d];
      const double* w = masses.get() + run.offset;
      for (std::int32_t c = run.first; c <= run.last; ++c) {
        if (!(w[c] > 0)) continue;
        double* t = next + (static_cast<std::int64_t>(g.firstCount) + c - d + ao - lowest);
        for (std::int32_t j = 0; j < al; ++j)
          if (A[j] > 0) t[j] += A[j] * w[c];
      }
    }
  }
  Pmf* partial = partialSums.toPmf();
  const std::int32_t low = computeLeftTail(partial, tailThreshold);
  const std::int32_t high = computeRightTail(partial, tailThreshold);
  double kept = 0;
  for (std::int64_t n = low; n <= high; ++n) kept += next[n - lowest];

  // (3) The new state's layout: each next count's final number of clocks.
  std::int32_t lastClocks = std::max(maxClocks, busyAfter(servers, high));
  ClockLayout layout;
  startLayout(layout, Mp, 0, lastClocks);
  std::int32_t fewestLeft = lastClocks;  // the fewest clocks left after departures
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groups[i];
    if (g.counts == 0) continue;
    std::int32_t k = s->firstClocks + i;
    for (std::int32_t d = 0; d <= k; ++d) {
      const RunMass& run = runs[static_cast<std::size_t>(i) * (maxClocks + 1) + d];
      if (run.first > run.last) continue;
      std::int64_t from = std::max<std::int64_t>(low, static_cast<std::int64_t>(g.firstCount) + run.first - d + ao);
      std::int64_t to =
          std::min<std::int64_t>(high, static_cast<std::int64_t>(g.firstCount) + run.last - d + ao + (al - 1));
      if (from > to) continue;
      fewestLeft = std::min(fewestLeft, k - d);
      for (std::int64_t n = from; n <= to; ++n)
        includeCount(layout, std::max(k - d, busyAfter(servers, n)), static_cast<std::int32_t>(n));
    }
  }
  trimLayout(layout);
  std::uint64_t states = layoutStates(layout);
  if (stateLimit < 0 || states > static_cast<std::uint64_t>(stateLimit)) fail(msg::stateLimitExceeded);

  // (4) Tables of the step.
  const std::int32_t startsUpTo = std::min(busyAfter(servers, high), layout.firstClocks + layout.groupCount - 1);
  Binomials b(static_cast<std::int64_t>(lastClocks) + 1, Mp);
  WiderRows wider;
  buildWiderRows(wider, maxClocks, M - 1, Mp, b);
  StartTables tables;
  if (startsUpTo > fewestLeft) buildStartTables(tables, fewestLeft, startsUpTo - 1, Mp, service, b);
  RowBlock rows;
  layOutRows(rows, fewestLeft, lastClocks, Mp);
  ClockState* result = allocateClockState(h, layout);

  // (5) Tile by tile.
  std::int32_t width = 8;
  while (width > 1 && rows.total() * width * 8 > (std::int64_t{1} << 21)) width /= 2;
  ScratchArray<double> tile(static_cast<std::size_t>(rows.total() * width));
  const double scale = 1.0 / kept;
  const ClockGroup* out = groupsOf(result);
  double* outEntries = entriesOf(result);
  double active[8];
  for (std::int64_t t0 = low; t0 <= high; t0 += width) {
    const std::int32_t w = static_cast<std::int32_t>(std::min<std::int64_t>(width, high - t0 + 1));
    std::memset(tile.get(), 0, sizeof(double) * static_cast<std::size_t>(rows.total() * width));
    // Departures and arrivals.
    for (std::int32_t i = 0; i < s->groupCount; ++i) {
      const ClockGroup& g = groups[i];
      if (g.counts == 0) continue;
      std::int32_t k = s->firstClocks + i;
      const std::int64_t lastCount = static_cast<std::int64_t>(g.firstCount) + g.counts - 1;
      for (std::int32_t d = 0; d <= k; ++d) {
        const RunMass& run = runs[static_cast<std::size_t>(i) * (maxClocks + 1) + d];
        if (run.first > run.last) continue;
        std::int64_t reachLow = static_cast<std::int64_t>(g.firstCount) + run.first - d + ao;
        std::int64_t reachHigh = static_cast<std::int64_t>(g.firstCount) + run.last - d + ao + (al - 1);
        if (reachHigh < t0 || reachLow > t0 + w - 1) continue;
        const std::int32_t left = k - d;
        const std::int64_t first = static_cast<std::int64_t>(departureRunStart(k, d, M));
        const std::int64_t count = static_cast<std::int64_t>(multisetCount(left, M - 1));
        const std::int32_t* widerRow = wider.of(left);
        double* into = tile.get() + rows.start(left) * width;
        for (std::int64_t r = 0; r < count; ++r) {
          const double* e = entries + g.start + (first + r) * g.counts;
          double* y = into + (widerRow ? widerRow[r] : r) * width;
          for (std::int32_t t = 0; t < w; ++t) {
            // Counts n with n - d + a = t0 + t for the arrival numbers a.
            double sum = 0;
            std::int64_t n = t0 + t + d - ao;
            for (std::int32_t j = 0; j < al; ++j, --n) {
              if (n > lastCount) continue;
              if (n < g.firstCount) break;
              sum += A[j] * e[n - g.firstCount];
            }
            y[t] += sum;
          }
        }
      }
    }
    // New services, one more server at a time.
    for (std::int32_t k = fewestLeft; k < startsUpTo; ++k) {
      bool any = false;
      for (std::int32_t t = 0; t < width; ++t) {
        active[t] = t < w && busyAfter(servers, t0 + t) > k ? 1.0 : 0.0;
        any |= active[t] != 0.0;
      }
      if (any) startOneMore(tile.get(), rows, k, tables, service, active, width);
    }
    // Each count's final rows into the new state.
    for (std::int32_t gi = 0; gi < result->groupCount; ++gi) {
      const ClockGroup& g = out[gi];
      if (g.counts == 0) continue;
      std::int32_t k = result->firstClocks + gi;
      std::int64_t from = std::max<std::int64_t>(t0, g.firstCount);
      std::int64_t to = std::min<std::int64_t>(t0 + w - 1, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
      std::int64_t count = rows.rows(k);
      const double* x = tile.get() + rows.start(k) * width;
      for (std::int64_t n = from; n <= to; ++n) {
        if (k < busyAfter(servers, n)) continue;
        double* y = outEntries + g.start + (n - g.firstCount);
        const double* xn = x + (n - t0);
        for (std::int64_t r = 0; r < count; ++r) y[r * g.counts] = xn[r * width] * scale;
      }
    }
  }
  return result;
}

ClockState* freshClocks(HObject* h, Pmf* service, std::int32_t servers, std::int32_t k, std::int64_t stateLimit) {
  const std::int32_t smax = service->simple.offset + (service->simple.length - 1);
  const std::int32_t busy = busyAfter(servers, k);
  ClockLayout layout;
  startLayout(layout, smax, busy, busy);
  includeCount(layout, busy, k);
  std::uint64_t states = layoutStates(layout);
  if (stateLimit < 0 || states > static_cast<std::uint64_t>(stateLimit)) fail(msg::stateLimitExceeded);
  const std::int32_t Mp = layout.maxClock;
  Binomials b(static_cast<std::int64_t>(busy) + 1, Mp);
  StartTables tables;
  if (busy > 0) buildStartTables(tables, 0, busy - 1, Mp, service, b);
  RowBlock rows;
  layOutRows(rows, 0, busy, Mp);
  ScratchArray<double> column(static_cast<std::size_t>(rows.total()));
  column[0] = 1.0;
  double active[1] = {1.0};
  for (std::int32_t c = 0; c < busy; ++c) startOneMore(column.get(), rows, c, tables, service, active, 1);
  ClockState* result = allocateClockState(h, layout);
  const double* x = column.get() + rows.start(busy);
  double* y = entriesOf(result);
  for (std::int64_t r = 0; r < rows.rows(busy); ++r) y[r] = x[r];
  return result;
}

}  // namespace hulvo
