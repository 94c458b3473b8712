// PhaseMultiserver as scripts see it: the station rows (host/glue.h), one
// row per method and property of its own, and the adapters of the
// operations whose shape differs. The observations, the pmf of N, mark and
// restore are the exact station's.
#include "host/glue.h"
#include "models/exact_multiserver/py_state.h"
#include "models/phase_multiserver/py_state.h"

using namespace hulvo;

namespace {

using Instance = ModelObject<PhaseMultiserver>;
using G = Glue<Instance>;
using S = PhaseMultiserver;

// Conditioning yields the state that replaces the current one, so successive observations
// accumulate.
void applyObservationRange(S* station, std::int32_t low, std::int32_t high) {
  station->internalState = conditionOnCounts(owner(station), station->internalState, low, high);
}

// A single value is the range from value up to, but not including, value + 1: observing 3 passes 3
// and 4. Widening before the addition keeps the largest 32-bit value from overflowing.
void applyObservationValue(S* station, std::int32_t value) {
  station->internalState =
      conditionOnCounts(owner(station), station->internalState, value, static_cast<std::int64_t>(value) + 1);
}

void mark(S* station) { markFields(station); }
void restore(S* station) { restoreFields(station); }

// countSums also sets first, the number of entities that sums[0] belongs to, so it has to finish
// before first is read.
PyObject* numberOfEntitiesInSystemPmf(S* station) {
  std::int64_t first;
  ScratchArray<double> sums = countSums(station->internalState, first);
  return CountSums_toPy(owner(station), sums, first);
}

PyObject* describe(S* station) {
  std::int64_t first;
  ScratchArray<double> sums = countSums(station->internalState, first);
  return stationDescription(station->numberOfServers, station->time, meanOfCountSums(sums, first));
}

Pmf* numberLostPmf(S* station) { return station->numberLostPmf; }
Pmf* numberAbandonedPmf(S* station) { return station->numberAbandonedPmf; }

// The law supplies the number of phases, which is the least length of the count tuples in the
// keys.
PyObject* internalState(S* station) {
  return PhaseState_toPy(owner(station), station->internalState, station->servicePhases->phases);
}

// Keys are checked against the phases of the current law, so a law with another number of phases
// has to be set before its state. The field is assigned only after the whole dict has been read.
void setInternalState(S* station, PyObject* value) {
  station->internalState =
      PhaseState_fromPy(owner(station), value, station->servicePhases->phases, station->stateLimit);
}

PyObject* servicePhases(S* station) { return PhaseLaw_toPy(owner(station), station->servicePhases); }

void setServicePhases(S* station, PyObject* value) { station->servicePhases = PhaseLaw_fromPy(owner(station), value); }

Pmf* serviceDurationPmf(S* station) { return pmfOfPhaseLaw(owner(station), station->servicePhases); }

// The pmf is turned into a phase law and not kept: service_duration_pmf and service_phases are two
// views of one field, and setting either changes what both return.
void setServiceDurationPmf(S* station, Pmf* pmf) { station->servicePhases = phaseLawOfPmf(owner(station), pmf); }

double abandonmentProbability(S* station) { return station->abandonmentProbability; }

// The functions are template arguments, so their order must match the parameters of
// stationMethods; the station's own getters follow the shared rows.
auto methods =
    G::methods(G::stationMethods<_PhaseMultiserver_step, applyObservationRange, applyObservationValue, mark, restore,
                                 numberOfEntitiesInSystemPmf, _PhaseMultiserver_resetWithNumberOfEntitiesInSystem>(),
               {
                   G::getter<numberLostPmf>("get_number_lost_pmf"),
                   G::getter<numberAbandonedPmf>("get_number_abandoned_pmf"),
               });

auto members = G::members(G::stationMembers());

auto getset = G::getset(
    G::stationGetset(),
    {
        G::property<serviceDurationPmf, setServiceDurationPmf>("service_duration_pmf"),
        G::property<servicePhases, setServicePhases>("service_phases"),
        G::property<internalState, setInternalState>("internal_state"),
        G::property<abandonmentProbability, _PhaseMultiserver_setAbandonmentProbability>("abandonment_probability"),
        G::boundedIntMember<&S::capacity, -1>("capacity"),
        G::boundedIntMember<&S::stateLimit>("state_limit"),
    });

}  // namespace

// Variables at namespace scope are initialized in order of definition within a source file, so the
// three tables must stay above the type that takes them.
PyTypeObject _PhaseMultiserver_Type =
    G::type("hulvo.PhaseMultiserver", nullptr, methods, members, getset, G::create<>, G::repr<describe>);
