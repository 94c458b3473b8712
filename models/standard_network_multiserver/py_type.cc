// StandardNetworkMultiserver as scripts see it: one row per method, property
// and member. Arguments are read in order, each validated as it is read; the
// operation's own checks follow.
#include "host/glue.h"
#include "models/standard_network_multiserver/standard_network_multiserver.h"

using namespace hulvo;

namespace {

using Instance = ModelObject<StandardNetworkMultiserver>;
using G = Glue<Instance>;
using S = StandardNetworkMultiserver;

// The property below takes its getter as a template argument, so the plain field read is wrapped
// in a function; it hands out the current array, not a copy.
PmfArray* internalState(S* network) { return network->internalState; }

// No argument counts or kinds are stated, only the operations, so each row depends on the
// operation's own C++ signature: changing a parameter there changes what scripts must pass. The
// range observation, for example, takes a node and two ints after the network.
auto methods = G::methods({
    G::action<_StandardNetworkMultiserver_step>("step"),
    G::action<_StandardNetworkMultiserver_applyObservationRangeAtNode>("apply_observation_range_at_node"),
    G::action<_StandardNetworkMultiserver_applyObservationValueAtNode>("apply_observation_value_at_node"),
    G::action<_StandardNetworkMultiserver_mark>("mark"),
    G::action<_StandardNetworkMultiserver_restore>("restore"),
    G::getter<_StandardNetworkMultiserver_getNumberOfEntitiesAtNodePmf>("get_number_of_entities_at_node_pmf"),
    G::getter<_StandardNetworkMultiserver_getNumberOfExternalArrivalsAtNodePmf>(
        "get_number_of_external_arrivals_at_node_pmf"),
    G::getter<_StandardNetworkMultiserver_getNumberOfNodes>("get_number_of_nodes"),
    G::getter<_StandardNetworkMultiserver_getNumberOfServersAtNode>("get_number_of_servers_at_node"),
    G::getter<_StandardNetworkMultiserver_getRoutingProbability>("get_routing_probability"),
    G::getter<_StandardNetworkMultiserver_getServiceDurationAtNodePmf>("get_service_duration_at_node_pmf"),
    G::action<_StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf>(
        "set_number_of_external_arrivals_at_node_pmf"),
    G::action<_StandardNetworkMultiserver_setNumberOfServersAtNode>("set_number_of_servers_at_node"),
    G::action<_StandardNetworkMultiserver_setRoutingProbability>("set_routing_probability"),
    G::action<_StandardNetworkMultiserver_setServiceDurationAtNodePmf>("set_service_duration_at_node_pmf"),
    G::action<_StandardNetworkMultiserver_resetNodeWithNumberOfEntities>("reset_node_with_number_of_entities"),
});

auto members = G::members({
    G::intMember("time", HULVO_MODEL_OFFSET(Instance, time)),
});

// The setter is the model's own, so an assigned array passes the same kind and dimension tests as
// one set from C++.
auto getset = G::getset({
    G::property<internalState, _StandardNetworkMultiserver_setInternalState>("internal_state"),
});

}  // namespace

// The three tables stand above this line because namespace-scope objects of one file are
// initialised in order of definition, and the type is built from them. The part before the dot is
// what Python shows as the type's module.
PyTypeObject _StandardNetworkMultiserver_Type = G::type("hulvo.StandardNetworkMultiserver", nullptr, methods,
                                                        members, getset, G::create<_StandardNetworkMultiserver_init>);
