// The exact station's step with a waiting room or abandonment. Each stage is
// a whole state of the same record type, so the plain step (exact_step.cc)
// does the new services and the tail rule unchanged:
// (1) departures: the clocks at 1 leave with their entities and the others
//     are kept as they are, each at least 2 (clocks.h: the rows of k clocks
//     with d ones are, in order, the rows of k - d clocks without a one);
// (2) abandonment: the n - k entities waiting at a count n with k clocks are
//     thinned binomially;
// (3) arrivals, those beyond the capacity lost;
// (4) the plain step with no arrival: no clock is at 1, so none finishes,
//     every clock has a step less to go and the free servers start.
// Without a capacity the plain step takes the arrivals itself. The thinned
// state counts against the state limit, as the step's result does.
#include <algorithm>

#include "models/common/waiting_room.h"
#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace hulvo {

namespace {

std::int64_t lastCount(const ClockGroup& g) { return static_cast<std::int64_t>(g.firstCount) + g.counts - 1; }

// The group of k clocks of a state, indexed by count: row r at count n is
// byCount(s, g, r)[n].
double* byCount(ClockState* s, const ClockGroup& g, std::int64_t r) {
  return entriesOf(s) + g.start + r * g.counts - g.firstCount;
}

const ClockGroup* groupOf(ClockState* s, std::int32_t k) { return groupsOf(s) + (k - s->firstClocks); }

// A state laid out by `reach(k, g, include)`, which names the counts each
// group of k clocks reaches in the new one, then filled by `fill(result)`.
// "State limit exceeded ..." beyond `stateLimit` states: the thinned state
// spans every count from the busy servers' up, whatever the old one held.
template <class Reach, class Fill>
ClockState* transformed(HObject* h, ClockState* s, std::int64_t stateLimit, Reach&& reach, Fill&& fill) {
  std::int32_t mostClocks = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i)
    if (groupsOf(s)[i].counts > 0) mostClocks = s->firstClocks + i;
  ClockLayout layout;
  startLayout(layout, s->maxClock, 0, mostClocks);
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    reach(s->firstClocks + i, g, [&](std::int32_t k, std::int64_t n) {
      if (n > INT32_MAX) fail(msg::outOfMemory);  // no window holds such a count
      includeCount(layout, k, static_cast<std::int32_t>(n));
    });
  }
  trimLayout(layout);
  if (stateLimit < 0 || layoutStates(layout) > static_cast<std::uint64_t>(stateLimit)) fail(msg::stateLimitExceeded);
  ClockState* result = allocateClockState(h, layout);
  fill(result);
  return result;
}

// (1) The rows of k clocks with d ones, at counts n, into the rows of k - d
// clocks without a one, at counts n - d.
ClockState* withoutFinished(HObject* h, ClockState* s) {
  const std::int32_t m = s->maxClock;
  auto eachRun = [&](std::int32_t k, auto&& visit) {
    for (std::int32_t d = m > 1 ? 0 : k; d <= k; ++d) {
      const auto rows = static_cast<std::int64_t>(multisetCount(k - d, m - 1));
      if (rows > 0) visit(d, rows);
    }
  };
  return transformed(
      h, s, INT64_MAX,
      [&](std::int32_t k, const ClockGroup& g, auto&& include) {
        eachRun(k, [&](std::int32_t d, std::int64_t) {
          include(k - d, g.firstCount - d);
          include(k - d, lastCount(g) - d);
        });
      },
      [&](ClockState* result) {
        for (std::int32_t i = 0; i < s->groupCount; ++i) {
          const ClockGroup& g = groupsOf(s)[i];
          if (g.counts == 0) continue;
          const std::int32_t k = s->firstClocks + i;
          eachRun(k, [&](std::int32_t d, std::int64_t rows) {
            pollInterrupt(rows * g.counts);
            const ClockGroup& to = *groupOf(result, k - d);
            const auto from = static_cast<std::int64_t>(departureRunStart(k, d, m));
            const auto into = static_cast<std::int64_t>(departureRunStart(k - d, 0, m));
            for (std::int64_t r = 0; r < rows; ++r) {
              const double* e = byCount(s, g, from + r);
              double* out = byCount(result, to, into + r) - d;
              for (std::int64_t n = g.firstCount; n <= lastCount(g); ++n) out[n] += e[n];
            }
          });
        }
      });
}

// (2) Abandonment: each count's waiting entities thinned.
ClockState* withAbandonment(HObject* h, ClockState* s, double p, std::int64_t stateLimit, Pmf** abandoned) {
  WaitingThinning thinning(h, p);
  ClockState* result = transformed(
      h, s, stateLimit,
      [&](std::int32_t k, const ClockGroup& g, auto&& include) {
        include(k, std::min<std::int64_t>(k, g.firstCount));
        include(k, lastCount(g));
      },
      [&](ClockState* result) {
        for (std::int32_t i = 0; i < s->groupCount; ++i) {
          const ClockGroup& g = groupsOf(s)[i];
          if (g.counts == 0) continue;
          const std::int32_t k = s->firstClocks + i;
          const ClockGroup& to = *groupOf(result, k);
          for (std::int64_t r = 0; r < groupRows(s, i); ++r)
            thinning.thinRow(byCount(s, g, r), byCount(result, to, r), g.firstCount, lastCount(g), k);
        }
      });
  *abandoned = pmfOfSums(h, thinning.abandoned());
  return result;
}

// (3) Arrivals up to the capacity.
ClockState* withArrivals(HObject* h, ClockState* s, Pmf* arrivals, std::int32_t capacity, Pmf** lost) {
  Admission admission(arrivals, capacity);
  ClockState* result = transformed(
      h, s, INT64_MAX,
      [&](std::int32_t k, const ClockGroup& g, auto&& include) {
        include(k, admitted(g.firstCount, admission.first(), capacity));
        include(k, admitted(lastCount(g), admission.last(), capacity));
      },
      [&](ClockState* result) {
        for (std::int32_t i = 0; i < s->groupCount; ++i) {
          const ClockGroup& g = groupsOf(s)[i];
          if (g.counts == 0) continue;
          const ClockGroup& to = *groupOf(result, s->firstClocks + i);
          pollInterrupt(groupRows(s, i) * g.counts * admission.length());
          for (std::int64_t r = 0; r < groupRows(s, i); ++r)
            admission.admitRow(byCount(s, g, r), byCount(result, to, r), g.firstCount, lastCount(g));
        }
      });
  *lost = pmfOfSums(h, admission.lost(), admission.lostLow());
  return result;
}

}  // namespace

ClockState* stepClocksWithWaitingRoom(HObject* h, ClockState* s, Pmf* arrivals, Pmf* service, std::int32_t servers,
                                      std::int32_t capacity, double abandonment, std::int64_t stateLimit, Pmf** lost,
                                      Pmf** abandoned) {
  ClockState* left = withoutFinished(h, s);
  if (abandonment > 0) left = withAbandonment(h, left, abandonment, stateLimit, abandoned);
  if (capacity < 0) return stepClocks(h, left, arrivals, service, servers, stateLimit);
  left = withArrivals(h, left, arrivals, capacity, lost);
  return stepClocks(h, left, createAtomicSimplePmf(h, 0), service, servers, stateLimit);
}

}  // namespace hulvo
