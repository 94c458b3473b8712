// Creation and the type object of ExactMultiserver.
#include <cstddef>

#include "host/call.h"
#include "models/exact_multiserver/py_object.h"

using namespace hulvo;

static_assert(offsetof(_ExactMultiserver_object, model) == offsetof(HostInstance, arena));

static PyObject* _ExactMultiserver_init_Py(_ExactMultiserver_object* self, PyObject* args) {
  return actionForm<0>(self, args, [&](PyObject*) {});
}

static PyObject* _ExactMultiserver_new(PyTypeObject* type, PyObject* args, PyObject*) {
  return createInstance<_ExactMultiserver_object>(
      type, args, 0, nullptr, nullptr, nullptr, [](auto* self) { _ExactMultiserver_setDefaults(&self->model); },
      _ExactMultiserver_init_Py);
}

PyTypeObject _ExactMultiserver_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "hulvo.ExactMultiserver",
    .tp_basicsize = sizeof(_ExactMultiserver_object),
    .tp_itemsize = 0,
    .tp_dealloc = dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = nullptr,
    .tp_methods = _ExactMultiserver_methods,
    .tp_members = _ExactMultiserver_members,
    .tp_getset = _ExactMultiserver_getset,
    .tp_new = _ExactMultiserver_new,
};
