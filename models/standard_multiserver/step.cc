// The hulvo map: one time unit of a station. A cheap partial map gives the
// pmf of the next count, the tail rule cuts it, and the full map builds the
// joint pmf of (N', R') over the kept counts only.
#include <algorithm>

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
  if (n > INT32_MAX) abort(msg::outOfMemory);
  return static_cast<std::int32_t>(n);
}

Pmf* partialMap(StandardMultiserver* station, StateDepartures& counts) {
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

Pmf* fullMap(StandardMultiserver* station, StateDepartures& counts, std::int32_t low, std::int32_t high) {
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
        if (n2 != 0 && servers != 0) {
          // Share of the busy servers after the step that were busy before
          // and did not finish: the chance that the representative one goes on.
          double beta = static_cast<double>(c.busy - d) / static_cast<double>(std::min(servers, n2));
          if (beta <= 0) {
            putScaled(row, service, 1.0 * z);
          } else {
            if (c.relabelled == nullptr) c.relabelled = relabelConditional(h, c.conditional);
            if (beta >= 1) {
              putScaled(row, c.relabelled, 1.0 * z);
            } else {
              putScaled(row, service, (1 - beta) * z);
              putScaled(row, c.relabelled, beta * z);
            }
          }
        } else {
          putScaled(row, service, z);
        }
      }
    }
  }
  return accumulator.toPmf();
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
  if (station->numberOfServers < 0) abort(msg::invalidServers);
  if (station->serviceDurationPmf->simple.offset == 0) abort(msg::invalidServiceDuration);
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
