// Method wrappers of StandardNetworkMultiserver. Arguments are read in order,
// each validated as it is read; the operation's own checks follow.
#include "host/call.h"
#include "host/pmf_convert.h"
#include "host/scalar_convert.h"
#include "models/standard_network_multiserver/py_object.h"
#include "runtime/errors.h"

using namespace hulvo;

namespace {

// Valid for objects of this type only, since the cast checks nothing; the record starts with
// PyObject_HEAD, so both pointers have one address.
inline _StandardNetworkMultiserver_object* instance(PyObject* self) {
  return reinterpret_cast<_StandardNetworkMultiserver_object*>(self);
}
inline StandardNetworkMultiserver* network(PyObject* self) { return &instance(self)->model; }
// Arguments and results are converted with the network's own record as owner, the one its initial
// pmfs are also made under.
inline HObject* arena(PyObject* self) { return owner(network(self)); }

// PyTuple_GET_ITEM checks neither the index nor that args is a tuple, so i must stay below the
// count given to the surrounding form: with actionForm<2>, 0 and 1.
inline std::int32_t intArgument(PyObject* self, PyObject* args, Py_ssize_t i) {
  return Int_fromPy(arena(self), PyTuple_GET_ITEM(args, i));
}
inline double realArgument(PyObject* self, PyObject* args, Py_ssize_t i) {
  return Real_fromPy(arena(self), PyTuple_GET_ITEM(args, i));
}
Pmf* simplePmfArgument(PyObject* self, PyObject* args, Py_ssize_t i) {
  Pmf* pmf = Pmf_fromPy(arena(self), PyTuple_GET_ITEM(args, i));
  // The kind is tested before the operation runs, so a joint pmf ends as an invalid value and the
  // network keeps its parameters.
  if (pmf->kind != simpleKind) fail(msg::invalidValue);
  return pmf;
}

// An action without arguments.
template <void (*Operation)(StandardNetworkMultiserver*)>
PyObject* plainAction(PyObject* self, PyObject* args) {
  return actionForm<0>(instance(self), args, [&](PyObject*) { Operation(network(self)); });
}

// An action on one node with an int, or a simple pmf, as second argument.
template <void (*Operation)(StandardNetworkMultiserver*, std::int32_t, std::int32_t)>
PyObject* nodeAndIntAction(PyObject* self, PyObject* args) {
  return actionForm<2>(instance(self), args, [&](PyObject* a) {
    // Each argument is read in a statement of its own because C++ leaves the evaluation order of
    // call arguments open; nested in the call, a bad node and a bad value together could report
    // either one first.
    std::int32_t node = intArgument(self, a, 0);
    std::int32_t value = intArgument(self, a, 1);
    Operation(network(self), node, value);
  });
}

template <void (*Operation)(StandardNetworkMultiserver*, std::int32_t, Pmf*)>
PyObject* nodeAndPmfAction(PyObject* self, PyObject* args) {
  return actionForm<2>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    // The node has been converted by now, but its range has not been tested here: with node 99 in
    // a small network and a joint pmf, the pmf's kind fails before the operation sees the node.
    Pmf* pmf = simplePmfArgument(self, a, 1);
    Operation(network(self), node, pmf);
  });
}

// A getter of one node's pmf.
template <Pmf* (*Query)(StandardNetworkMultiserver*, std::int32_t)>
PyObject* nodePmfGetter(PyObject* self, PyObject* args) {
  return getterForm<1>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    // The query's pmf becomes a Python object inside the callback, so a failure in either the
    // query or the conversion arises within getterForm.
    return Pmf_toPy(arena(self), Query(network(self), node));
  });
}

}  // namespace

static PyObject* _StandardNetworkMultiserver_step_Py(PyObject* self, PyObject* args) {
  return plainAction<_StandardNetworkMultiserver_step>(self, args);
}

// Written out since the templates above take one int after the node. The upper end is exclusive:
// low 2 and high 5 keep the counts 2, 3 and 4.
static PyObject* _StandardNetworkMultiserver_applyObservationRangeAtNode_Py(PyObject* self, PyObject* args) {
  return actionForm<3>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    std::int32_t low = intArgument(self, a, 1);
    std::int32_t high = intArgument(self, a, 2);
    _StandardNetworkMultiserver_applyObservationRangeAtNode(network(self), node, low, high);
  });
}

// The second argument is one observed count; the model turns it into a range, so 3 acts as the
// range from 3 up to but not including 4.
static PyObject* _StandardNetworkMultiserver_applyObservationValueAtNode_Py(PyObject* self, PyObject* args) {
  return nodeAndIntAction<_StandardNetworkMultiserver_applyObservationValueAtNode>(self, args);
}

// Takes the snapshot that restore later puts back; both work on the whole network, so parameters
// and time are covered as well as the node states.
static PyObject* _StandardNetworkMultiserver_mark_Py(PyObject* self, PyObject* args) {
  return plainAction<_StandardNetworkMultiserver_mark>(self, args);
}

static PyObject* _StandardNetworkMultiserver_restore_Py(PyObject* self, PyObject* args) {
  return plainAction<_StandardNetworkMultiserver_restore>(self, args);
}

// The script gets the marginal pmf of the count alone, not the joint pmf that the internal_state
// property gives.
static PyObject* _StandardNetworkMultiserver_getNumberOfEntitiesAtNodePmf_Py(PyObject* self, PyObject* args) {
  return nodePmfGetter<_StandardNetworkMultiserver_getNumberOfEntitiesAtNodePmf>(self, args);
}

static PyObject* _StandardNetworkMultiserver_getNumberOfExternalArrivalsAtNodePmf_Py(PyObject* self, PyObject* args) {
  return nodePmfGetter<_StandardNetworkMultiserver_getNumberOfExternalArrivalsAtNodePmf>(self, args);
}

static PyObject* _StandardNetworkMultiserver_getServiceDurationAtNodePmf_Py(PyObject* self, PyObject* args) {
  return nodePmfGetter<_StandardNetworkMultiserver_getServiceDurationAtNodePmf>(self, args);
}

static PyObject* _StandardNetworkMultiserver_getNumberOfNodes_Py(PyObject* self, PyObject* args) {
  return getterForm<0>(instance(self), args, [&](PyObject*) {
    return Int_toPy(arena(self), _StandardNetworkMultiserver_getNumberOfNodes(network(self)));
  });
}

static PyObject* _StandardNetworkMultiserver_getNumberOfServersAtNode_Py(PyObject* self, PyObject* args) {
  return getterForm<1>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    return Int_toPy(arena(self), _StandardNetworkMultiserver_getNumberOfServersAtNode(network(self), node));
  });
}

static PyObject* _StandardNetworkMultiserver_getRoutingProbability_Py(PyObject* self, PyObject* args) {
  return getterForm<2>(instance(self), args, [&](PyObject* a) {
    std::int32_t from = intArgument(self, a, 0);
    std::int32_t to = intArgument(self, a, 1);
    return Real_toPy(arena(self), _StandardNetworkMultiserver_getRoutingProbability(network(self), from, to));
  });
}

static PyObject* _StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf_Py(PyObject* self, PyObject* args) {
  return nodeAndPmfAction<_StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf>(self, args);
}

// The int here is a server count; a negative one is left to the setter behind this wrapper to
// refuse.
static PyObject* _StandardNetworkMultiserver_setNumberOfServersAtNode_Py(PyObject* self, PyObject* args) {
  return nodeAndIntAction<_StandardNetworkMultiserver_setNumberOfServersAtNode>(self, args);
}

static PyObject* _StandardNetworkMultiserver_setRoutingProbability_Py(PyObject* self, PyObject* args) {
  return actionForm<3>(instance(self), args, [&](PyObject* a) {
    std::int32_t from = intArgument(self, a, 0);
    std::int32_t to = intArgument(self, a, 1);
    // The probability is read last, so a node argument that cannot be converted is reported ahead
    // of it. Its range is left to the operation.
    double probability = realArgument(self, a, 2);
    _StandardNetworkMultiserver_setRoutingProbability(network(self), from, to, probability);
  });
}

static PyObject* _StandardNetworkMultiserver_setServiceDurationAtNodePmf_Py(PyObject* self, PyObject* args) {
  return nodeAndPmfAction<_StandardNetworkMultiserver_setServiceDurationAtNodePmf>(self, args);
}

// The int is the number of entities to place at the node; a negative one fails in the model before
// the state is replaced.
static PyObject* _StandardNetworkMultiserver_resetNodeWithNumberOfEntities_Py(PyObject* self, PyObject* args) {
  return nodeAndIntAction<_StandardNetworkMultiserver_resetNodeWithNumberOfEntities>(self, args);
}

// METH_VARARGS makes the interpreter hand over a tuple even for calls without arguments, which is
// what the forms are given. The strings are the names scripts use, so changing one breaks callers.
// The all-null row ends the table; without it the interpreter would read past the array.
PyMethodDef _StandardNetworkMultiserver_methods[] = {
    {"step", _StandardNetworkMultiserver_step_Py, METH_VARARGS, nullptr},
    {"apply_observation_range_at_node", _StandardNetworkMultiserver_applyObservationRangeAtNode_Py, METH_VARARGS,
     nullptr},
    {"apply_observation_value_at_node", _StandardNetworkMultiserver_applyObservationValueAtNode_Py, METH_VARARGS,
     nullptr},
    {"mark", _StandardNetworkMultiserver_mark_Py, METH_VARARGS, nullptr},
    {"restore", _StandardNetworkMultiserver_restore_Py, METH_VARARGS, nullptr},
    {"get_number_of_entities_at_node_pmf", _StandardNetworkMultiserver_getNumberOfEntitiesAtNodePmf_Py, METH_VARARGS,
     nullptr},
    {"get_number_of_external_arrivals_at_node_pmf", _StandardNetworkMultiserver_getNumberOfExternalArrivalsAtNodePmf_Py,
     METH_VARARGS, nullptr},
    {"get_number_of_nodes", _StandardNetworkMultiserver_getNumberOfNodes_Py, METH_VARARGS, nullptr},
    {"get_number_of_servers_at_node", _StandardNetworkMultiserver_getNumberOfServersAtNode_Py, METH_VARARGS, nullptr},
    {"get_routing_probability", _StandardNetworkMultiserver_getRoutingProbability_Py, METH_VARARGS, nullptr},
    {"get_service_duration_at_node_pmf", _StandardNetworkMultiserver_getServiceDurationAtNodePmf_Py, METH_VARARGS,
     nullptr},
    {"set_number_of_external_arrivals_at_node_pmf", _StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf_Py,
     METH_VARARGS, nullptr},
    {"set_number_of_servers_at_node", _StandardNetworkMultiserver_setNumberOfServersAtNode_Py, METH_VARARGS, nullptr},
    {"set_routing_probability", _StandardNetworkMultiserver_setRoutingProbability_Py, METH_VARARGS, nullptr},
    {"set_service_duration_at_node_pmf", _StandardNetworkMultiserver_setServiceDurationAtNodePmf_Py, METH_VARARGS,
     nullptr},
    {"reset_node_with_number_of_entities", _StandardNetworkMultiserver_resetNodeWithNumberOfEntities_Py, METH_VARARGS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};
