// Module entry: readies the model types, creates hulvo.error, points the
// arena at the interpreter's raw allocator and lets long calls see Ctrl-C.
#include "host/bridge.h"
#include "runtime/interrupt.h"
#include "runtime/memory.h"

extern PyTypeObject _StandardMultiserver_Type;
extern PyTypeObject _StandardNetworkMultiserver_Type;
extern PyTypeObject _ExactMultiserver_Type;
extern PyTypeObject _PhaseMultiserver_Type;

static PyModuleDef moduleDef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "hulvo",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// The raw allocator is thread-safe and needs no lock; tests can make it
// fail on demand (_testcapi.set_nomemory).
static void* rawCalloc(std::size_t count, std::size_t size) { return PyMem_RawCalloc(count, size); }
static void* rawMalloc(std::size_t size) { return PyMem_RawMalloc(size); }
static void rawFree(void* block) { PyMem_RawFree(block); }

// Every call runs under the interpreter's lock, so signal handlers may run
// here; a handler that raises (the default one for SIGINT raises
// KeyboardInterrupt) leaves its exception set and stops the call.
static bool signalRaised() { return PyErr_CheckSignals() != 0; }

PyMODINIT_FUNC PyInit_hulvo(void) {
  hulvo::setMemoryPrimitive({rawCalloc, rawMalloc, rawFree});
  hulvo::keepFreedBlocks(true);
  hulvo::setInterruptCheck(signalRaised);
  PyObject* module = PyModule_Create(&moduleDef);
  if (module == nullptr) return nullptr;
  // PyModule_AddType readies each type and adds it under its name.
  if (PyModule_AddType(module, &_StandardMultiserver_Type) < 0 ||
      PyModule_AddType(module, &_StandardNetworkMultiserver_Type) < 0 ||
      PyModule_AddType(module, &_ExactMultiserver_Type) < 0 ||
      PyModule_AddType(module, &_PhaseMultiserver_Type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // The bridge keeps its own reference to the exception class.
  PException = PyErr_NewException("hulvo.error", nullptr, nullptr);
  if (PException == nullptr || PyModule_AddObjectRef(module, "error", PException) < 0) {
    Py_CLEAR(PException);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
