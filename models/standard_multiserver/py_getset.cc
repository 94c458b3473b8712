// Members and properties of StandardMultiserver.
#include <cstddef>

#include "host/call.h"

#include <structmember.h>

#include "host/pmf_convert.h"
#include "models/standard_multiserver/py_object.h"
#include "runtime/errors.h"

using namespace hulvo;

namespace {

inline _StandardMultiserver_object* instance(PyObject* self) {
  return reinterpret_cast<_StandardMultiserver_object*>(self);
}

// Converts a script's value for a pmf property and checks its shape.
Pmf* pmfOfShape(HObject* h, PyObject* value, PmfKind kind) {
  // Conversion has to come first, because the kind can only be read from a finished Pmf. The kind
  // test then guards the dimension test: joint.dimension is read only when the pmf is already
  // known to be joint, and it must be 2 for the pair (N, R).
  Pmf* pmf = Pmf_fromPy(h, value);
  if (pmf->kind != kind || (kind == jointKind && pmf->joint.dimension != 2)) fail(msg::invalidValue);
  return pmf;
}

// The field is a template argument, so one body serves the three pmf properties and each
// instantiation is bound to its member.
template <Pmf* StandardMultiserver::*Field>
PyObject* getPmf(PyObject* self) {
  return propertyGetter(instance(self), [&] {
    StandardMultiserver* m = &instance(self)->model;
    return Pmf_toPy(owner(m), m->*Field);
  });
}

template <Pmf* StandardMultiserver::*Field>
int setPmf(PyObject* self, PyObject* value, const char* name, PmfKind kind) {
  return propertySetter(instance(self), value, name, [&](PyObject* v) {
    StandardMultiserver* m = &instance(self)->model;
    // The assignment happens only after pmfOfShape returns, so a value of the wrong kind leaves
    // the old pmf in place. Kind and dimension are all this function tests itself; the step and
    // the reset look at the service duration's offset when they run.
    m->*Field = pmfOfShape(owner(m), v, kind);
  });
}

}  // namespace

static PyObject* _StandardMultiserver_get_numberOfArrivalsPmf(PyObject* self, void*) {
  return getPmf<&StandardMultiserver::numberOfArrivalsPmf>(self);
}
static int _StandardMultiserver_set_numberOfArrivalsPmf(PyObject* self, PyObject* value, void*) {
  return setPmf<&StandardMultiserver::numberOfArrivalsPmf>(self, value, "number_of_arrivals_pmf", simpleKind);
}
static PyObject* _StandardMultiserver_get_serviceDurationPmf(PyObject* self, void*) {
  return getPmf<&StandardMultiserver::serviceDurationPmf>(self);
}
static int _StandardMultiserver_set_serviceDurationPmf(PyObject* self, PyObject* value, void*) {
  return setPmf<&StandardMultiserver::serviceDurationPmf>(self, value, "service_duration_pmf", simpleKind);
}
static PyObject* _StandardMultiserver_get_internalState(PyObject* self, void*) {
  return getPmf<&StandardMultiserver::internalState>(self);
}
static int _StandardMultiserver_set_internalState(PyObject* self, PyObject* value, void*) {
  // jointKind is what brings in the two-dimension test of pmfOfShape; the other two setters pass
  // simpleKind.
  return setPmf<&StandardMultiserver::internalState>(self, value, "internal_state", jointKind);
}

// The interpreter counts a member's offset from the start of the whole instance, so the place of
// the model inside the instance is added to the place of the field inside the model.
#define MODEL_FIELD(field) \
  static_cast<Py_ssize_t>(offsetof(_StandardMultiserver_object, model) + offsetof(StandardMultiserver, field))

// The interpreter reads and writes these fields directly, with no setter in between. A negative
// number_of_servers is therefore stored as given and refused at the next step. The memory counters
// are READONLY because scripts may look at them but not alter them. The entry with a null name
// ends the table.
PyMemberDef _StandardMultiserver_members[] = {
    {"number_of_servers", T_INT, MODEL_FIELD(numberOfServers), 0, nullptr},
    {"time", T_INT, MODEL_FIELD(time), 0, nullptr},
    {"current_memory_use", T_ULONGLONG, MODEL_FIELD(base.currentMemoryUse), READONLY, nullptr},
    {"peak_memory_use", T_ULONGLONG, MODEL_FIELD(base.peakMemoryUse), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The closures are null since each accessor already knows its field. The all-null entry marks the
// end.
PyGetSetDef _StandardMultiserver_getset[] = {
    {"number_of_arrivals_pmf", _StandardMultiserver_get_numberOfArrivalsPmf,
     _StandardMultiserver_set_numberOfArrivalsPmf, nullptr, nullptr},
    {"service_duration_pmf", _StandardMultiserver_get_serviceDurationPmf, _StandardMultiserver_set_serviceDurationPmf,
     nullptr, nullptr},
    {"internal_state", _StandardMultiserver_get_internalState, _StandardMultiserver_set_internalState, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
