// Creation and the type object of StandardNetworkMultiserver.
#include <cstddef>

#include "host/call.h"
#include "host/scalar_convert.h"
#include "models/standard_network_multiserver/py_object.h"

using namespace hulvo;

static const InterfaceValue* const _StandardNetworkMultiserver_functionPointers = nullptr;
static const char* const* const _StandardNetworkMultiserver_functionNames = nullptr;
static const std::int32_t* const _StandardNetworkMultiserver_functionSignatureIndexes = nullptr;

static_assert(offsetof(_StandardNetworkMultiserver_object, model) == offsetof(HostInstance, arena));

static PyObject* _StandardNetworkMultiserver_init_Py(_StandardNetworkMultiserver_object* self, PyObject* args) {
  return actionForm<1>(self, args, [&](PyObject* a) {
    _StandardNetworkMultiserver_init(&self->model, Int_fromPy(owner(&self->model), PyTuple_GET_ITEM(a, 0)));
  });
}

static PyObject* _StandardNetworkMultiserver_new(PyTypeObject* type, PyObject* args, PyObject*) {
  return createInstance<_StandardNetworkMultiserver_object>(
      type, args, 0, _StandardNetworkMultiserver_functionPointers, _StandardNetworkMultiserver_functionNames,
      _StandardNetworkMultiserver_functionSignatureIndexes,
      [](auto* self) { _StandardNetworkMultiserver_setDefaults(&self->model); }, _StandardNetworkMultiserver_init_Py);
}

PyTypeObject _StandardNetworkMultiserver_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "hulvo.StandardNetworkMultiserver",
    .tp_basicsize = sizeof(_StandardNetworkMultiserver_object),
    .tp_itemsize = 0,
    .tp_dealloc = dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = nullptr,
    .tp_methods = _StandardNetworkMultiserver_methods,
    .tp_members = _StandardNetworkMultiserver_members,
    .tp_getset = _StandardNetworkMultiserver_getset,
    .tp_new = _StandardNetworkMultiserver_new,
};
