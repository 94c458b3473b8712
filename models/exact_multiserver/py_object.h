// The exact station's instance record as the interpreter sees it, and the
// tables that make up its type (methods, members and properties live in
// their own files).
#pragma once

#include "host/bridge.h"
#include "models/exact_multiserver/exact_multiserver.h"

struct _ExactMultiserver_object {
  PyObject_HEAD
  hulvo::ExactMultiserver model;
};

inline hulvo::HObject* arenaOf(_ExactMultiserver_object* self) { return &self->model.base; }
inline void memRelease(_ExactMultiserver_object* self) { hulvo::_ExactMultiserver_memRelease(&self->model); }

extern PyMethodDef _ExactMultiserver_methods[];
extern PyMemberDef _ExactMultiserver_members[];
extern PyGetSetDef _ExactMultiserver_getset[];
extern PyTypeObject _ExactMultiserver_Type;

namespace hulvo {
// internal_state between the interpreter and the state record:
// {(n, (r1, ..., rk)): p} with r1 <= ... <= rk.
PyObject* ClockState_toPy(HObject* owner, ClockState* state);
ClockState* ClockState_fromPy(HObject* owner, PyObject* object, std::int64_t stateLimit);
}  // namespace hulvo
