// The hulvo map: one time unit of a station. A cheap partial map gives the
// pmf of the next count, the tail rule cuts it, and the full map builds the
// joint pmf of (N', R') over the kept counts only.
#include <algorithm>
#include <cstdint>

#include "models/standard_multiserver/departures.h"
#include "models/standard_multiserver/standard_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// A next count beyond the 32-bit range has no window to live in: the same
// refusal the accumulators give for such a window.
std::int32_t nextCount(std::int64_t n) {
  if (n > INT32_MAX) fail(msg::outOfMemory);
  return static_cast<std::int32_t>(n);
}

// Sample by sample: the maps near the top of the 32-bit range, where the
// order of the puts decides whether a window would outgrow it.
Pmf* partialMapBySample(StandardMultiserver* station, StateDepartures& counts) {
  Pmf* arrivals = station->numberOfArrivalsPmf;
  const double* A = probabilities(arrivals);
  SimpleAccumulator accumulator(owner(station));
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    const CountDepartures& c = counts[e];
    for (std::int32_t i = 0; i < c.length; ++i) {
      double Dd = c.departures[i];
      if (Dd <= 0) continue;
      std::int64_t remaining = static_cast<std::int64_t>(c.n) - (c.offset + i);
      double y = Dd * c.probability;
      for (std::int32_t j = 0; j < arrivals->simple.length; ++j) {
        if (A[j] <= 0) continue;
        double z = A[j] * y;
        if (z <= 0) continue;
        accumulator.putSingle(z, nextCount(remaining + arrivals->simple.offset + j));
      }
    }
  }
  return accumulator.toPmf();
}

Pmf* fullMapBySample(StandardMultiserver* station, StateDepartures& counts, std::int32_t low, std::int32_t high) {
  HObject* h = owner(station);
  Pmf* arrivals = station->numberOfArrivalsPmf;
  Pmf* service = station->serviceDurationPmf;
  const double* A = probabilities(arrivals);
  const std::int32_t servers = station->numberOfServers;
  JointAccumulator accumulator(h, 2);
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    CountDepartures& c = counts[e];
    for (std::int32_t i = 0; i < c.length; ++i) {
      double Dd = c.departures[i];
      if (Dd <= 0) continue;
      std::int32_t d = c.offset + i;
      std::int64_t remaining = static_cast<std::int64_t>(c.n) - d;
      double y = Dd * c.probability;
      for (std::int32_t j = 0; j < arrivals->simple.length; ++j) {
        if (A[j] <= 0) continue;
        double z = A[j] * y;
        std::int64_t next = remaining + arrivals->simple.offset + j;
        if (next < low || next > high) continue;
        auto n2 = static_cast<std::int32_t>(next);
        accumulator.include(n2);
        auto* row = static_cast<SimpleAccumulator*>(accumulator.child(n2));
        putNextRemainingTime(h, row, c, d, servers, n2, service, z);
      }
    }
  }
  return accumulator.toPmf();
}

// The smallest and the largest next count that any count of the state, any
// number of its departures and any number of arrivals can give.
struct CountRange {
  std::int64_t low;
  std::int64_t high;
};

CountRange nextCountRange(const StateDepartures& counts, const Pmf* arrivals) {
  CountRange range{INT64_MAX, INT64_MIN};
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    const CountDepartures& c = counts[e];
    range.low = std::min(range.low, static_cast<std::int64_t>(c.n) - (c.offset + (c.length - 1)));
    range.high = std::max(range.high, static_cast<std::int64_t>(c.n) - c.offset);
  }
  range.low += arrivals->simple.offset;
  range.high += static_cast<std::int64_t>(arrivals->simple.offset) + (arrivals->simple.length - 1);
  return range;
}

// Whether the maps may lay out their windows in advance: when every next
// count and every remaining time (at most the longest service, or one less
// than the longest remaining time of a count) stays below windowSafeCount.
bool canLayOutWindows(const StateDepartures& counts, const CountRange& range, const Pmf* service) {
  if (counts.size() == 0 || range.high > windowSafeCount) return false;
  std::int64_t longest = static_cast<std::int64_t>(service->simple.offset) + (service->simple.length - 1);
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    const Pmf* q = counts[e].conditional;
    longest = std::max(longest, static_cast<std::int64_t>(q->simple.offset) + (q->simple.length - 2));
  }
  return longest <= windowSafeCount;
}

// The arrival indexes j whose next count base + offset + j lies in [first, last].
struct Run {
  std::int32_t from;
  std::int32_t to;  // inclusive; from > to when empty
};

Run keptArrivals(std::int64_t base, std::int64_t first, std::int64_t last, std::int32_t length) {
  return {static_cast<std::int32_t>(std::max<std::int64_t>(0, first - base)),
          static_cast<std::int32_t>(std::min<std::int64_t>(length - 1, last - base))};
}

// The window of the partial map is laid out once; the arrivals of one count
// and departure number land on consecutive next counts and are put as a run.
Pmf* partialMapLaidOut(StandardMultiserver* station, const StateDepartures& counts, CountRange range) {
  Pmf* arrivals = station->numberOfArrivalsPmf;
  const double* A = probabilities(arrivals);
  SimpleAccumulator accumulator(owner(station));
  double* weights = accumulator.reserve(static_cast<std::int32_t>(range.low), static_cast<std::int32_t>(range.high));
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    const CountDepartures& c = counts[e];
    for (std::int32_t i = 0; i < c.length; ++i) {
      double Dd = c.departures[i];
      if (Dd <= 0) continue;
      std::int64_t next = static_cast<std::int64_t>(c.n) - (c.offset + i) + arrivals->simple.offset;
      addScaledRun(weights + (next - range.low), A, Dd * c.probability, arrivals->simple.length);
    }
  }
  return accumulator.toPmf();
}

// What the full map needs to know of the kept combinations before it lays
// out its rows: whether there is any (with positive arrival probability), and
// the range of remaining times they can put weight at.
struct KeptCombinations {
  bool any;
  std::int32_t rlo;
  std::int32_t rhi;
};

// Makes the relabelled conditional of every count that needs it: those with a
// kept combination of positive arrival probability in which a server that was
// busy goes on.
KeptCombinations relabelKept(HObject* h, StateDepartures& counts, Pmf* arrivals, const Pmf* service,
                             std::int64_t low, std::int64_t high) {
  const double* A = probabilities(arrivals);
  const std::int32_t alength = arrivals->simple.length;
  ScratchArray<std::int32_t> positives(static_cast<std::size_t>(alength) + 1);
  for (std::int32_t j = 0; j < alength; ++j) positives[j + 1] = positives[j] + (A[j] > 0 ? 1 : 0);
  KeptCombinations kept{false, service->simple.offset, service->simple.offset + (service->simple.length - 1)};
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    CountDepartures& c = counts[e];
    for (std::int32_t i = 0; i < c.length; ++i) {
      if (c.departures[i] <= 0) continue;
      std::int32_t d = c.offset + i;
      Run run = keptArrivals(static_cast<std::int64_t>(c.n) - d + arrivals->simple.offset, low, high, alength);
      if (run.from > run.to || positives[run.to + 1] == positives[run.from]) continue;
      kept.any = true;
      if (c.busy - d > 0 && c.relabelled == nullptr) {
        c.relabelled = relabelConditional(h, c.conditional);
        kept.rlo = std::min(kept.rlo, c.relabelled->simple.offset);
        kept.rhi = std::max(kept.rhi, c.relabelled->simple.offset + (c.relabelled->simple.length - 1));
      }
    }
  }
  return kept;
}

// Entries of the full map's scratch block, a few hundred kilobytes: at least
// the remaining times of one next count. Longer ranges of remaining times go
// put by put, since the weights they put are apt to be sparse.
constexpr std::int64_t blockEntries = std::int64_t{1} << 15;

// The full map with every weight of a block of next counts in one scratch
// matrix, remaining time by remaining time, so that the runs of consecutive
// next counts of one count and departure number are added at once. Every
// weight receives the same products in the same order as put by put (count,
// departures, arrivals; the new service before the continuing one), so the
// joint accumulator that the finished rows are handed to builds the same pmf.
// `low` and `high` lie within the next counts that combinations reach.
Pmf* fullMapLaidOut(StandardMultiserver* station, const StateDepartures& counts, KeptCombinations kept,
                    std::int64_t low, std::int64_t high) {
  Pmf* arrivals = station->numberOfArrivalsPmf;
  Pmf* service = station->serviceDurationPmf;
  const double* A = probabilities(arrivals);
  const std::int32_t alength = arrivals->simple.length;
  const std::int64_t aoffset = arrivals->simple.offset;
  const std::int32_t servers = station->numberOfServers;
  JointAccumulator accumulator(owner(station), 2);
  // No kept combination at all: nothing was put, and the accumulator says so.
  if (!kept.any) return accumulator.toPmf();
  // Lay out the kept counts in one growth of the window (the second include
  // doubles the distance to the first); counts that receive nothing stay
  // empty and are trimmed, as when reached by weightless combinations.
  accumulator.include(static_cast<std::int32_t>(low));
  accumulator.include(static_cast<std::int32_t>(low + (high - low + 2) / 2 - 1));

  const std::int32_t rlo = kept.rlo;
  const std::int64_t span = static_cast<std::int64_t>(kept.rhi) - rlo + 1;
  const std::int64_t stride = std::min(blockEntries / span, high - low + 1);
  ScratchArray<double> block(static_cast<std::size_t>(span * stride));
  ScratchArray<double> fresh(static_cast<std::size_t>(alength));
  ScratchArray<double> going(static_cast<std::size_t>(alength));
  const double* S = probabilities(service);
  for (std::int64_t first = low; first <= high; first += stride) {
    std::int64_t last = std::min(high, first + stride - 1);
    if (first != low) std::fill(block.get(), block.get() + span * stride, 0.0);
    for (std::int32_t e = 0; e < counts.size(); ++e) {
      const CountDepartures& c = counts[e];
      for (std::int32_t i = 0; i < c.length; ++i) {
        double Dd = c.departures[i];
        if (Dd <= 0) continue;
        std::int32_t d = c.offset + i;
        std::int64_t base = static_cast<std::int64_t>(c.n) - d + aoffset;
        Run run = keptArrivals(base, first, last, alength);
        if (run.from > run.to) continue;
        double y = Dd * c.probability;
        // Of the min(servers, n') busy servers after the step, busy - d were
        // busy before and did not finish: with that share the representative
        // one goes on, otherwise it starts a new service.
        std::int32_t goingOn = c.busy - d;
        // When every busy server goes on, no new service starts.
        bool allGoOn = goingOn > 0 && goingOn == servers;
        if (goingOn <= 0) {
          for (std::int32_t j = run.from; j <= run.to; ++j) fresh[j] = A[j] * y;
        } else if (allGoOn) {
          for (std::int32_t j = run.from; j <= run.to; ++j) going[j] = A[j] * y;  // beta is 1
        } else {
          // From the first arrival number that fills all servers on, the
          // share has the one denominator `servers`.
          auto full = static_cast<std::int32_t>(std::clamp<std::int64_t>(servers - base, run.from, run.to + 1));
          for (std::int32_t j = run.from; j < full; ++j) {
            double z = A[j] * y;
            double beta = static_cast<double>(goingOn) / static_cast<double>(base + j);
            fresh[j] = (1 - beta) * z;
            going[j] = beta * z;
          }
          double beta = static_cast<double>(goingOn) / static_cast<double>(servers);
          for (std::int32_t j = full; j <= run.to; ++j) {
            double z = A[j] * y;
            fresh[j] = (1 - beta) * z;
            going[j] = beta * z;
          }
        }
        std::int32_t count = run.to - run.from + 1;
        double* column = block.get() + (base + run.from - first);
        if (!allGoOn) {
          for (std::int32_t r = 0; r < service->simple.length; ++r)
            addScaledRun(column + (service->simple.offset + r - rlo) * stride, fresh.get() + run.from, S[r], count);
        }
        if (goingOn > 0 && c.relabelled != nullptr) {
          const double* F = probabilities(c.relabelled);
          for (std::int32_t r = 0; r < c.relabelled->simple.length; ++r)
            addScaledRun(column + (c.relabelled->simple.offset + r - rlo) * stride, going.get() + run.from, F[r],
                         count);
        }
      }
    }
    // Hand each finished row to the joint accumulator over the remaining
    // times that received weight.
    for (std::int64_t k = 0; k <= last - first; ++k) {
      const double* column = block.get() + k;
      std::int64_t r0 = 0;
      while (r0 < span && column[r0 * stride] == 0.0) ++r0;
      if (r0 == span) continue;
      std::int64_t r1 = span - 1;
      while (column[r1 * stride] == 0.0) --r1;
      auto n2 = static_cast<std::int32_t>(first + k);
      accumulator.include(n2);
      auto* row = static_cast<SimpleAccumulator*>(accumulator.child(n2));
      double* target = row->reserve(static_cast<std::int32_t>(rlo + r0), static_cast<std::int32_t>(rlo + r1));
      for (std::int64_t r = r0; r <= r1; ++r) target[r - r0] += column[r * stride];
    }
  }
  return accumulator.toPmf();
}

Pmf* partialMap(StandardMultiserver* station, StateDepartures& counts) {
  CountRange range = nextCountRange(counts, station->numberOfArrivalsPmf);
  if (!canLayOutWindows(counts, range, station->serviceDurationPmf)) return partialMapBySample(station, counts);
  return partialMapLaidOut(station, counts, range);
}

Pmf* fullMap(StandardMultiserver* station, StateDepartures& counts, std::int32_t low, std::int32_t high) {
  CountRange range = nextCountRange(counts, station->numberOfArrivalsPmf);
  if (!canLayOutWindows(counts, range, station->serviceDurationPmf)) return fullMapBySample(station, counts, low, high);
  std::int64_t first = std::max<std::int64_t>(low, range.low);
  std::int64_t last = std::min<std::int64_t>(high, range.high);
  KeptCombinations kept = relabelKept(owner(station), counts, station->numberOfArrivalsPmf,
                                      station->serviceDurationPmf, first, last);
  // The relabelled conditionals made so far are the ones the put-by-put map
  // makes too; it finds them made.
  if (static_cast<std::int64_t>(kept.rhi) - kept.rlo + 1 > blockEntries)
    return fullMapBySample(station, counts, low, high);
  return fullMapLaidOut(station, counts, kept, first, last);
}

}  // namespace

Pmf* _StandardMultiserver_partialHulvoMap(StandardMultiserver* station) {
  StateDepartures counts(station->internalState, station->numberOfServers);
  return partialMap(station, counts);
}

Pmf* _StandardMultiserver_hulvoMap(StandardMultiserver* station, std::int32_t low, std::int32_t high) {
  StateDepartures counts(station->internalState, station->numberOfServers);
  return fullMap(station, counts, low, high);
}

Pmf* _StandardMultiserver_relabel(StandardMultiserver* station, std::int32_t n) {
  return relabelConditional(owner(station), lookupConditionalPmf(station->internalState, {n}));
}

Pmf* _StandardMultiserver_step(StandardMultiserver* station) {
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  StateDepartures counts(station->internalState, station->numberOfServers);
  Pmf* partial = partialMap(station, counts);
  std::int32_t low = computeLeftTail(partial, tailThreshold);
  std::int32_t high = computeRightTail(partial, tailThreshold);
  Pmf* next = fullMap(station, counts, low, high);
  station->internalState = next;
  station->time = static_cast<std::int32_t>(static_cast<std::uint32_t>(station->time) + 1u);
  return next;
}

}  // namespace hulvo
