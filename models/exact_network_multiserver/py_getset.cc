// Members and properties of ExactNetworkMultiserver. state_limit is a
// property: an int member would wrap a value between the C int and the C
// long (with a warning); here such a value is refused, the limit unchanged.
#include <cstddef>

#include "host/call.h"

#include <structmember.h>

#include "models/exact_network_multiserver/py_object.h"

using namespace hulvo;

namespace {

inline _ExactNetworkMultiserver_object* instance(PyObject* self) {
  return reinterpret_cast<_ExactNetworkMultiserver_object*>(self);
}

}  // namespace

static PyObject* _ExactNetworkMultiserver_get_internalState(PyObject* self, void*) {
  return propertyGetter(instance(self), [&] {
    ExactNetworkMultiserver* m = &instance(self)->model;
    return JointState_toPy(owner(m), m->internalState);
  });
}

static int _ExactNetworkMultiserver_set_internalState(PyObject* self, PyObject* value, void*) {
  return propertySetter(instance(self), value, "internal_state", [&](PyObject* v) {
    ExactNetworkMultiserver* m = &instance(self)->model;
    _ExactNetworkMultiserver_setInternalState(m, JointState_fromPy(owner(m), v, numberOfNodes(m), m->stateLimit));
  });
}

static PyObject* _ExactNetworkMultiserver_get_stateLimit(PyObject* self, void*) {
  return PyLong_FromLong(instance(self)->model.stateLimit);
}

static int _ExactNetworkMultiserver_set_stateLimit(PyObject* self, PyObject* value, void*) {
  return propertySetter(instance(self), value, "state_limit", [&](PyObject* v) {
    // The interpreter's own refusals of an int member: TypeError for a
    // non-int, OverflowError for an int beyond the C int.
    if (!PyLong_Check(v)) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      throw HostErrorSet{};
    }
    int overflow = 0;
    long long limit = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (limit == -1 && PyErr_Occurred()) throw HostErrorSet{};
    if (overflow != 0 || limit < INT32_MIN || limit > INT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
      throw HostErrorSet{};
    }
    instance(self)->model.stateLimit = static_cast<std::int32_t>(limit);
  });
}

#define MODEL_FIELD(field)                                                        \
  static_cast<Py_ssize_t>(offsetof(_ExactNetworkMultiserver_object, model) + \
                          offsetof(ExactNetworkMultiserver, field))

PyMemberDef _ExactNetworkMultiserver_members[] = {
    {"time", T_INT, MODEL_FIELD(time), 0, nullptr},
    {"current_memory_use", T_ULONGLONG, MODEL_FIELD(base.currentMemoryUse), READONLY, nullptr},
    {"peak_memory_use", T_ULONGLONG, MODEL_FIELD(base.peakMemoryUse), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef _ExactNetworkMultiserver_getset[] = {
    {"internal_state", _ExactNetworkMultiserver_get_internalState, _ExactNetworkMultiserver_set_internalState, nullptr,
     nullptr},
    {"state_limit", _ExactNetworkMultiserver_get_stateLimit, _ExactNetworkMultiserver_set_stateLimit, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
