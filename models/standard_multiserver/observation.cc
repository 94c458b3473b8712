// Conditioning the station's state on an observed count, and resetting it to
// a known count with every busy server just starting.
#include "models/common/state_maps.h"
#include "models/standard_multiserver/standard_multiserver.h"
#include "runtime/errors.h"

namespace hulvo {

// Builds the conditioned state without storing it, so callers decide whether it replaces
// internalState.
Pmf* _StandardMultiserver_observationMapRange(StandardMultiserver* station, std::int64_t low, std::int64_t high) {
  return conditionOnCountRange(owner(station), station->internalState, low, high);
}

void _StandardMultiserver_applyObservationRange(StandardMultiserver* station, std::int32_t low, std::int32_t high) {
  station->internalState = _StandardMultiserver_observationMapRange(station, low, high);
}

void _StandardMultiserver_applyObservationValue(StandardMultiserver* station, std::int32_t value) {
  // The sum is taken in 64 bits: 5 gives the range 5 to 6, and INT32_MAX gives an upper bound of
  // 2147483648, which a 32-bit addition could not hold.
  station->internalState =
      _StandardMultiserver_observationMapRange(station, value, static_cast<std::int64_t>(value) + 1);
}

Pmf* _StandardMultiserver_resetMap(StandardMultiserver* station, std::int32_t k) {
  return stateWithFreshServices(owner(station), station->serviceDurationPmf, k);
}

void _StandardMultiserver_resetWithNumberOfEntitiesInSystem(StandardMultiserver* station, std::int32_t k) {
  // Both tests run before internalState is assigned, so a refused reset leaves the station as it
  // was.
  if (k < 0) fail(msg::invalidEntities);
  // The step makes the same test on the service duration.
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  station->internalState = _StandardMultiserver_resetMap(station, k);
}

}  // namespace hulvo
