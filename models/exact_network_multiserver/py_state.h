// internal_state of the exact network between the interpreter and the state
// record: {((n_0, (r, ...)), (n_1, (r, ...)), ...): p}, each node's clocks
// sorted, each node's part checked as ExactMultiserver checks its keys.
#pragma once

#include "host/bridge.h"
#include "host/raw_state.h"
#include "models/exact_network_multiserver/exact_network_multiserver.h"

namespace hulvo {
PyObject* JointState_toPy(HObject* owner, const JointState* state);
JointState* JointState_fromPy(HObject* owner, PyObject* object, std::int32_t nodes, std::int64_t stateLimit);

const char* recordTag(JointState*);
PyObject* encodeRecord(StateWriter& writer, JointState* state);
JointState* decodeRecord(StateReader& reader, PyObject* tuple, JointState*);
}  // namespace hulvo
