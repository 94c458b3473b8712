// Creation and the type object of ExactNetworkMultiserver.
#include <cstddef>

#include "host/call.h"
#include "host/scalar_convert.h"
#include "models/exact_network_multiserver/py_object.h"

using namespace hulvo;

static_assert(offsetof(_ExactNetworkMultiserver_object, model) == offsetof(HostInstance, arena));

static PyObject* _ExactNetworkMultiserver_init_Py(_ExactNetworkMultiserver_object* self, PyObject* args) {
  return actionForm<1>(self, args, [&](PyObject* a) {
    _ExactNetworkMultiserver_init(&self->model, Int_fromPy(owner(&self->model), PyTuple_GET_ITEM(a, 0)));
  });
}

static PyObject* _ExactNetworkMultiserver_new(PyTypeObject* type, PyObject* args, PyObject*) {
  return createInstance<_ExactNetworkMultiserver_object>(
      type, args, 0, nullptr, nullptr, nullptr, [](auto* self) { _ExactNetworkMultiserver_setDefaults(&self->model); },
      _ExactNetworkMultiserver_init_Py);
}

PyTypeObject _ExactNetworkMultiserver_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "hulvo.ExactNetworkMultiserver",
    .tp_basicsize = sizeof(_ExactNetworkMultiserver_object),
    .tp_itemsize = 0,
    .tp_dealloc = dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = nullptr,
    .tp_methods = _ExactNetworkMultiserver_methods,
    .tp_members = _ExactNetworkMultiserver_members,
    .tp_getset = _ExactNetworkMultiserver_getset,
    .tp_new = _ExactNetworkMultiserver_new,
};
