// One queueing station in discrete time: its parameters, the joint pmf of
// (N, R) and a snapshot of all of them. The maths never touches the
// interpreter; the host glue lives beside it in the py_*.cc files.
#pragma once

#include <cstdint>

#include "models/common/field_table.h"
#include "pmf/pmf.h"

namespace hulvo {

struct StandardMultiserver {
  HObject base;
  Pmf* numberOfArrivalsPmf;
  Pmf* serviceDurationPmf;
  std::int32_t numberOfServers;
  Pmf* internalState;
  std::int32_t time;
  Pmf* markedNumberOfArrivalsPmf;
  Pmf* markedServiceDurationPmf;
  std::int32_t markedNumberOfServers;
  Pmf* markedInternalState;
  std::int32_t markedTime;
};

inline HObject* owner(StandardMultiserver* station) { return &station->base; }

// Every field with its snapshot; the snapshot starts as records of its own.
constexpr auto fieldTable(const StandardMultiserver*) {
  using S = StandardMultiserver;
  auto simplePmf = [](HObject* h) { return defaultPmf(h, createSimplePmfConfig(h)); };
  auto jointPmf = [](HObject* h) { return defaultPmf(h, createJointPmfConfig(h, 2)); };
  return fieldTableOf(
      SnapshotAtCreation::ownRecords, field(&S::numberOfArrivalsPmf, &S::markedNumberOfArrivalsPmf, simplePmf),
      field(&S::serviceDurationPmf, &S::markedServiceDurationPmf, simplePmf),
      field(&S::numberOfServers, &S::markedNumberOfServers, constant<0>),
      field(&S::internalState, &S::markedInternalState, jointPmf), field(&S::time, &S::markedTime, constant<0>));
}

// Lifecycle and snapshot.
void _StandardMultiserver_setDefaults(StandardMultiserver* station);
void _StandardMultiserver_init(StandardMultiserver* station);
void _StandardMultiserver_memRelease(StandardMultiserver* station);
void _StandardMultiserver_mark(StandardMultiserver* station);
void _StandardMultiserver_restore(StandardMultiserver* station);
Pmf* _StandardMultiserver_getNumberOfEntitiesInSystemPmf(StandardMultiserver* station);

// Time step.
Pmf* _StandardMultiserver_step(StandardMultiserver* station);

// Observations and reset. `high` is exclusive and may be one past INT32_MAX.
Pmf* _StandardMultiserver_observationMapRange(StandardMultiserver* station, std::int64_t low, std::int64_t high);
void _StandardMultiserver_applyObservationRange(StandardMultiserver* station, std::int32_t low, std::int32_t high);
void _StandardMultiserver_applyObservationValue(StandardMultiserver* station, std::int32_t value);
Pmf* _StandardMultiserver_resetMap(StandardMultiserver* station, std::int32_t k);
void _StandardMultiserver_resetWithNumberOfEntitiesInSystem(StandardMultiserver* station, std::int32_t k);

}  // namespace hulvo
