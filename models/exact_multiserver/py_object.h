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

// A probability of internal_state as a weight: "Invalid value" unless a
// finite float or int.
double stateWeightFromPy(HObject* owner, PyObject* object);
// One key (n, clocks), checked: a pair of an int and a tuple of ints, every
// clock at least 1 and no more clocks than entities ("Invalid value"
// otherwise). `clocks`, when given, receives the clocks (room for `room` of
// them).
struct ClockKey {
  std::int32_t n;
  std::int32_t k;
  std::int32_t largest;  // 0 without clocks
};
ClockKey clockKeyFromPy(HObject* owner, PyObject* key, std::int32_t* clocks, std::size_t room);
}  // namespace hulvo
