// The exact multi-server station: c servers, each with its own clock. Its
// state is the joint pmf of N and the multiset of the busy servers'
// remaining times (clock_state.h). The maths never touches the interpreter;
// the host glue lives beside it in the py_*.cc files.
//
// It also has a waiting room of `capacity` places in all (-1: no limit),
// arrivals that find it full being lost, and abandonment: after departures,
// every waiting entity leaves with `abandonmentProbability`. The last step's
// lost and abandoned entities are kept as pmfs, null while the step had
// neither a capacity nor abandonment (no entity lost: {0: 1}).
#pragma once

#include <cstdint>

#include "models/common/field_table.h"
#include "models/exact_multiserver/clock_state.h"
#include "pmf/pmf.h"

namespace hulvo {

// A step at the limit holds two states of 16 MB each (8 bytes a state) and
// the rows of two numbers of clocks: well under a gigabyte.
inline constexpr std::int32_t defaultStateLimit = 2'000'000;

struct ExactMultiserver {
  HObject base;
  Pmf* numberOfArrivalsPmf;
  Pmf* serviceDurationPmf;
  std::int32_t numberOfServers;
  std::int32_t capacity;
  double abandonmentProbability;
  ClockState* internalState;
  Pmf* numberLostPmf;
  Pmf* numberAbandonedPmf;
  std::int32_t time;
  std::int32_t stateLimit;
  Pmf* markedNumberOfArrivalsPmf;
  Pmf* markedServiceDurationPmf;
  std::int32_t markedNumberOfServers;
  std::int32_t markedCapacity;
  double markedAbandonmentProbability;
  ClockState* markedInternalState;
  Pmf* markedNumberLostPmf;
  Pmf* markedNumberAbandonedPmf;
  std::int32_t markedTime;
};

// No abandonment (a function rather than constant<0.0>: not every compiler
// takes a double as a template argument).
inline double noAbandonment(HObject*) { return 0.0; }

inline HObject* owner(ExactMultiserver* station) { return &station->base; }

// Every field with its snapshot; the snapshot starts as the live records. The
// state limit is a setting of the instance, not part of the model, and is
// not saved. The waiting room's fields come last and make no record at
// creation: a station without them holds and charges what it did before.
constexpr auto fieldTable(const ExactMultiserver*) {
  using S = ExactMultiserver;
  return fieldTableOf(
      SnapshotAtCreation::sharesLive,
      field(&S::numberOfArrivalsPmf, &S::markedNumberOfArrivalsPmf,
            [](HObject* h) { return createAtomicSimplePmf(h, 0); }),
      field(&S::serviceDurationPmf, &S::markedServiceDurationPmf,
            [](HObject* h) { return createAtomicSimplePmf(h, 1); }),
      field(&S::numberOfServers, &S::markedNumberOfServers, constant<0>),
      field(&S::internalState, &S::markedInternalState, emptyClockState), field(&S::time, &S::markedTime, constant<0>),
      setting(&S::stateLimit, constant<defaultStateLimit>), field(&S::capacity, &S::markedCapacity, constant<-1>),
      field(&S::abandonmentProbability, &S::markedAbandonmentProbability, noAbandonment),
      field(&S::numberLostPmf, &S::markedNumberLostPmf, noRecord<Pmf*>),
      field(&S::numberAbandonedPmf, &S::markedNumberAbandonedPmf, noRecord<Pmf*>));
}

// A restored state's ints within what their setters take: a capacity of -1
// or more, a state limit of 0 or more.
void checkRestoredFields(const ExactMultiserver* station);

// Lifecycle and snapshot. The snapshot starts as the model is created.
void _ExactMultiserver_setDefaults(ExactMultiserver* station);
void _ExactMultiserver_memRelease(ExactMultiserver* station);
void _ExactMultiserver_mark(ExactMultiserver* station);
void _ExactMultiserver_restore(ExactMultiserver* station);
ScratchArray<double> _ExactMultiserver_getNumberOfEntitiesInSystemPmf(ExactMultiserver* station, std::int64_t& first);

// Time step: departures, abandonment, arrivals (the excess over the
// capacity lost), new services, then the tail rule on N.
ClockState* _ExactMultiserver_step(ExactMultiserver* station);
void _ExactMultiserver_setAbandonmentProbability(ExactMultiserver* station, double p);

// Observations and reset. `high` is exclusive and may be one past INT32_MAX.
void _ExactMultiserver_applyObservationRange(ExactMultiserver* station, std::int64_t low, std::int64_t high);
void _ExactMultiserver_resetWithNumberOfEntitiesInSystem(ExactMultiserver* station, std::int32_t k);

// The numeric core of the step and the reset, on plain values; "State limit
// exceeded ..." when the result would hold more than `stateLimit` states.
ClockState* stepClocks(HObject* owner, ClockState* state, Pmf* arrivals, Pmf* service, std::int32_t servers,
                       std::int64_t stateLimit);
// A step keeps its tables and row buffers for the next step on its thread
// (heap memory outside the arena, at most a few megabytes); this gives them
// back, for tests that count the heap's blocks.
void releaseStepScratch();
// The step with a waiting room or abandonment (exact_waiting_room.cc):
// departures, then abandonment when `abandonment` > 0 and the arrivals with
// the capacity when it is 0 or more, each on the whole state, and the new
// services by stepClocks. `lost` and `abandoned` receive the step's pmfs,
// null for what the station does not have.
ClockState* stepClocksWithWaitingRoom(HObject* owner, ClockState* state, Pmf* arrivals, Pmf* service,
                                      std::int32_t servers, std::int32_t capacity, double abandonment,
                                      std::int64_t stateLimit, Pmf** lost, Pmf** abandoned);
ClockState* freshClocks(HObject* owner, Pmf* service, std::int32_t servers, std::int32_t k, std::int64_t stateLimit);

}  // namespace hulvo
