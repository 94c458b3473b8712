// Module entry: readies the model types with the stubs' docstrings, adds
// the simulation's functions, creates hulvo.error and __version__, points
// the arena at the interpreter's raw allocator and lets long calls see
// Ctrl-C.
#include <cstring>

#include "host/bridge.h"
#include "runtime/interrupt.h"
#include "runtime/memory.h"
#include "stub_docs.h"

#include <structmember.h>

extern PyTypeObject _StandardMultiserver_Type;
extern PyTypeObject _StandardNetworkMultiserver_Type;
extern PyTypeObject _ExactMultiserver_Type;
extern PyMethodDef _Simulation_methods[];
extern PyTypeObject _ExactNetworkMultiserver_Type;
extern PyTypeObject _PhaseMultiserver_Type;

static PyModuleDef moduleDef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "hulvo",
    .m_doc = hulvo::stubs::moduleDoc,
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

// The docstrings of the stubs, found by the type's and the attribute's name.
static const char* stubDoc(const char* type, const char* name) {
  for (const hulvo::stubs::Doc& doc : hulvo::stubs::docs)
    if (std::strcmp(doc.type, type) == 0 && std::strcmp(doc.name, name) == 0) return doc.text;
  return nullptr;
}

// Before the type is readied, which copies the texts into its descriptors.
static PyTypeObject* documented(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  const char* name = dot != nullptr ? dot + 1 : type->tp_name;
  type->tp_doc = stubDoc(name, "");
  for (PyMethodDef* m = type->tp_methods; m->ml_name != nullptr; ++m) m->ml_doc = stubDoc(name, m->ml_name);
  for (PyGetSetDef* g = type->tp_getset; g->name != nullptr; ++g) g->doc = stubDoc(name, g->name);
  for (PyMemberDef* m = type->tp_members; m->name != nullptr; ++m) m->doc = stubDoc(name, m->name);
  return type;
}

PyMODINIT_FUNC PyInit_hulvo(void) {
  hulvo::setMemoryPrimitive({rawCalloc, rawMalloc, rawFree});
  hulvo::keepFreedBlocks(true);
  hulvo::setInterruptCheck(signalRaised);
  if (!hulvo::prepareErrors()) return nullptr;
  PyObject* module = PyModule_Create(&moduleDef);
  if (module == nullptr) return nullptr;
  // PyModule_AddType readies each type and adds it under its name.
  if (PyModule_AddType(module, documented(&_StandardMultiserver_Type)) < 0 ||
      PyModule_AddType(module, documented(&_StandardNetworkMultiserver_Type)) < 0 ||
      PyModule_AddType(module, documented(&_ExactMultiserver_Type)) < 0 ||
      PyModule_AddStringConstant(module, "__version__", hulvo::stubs::version) < 0 ||
      PyModule_AddType(module, documented(&_ExactNetworkMultiserver_Type)) < 0 ||
      PyModule_AddType(module, documented(&_PhaseMultiserver_Type)) < 0 ||
      PyModule_AddFunctions(module, _Simulation_methods) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // The bridge keeps its own reference to the exception class.
  PException = PyErr_NewExceptionWithDoc("hulvo.error", stubDoc("error", ""), nullptr, nullptr);
  if (PException == nullptr || PyModule_AddObjectRef(module, "error", PException) < 0) {
    Py_CLEAR(PException);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
