#include "models/standard_multiserver/standard_multiserver.h"

#include "pmf/accumulator.h"

namespace hulvo {

void _StandardMultiserver_setDefaults(StandardMultiserver* station) {
  HObject* h = owner(station);
  station->numberOfArrivalsPmf = defaultPmf(h, createSimplePmfConfig(h));
  station->serviceDurationPmf = defaultPmf(h, createSimplePmfConfig(h));
  station->numberOfServers = 0;
  station->internalState = defaultPmf(h, createJointPmfConfig(h, 2));
  station->time = 0;
  station->markedNumberOfArrivalsPmf = defaultPmf(h, createSimplePmfConfig(h));
  station->markedServiceDurationPmf = defaultPmf(h, createSimplePmfConfig(h));
  station->markedNumberOfServers = 0;
  station->markedInternalState = defaultPmf(h, createJointPmfConfig(h, 2));
  station->markedTime = 0;
}

void _StandardMultiserver_init(StandardMultiserver* station) {
  SimpleAccumulator accumulator(owner(station));
  accumulator.putSingle(1.0, 1);
  station->serviceDurationPmf = accumulator.toPmf();
}

void _StandardMultiserver_memRelease(StandardMultiserver* station) {
  flag(station->numberOfArrivalsPmf);
  flag(station->serviceDurationPmf);
  flag(station->internalState);
  flag(station->markedNumberOfArrivalsPmf);
  flag(station->markedServiceDurationPmf);
  flag(station->markedInternalState);
  release(owner(station));
}

// Mark and restore allocate nothing but orphan the records they overwrite;
// flagging the arena dirty lets the call's sweep free them, so the counters
// are exact after every call.
void _StandardMultiserver_mark(StandardMultiserver* station) {
  station->base.dirty = 1;
  station->markedNumberOfArrivalsPmf = station->numberOfArrivalsPmf;
  station->markedServiceDurationPmf = station->serviceDurationPmf;
  station->markedNumberOfServers = station->numberOfServers;
  station->markedInternalState = station->internalState;
  station->markedTime = station->time;
}

void _StandardMultiserver_restore(StandardMultiserver* station) {
  station->base.dirty = 1;
  station->numberOfArrivalsPmf = station->markedNumberOfArrivalsPmf;
  station->serviceDurationPmf = station->markedServiceDurationPmf;
  station->numberOfServers = station->markedNumberOfServers;
  station->internalState = station->markedInternalState;
  station->time = station->markedTime;
}

Pmf* _StandardMultiserver_getNumberOfEntitiesInSystemPmf(StandardMultiserver* station) {
  return lookupMarginalPmf(station->internalState);
}

}  // namespace hulvo
