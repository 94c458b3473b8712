// ExactNetworkMultiserver as scripts see it: the standard network's rows
// with the same argument rules and checks (network_parameters.h), the joint
// internal_state, state_limit, and the joint pmf of counts at chosen nodes.
#include "host/glue.h"
#include "models/exact_multiserver/py_state.h"
#include "models/exact_network_multiserver/py_state.h"

using namespace hulvo;

namespace {

using Instance = ModelObject<ExactNetworkMultiserver>;
using G = Glue<Instance>;
using S = ExactNetworkMultiserver;

// `first` is passed in unset and is only read after the call, so the helper has to fill it
// together with the sums.
PyObject* numberOfEntitiesAtNodePmf(S* network, std::int32_t node) {
  std::int64_t first;
  ScratchArray<double> sums = _ExactNetworkMultiserver_getNumberOfEntitiesAtNodePmf(network, node, first);
  return CountSums_toPy(owner(network), sums, first);
}

// `nodes`: a list of ints, each read as the other node arguments are.
PyObject* jointNumberOfEntitiesPmf(S* network, PyObject* list) {
  HObject* h = owner(network);
  // This check must come before the size and item macros below, which do not test the type
  // themselves. A tuple is refused too.
  if (!PyList_Check(list)) fail(msg::invalidValue);
  const Py_ssize_t count = PyList_GET_SIZE(list);
  // The count is narrowed to 32 bits for the joint pmf call, so a longer list is refused before
  // anything is allocated for it.
  if (count > INT32_MAX) fail(msg::invalidValue);
  ScratchArray<std::int32_t> nodes(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    // A float is refused here instead of being rounded. True and False pass, since bool is a
    // subclass of int.
    if (!PyLong_Check(item)) fail(msg::invalidValue);
    nodes[static_cast<std::size_t>(i)] = Int_fromPy(h, item);
  }
  JointStates counts(static_cast<std::int32_t>(count), INT64_MAX);
  ScratchArray<std::int64_t> order;
  // The network fills both `counts` and `order`; the loop below reads entries only through
  // `order`.
  _ExactNetworkMultiserver_getJointNumberOfEntitiesPmf(network, nodes.get(), static_cast<std::int32_t>(count), counts,
                                                       order);
  // The reference is held by a PyRef until the release at the end, so a throw halfway through the
  // loop does not leak the dict.
  PyRef dict(hostChecked(PyDict_New()));
  for (std::int64_t s = 0; s < counts.size(); ++s) {
    // A dict keeps insertion order, so scripts iterate over the entries in the sequence that
    // `order` gives, not in the one they are stored in.
    const std::int64_t at = order[static_cast<std::size_t>(s)];
    PyRef key(hostChecked(PyTuple_New(count)));
    // PyTuple_SET_ITEM takes over the new int's reference, so the tuple alone owns its items.
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(key.get(), i, Int_toPy(h, counts.key(at)[i]));
    PyRef value(Real_toPy(h, counts.weight(at)));
    // The dict takes references of its own, and `key` and `value` drop theirs at the end of each
    // round. On failure Python has already set the exception, so the throw carries no message.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw HostErrorSet{};
  }
  return dict.release();
}

PyObject* internalState(S* network) { return JointState_toPy(owner(network), network->internalState); }

void setInternalState(S* network, PyObject* value) {
  // The whole value is converted before the setter runs, so a conversion that throws leaves the
  // network's state as it was. The state limit in force at this moment applies, so a script that
  // needs a larger one sets it first.
  _ExactNetworkMultiserver_setInternalState(
      network, JointState_fromPy(owner(network), value, numberOfNodes(network), network->stateLimit));
}

// A copy is made as the smallest network; its saved state replaces every
// field.
PyObject* smallestNetwork(S*) { return Py_BuildValue("(i)", 1); }

auto methods = G::methods<smallestNetwork>({
    G::action<_ExactNetworkMultiserver_step>("step"),
    G::action<_ExactNetworkMultiserver_applyObservationRangeAtNode>("apply_observation_range_at_node"),
    G::action<_ExactNetworkMultiserver_applyObservationValueAtNode>("apply_observation_value_at_node"),
    G::action<markFields<S>>("mark"),
    G::action<restoreFields<S>>("restore"),
    G::getter<numberOfEntitiesAtNodePmf>("get_number_of_entities_at_node_pmf"),
    G::getter<jointNumberOfEntitiesPmf>("get_joint_number_of_entities_pmf"),
    G::getter<externalArrivalsAtNodeOf<S>>("get_number_of_external_arrivals_at_node_pmf"),
    G::getter<numberOfNodesOf<S>>("get_number_of_nodes"),
    G::getter<serversAtNodeOf<S>>("get_number_of_servers_at_node"),
    G::getter<routingProbabilityOf<S>>("get_routing_probability"),
    G::getter<serviceDurationAtNodeOf<S>>("get_service_duration_at_node_pmf"),
    G::action<setExternalArrivalsAtNodeOf<S>>("set_number_of_external_arrivals_at_node_pmf"),
    G::action<setServersAtNodeOf<S>>("set_number_of_servers_at_node"),
    G::action<setRoutingProbabilityOf<S>>("set_routing_probability"),
    G::action<setServiceDurationAtNodeOf<S>>("set_service_duration_at_node_pmf"),
    G::action<_ExactNetworkMultiserver_resetNodeWithNumberOfEntities>("reset_node_with_number_of_entities"),
});

auto members = G::members({
    G::intMember("time", HULVO_MODEL_OFFSET(Instance, time)),
});

auto getset = G::getset({
    G::property<internalState, setInternalState>("internal_state"),
    G::boundedIntMember<&S::stateLimit>("state_limit"),
});

PyObject* describe(S* network) {
  // The node count is read from the length of the servers array.
  return PyUnicode_FromFormat("nodes=%d time=%d", network->numberOfServers->length, network->time);
}

}  // namespace

PyTypeObject _ExactNetworkMultiserver_Type = G::type("hulvo.ExactNetworkMultiserver", nullptr, methods, members, getset,
                                                     G::create<_ExactNetworkMultiserver_init>, G::repr<describe>);
