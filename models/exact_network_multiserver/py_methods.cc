// Method wrappers of ExactNetworkMultiserver: those of the standard network,
// with its argument rules and checks (network_parameters.h), and the joint
// pmf of counts at chosen nodes.
#include "host/call.h"
#include "host/pmf_convert.h"
#include "host/scalar_convert.h"
#include "models/exact_network_multiserver/py_object.h"
#include "runtime/errors.h"

using namespace hulvo;

namespace {

// The cast is sound because the record begins with PyObject_HEAD, so both pointers hold the same
// address. Nothing is checked here, so self must already be an instance of this type.
inline _ExactNetworkMultiserver_object* instance(PyObject* self) {
  return reinterpret_cast<_ExactNetworkMultiserver_object*>(self);
}
inline ExactNetworkMultiserver* network(PyObject* self) { return &instance(self)->model; }
inline HObject* arena(PyObject* self) { return owner(network(self)); }
// PyTuple_GET_ITEM tests neither the tuple nor the index, so i must lie below the tuple's length.
// The callers here keep to indexes below the argument count they give to actionForm or getterForm.
inline std::int32_t intArgument(PyObject* self, PyObject* args, Py_ssize_t i) {
  return Int_fromPy(arena(self), PyTuple_GET_ITEM(args, i));
}
Pmf* simplePmfArgument(PyObject* self, PyObject* args, Py_ssize_t i) {
  Pmf* pmf = Pmf_fromPy(arena(self), PyTuple_GET_ITEM(args, i));
  // The kind is known only once the object is converted, so a pmf of another kind is refused here,
  // before an operation can store it.
  if (pmf->kind != simpleKind) fail(msg::invalidValue);
  return pmf;
}

// An action without arguments, on one node with an int, or on one node
// with a simple pmf.
template <void (*Operation)(ExactNetworkMultiserver*)>
PyObject* plainAction(PyObject* self, PyObject* args) {
  return actionForm<0>(instance(self), args, [&](PyObject*) { Operation(network(self)); });
}

// The operation is a template argument so that each instantiation is an ordinary function of
// (self, args), which the method table can hold directly.
template <void (*Operation)(ExactNetworkMultiserver*, std::int32_t, std::int32_t)>
PyObject* nodeAndIntAction(PyObject* self, PyObject* args) {
  return actionForm<2>(instance(self), args, [&](PyObject* a) {
    // Separate statements fix the order of conversion: if both arguments are bad, the node's error
    // is the one reported. Written inside the call, the order would be unspecified.
    std::int32_t node = intArgument(self, a, 0);
    std::int32_t value = intArgument(self, a, 1);
    Operation(network(self), node, value);
  });
}

template <void (*Operation)(const NetworkParameters&, std::int32_t, Pmf*)>
PyObject* nodeAndPmfAction(PyObject* self, PyObject* args) {
  return actionForm<2>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    // Both arguments are converted before the operation runs, so a refused pmf leaves the
    // parameters as they were.
    Pmf* pmf = simplePmfArgument(self, a, 1);
    Operation(network(self)->parameters, node, pmf);
  });
}

// The member pointer picks which per-node pmf array is read, so one body serves both the arrival
// and the service duration getters.
template <PmfArray* NetworkParameters::*Field>
PyObject* nodeParameterGetter(PyObject* self, PyObject* args) {
  return getterForm<1>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    return Pmf_toPy(arena(self), lookup(network(self)->parameters.*Field, node));
  });
}

// {key: p} from sums over consecutive counts.
PyObject* countsToPy(HObject* h, const ScratchArray<double>& sums, std::int64_t first) {
  // PyRef holds the unfinished dict, so an exception from a conversion below does not leak it;
  // release() hands the reference to the caller at the end.
  PyRef dict(hostChecked(PyDict_New()));
  for (std::size_t i = 0; i < sums.size(); ++i) {
    // Counts without mass get no key, and the negated test drops a NaN too. With first = 2 and
    // sums 0.25, 0, 0.75 the result is {2: 0.25, 4: 0.75}.
    if (!(sums[i] > 0)) continue;
    // The count is added up in 64 bits and then narrowed, so first + i must fit 32 bits wherever
    // the sum is positive.
    PyRef key(Int_toPy(h, static_cast<std::int32_t>(first + static_cast<std::int64_t>(i))));
    PyRef value(Real_toPy(h, sums[i]));
    // PyDict_SetItem takes references of its own, so key and value still release theirs. On
    // failure the Python error is already set, and HostErrorSet only carries that news outward.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw HostErrorSet{};
  }
  return dict.release();
}

void observeValue(ExactNetworkMultiserver* n, std::int32_t node, std::int32_t value) {
  // One value is the range from it up to, but not including, the next: 3 becomes 3 and 4. Widening
  // before the addition keeps the largest 32-bit value from overflowing.
  _ExactNetworkMultiserver_applyObservationRangeAtNode(n, node, value, static_cast<std::int64_t>(value) + 1);
}

// Adapts setServersAtNode, which takes the parameters, to the model pointer that nodeAndIntAction
// passes.
void setServers(ExactNetworkMultiserver* n, std::int32_t node, std::int32_t count) {
  setServersAtNode(n->parameters, node, count);
}

}  // namespace

static PyObject* _ExactNetworkMultiserver_applyObservationRangeAtNode_Py(PyObject* self, PyObject* args) {
  return actionForm<3>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    std::int32_t low = intArgument(self, a, 1);
    std::int32_t high = intArgument(self, a, 2);
    _ExactNetworkMultiserver_applyObservationRangeAtNode(network(self), node, low, high);
  });
}

static PyObject* _ExactNetworkMultiserver_getNumberOfEntitiesAtNodePmf_Py(PyObject* self, PyObject* args) {
  return getterForm<1>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    // Set by the call below and meaningless before it: sums[i] belongs to the count first + i.
    std::int64_t first;
    ScratchArray<double> sums = _ExactNetworkMultiserver_getNumberOfEntitiesAtNodePmf(network(self), node, first);
    return countsToPy(arena(self), sums, first);
  });
}

static PyObject* _ExactNetworkMultiserver_getJointNumberOfEntitiesPmf_Py(PyObject* self, PyObject* args) {
  return getterForm<1>(instance(self), args, [&](PyObject* a) {
    HObject* h = arena(self);
    PyObject* list = PyTuple_GET_ITEM(a, 0);
    if (!PyList_Check(list)) fail(msg::invalidValue);
    const Py_ssize_t count = PyList_GET_SIZE(list);
    // The length is narrowed to 32 bits further down, so a longer list must be refused before
    // that.
    if (count > INT32_MAX) fail(msg::invalidValue);
    ScratchArray<std::int32_t> nodes(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      // Objects that are not ints are refused before conversion; a bool passes, being a subclass
      // of int.
      if (!PyLong_Check(item)) fail(msg::invalidValue);
      nodes[static_cast<std::size_t>(i)] = Int_fromPy(h, item);
    }
    // The second argument is the limit on the number of states. The largest value is given, so the
    // model's state_limit does not bound this result.
    JointStates counts(static_cast<std::int32_t>(count), INT64_MAX);
    ScratchArray<std::int64_t> order;
    _ExactNetworkMultiserver_getJointNumberOfEntitiesPmf(network(self), nodes.get(), static_cast<std::int32_t>(count),
                                                         counts, order);
    PyRef dict(hostChecked(PyDict_New()));
    for (std::int64_t s = 0; s < counts.size(); ++s) {
      // order gives the sequence in which entries are emitted: with order 2, 0, 1 the entry at
      // index 2 goes in first. A dict keeps insertion order, so the caller sees the keys in that
      // sequence.
      const std::int64_t at = order[static_cast<std::size_t>(s)];
      PyRef key(hostChecked(PyTuple_New(count)));
      // PyTuple_SET_ITEM takes over the new reference, so the ints need no PyRef. If a conversion
      // throws midway, releasing the tuple copes with the slots still empty.
      for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(key.get(), i, Int_toPy(h, counts.key(at)[i]));
      PyRef value(Real_toPy(h, counts.weight(at)));
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw HostErrorSet{};
    }
    return dict.release();
  });
}

static PyObject* _ExactNetworkMultiserver_getNumberOfNodes_Py(PyObject* self, PyObject* args) {
  return getterForm<0>(instance(self), args,
                       [&](PyObject*) { return Int_toPy(arena(self), numberOfNodes(network(self))); });
}

static PyObject* _ExactNetworkMultiserver_getNumberOfServersAtNode_Py(PyObject* self, PyObject* args) {
  return getterForm<1>(instance(self), args, [&](PyObject* a) {
    std::int32_t node = intArgument(self, a, 0);
    return Int_toPy(arena(self), serversAtNode(network(self)->parameters, node));
  });
}

static PyObject* _ExactNetworkMultiserver_getRoutingProbability_Py(PyObject* self, PyObject* args) {
  return getterForm<2>(instance(self), args, [&](PyObject* a) {
    std::int32_t from = intArgument(self, a, 0);
    std::int32_t to = intArgument(self, a, 1);
    return Real_toPy(arena(self), routingProbability(network(self)->parameters, from, to));
  });
}

static PyObject* _ExactNetworkMultiserver_setRoutingProbability_Py(PyObject* self, PyObject* args) {
  return actionForm<3>(instance(self), args, [&](PyObject* a) {
    std::int32_t from = intArgument(self, a, 0);
    std::int32_t to = intArgument(self, a, 1);
    // The probability is converted before the parameters are touched; its range is not tested in
    // this wrapper.
    double probability = Real_fromPy(arena(self), PyTuple_GET_ITEM(a, 2));
    setRoutingProbability(network(self)->parameters, from, to, probability);
  });
}

// Every wrapper reads its arguments from a tuple, hence METH_VARARGS even for those that take
// none. The interpreter stops at the null name, so new rows must go above the last one.
PyMethodDef _ExactNetworkMultiserver_methods[] = {
    {"step", plainAction<_ExactNetworkMultiserver_step>, METH_VARARGS, nullptr},
    {"apply_observation_range_at_node", _ExactNetworkMultiserver_applyObservationRangeAtNode_Py, METH_VARARGS,
     nullptr},
    {"apply_observation_value_at_node", nodeAndIntAction<observeValue>, METH_VARARGS, nullptr},
    {"mark", plainAction<_ExactNetworkMultiserver_mark>, METH_VARARGS, nullptr},
    {"restore", plainAction<_ExactNetworkMultiserver_restore>, METH_VARARGS, nullptr},
    {"get_number_of_entities_at_node_pmf", _ExactNetworkMultiserver_getNumberOfEntitiesAtNodePmf_Py, METH_VARARGS,
     nullptr},
    {"get_joint_number_of_entities_pmf", _ExactNetworkMultiserver_getJointNumberOfEntitiesPmf_Py, METH_VARARGS,
     nullptr},
    {"get_number_of_external_arrivals_at_node_pmf",
     nodeParameterGetter<&NetworkParameters::numberOfExternalArrivalsPmf>, METH_VARARGS, nullptr},
    {"get_number_of_nodes", _ExactNetworkMultiserver_getNumberOfNodes_Py, METH_VARARGS, nullptr},
    {"get_number_of_servers_at_node", _ExactNetworkMultiserver_getNumberOfServersAtNode_Py, METH_VARARGS, nullptr},
    {"get_routing_probability", _ExactNetworkMultiserver_getRoutingProbability_Py, METH_VARARGS, nullptr},
    {"get_service_duration_at_node_pmf", nodeParameterGetter<&NetworkParameters::serviceDurationPmf>, METH_VARARGS,
     nullptr},
    {"set_number_of_external_arrivals_at_node_pmf", nodeAndPmfAction<setExternalArrivalsAtNode>, METH_VARARGS,
     nullptr},
    {"set_number_of_servers_at_node", nodeAndIntAction<setServers>, METH_VARARGS, nullptr},
    {"set_routing_probability", _ExactNetworkMultiserver_setRoutingProbability_Py, METH_VARARGS, nullptr},
    {"set_service_duration_at_node_pmf", nodeAndPmfAction<setServiceDurationAtNode>, METH_VARARGS, nullptr},
    {"reset_node_with_number_of_entities", nodeAndIntAction<_ExactNetworkMultiserver_resetNodeWithNumberOfEntities>,
     METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
