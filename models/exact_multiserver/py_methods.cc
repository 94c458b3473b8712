// Method wrappers of ExactMultiserver.
#include "host/call.h"
#include "host/scalar_convert.h"
#include "models/exact_multiserver/py_object.h"

using namespace hulvo;

namespace {

inline ExactMultiserver* station(PyObject* self) { return &reinterpret_cast<_ExactMultiserver_object*>(self)->model; }
inline _ExactMultiserver_object* instance(PyObject* self) { return reinterpret_cast<_ExactMultiserver_object*>(self); }
// PyTuple_GET_ITEM checks no bounds and returns a borrowed reference, so i must stay below the
// argument count that the calling wrapper gives to its form.
inline std::int32_t intArgument(PyObject* self, PyObject* args, Py_ssize_t i) {
  return Int_fromPy(owner(station(self)), PyTuple_GET_ITEM(args, i));
}

}  // namespace

static PyObject* _ExactMultiserver_step_Py(PyObject* self, PyObject* args) {
  return actionForm<0>(instance(self), args, [&](PyObject*) { _ExactMultiserver_step(station(self)); });
}

static PyObject* _ExactMultiserver_applyObservationRange_Py(PyObject* self, PyObject* args) {
  return actionForm<2>(instance(self), args, [&](PyObject* a) {
    // Both bounds are converted before the model is touched, so a bad second argument leaves the
    // state unchanged.
    std::int32_t low = intArgument(self, a, 0);
    std::int32_t high = intArgument(self, a, 1);
    _ExactMultiserver_applyObservationRange(station(self), low, high);
  });
}

static PyObject* _ExactMultiserver_applyObservationValue_Py(PyObject* self, PyObject* args) {
  return actionForm<1>(instance(self), args, [&](PyObject* a) {
    std::int32_t value = intArgument(self, a, 0);
    // A single value is the half-open range from value to value + 1: observing 7 passes 7 and 8.
    // The widening comes before the addition, because 2147483647 + 1 does not fit in 32 bits.
    _ExactMultiserver_applyObservationRange(station(self), value, static_cast<std::int64_t>(value) + 1);
  });
}

static PyObject* _ExactMultiserver_mark_Py(PyObject* self, PyObject* args) {
  return actionForm<0>(instance(self), args, [&](PyObject*) { _ExactMultiserver_mark(station(self)); });
}

static PyObject* _ExactMultiserver_restore_Py(PyObject* self, PyObject* args) {
  return actionForm<0>(instance(self), args, [&](PyObject*) { _ExactMultiserver_restore(station(self)); });
}

static PyObject* _ExactMultiserver_getNumberOfEntitiesInSystemPmf_Py(PyObject* self, PyObject* args) {
  // Built straight from the sums: no record is made for the query.
  return getterForm<0>(instance(self), args, [&](PyObject*) {
    HObject* h = owner(station(self));
    // Filled by the call below with the count that sums[0] belongs to; with first = 3, the sum at
    // index 2 is the probability of 5 entities.
    std::int64_t first;
    ScratchArray<double> sums = _ExactMultiserver_getNumberOfEntitiesInSystemPmf(station(self), first);
    // The dictionary is held by a PyRef until release, so an exception in the loop drops it
    // instead of leaking it.
    PyRef dict(hostChecked(PyDict_New()));
    for (std::size_t i = 0; i < sums.size(); ++i) {
      // Written as a negated comparison so that a NaN is skipped along with the zeros.
      if (!(sums[i] > 0)) continue;
      PyRef key(Int_toPy(h, static_cast<std::int32_t>(first + static_cast<std::int64_t>(i))));
      PyRef value(Real_toPy(h, sums[i]));
      // PyDict_SetItem takes its own references, so key and value can be dropped at the end of
      // each turn. On failure the interpreter has already set its error, and the exception only
      // unwinds to the wrapper.
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw HostErrorSet{};
    }
    return dict.release();
  });
}

static PyObject* _ExactMultiserver_resetWithNumberOfEntitiesInSystem_Py(PyObject* self, PyObject* args) {
  return actionForm<1>(instance(self), args, [&](PyObject* a) {
    // The argument is converted before the reset begins, so a failed conversion changes nothing.
    _ExactMultiserver_resetWithNumberOfEntitiesInSystem(station(self), intArgument(self, a, 0));
  });
}

// Every wrapper uses the tuple convention, even those without arguments, so the expected count is
// stated in the wrapper's form and not in this table.
PyMethodDef _ExactMultiserver_methods[] = {
    {"step", _ExactMultiserver_step_Py, METH_VARARGS, nullptr},
    {"apply_observation_range", _ExactMultiserver_applyObservationRange_Py, METH_VARARGS, nullptr},
    {"apply_observation_value", _ExactMultiserver_applyObservationValue_Py, METH_VARARGS, nullptr},
    {"mark", _ExactMultiserver_mark_Py, METH_VARARGS, nullptr},
    {"restore", _ExactMultiserver_restore_Py, METH_VARARGS, nullptr},
    {"get_number_of_entities_in_system_pmf", _ExactMultiserver_getNumberOfEntitiesInSystemPmf_Py, METH_VARARGS,
     nullptr},
    {"reset_with_number_of_entities_in_system", _ExactMultiserver_resetWithNumberOfEntitiesInSystem_Py, METH_VARARGS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};
