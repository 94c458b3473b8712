#include "models/exact_multiserver/exact_multiserver.h"

#include "runtime/errors.h"

namespace hulvo {

void _ExactMultiserver_setDefaults(ExactMultiserver* station) {
  HObject* h = owner(station);
  station->numberOfArrivalsPmf = createAtomicSimplePmf(h, 0);
  station->serviceDurationPmf = createAtomicSimplePmf(h, 1);
  station->numberOfServers = 0;
  station->internalState = emptyClockState(h);
  station->time = 0;
  station->stateLimit = defaultStateLimit;
  _ExactMultiserver_mark(station);
}

void _ExactMultiserver_memRelease(ExactMultiserver* station) {
  flag(station->numberOfArrivalsPmf);
  flag(station->serviceDurationPmf);
  flag(station->internalState);
  flag(station->markedNumberOfArrivalsPmf);
  flag(station->markedServiceDurationPmf);
  flag(station->markedInternalState);
  release(owner(station));
}

// Mark and restore allocate nothing but orphan the records they overwrite;
// flagging the arena dirty lets the call's sweep free them. The state limit
// is a setting of the instance, not part of the model, and is not saved.
void _ExactMultiserver_mark(ExactMultiserver* station) {
  station->base.dirty = 1;
  station->markedNumberOfArrivalsPmf = station->numberOfArrivalsPmf;
  station->markedServiceDurationPmf = station->serviceDurationPmf;
  station->markedNumberOfServers = station->numberOfServers;
  station->markedInternalState = station->internalState;
  station->markedTime = station->time;
}

void _ExactMultiserver_restore(ExactMultiserver* station) {
  station->base.dirty = 1;
  station->numberOfArrivalsPmf = station->markedNumberOfArrivalsPmf;
  station->serviceDurationPmf = station->markedServiceDurationPmf;
  station->numberOfServers = station->markedNumberOfServers;
  station->internalState = station->markedInternalState;
  station->time = station->markedTime;
}

ScratchArray<double> _ExactMultiserver_getNumberOfEntitiesInSystemPmf(ExactMultiserver* station, std::int64_t& first) {
  return countSums(station->internalState, first);
}

ClockState* _ExactMultiserver_step(ExactMultiserver* station) {
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  ClockState* next = stepClocks(owner(station), station->internalState, station->numberOfArrivalsPmf,
                                station->serviceDurationPmf, station->numberOfServers, station->stateLimit);
  station->internalState = next;
  station->time = static_cast<std::int32_t>(static_cast<std::uint32_t>(station->time) + 1u);
  return next;
}

void _ExactMultiserver_applyObservationRange(ExactMultiserver* station, std::int64_t low, std::int64_t high) {
  station->internalState = conditionOnCounts(owner(station), station->internalState, low, high);
}

void _ExactMultiserver_resetWithNumberOfEntitiesInSystem(ExactMultiserver* station, std::int32_t k) {
  if (k < 0) fail(msg::invalidEntities);
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  station->internalState =
      freshClocks(owner(station), station->serviceDurationPmf, station->numberOfServers, k, station->stateLimit);
}

}  // namespace hulvo
