// The protocol every script-visible operation follows: check the argument
// count, convert the arguments, run the model operation, convert the result,
// sweep the arena when it is dirty, and turn any failure into an error.
//
// An instance type takes part by offering, found by argument-dependent
// lookup: `HObject* arenaOf(Instance*)` and `void memRelease(Instance*)`.
#pragma once

#include <cstdint>
#include <iterator>

#include "host/bridge.h"
#include "runtime/errors.h"

namespace hulvo {

// The catalogue has a count message for 0 to 3 arguments of an action and 0
// to 2 of a getter; a form taking more does not compile.
template <Py_ssize_t N>
constexpr const char* actionCountMessage() {
  constexpr const char* messages[] = {msg::expected0, msg::expected1, msg::expected2, msg::expected3};
  static_assert(N >= 0 && N < static_cast<Py_ssize_t>(std::size(messages)), "no catalogue message for this action argument count");
  return messages[N];
}

template <Py_ssize_t N>
constexpr const char* getterCountMessage() {
  constexpr const char* messages[] = {msg::expected0Getter, msg::expected1Getter, msg::expected2Getter};
  static_assert(N >= 0 && N < static_cast<Py_ssize_t>(std::size(messages)), "no catalogue message for this getter argument count");
  return messages[N];
}

template <class Instance>
void releaseIfDirty(Instance* self) {
  if (arenaOf(self)->dirty) memRelease(self);
}

template <class Instance>
void failCall(Instance* self) noexcept {
  releaseIfDirty(self);
  setErrorFromCurrentException();
}

// Action form: `body(args)` converts the arguments and runs the operation.
template <Py_ssize_t N, class Instance, class Body>
PyObject* actionForm(Instance* self, PyObject* args, Body&& body) {
  try {
    if (PyTuple_GET_SIZE(args) != N) fail(actionCountMessage<N>());
    body(args);
    releaseIfDirty(self);
    Py_RETURN_NONE;
  } catch (...) {
    failCall(self);
    return nullptr;
  }
}

// Getter form: `body(args)` returns a new reference to the result.
template <Py_ssize_t N, class Instance, class Body>
PyObject* getterForm(Instance* self, PyObject* args, Body&& body) {
  arenaOf(self)->dirty = 0;
  try {
    if (PyTuple_GET_SIZE(args) != N) fail(getterCountMessage<N>());
    PyRef result(body(args));
    releaseIfDirty(self);
    return result.release();
  } catch (...) {
    failCall(self);
    return nullptr;
  }
}

// Property getter: converts a field; the conversion allocates nothing.
template <class Body>
PyObject* propertyGetter(Body&& body) {
  try {
    return body();
  } catch (...) {
    setErrorFromCurrentException();
    return nullptr;
  }
}

// Property setter: deletion is refused before anything runs.
template <class Instance, class Body>
int propertySetter(Instance* self, PyObject* value, const char* name, Body&& body) {
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "cannot delete attribute '%s'", name);
    return -1;
  }
  try {
    body(value);
    releaseIfDirty(self);
    return 0;
  } catch (...) {
    failCall(self);
    return -1;
  }
}

// Creation: a zero-filled instance from the type's allocation slot, an empty
// arena with the model's interface tables, the defaults, then the
// initialisation wrapper (action form) with the script's positional
// arguments. Any failure destroys the half-built instance.
template <class Instance, class SetDefaults, class InitPy>
PyObject* createInstance(PyTypeObject* type, PyObject* args, std::int32_t functionCount,
                         const InterfaceValue* functionPointers, const char* const* functionNames,
                         const std::int32_t* functionSignatureIndexes, SetDefaults setDefaults, InitPy initPy) {
  auto* self = reinterpret_cast<Instance*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  initializeArena(arenaOf(self), functionCount, functionPointers, functionNames, functionSignatureIndexes);
  try {
    setDefaults(self);
  } catch (...) {
    setErrorFromCurrentException();
    Py_DECREF(self);
    return nullptr;
  }
  PyObject* result = initPy(self, args);
  if (result == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(result);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace hulvo
