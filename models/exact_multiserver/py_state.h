// internal_state of the exact station between the interpreter and the state
// record: {(n, (r1, ..., rk)): p} with r1 <= ... <= rk.
#pragma once

#include "host/bridge.h"
#include "models/exact_multiserver/exact_multiserver.h"

namespace hulvo {
PyObject* ClockState_toPy(HObject* owner, ClockState* state);
ClockState* ClockState_fromPy(HObject* owner, PyObject* object, std::int64_t stateLimit);
// The pmf of N, made straight from the sums of the state's counts.
PyObject* ClockCounts_toPy(HObject* owner, ClockState* state);
}  // namespace hulvo
