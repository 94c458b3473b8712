// What every host-facing unit shares: the interpreter's headers, the module's
// exception class, the instance layout common to every type, and the one
// place where C++ exceptions become interpreter errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/arena.h"

extern PyObject* PException;

namespace hulvo {

// Thrown inside the bridge when an interpreter call failed and left its own
// error set; the wrapper passes that error on unchanged.
struct HostErrorSet {};

// Returns `object`, or throws HostErrorSet when the interpreter returned null.
inline PyObject* hostChecked(PyObject* object) {
  if (object == nullptr) throw HostErrorSet{};
  return object;
}

// Owns one reference; drops it on every path.
class PyRef {
 public:
  explicit PyRef(PyObject* object = nullptr) : object_(object) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  PyObject* object_;
};

// Every instance record begins like this: the interpreter's header, then
// the arena (the first field of every model record).
struct HostInstance {
  PyObject_HEAD
  HObject arena;
};

// Makes what the error path needs from the interpreter, once, as the module
// starts; false (with the interpreter's error set) when it cannot.
bool prepareErrors();

// Call inside a catch block: sets the interpreter error that matches the
// exception in flight (hulvo.error with its catalogue text, and its note for
// a NotedError, or the interpreter's own error already set).
void setErrorFromCurrentException() noexcept;

// The deallocation slot of every type: frees every block, then the instance.
void dealloc(PyObject* self);

}  // namespace hulvo
