// internal_state of the exact station between the interpreter and the state
// record, {(n, (r1, ..., rk)): p} with r1 <= ... <= rk, and the record as a
// saved state (host/raw_state.h).
#pragma once

#include "host/bridge.h"
#include "host/raw_state.h"
#include "models/exact_multiserver/exact_multiserver.h"

namespace hulvo {
PyObject* ClockState_toPy(HObject* owner, ClockState* state);
ClockState* ClockState_fromPy(HObject* owner, PyObject* object, std::int64_t stateLimit);

const char* recordTag(ClockState*);
PyObject* encodeRecord(StateWriter& writer, ClockState* state);
ClockState* decodeRecord(StateReader& reader, PyObject* tuple, ClockState*);
}  // namespace hulvo
