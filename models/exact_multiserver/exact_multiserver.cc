/*
 * Carries out the station's operations on its record and leaves the numeric work to functions that
 * take plain values. Step, observation and reset each build a new clock state from the current
 * fields and put it in `internalState`, which the next operation reads. Mark and restore copy
 * whole sets of fields through the field table.
 */
#include "models/exact_multiserver/exact_multiserver.h"

#include "models/common/model_time.h"
#include "models/common/waiting_room.h"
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

void checkRestoredFields(const ExactMultiserver* station) {
  // The number of servers is not tested here, since the step and the reset each test it before
  // use.
  if (station->capacity < -1 || station->markedCapacity < -1 || station->stateLimit < 0) fail(msg::invalidValue);
}

// Without a waiting room or abandonment the step is the plain one, the same
// to the last bit as before the station had them.
ClockState* _ExactMultiserver_step(ExactMultiserver* station) {
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  // Clocks run over the values 1 and up, and one at 1 finishes in the next step, so a duration of
  // 0 has no row in the tables.
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  Pmf* lost = nullptr;
  Pmf* abandoned = nullptr;
  // A capacity of 0 is a real limit and takes the second branch; only a negative one means none.
  ClockState* next =
      station->capacity < 0 && !(station->abandonmentProbability > 0)
          ? stepClocks(owner(station), station->internalState, station->numberOfArrivalsPmf,
                       station->serviceDurationPmf, station->numberOfServers, station->stateLimit)
          : stepClocksWithWaitingRoom(owner(station), station->internalState, station->numberOfArrivalsPmf,
                                      station->serviceDurationPmf, station->numberOfServers, station->capacity,
                                      station->abandonmentProbability, station->stateLimit, &lost, &abandoned);
  // Assigned only once the core has returned, so exceeding the state limit leaves the previous
  // state in place.
  station->internalState = next;
  // Null after a plain step, which clears the pmf of an earlier one.
  station->numberLostPmf = lost;
  station->numberAbandonedPmf = abandoned;
  station->time = nextTime(station->time);
  return next;
}

void _ExactMultiserver_setAbandonmentProbability(ExactMultiserver* station, double p) {
  station->abandonmentProbability = checkedAbandonment(p);
}

void _ExactMultiserver_applyObservationRange(ExactMultiserver* station, std::int64_t low, std::int64_t high) {
  station->internalState = conditionOnCounts(owner(station), station->internalState, low, high);
}

void _ExactMultiserver_resetWithNumberOfEntitiesInSystem(ExactMultiserver* station, std::int32_t k) {
  if (k < 0) fail(msg::invalidEntities);
  if (station->serviceDurationPmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  if (station->numberOfServers < 0) fail(msg::invalidServers);
  // With 3 servers, k = 5 gives 3 newly drawn clocks and 2 waiting entities; `time` stays as it
  // is.
  station->internalState =
      freshClocks(owner(station), station->serviceDurationPmf, station->numberOfServers, k, station->stateLimit);
}

}  // namespace hulvo
