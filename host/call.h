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
  static_assert(N >= 0 && N < static_cast<Py_ssize_t>(std::size(messages)),
                "no catalogue message for this action argument count");
  return messages[N];
}

template <Py_ssize_t N>
constexpr const char* getterCountMessage() {
  constexpr const char* messages[] = {msg::expected0Getter, msg::expected1Getter, msg::expected2Getter};
  static_assert(N >= 0 && N < static_cast<Py_ssize_t>(std::size(messages)),
                "no catalogue message for this getter argument count");
  return messages[N];
}

// One script call on an instance, from entry to return. Calls on one
// instance can nest: the interpreter may run a finalizer while an outer call
// allocates its result (CPython 3.11 collects cycles inside any allocation of
// a tracked object), and that finalizer may call the instance again. Only
// the outermost call sweeps, after everything else it does, so a nested call
// never frees records an outer one still reads, and the counters are exact
// whenever the outermost call returns.
template <class Instance>
class Call {
 public:
  explicit Call(Instance* self) : self_(self), arena_(arenaOf(self)) { ++arena_->callDepth; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { --arena_->callDepth; }

  bool outermost() const { return arena_->callDepth == 1; }

  // An instance whose creation failed before its fields held records (a
  // finalizer can still reach it) refuses every call.
  void checkReady() const {
    if (!arena_->fieldsReady) fail(msg::outOfMemory);
  }

  void releaseIfDirty() {
    if (outermost() && arena_->dirty && arena_->fieldsReady) memRelease(self_);
  }

  // Call inside a catch block: the error first, since making it allocates
  // interpreter objects (and so may run a nested call), then the sweep.
  void failed() noexcept {
    setErrorFromCurrentException();
    releaseIfDirty();
  }

 private:
  Instance* self_;
  HObject* arena_;
};

// Action form: `body(args)` converts the arguments and runs the operation.
template <Py_ssize_t N, class Instance, class Body>
PyObject* actionForm(Instance* self, PyObject* args, Body&& body) {
  Call<Instance> call(self);
  try {
    call.checkReady();
    if (PyTuple_GET_SIZE(args) != N) fail(actionCountMessage<N>());
    body(args);
    call.releaseIfDirty();
    Py_RETURN_NONE;
  } catch (...) {
    call.failed();
    return nullptr;
  }
}

// Getter form: `body(args)` returns a new reference to the result.
template <Py_ssize_t N, class Instance, class Body>
PyObject* getterForm(Instance* self, PyObject* args, Body&& body) {
  Call<Instance> call(self);
  if (call.outermost()) arenaOf(self)->dirty = 0;
  try {
    call.checkReady();
    if (PyTuple_GET_SIZE(args) != N) fail(getterCountMessage<N>());
    PyRef result(body(args));
    call.releaseIfDirty();
    return result.release();
  } catch (...) {
    call.failed();
    return nullptr;
  }
}

// Property getter: converts a field; the conversion allocates nothing in the
// arena, but a nested call may have.
template <class Instance, class Body>
PyObject* propertyGetter(Instance* self, Body&& body) {
  Call<Instance> call(self);
  try {
    call.checkReady();
    PyRef result(body());
    call.releaseIfDirty();
    return result.release();
  } catch (...) {
    call.failed();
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
  Call<Instance> call(self);
  try {
    call.checkReady();
    body(value);
    call.releaseIfDirty();
    return 0;
  } catch (...) {
    call.failed();
    return -1;
  }
}

// Creation: a zero-filled instance from the type's allocation slot, an empty
// arena with the model's interface tables, the defaults, then the
// initialisation wrapper (action form) with the script's positional
// arguments. Any failure drops the half-built instance. When the defaults
// failed, its blocks are freed first and it stays refusing calls: a
// finalizer of a subclass may still call it.
template <class Instance, class SetDefaults, class InitPy>
PyObject* createInstance(PyTypeObject* type, PyObject* args, std::int32_t functionCount,
                         const InterfaceValue* functionPointers, const char* const* functionNames,
                         const std::int32_t* functionSignatureIndexes, SetDefaults setDefaults, InitPy initPy) {
  auto* self = reinterpret_cast<Instance*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  HObject* arena = arenaOf(self);
  initializeArena(arena, functionCount, functionPointers, functionNames, functionSignatureIndexes);
  try {
    setDefaults(self);
  } catch (...) {
    setErrorFromCurrentException();
    release(arena);
    Py_DECREF(self);
    return nullptr;
  }
  arena->fieldsReady = 1;
  PyObject* result = initPy(self, args);
  if (result == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(result);
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace hulvo
