// The phase-type multi-server station: c servers, service a discrete
// phase-type law (phase_law.h). Its state is the joint pmf of N and how many
// busy servers are in each phase, kept as the exact station's state record
// (clock_state.h) with a phase for a clock value: the multiset of the busy
// servers' phases is the vector of their counts per phase. So a count holds
// C(k + m - 1, k) states for k busy servers and m phases, whatever the
// support of the service law.
//
// It also has a waiting room of `capacity` places in all (-1: no limit),
// arrivals that find it full being lost, and abandonment: after departures,
// every waiting entity leaves with `abandonmentProbability`.
#pragma once

#include <cstdint>

#include "models/common/field_table.h"
#include "models/exact_multiserver/clock_state.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "models/phase_multiserver/phase_law.h"
#include "pmf/pmf.h"

namespace hulvo {

struct PhaseMultiserver {
  HObject base;
  Pmf* numberOfArrivalsPmf;
  PhaseLaw* servicePhases;
  std::int32_t numberOfServers;
  std::int32_t capacity;
  double abandonmentProbability;
  ClockState* internalState;
  Pmf* numberLostPmf;
  Pmf* numberAbandonedPmf;
  std::int32_t time;
  std::int32_t stateLimit;
  Pmf* markedNumberOfArrivalsPmf;
  PhaseLaw* markedServicePhases;
  std::int32_t markedNumberOfServers;
  std::int32_t markedCapacity;
  double markedAbandonmentProbability;
  ClockState* markedInternalState;
  Pmf* markedNumberLostPmf;
  Pmf* markedNumberAbandonedPmf;
  std::int32_t markedTime;
};

inline HObject* owner(PhaseMultiserver* station) { return &station->base; }

inline Pmf* atomicZero(HObject* h) { return createAtomicSimplePmf(h, 0); }

constexpr auto fieldTable(const PhaseMultiserver*) {
  using S = PhaseMultiserver;
  return fieldTableOf(
      SnapshotAtCreation::sharesLive, field(&S::numberOfArrivalsPmf, &S::markedNumberOfArrivalsPmf, atomicZero),
      field(&S::servicePhases, &S::markedServicePhases, defaultPhaseLaw),
      field(&S::numberOfServers, &S::markedNumberOfServers, constant<0>),
      field(&S::capacity, &S::markedCapacity, constant<-1>),
      field(&S::abandonmentProbability, &S::markedAbandonmentProbability, noAbandonment),
      field(&S::internalState, &S::markedInternalState, emptyClockState),
      field(&S::numberLostPmf, &S::markedNumberLostPmf, atomicZero),
      field(&S::numberAbandonedPmf, &S::markedNumberAbandonedPmf, atomicZero),
      field(&S::time, &S::markedTime, constant<0>), setting(&S::stateLimit, constant<defaultStateLimit>));
}

// A restored state's ints within what their setters take: a capacity of -1
// or more, a state limit of 0 or more.
void checkRestoredFields(const PhaseMultiserver* station);

// Time step: departures and phase moves, abandonment, arrivals (the excess
// over the capacity lost), new services, then the tail rule on N.
void _PhaseMultiserver_step(PhaseMultiserver* station);
void _PhaseMultiserver_resetWithNumberOfEntitiesInSystem(PhaseMultiserver* station, std::int32_t k);
void _PhaseMultiserver_setAbandonmentProbability(PhaseMultiserver* station, double p);

// The numeric core on plain values. `lost` and `abandoned` receive the pmfs
// of the step's lost and abandoned entities.
struct PhaseStation {
  Pmf* arrivals;
  const PhaseLaw* law;
  std::int32_t servers;
  std::int32_t capacity;
  double abandonment;
  std::int64_t stateLimit;
};
ClockState* stepPhases(HObject* owner, ClockState* state, const PhaseStation& station, Pmf** lost, Pmf** abandoned);
ClockState* freshPhases(HObject* owner, const PhaseStation& station, std::int32_t k);

}  // namespace hulvo
