/*
 * Explains in words why a Python argument cannot be converted; an empty string means that no
 * reason was found. The pmf check builds on the key and weight checks, and the list check on the
 * pmf check, each adding where the trouble lies. Probing a value can raise Python errors, which
 * are cleared here. An error already pending may be cleared with them, so a caller that needs it
 * must fetch it first.
 */
#include "host/argument_notes.h"

#include <cmath>

namespace hulvo {

namespace {

// repr(value), or "the value" when even that fails.
std::string shown(PyObject* value) {
  PyRef text(PyObject_Repr(value));
  const char* utf8 = text.get() != nullptr ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "the value";
  }
  // The buffer belongs to the str held by `text`, so it is copied into the result before `text`
  // goes away.
  return utf8;
}

std::string typeName(PyObject* value) { return Py_TYPE(value)->tp_name; }

std::string article(const std::string& name) { return (name.find_first_of("aeiou") == 0 ? "an " : "a ") + name; }

// Whether an int fits in 64 bits, the widest the conversions read.
bool fits64(PyObject* value) {
  int overflow = 0;
  // Too large a value sets `overflow` and raises nothing, so the flag decides and not the returned
  // number.
  PyLong_AsLongLongAndOverflow(value, &overflow);
  if (PyErr_Occurred()) PyErr_Clear();
  return overflow == 0;
}

std::string keyReason(PyObject* key) {
  if (!PyLong_Check(key)) return "key " + shown(key) + " is " + article(typeName(key)) + ", not an int";
  if (!fits64(key)) return "key " + shown(key) + " does not fit in 64 bits";
  return "";
}

std::string weightReason(PyObject* key, PyObject* weight) {
  std::string reason = realReason(weight);
  if (!reason.empty()) return "the weight of key " + shown(key) + ": " + reason;
  // An int stands in as 0.0 because realReason has already shown that it converts to a float.
  if (!std::isfinite(PyFloat_Check(weight) ? PyFloat_AS_DOUBLE(weight) : 0.0))
    return "the weight of key " + shown(key) + " is " + shown(weight) + ", not finite";
  return "";
}

}  // namespace

std::string intReason(PyObject* value) {
  if (!PyLong_Check(value)) return shown(value) + " is " + article(typeName(value)) + ", not an int";
  if (!fits64(value)) return shown(value) + " does not fit in 64 bits";
  return "";
}

std::string realReason(PyObject* value) {
  if (PyFloat_Check(value)) return "";
  if (!PyLong_Check(value)) return shown(value) + " is " + article(typeName(value)) + ", not a number";
  PyLong_AsDouble(value);
  // -1.0 is both the error result and a valid value, so only the pending error tells them apart.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return shown(value) + " is too large for a float";
  }
  return "";
}

std::string pmfReason(PyObject* value, PmfShape expected) {
  if (!PyDict_Check(value)) return shown(value) + " is " + article(typeName(value)) + ", not a dict";
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* weight;
  if (!PyDict_Next(value, &position, &key, &weight)) return "";  // "Empty dictionary" says it
  bool joint = PyTuple_Check(key);
  if (!joint && !PyLong_Check(key)) return keyReason(key);
  // The first key fixes the kind and tuple size that the rest must follow.
  Py_ssize_t dimension = joint ? PyTuple_GET_SIZE(key) : 1;
  // Starts over so that the first entry is checked as well.
  position = 0;
  while (PyDict_Next(value, &position, &key, &weight)) {
    std::string reason = weightReason(key, weight);
    if (!reason.empty()) return reason;
    if (!joint) {
      reason = keyReason(key);
    } else if (PyFloat_AsDouble(weight) > 0) {  // keys of entries without mass are not read
      // If the first key is (1, 2), a later (1, 2, 3) with positive weight is reported as not a
      // tuple of 2 ints.
      if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != dimension) {
        reason = "key " + shown(key) + " is not a tuple of " + std::to_string(dimension) + " ints, as the first key is";
      } else {
        for (Py_ssize_t i = 0; i < dimension && reason.empty(); ++i) reason = keyReason(PyTuple_GET_ITEM(key, i));
        if (!reason.empty()) reason = "in key " + shown(key) + ": " + reason;
      }
    }
    if (PyErr_Occurred()) PyErr_Clear();
    if (!reason.empty()) return reason;
  }
  // Shape comes last, so a bad key or weight is reported first.
  if (expected == PmfShape::simple && joint)
    return "a joint pmf (tuple keys) where a simple pmf (int keys) is expected";
  if (expected == PmfShape::jointState && (!joint || dimension != 2))
    return "a pmf with " + (joint ? std::to_string(dimension) + "-tuple keys" : std::string("int keys")) +
           " where the state, a pmf of (N, R) pairs, is expected";
  return "";
}

std::string pmfListReason(PyObject* value) {
  // The PySequence_Fast macros below require a list or tuple.
  if (!PyList_Check(value) && !PyTuple_Check(value))
    return shown(value) + " is " + article(typeName(value)) + ", not a list";
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
    std::string reason = pmfReason(PySequence_Fast_GET_ITEM(value, i), PmfShape::jointState);
    if (!reason.empty()) return "element " + std::to_string(i) + ": " + reason;
  }
  return "";
}

}  // namespace hulvo
