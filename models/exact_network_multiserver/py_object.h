// The exact network's instance record as the interpreter sees it, and the
// tables that make up its type (methods, members and properties live in
// their own files).
#pragma once

#include "host/bridge.h"
#include "models/exact_network_multiserver/exact_network_multiserver.h"

struct _ExactNetworkMultiserver_object {
  PyObject_HEAD
  hulvo::ExactNetworkMultiserver model;
};

inline hulvo::HObject* arenaOf(_ExactNetworkMultiserver_object* self) { return &self->model.base; }
inline void memRelease(_ExactNetworkMultiserver_object* self) {
  hulvo::_ExactNetworkMultiserver_memRelease(&self->model);
}

extern PyMethodDef _ExactNetworkMultiserver_methods[];
extern PyMemberDef _ExactNetworkMultiserver_members[];
extern PyGetSetDef _ExactNetworkMultiserver_getset[];
extern PyTypeObject _ExactNetworkMultiserver_Type;

namespace hulvo {
// internal_state between the interpreter and the state record:
// {((n_0, (r, ...)), (n_1, (r, ...)), ...): p}, each node's clocks sorted.
PyObject* JointState_toPy(HObject* owner, const JointState* state);
JointState* JointState_fromPy(HObject* owner, PyObject* object, std::int32_t nodes, std::int64_t stateLimit);
}  // namespace hulvo
