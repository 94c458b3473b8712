// StandardMultiserver as scripts see it: the station rows (host/glue.h) and
// one row per property of its own.
#include "host/glue.h"
#include "models/standard_multiserver/standard_multiserver.h"

using namespace hulvo;

namespace {

using Instance = ModelObject<StandardMultiserver>;
using G = Glue<Instance>;
using S = StandardMultiserver;

// The mean is that of N, taken from the current state's marginal each time the description is
// built, so it follows every step, observation and reset.
PyObject* describe(S* station) {
  return stationDescription(station->numberOfServers, station->time,
                            meanOf(_StandardMultiserver_getNumberOfEntitiesInSystemPmf(station)));
}

// The functions are matched by position. mark and restore have the same signature, so swapping
// them would not show up as a type error.
auto methods =
    G::methods(G::stationMethods<_StandardMultiserver_step, _StandardMultiserver_applyObservationRange,
                                 _StandardMultiserver_applyObservationValue, _StandardMultiserver_mark,
                                 _StandardMultiserver_restore, _StandardMultiserver_getNumberOfEntitiesInSystemPmf,
                                 _StandardMultiserver_resetWithNumberOfEntitiesInSystem>());

auto members = G::members(G::stationMembers());

// internal_state names JointStatePmf explicitly because it holds the pair (N, R);
// service_duration_pmf keeps the default shape.
auto getset = G::getset(G::stationGetset(), {
                                                G::property<&S::serviceDurationPmf>("service_duration_pmf"),
                                                G::property<&S::internalState, JointStatePmf>("internal_state"),
                                            });

}  // namespace

// This must stay below the three tables: objects of one source file are initialised in the order
// of their definitions, and the type is built from them.
PyTypeObject _StandardMultiserver_Type = G::type("hulvo.StandardMultiserver", nullptr, methods, members, getset,
                                                 G::create<_StandardMultiserver_init>, G::repr<describe>);
