// ExactMultiserver as scripts see it: one row per method, property and
// member, and the adapters of the operations whose shape differs.
#include "host/glue.h"
#include "models/exact_multiserver/py_state.h"

using namespace hulvo;

namespace {

using Instance = ModelObject<ExactMultiserver>;
using G = Glue<Instance>;
using S = ExactMultiserver;

void applyObservationRange(S* station, std::int32_t low, std::int32_t high) {
  _ExactMultiserver_applyObservationRange(station, low, high);
}

void applyObservationValue(S* station, std::int32_t value) {
  _ExactMultiserver_applyObservationRange(station, value, static_cast<std::int64_t>(value) + 1);
}

PyObject* numberOfEntitiesInSystemPmf(S* station) {
  std::int64_t first;
  ScratchArray<double> sums = _ExactMultiserver_getNumberOfEntitiesInSystemPmf(station, first);
  return CountSums_toPy(owner(station), sums, first);
}

PyObject* describe(S* station) {
  std::int64_t first;
  ScratchArray<double> sums = _ExactMultiserver_getNumberOfEntitiesInSystemPmf(station, first);
  return stationDescription(station->numberOfServers, station->time, meanOfCountSums(sums, first));
}

PyObject* internalState(S* station) { return ClockState_toPy(owner(station), station->internalState); }

void setInternalState(S* station, PyObject* value) {
  station->internalState = ClockState_fromPy(owner(station), value, station->stateLimit);
}

auto methods = G::methods({
    G::action<_ExactMultiserver_step>("step"),
    G::action<applyObservationRange>("apply_observation_range"),
    G::action<applyObservationValue>("apply_observation_value"),
    G::action<_ExactMultiserver_mark>("mark"),
    G::action<_ExactMultiserver_restore>("restore"),
    G::getter<numberOfEntitiesInSystemPmf>("get_number_of_entities_in_system_pmf"),
    G::action<_ExactMultiserver_resetWithNumberOfEntitiesInSystem>("reset_with_number_of_entities_in_system"),
});

auto members = G::members({
    G::intMember("number_of_servers", HULVO_MODEL_OFFSET(Instance, numberOfServers)),
    G::intMember("time", HULVO_MODEL_OFFSET(Instance, time)),
});

auto getset = G::getset({
    G::property<&S::numberOfArrivalsPmf>("number_of_arrivals_pmf"),
    G::property<&S::serviceDurationPmf>("service_duration_pmf"),
    G::property<internalState, setInternalState>("internal_state"),
    G::boundedIntMember<&S::stateLimit>("state_limit"),
});

}  // namespace

PyTypeObject _ExactMultiserver_Type =
    G::type("hulvo.ExactMultiserver", nullptr, methods, members, getset, G::create<>, G::repr<describe>);
