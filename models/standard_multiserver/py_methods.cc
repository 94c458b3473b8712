// Method wrappers of StandardMultiserver.
#include "host/call.h"
#include "host/pmf_convert.h"
#include "host/scalar_convert.h"
#include "models/standard_multiserver/py_object.h"

using namespace hulvo;

namespace {

inline StandardMultiserver* station(PyObject* self) {
  // The model is embedded in the instance, so this pointer is valid only as long as self is alive.
  return &reinterpret_cast<_StandardMultiserver_object*>(self)->model;
}
// The call forms take the whole instance, while the station's functions take the model inside it.
inline _StandardMultiserver_object* instance(PyObject* self) {
  return reinterpret_cast<_StandardMultiserver_object*>(self);
}
inline std::int32_t intArgument(PyObject* self, PyObject* args, Py_ssize_t i) {
  // PyTuple_GET_ITEM checks neither the tuple nor the index and returns a borrowed reference, so i
  // must be below the argument count given to the enclosing form.
  return Int_fromPy(owner(station(self)), PyTuple_GET_ITEM(args, i));
}

}  // namespace

static PyObject* _StandardMultiserver_step_Py(PyObject* self, PyObject* args) {
  // The step also returns the new state; it is dropped here because the station already holds it
  // as internalState.
  return actionForm<0>(instance(self), args, [&](PyObject*) { _StandardMultiserver_step(station(self)); });
}

static PyObject* _StandardMultiserver_applyObservationRange_Py(PyObject* self, PyObject* args) {
  return actionForm<2>(instance(self), args, [&](PyObject* a) {
    // Separate statements fix the order of conversion, low before high. Written as two arguments
    // of one call, the order would be unspecified, and so would be which of two bad arguments is
    // reported.
    std::int32_t low = intArgument(self, a, 0);
    std::int32_t high = intArgument(self, a, 1);
    _StandardMultiserver_applyObservationRange(station(self), low, high);
  });
}

static PyObject* _StandardMultiserver_applyObservationValue_Py(PyObject* self, PyObject* args) {
  // A single count is converted as a 32-bit integer; the callee widens it before forming the
  // exclusive upper bound.
  return actionForm<1>(instance(self), args, [&](PyObject* a) {
    _StandardMultiserver_applyObservationValue(station(self), intArgument(self, a, 0));
  });
}

static PyObject* _StandardMultiserver_mark_Py(PyObject* self, PyObject* args) {
  return actionForm<0>(instance(self), args, [&](PyObject*) { _StandardMultiserver_mark(station(self)); });
}

static PyObject* _StandardMultiserver_restore_Py(PyObject* self, PyObject* args) {
  return actionForm<0>(instance(self), args, [&](PyObject*) { _StandardMultiserver_restore(station(self)); });
}

static PyObject* _StandardMultiserver_getNumberOfEntitiesInSystemPmf_Py(PyObject* self, PyObject* args) {
  return getterForm<0>(instance(self), args, [&](PyObject*) {
    // The value returned to the script is the marginal pmf of N, looked up in the joint state and
    // then converted; the station's fields are not assigned.
    return Pmf_toPy(owner(station(self)), _StandardMultiserver_getNumberOfEntitiesInSystemPmf(station(self)));
  });
}

static PyObject* _StandardMultiserver_resetWithNumberOfEntitiesInSystem_Py(PyObject* self, PyObject* args) {
  return actionForm<1>(instance(self), args, [&](PyObject* a) {
    // The sign of the count is tested by the station's function, not here, so C++ callers get the
    // same refusal as scripts.
    _StandardMultiserver_resetWithNumberOfEntitiesInSystem(station(self), intArgument(self, a, 0));
  });
}

// METH_VARARGS is used even for methods without arguments, so each wrapper receives a tuple and
// the forms can treat them alike; METH_NOARGS would pass null instead. The null entry ends the
// table.
PyMethodDef _StandardMultiserver_methods[] = {
    {"step", _StandardMultiserver_step_Py, METH_VARARGS, nullptr},
    {"apply_observation_range", _StandardMultiserver_applyObservationRange_Py, METH_VARARGS, nullptr},
    {"apply_observation_value", _StandardMultiserver_applyObservationValue_Py, METH_VARARGS, nullptr},
    {"mark", _StandardMultiserver_mark_Py, METH_VARARGS, nullptr},
    {"restore", _StandardMultiserver_restore_Py, METH_VARARGS, nullptr},
    {"get_number_of_entities_in_system_pmf", _StandardMultiserver_getNumberOfEntitiesInSystemPmf_Py, METH_VARARGS,
     nullptr},
    {"reset_with_number_of_entities_in_system", _StandardMultiserver_resetWithNumberOfEntitiesInSystem_Py,
     METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
