// Placeholder until the network model lands: the type exists and its
// construction fails cleanly.
#include "host/bridge.h"
#include "runtime/errors.h"

static PyObject* _StandardNetworkMultiserver_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PException, hulvo::msg::internalError);
  return nullptr;
}

PyTypeObject _StandardNetworkMultiserver_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "hulvo.StandardNetworkMultiserver",
    .tp_basicsize = sizeof(hulvo::HostInstance),
    .tp_itemsize = 0,
    .tp_dealloc = hulvo::dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = nullptr,
    .tp_new = _StandardNetworkMultiserver_new,
};
