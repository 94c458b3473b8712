#include "host/bridge.h"

#include <new>

#include "host/argument_notes.h"

#include "runtime/errors.h"
#include "runtime/interrupt.h"

PyObject* PException = nullptr;

namespace hulvo {

namespace {

// hulvo.error with its text. The text is made first: when even that cannot
// be allocated, the interpreter's MemoryError stays set (PyErr_SetString
// would set hulvo.error without a text instead).
void setError(const char* message) {
  PyObject* text = PyUnicode_FromString(message);
  if (text == nullptr) return;
  PyErr_SetObject(PException, text);
  Py_DECREF(text);
}

// The method's name, made once: a name made anew for every call would stay
// behind in the interpreter's method cache.
PyObject* addNoteName = nullptr;

// Adds a note to the error now set (PEP 678); the error is taken out while
// the note is made, so a failure to make or add it leaves the error as it
// was.
void noteOn(PyObject* error, const std::string& note) {
  PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
  PyObject* added = text != nullptr ? PyObject_CallMethodOneArg(error, addNoteName, text) : nullptr;
  if (added == nullptr) PyErr_Clear();
  Py_XDECREF(added);
  Py_XDECREF(text);
}

void addNote(const std::string& note) {
  if (addNoteName == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  if (error != nullptr) noteOn(error, note);
  PyErr_SetRaisedException(error);
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) noteOn(value, note);
  PyErr_Restore(type, value, traceback);
#endif
}

}  // namespace

bool prepareErrors() {
  addNoteName = PyUnicode_InternFromString("add_note");
  return addNoteName != nullptr;
}

void setErrorFromCurrentException() noexcept {
  try {
    throw;
  } catch (const NotedError& e) {
    setError(e.message);
    try {
      addNote(e.note);
    } catch (...) {  // a note that cannot be made is left out
    }
  } catch (const CException& e) {
    // An interrupt: the check that reported it has set the interpreter's
    // own error (KeyboardInterrupt, or what a signal handler raised).
    if (e.message == interrupted) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return;
    }
    setError(e.message);
  } catch (const HostErrorSet&) {
    if (!PyErr_Occurred()) setError(msg::internalError);
  } catch (const std::bad_alloc&) {
    setError(msg::outOfMemory);
  } catch (...) {
    setError(msg::internalError);
  }
}

void dealloc(PyObject* self) {
  HObject* arena = &reinterpret_cast<HostInstance*>(self)->arena;
  releaseAll(arena);  // nothing is marked outside a release function: frees all
  Py_TYPE(self)->tp_free(self);
}

}  // namespace hulvo
