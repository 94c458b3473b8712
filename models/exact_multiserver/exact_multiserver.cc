#include "models/exact_multiserver/exact_multiserver.h"

#include "models/common/model_time.h"
#include "runtime/errors.h"

namespace hulvo {

void _ExactMultiserver_setDefaults(ExactMultiserver* station) { setDefaultFields(station); }

void _ExactMultiserver_memRelease(ExactMultiserver* station) { releaseFields(station); }

// Mark and restore allocate nothing but orphan the records they overwrite;
// flagging the arena dirty lets the call's sweep free them.
void _ExactMultiserver_mark(ExactMultiserver* station) { markFields(station); }

void _ExactMultiserver_restore(ExactMultiserver* station) { restoreFields(station); }

ScratchArray<double> _ExactMultiserver_getNumberOfEntitiesInSystemPmf(ExactMultiserver* station, std::int64_t& first) {
  return countSums(station->internalState, first);
}

ClockState* _ExactMultiserver_step(ExactMultiserver* station) {
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  ClockState* next = stepClocks(owner(station), station->internalState, station->numberOfArrivalsPmf,
                                station->serviceDurationPmf, station->numberOfServers, station->stateLimit);
  station->internalState = next;
  station->time = nextTime(station->time);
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
