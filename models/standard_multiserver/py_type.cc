// StandardMultiserver as scripts see it: one row per method, property and
// member.
#include "host/glue.h"
#include "models/standard_multiserver/standard_multiserver.h"

using namespace hulvo;

namespace {

using Instance = ModelObject<StandardMultiserver>;
using G = Glue<Instance>;
using S = StandardMultiserver;

auto methods = G::methods({
    G::action<_StandardMultiserver_step>("step"),
    G::action<_StandardMultiserver_applyObservationRange>("apply_observation_range"),
    G::action<_StandardMultiserver_applyObservationValue>("apply_observation_value"),
    G::action<_StandardMultiserver_mark>("mark"),
    G::action<_StandardMultiserver_restore>("restore"),
    G::getter<_StandardMultiserver_getNumberOfEntitiesInSystemPmf>("get_number_of_entities_in_system_pmf"),
    G::action<_StandardMultiserver_resetWithNumberOfEntitiesInSystem>("reset_with_number_of_entities_in_system"),
});

auto members = G::members({
    G::intMember("number_of_servers", HULVO_MODEL_OFFSET(Instance, numberOfServers)),
    G::intMember("time", HULVO_MODEL_OFFSET(Instance, time)),
});

auto getset = G::getset({
    G::property<&S::numberOfArrivalsPmf>("number_of_arrivals_pmf"),
    G::property<&S::serviceDurationPmf>("service_duration_pmf"),
    G::property<&S::internalState, JointStatePmf>("internal_state"),
});

}  // namespace

PyTypeObject _StandardMultiserver_Type =
    G::type("hulvo.StandardMultiserver", nullptr, methods, members, getset, G::create<_StandardMultiserver_init>);
