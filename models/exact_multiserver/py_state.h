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

// {n: p} from sums over the consecutive counts first, first + 1, ...,
// without the counts of probability 0: built straight from the sums, no
// record is made for the query.
PyObject* CountSums_toPy(HObject* owner, const ScratchArray<double>& sums, std::int64_t first);

// The pmf of N, made straight from the sums of the state's counts.
PyObject* ClockCounts_toPy(HObject* owner, ClockState* state);
}  // namespace hulvo
