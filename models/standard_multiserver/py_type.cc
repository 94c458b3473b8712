// Creation and the type object of StandardMultiserver.
#include <cstddef>

#include "host/call.h"
#include "models/standard_multiserver/py_object.h"

using namespace hulvo;

static const InterfaceValue* const _StandardMultiserver_functionPointers = nullptr;
static const char* const* const _StandardMultiserver_functionNames = nullptr;
static const std::int32_t* const _StandardMultiserver_functionSignatureIndexes = nullptr;

static_assert(offsetof(_StandardMultiserver_object, model) == offsetof(HostInstance, arena));

static PyObject* _StandardMultiserver_init_Py(_StandardMultiserver_object* self, PyObject* args) {
  return actionForm<0>(self, args, [&](PyObject*) { _StandardMultiserver_init(&self->model); });
}

static PyObject* _StandardMultiserver_new(PyTypeObject* type, PyObject* args, PyObject*) {
  return createInstance<_StandardMultiserver_object>(
      type, args, 0, _StandardMultiserver_functionPointers, _StandardMultiserver_functionNames,
      _StandardMultiserver_functionSignatureIndexes,
      [](auto* self) { _StandardMultiserver_setDefaults(&self->model); }, _StandardMultiserver_init_Py);
}

PyTypeObject _StandardMultiserver_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "hulvo.StandardMultiserver",
    .tp_basicsize = sizeof(_StandardMultiserver_object),
    .tp_itemsize = 0,
    .tp_dealloc = dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = nullptr,
    .tp_methods = _StandardMultiserver_methods,
    .tp_members = _StandardMultiserver_members,
    .tp_getset = _StandardMultiserver_getset,
    .tp_new = _StandardMultiserver_new,
};
