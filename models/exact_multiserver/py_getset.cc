// Members and properties of ExactMultiserver.
#include <cstddef>

#include "host/call.h"

#include <structmember.h>

#include "host/pmf_convert.h"
#include "models/exact_multiserver/py_object.h"
#include "runtime/errors.h"

using namespace hulvo;

namespace {

// The cast is valid because the record begins with PyObject_HEAD, so the object and its record
// share one address.
inline _ExactMultiserver_object* instance(PyObject* self) { return reinterpret_cast<_ExactMultiserver_object*>(self); }

// The field is a template argument, so one body serves both pmf properties and each instantiation
// is tied to its own field at compile time.
template <Pmf* ExactMultiserver::*Field>
PyObject* getPmf(PyObject* self) {
  return propertyGetter(instance(self), [&] {
    ExactMultiserver* m = &instance(self)->model;
    return Pmf_toPy(owner(m), m->*Field);
  });
}

template <Pmf* ExactMultiserver::*Field>
int setSimplePmf(PyObject* self, PyObject* value, const char* name) {
  return propertySetter(instance(self), value, name, [&](PyObject* v) {
    ExactMultiserver* m = &instance(self)->model;
    Pmf* pmf = Pmf_fromPy(owner(m), v);
    // Conversion can yield a pmf of another kind, and this field takes simple ones alone. The
    // check stands before the store, so a refused value leaves the former pmf in place.
    if (pmf->kind != simpleKind) fail(msg::invalidValue);
    m->*Field = pmf;
  });
}

}  // namespace

static PyObject* _ExactMultiserver_get_numberOfArrivalsPmf(PyObject* self, void*) {
  return getPmf<&ExactMultiserver::numberOfArrivalsPmf>(self);
}
static int _ExactMultiserver_set_numberOfArrivalsPmf(PyObject* self, PyObject* value, void*) {
  return setSimplePmf<&ExactMultiserver::numberOfArrivalsPmf>(self, value, "number_of_arrivals_pmf");
}
static PyObject* _ExactMultiserver_get_serviceDurationPmf(PyObject* self, void*) {
  return getPmf<&ExactMultiserver::serviceDurationPmf>(self);
}
static int _ExactMultiserver_set_serviceDurationPmf(PyObject* self, PyObject* value, void*) {
  return setSimplePmf<&ExactMultiserver::serviceDurationPmf>(self, value, "service_duration_pmf");
}
static PyObject* _ExactMultiserver_get_internalState(PyObject* self, void*) {
  return propertyGetter(instance(self), [&] {
    ExactMultiserver* m = &instance(self)->model;
    return ClockState_toPy(owner(m), m->internalState);
  });
}
static int _ExactMultiserver_set_internalState(PyObject* self, PyObject* value, void*) {
  return propertySetter(instance(self), value, "internal_state", [&](PyObject* v) {
    ExactMultiserver* m = &instance(self)->model;
    // The limit is read at the moment of assignment. The new record is complete before the pointer
    // changes, so a dictionary that fails to convert leaves the old state as it was.
    m->internalState = ClockState_fromPy(owner(m), v, m->stateLimit);
  });
}

// A member table needs offsets from the start of the Python object, while the fields lie inside
// model, hence the sum of the two offsets.
#define MODEL_FIELD(field) \
  static_cast<Py_ssize_t>(offsetof(_ExactMultiserver_object, model) + offsetof(ExactMultiserver, field))

// The interpreter reads and writes these fields straight through their offsets, without the
// setters above, so each type code must match the width of its C field. The two memory counters
// are read-only, and the entry with a null name ends the table.
PyMemberDef _ExactMultiserver_members[] = {
    {"number_of_servers", T_INT, MODEL_FIELD(numberOfServers), 0, nullptr},
    {"time", T_INT, MODEL_FIELD(time), 0, nullptr},
    {"state_limit", T_INT, MODEL_FIELD(stateLimit), 0, nullptr},
    {"current_memory_use", T_ULONGLONG, MODEL_FIELD(base.currentMemoryUse), READONLY, nullptr},
    {"peak_memory_use", T_ULONGLONG, MODEL_FIELD(base.peakMemoryUse), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef _ExactMultiserver_getset[] = {
    {"number_of_arrivals_pmf", _ExactMultiserver_get_numberOfArrivalsPmf, _ExactMultiserver_set_numberOfArrivalsPmf,
     nullptr, nullptr},
    {"service_duration_pmf", _ExactMultiserver_get_serviceDurationPmf, _ExactMultiserver_set_serviceDurationPmf,
     nullptr, nullptr},
    {"internal_state", _ExactMultiserver_get_internalState, _ExactMultiserver_set_internalState, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
