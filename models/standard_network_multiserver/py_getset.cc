// Members and the internal_state property of StandardNetworkMultiserver.
#include <cstddef>

#include "host/call.h"

#include <structmember.h>

#include "host/container_convert.h"
#include "models/standard_network_multiserver/py_object.h"

using namespace hulvo;

namespace {

// The cast holds because the record begins with PyObject_HEAD, so a pointer to the Python object
// is also a pointer to the record.
inline StandardNetworkMultiserver* network(PyObject* self) {
  return &reinterpret_cast<_StandardNetworkMultiserver_object*>(self)->model;
}

}  // namespace

static PyObject* _StandardNetworkMultiserver_get_internalState(PyObject* self, void*) {
  auto* object = reinterpret_cast<_StandardNetworkMultiserver_object*>(self);
  return propertyGetter(object, [&] { return PmfArray_toPy(owner(network(self)), network(self)->internalState); });
}

static int _StandardNetworkMultiserver_set_internalState(PyObject* self, PyObject* value, void*) {
  auto* object = reinterpret_cast<_StandardNetworkMultiserver_object*>(self);
  // The new array is made under this network's own owner, then tested by the model's setter, which
  // stores it last; a value that fails either part leaves the old state in place.
  return propertySetter(object, value, "internal_state", [&](PyObject* v) {
    _StandardNetworkMultiserver_setInternalState(network(self), PmfArray_fromPy(owner(network(self)), v));
  });
}

// Adds two offsets, the model's place in the instance record and the field's place in the model,
// because PyMemberDef counts bytes from the start of the Python object.
#define MODEL_FIELD(field)                                                          \
  static_cast<Py_ssize_t>(offsetof(_StandardNetworkMultiserver_object, model) + \
                          offsetof(StandardNetworkMultiserver, field))

// T_INT and T_ULONGLONG fix how many bytes the interpreter reads, so they must match the fields'
// C++ types. Scripts may assign time; both memory counters are READONLY.
PyMemberDef _StandardNetworkMultiserver_members[] = {
    {"time", T_INT, MODEL_FIELD(time), 0, nullptr},
    {"current_memory_use", T_ULONGLONG, MODEL_FIELD(base.currentMemoryUse), READONLY, nullptr},
    {"peak_memory_use", T_ULONGLONG, MODEL_FIELD(base.peakMemoryUse), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef _StandardNetworkMultiserver_getset[] = {
    {"internal_state", _StandardNetworkMultiserver_get_internalState, _StandardNetworkMultiserver_set_internalState,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
