/*
 * Converts scalars in both directions, keeping no state: a rejected object leaves through fail
 * with the interpreter's own error cleared first, while results going back are new interpreter
 * objects.
 */
#include "host/scalar_convert.h"

#include "runtime/errors.h"

namespace hulvo {

std::int32_t Int_fromPy(HObject*, PyObject* object) {
  if (!PyLong_Check(object)) fail(msg::invalidValue);
  long long value = PyLong_AsLongLong(object);
  // -1 is also a valid result, so only a pending error marks failure.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    fail(msg::invalidValue);
  }
  // Going through unsigned types keeps the low bits by wrapping modulo 2^32: 4294967295 becomes -1
  // and 2147483648 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(value)));
}

double Real_fromPy(HObject*, PyObject* object) {
  // NaN and infinities pass through unchanged.
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  if (!PyLong_Check(object)) fail(msg::invalidValue);
  double value = PyLong_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    fail(msg::invalidValue);
  }
  return value;
}

bool Boolean_fromPy(HObject*, PyObject* object) {
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) {
    // An int beyond 64 bits is still nonzero; anything else is not an int.
    bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    // Clearing erases the exception, so its type is tested beforehand.
    PyErr_Clear();
    if (!overflow) fail(msg::invalidValue);
    return true;
  }
  return value != 0;
}

PyObject* Int_toPy(HObject*, std::int32_t value) { return hostChecked(PyLong_FromLong(value)); }

PyObject* Real_toPy(HObject*, double value) { return hostChecked(PyFloat_FromDouble(value)); }

PyObject* Boolean_toPy(HObject*, bool value) { return PyBool_FromLong(value ? 1 : 0); }

}  // namespace hulvo
