// ExactMultiserver as scripts see it: the station rows (host/glue.h), one
// row per property of its own, and the adapters of the operations whose
// shape differs.
#include "host/glue.h"
#include "host/pmf_convert.h"
#include "models/exact_multiserver/py_state.h"

using namespace hulvo;

namespace {

using Instance = ModelObject<ExactMultiserver>;
using G = Glue<Instance>;
using S = ExactMultiserver;

// Gives the glue a plain signature with two 32-bit bounds, while the operation itself must also
// accept an upper bound one past INT32_MAX, as the next adapter shows.
void applyObservationRange(S* station, std::int32_t low, std::int32_t high) {
  _ExactMultiserver_applyObservationRange(station, low, high);
}

// Value 4 becomes the range 4 to 5 with the upper end excluded; the addition is done in 64 bits so
// that INT32_MAX works as well.
void applyObservationValue(S* station, std::int32_t value) {
  _ExactMultiserver_applyObservationRange(station, value, static_cast<std::int64_t>(value) + 1);
}

PyObject* numberOfEntitiesInSystemPmf(S* station) {
  std::int64_t first;
  ScratchArray<double> sums = _ExactMultiserver_getNumberOfEntitiesInSystemPmf(station, first);
  return CountSums_toPy(owner(station), sums, first);
}

// The mean comes from the same sums as the pmf query, so the printed text and the query agree. The
// sums are worked out again for each call.
PyObject* describe(S* station) {
  std::int64_t first;
  ScratchArray<double> sums = _ExactMultiserver_getNumberOfEntitiesInSystemPmf(station, first);
  return stationDescription(station->numberOfServers, station->time, meanOfCountSums(sums, first));
}

// The last step's lost or abandoned entities: none ({0: 1}) while the
// station has no waiting room or abandonment.
PyObject* lastStepPmf(S* station, Pmf* pmf) {
  if (pmf != nullptr) return Pmf_toPy(owner(station), pmf);
  // One sum of 1.0 starting at count 0 converts to {0: 1.0}, the same shape of dictionary as the
  // other count queries return.
  ScratchArray<double> none(1);
  none[0] = 1.0;
  return CountSums_toPy(owner(station), none, 0);
}

PyObject* numberLostPmf(S* station) { return lastStepPmf(station, station->numberLostPmf); }
PyObject* numberAbandonedPmf(S* station) { return lastStepPmf(station, station->numberAbandonedPmf); }

double abandonmentProbability(S* station) { return station->abandonmentProbability; }

PyObject* internalState(S* station) { return ClockState_toPy(owner(station), station->internalState); }

// The pointer changes only after the whole dictionary has been converted under the current state
// limit, so a failure keeps the previous state.
void setInternalState(S* station, PyObject* value) {
  station->internalState = ClockState_fromPy(owner(station), value, station->stateLimit);
}

// The station operations are passed by position. Some, such as mark and restore, have like
// signatures, so swapping them could go unnoticed by the compiler.
auto methods =
    G::methods(G::stationMethods<_ExactMultiserver_step, applyObservationRange, applyObservationValue,
                                 _ExactMultiserver_mark, _ExactMultiserver_restore, numberOfEntitiesInSystemPmf,
                                 _ExactMultiserver_resetWithNumberOfEntitiesInSystem>(),
               {
                   G::getter<numberLostPmf>("get_number_lost_pmf"),
                   G::getter<numberAbandonedPmf>("get_number_abandoned_pmf"),
               });

auto members = G::members(G::stationMembers());

// internal_state goes through a pair of adapters because its conversion needs the owner and the
// state limit, whereas service_duration_pmf names its field directly.
auto getset = G::getset(
    G::stationGetset(),
    {
        G::property<&S::serviceDurationPmf>("service_duration_pmf"),
        G::property<internalState, setInternalState>("internal_state"),
        G::property<abandonmentProbability, _ExactMultiserver_setAbandonmentProbability>("abandonment_probability"),
        G::boundedIntMember<&S::capacity, -1>("capacity"),
        G::boundedIntMember<&S::stateLimit>("state_limit"),
    });

}  // namespace

// Must stay below the three tables: objects in one source file are initialized in order of
// definition, so the tables are ready when the type takes them.
PyTypeObject _ExactMultiserver_Type =
    G::type("hulvo.ExactMultiserver", nullptr, methods, members, getset, G::create<>, G::repr<describe>);
