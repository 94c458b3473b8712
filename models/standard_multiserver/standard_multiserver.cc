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

namespace {

// One complete set of the station's fields, live or snapshot, where they
// live in the record, so that mark and restore are one copy.
struct StationFieldSlots {
  Pmf*& numberOfArrivalsPmf;
  Pmf*& serviceDurationPmf;
  std::int32_t& numberOfServers;
  Pmf*& internalState;
  std::int32_t& time;
};

StationFieldSlots liveFields(StandardMultiserver* station) {
  return {station->numberOfArrivalsPmf, station->serviceDurationPmf, station->numberOfServers,
          station->internalState, station->time};
}

StationFieldSlots markedFields(StandardMultiserver* station) {
  return {station->markedNumberOfArrivalsPmf, station->markedServiceDurationPmf, station->markedNumberOfServers,
          station->markedInternalState, station->markedTime};
}

// Allocates nothing but orphans the records it overwrites; flagging the
// arena dirty lets the call's sweep free them, so the counters are exact
// after every call.
void copyFields(StandardMultiserver* station, const StationFieldSlots& to, const StationFieldSlots& from) {
  station->base.dirty = 1;
  to.numberOfArrivalsPmf = from.numberOfArrivalsPmf;
  to.serviceDurationPmf = from.serviceDurationPmf;
  to.numberOfServers = from.numberOfServers;
  to.internalState = from.internalState;
  to.time = from.time;
}

}  // namespace

void _StandardMultiserver_mark(StandardMultiserver* station) {
  copyFields(station, markedFields(station), liveFields(station));
}

void _StandardMultiserver_restore(StandardMultiserver* station) {
  copyFields(station, liveFields(station), markedFields(station));
}

Pmf* _StandardMultiserver_getNumberOfEntitiesInSystemPmf(StandardMultiserver* station) {
  return lookupMarginalPmf(station->internalState);
}

}  // namespace hulvo
