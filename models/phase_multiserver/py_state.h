// The phase station's state and law between the interpreter and the records:
// internal_state {(n, (k_1, ..., k_m)): p} with k_i the busy servers in phase
// i, and service_phases (alpha, T) as a list and a list of rows.
#pragma once

#include "host/bridge.h"
#include "host/raw_state.h"
#include "models/phase_multiserver/phase_multiserver.h"

namespace hulvo {
PyObject* PhaseState_toPy(HObject* owner, ClockState* state, std::int32_t phases);
ClockState* PhaseState_fromPy(HObject* owner, PyObject* object, std::int32_t phases, std::int64_t stateLimit);
PyObject* PhaseLaw_toPy(HObject* owner, PhaseLaw* law);
PhaseLaw* PhaseLaw_fromPy(HObject* owner, PyObject* object);

const char* recordTag(PhaseLaw*);
PyObject* encodeRecord(StateWriter& writer, PhaseLaw* law);
PhaseLaw* decodeRecord(StateReader& reader, PyObject* tuple, PhaseLaw*);
}  // namespace hulvo
