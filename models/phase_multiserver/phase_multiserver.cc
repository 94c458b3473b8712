/*
 * Advances and resets a station whose services follow a phase law. Each operation checks the
 * fields it depends on, packs them into a PhaseStation and leaves the computation to the phase
 * step functions.
 */
#include "models/phase_multiserver/phase_multiserver.h"

#include <cmath>

#include "models/common/model_time.h"
#include "models/common/waiting_room.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// Filled by position, so the order must match the fields of PhaseStation.
PhaseStation stationOf(PhaseMultiserver* s) {
  return {s->numberOfArrivalsPmf,    s->servicePhases, s->numberOfServers, s->capacity,
          s->abandonmentProbability, s->stateLimit};
}

}  // namespace

void checkRestoredFields(const PhaseMultiserver* station) {
  if (station->capacity < -1 || station->markedCapacity < -1 || station->stateLimit < 0) fail(msg::invalidValue);
}

void _PhaseMultiserver_step(PhaseMultiserver* station) {
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  if (station->servicePhases->zeroMass > 0) fail(msg::invalidServiceDuration);
  Pmf* lost = nullptr;
  Pmf* abandoned = nullptr;
  // The results stay in locals until the call returns, so a throw inside it leaves the station's
  // fields unchanged.
  ClockState* next = stepPhases(owner(station), station->internalState, stationOf(station), &lost, &abandoned);
  station->internalState = next;
  station->numberLostPmf = lost;
  station->numberAbandonedPmf = abandoned;
  station->time = nextTime(station->time);
}

void _PhaseMultiserver_resetWithNumberOfEntitiesInSystem(PhaseMultiserver* station, std::int32_t k) {
  if (k < 0) fail(msg::invalidEntities);
  if (station->servicePhases->zeroMass > 0) fail(msg::invalidServiceDuration);
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  // Only the state is replaced; the time and the lost and abandoned pmfs keep their values.
  station->internalState = freshPhases(owner(station), stationOf(station), k);
}

void _PhaseMultiserver_setAbandonmentProbability(PhaseMultiserver* station, double p) {
  station->abandonmentProbability = checkedAbandonment(p);
}

}  // namespace hulvo
