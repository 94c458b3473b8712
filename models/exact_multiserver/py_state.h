// internal_state of the exact station between the interpreter and the state
// record, {(n, (r1, ..., rk)): p} with r1 <= ... <= rk, and the record as a
// saved state (host/raw_state.h).
#pragma once

#include <algorithm>
#include <cstdint>

#include "host/bridge.h"
#include "host/raw_state.h"
#include "models/exact_multiserver/clocks.h"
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
// The mean of the same sums, from the lowest count up.
double meanOfCountSums(const ScratchArray<double>& sums, std::int64_t first);

// internal_state's dict, as every state reader starts: "Invalid value"
// unless a dict, "Empty dictionary" for an empty one.
void checkStateDict(PyObject* object);

// visit(key, weight) for each entry whose weight is above 0, every weight
// checked as it is read.
template <class Visit>
void forEachStateEntry(HObject* owner, PyObject* object, Visit visit) {
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(object, &position, &key, &value)) {
    double weight = stateWeightFromPy(owner, value);
    if (weight > 0) visit(key, weight);
  }
}

// A clock state read from internal_state's dict in three passes over it:
// every key checked, and the fewest and most clocks of the kept ones; the
// counts of each group of clocks; then the weights, each at its row (a
// weight above 1 counts as 1), scaled to sum to 1. `Keys` reads one key:
// `ClockKey read(PyObject*)` gives its count, its clocks and its largest
// clock (at least 1), and, once the layout is known, `prepare(most)` and
// `ClockKey place(PyObject*, const RankTerms&, std::int64_t& row)` give the
// same and the row of its sorted clocks in its group.
template <class Keys>
ClockState* clockStateFromDict(HObject* owner, PyObject* object, std::int64_t stateLimit, Keys& keys) {
  checkStateDict(object);
  std::int32_t maxClock = 1;
  std::int32_t fewest = INT32_MAX;
  std::int32_t most = -1;
  forEachStateEntry(owner, object, [&](PyObject* key, double) {
    ClockKey k = keys.read(key);
    maxClock = std::max(maxClock, k.largest);
    fewest = std::min(fewest, k.k);
    most = std::max(most, k.k);
  });
  if (most < 0) fail(msg::emptyPmf);
  ClockLayout layout;
  startLayout(layout, maxClock, fewest, most);
  forEachStateEntry(owner, object, [&](PyObject* key, double) {
    ClockKey k = keys.read(key);
    includeCount(layout, k.k, k.n);
  });
  std::uint64_t states = layoutStates(layout);
  if (stateLimit < 0 || states > static_cast<std::uint64_t>(stateLimit))
    stateLimitExceeded("internal_state would hold", states, stateLimit);
  ClockState* s = allocateClockState(owner, layout);
  RankTerms terms(most, maxClock);
  keys.prepare(most);
  double total = 0;
  forEachStateEntry(owner, object, [&](PyObject* key, double w) {
    std::int64_t row;
    ClockKey k = keys.place(key, terms, row);
    const ClockGroup& g = groupsOf(s)[k.k - s->firstClocks];
    w = w > 1.0 ? 1.0 : w;
    entriesOf(s)[g.start + row * g.counts + (k.n - g.firstCount)] += w;
    total += w;
  });
  double* e = entriesOf(s);
  for (std::int64_t i = 0; i < s->states; ++i) e[i] /= total;
  return s;
}
}  // namespace hulvo
