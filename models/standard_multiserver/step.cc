// The hulvo map: one time unit of a station. A cheap partial map gives the
// pmf of the next count, the tail rule cuts it, and the full map builds the
// joint pmf of (N', R') over the kept counts only; both are the node maps of
// a node that routes nothing back to itself.
#include <cstdint>

#include "models/common/count_maps.h"
#include "models/common/model_time.h"
#include "models/standard_multiserver/standard_multiserver.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// What the maps read of the station, with its departure tables.
struct StationMap {
  explicit StationMap(StandardMultiserver* station)
      : counts(station->internalState, station->numberOfServers, scratch->departures, *scratch),
        in{counts, noReturns, station->numberOfArrivalsPmf, station->serviceDurationPmf, station->numberOfServers} {}
  ScratchLease scratch;
  StateDepartures counts;
  Thinning noReturns;
  MapInputs in;
};

}  // namespace

Pmf* _StandardMultiserver_step(StandardMultiserver* station) {
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  StationMap map(station);
  Pmf* next = nextState(owner(station), map.in, *map.scratch);
  station->internalState = next;
  station->time = nextTime(station->time);
  return next;
}

}  // namespace hulvo
