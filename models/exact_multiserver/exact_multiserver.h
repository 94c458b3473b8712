// The exact multi-server station: c servers, each with its own clock. Its
// state is the joint pmf of N and the multiset of the busy servers'
// remaining times (clock_state.h). The maths never touches the interpreter;
// the host glue lives beside it in the py_*.cc files.
#pragma once

#include <cstdint>

#include "models/common/field_table.h"
#include "models/exact_multiserver/clock_state.h"
#include "pmf/pmf.h"

namespace hulvo {

// A step at the limit holds two states of 16 MB each (8 bytes a state) and
// one tile: well under a gigabyte.
inline constexpr std::int32_t defaultStateLimit = 2'000'000;

struct ExactMultiserver {
  HObject base;
  Pmf* numberOfArrivalsPmf;
  Pmf* serviceDurationPmf;
  std::int32_t numberOfServers;
  ClockState* internalState;
  std::int32_t time;
  std::int32_t stateLimit;
  Pmf* markedNumberOfArrivalsPmf;
  Pmf* markedServiceDurationPmf;
  std::int32_t markedNumberOfServers;
  ClockState* markedInternalState;
  std::int32_t markedTime;
};

inline HObject* owner(ExactMultiserver* station) { return &station->base; }

// Every field with its snapshot; the snapshot starts as the live records. The
// state limit is a setting of the instance, not part of the model, and is
// not saved.
constexpr auto fieldTable(const ExactMultiserver*) {
  using S = ExactMultiserver;
  return fieldTableOf(
      SnapshotAtCreation::sharesLive,
      field(&S::numberOfArrivalsPmf, &S::markedNumberOfArrivalsPmf, [](HObject* h) { return createAtomicSimplePmf(h, 0); }),
      field(&S::serviceDurationPmf, &S::markedServiceDurationPmf, [](HObject* h) { return createAtomicSimplePmf(h, 1); }),
      field(&S::numberOfServers, &S::markedNumberOfServers, constant<0>),
      field(&S::internalState, &S::markedInternalState, emptyClockState), field(&S::time, &S::markedTime, constant<0>),
      setting(&S::stateLimit, constant<defaultStateLimit>));
}

// Lifecycle and snapshot. The snapshot starts as the model is created.
void _ExactMultiserver_setDefaults(ExactMultiserver* station);
void _ExactMultiserver_memRelease(ExactMultiserver* station);
void _ExactMultiserver_mark(ExactMultiserver* station);
void _ExactMultiserver_restore(ExactMultiserver* station);
ScratchArray<double> _ExactMultiserver_getNumberOfEntitiesInSystemPmf(ExactMultiserver* station, std::int64_t& first);

// Time step: departures, arrivals, new services, then the tail rule on N.
ClockState* _ExactMultiserver_step(ExactMultiserver* station);

// Observations and reset. `high` is exclusive and may be one past INT32_MAX.
void _ExactMultiserver_applyObservationRange(ExactMultiserver* station, std::int64_t low, std::int64_t high);
void _ExactMultiserver_resetWithNumberOfEntitiesInSystem(ExactMultiserver* station, std::int32_t k);

// The numeric core of the step and the reset, on plain values; "State limit
// exceeded ..." when the result would hold more than `stateLimit` states.
ClockState* stepClocks(HObject* owner, ClockState* state, Pmf* arrivals, Pmf* service, std::int32_t servers,
                       std::int64_t stateLimit);
ClockState* freshClocks(HObject* owner, Pmf* service, std::int32_t servers, std::int32_t k, std::int64_t stateLimit);

}  // namespace hulvo
