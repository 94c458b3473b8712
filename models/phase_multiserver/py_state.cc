/*
 * Converts between Python objects and the phase station's two structures, the grouped state
 * probabilities and the phase-type service law, and packs that law into records. PhaseState_fromPy
 * leaves the walk over the dict to clockStateFromDict and supplies PhaseKeys, which checks each
 * key and finds its row; PhaseState_toPy goes the other way and rebuilds each key from a multiset
 * of phases. The law passes through as nested lists for scripts, or as raw doubles for
 * encodeRecord and decodeRecord. Input is checked for shape before it is indexed, and new
 * references sit in PyRef until they are handed on.
 */
#include <algorithm>
#include <cmath>

#include "host/scalar_convert.h"
#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/py_state.h"
#include "models/phase_multiserver/py_state.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// PyList_SET_ITEM takes over the reference from Real_toPy, so the items need no release here; the
// list itself stays owned by PyRef until it is complete.
PyObject* realList(HObject* owner, const double* x, std::int32_t n) {
  PyRef list(hostChecked(PyList_New(n)));
  for (std::int32_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, Real_toPy(owner, x[i]));
  return list.release();
}

// A list or tuple of exactly `n` items (n < 0: any length, which is returned).
Py_ssize_t sequenceLength(PyObject* object, Py_ssize_t n) {
  // The PySequence_Fast macros used here and by the callers read list or tuple storage directly,
  // so other sequence types must be turned away first.
  if (!PyList_Check(object) && !PyTuple_Check(object)) fail(msg::invalidValue);
  const Py_ssize_t length = PySequence_Fast_GET_SIZE(object);
  if (n >= 0 && length != n) fail(msg::invalidValue);
  return length;
}

// One key (n, (k_1, ..., k_m)), checked: an int and a tuple of m counts of
// at least 0 whose sum is at most n; its clocks are the busy servers, its
// largest clock the last phase.
ClockKey keyFromPy(HObject* owner, PyObject* key, std::int32_t phases, std::int32_t* counts) {
  if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) fail(msg::invalidValue);
  PyObject* count = PyTuple_GET_ITEM(key, 0);
  PyObject* tuple = PyTuple_GET_ITEM(key, 1);
  if (!PyLong_Check(count) || !PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != phases) fail(msg::invalidValue);
  ClockKey result{Int_fromPy(owner, count), 0, phases};
  // The sum is 64-bit so that many large counts cannot overflow it. Once it is known to be at most
  // n it fits 32 bits again, and a negative n is refused by the same test, since the sum is at
  // least 0.
  std::int64_t busy = 0;
  for (std::int32_t i = 0; i < phases; ++i) {
    PyObject* element = PyTuple_GET_ITEM(tuple, i);
    if (!PyLong_Check(element)) fail(msg::invalidValue);
    const std::int32_t k = Int_fromPy(owner, element);
    if (k < 0) fail(msg::invalidValue);
    busy += k;
    if (counts != nullptr) counts[i] = k;
  }
  if (busy > result.n) fail(msg::invalidValue);
  result.k = static_cast<std::int32_t>(busy);
  return result;
}

// The phase station's keys; the row of a phase vector among those of its
// total is that of its sorted tuple of phases.
struct PhaseKeys {
  HObject* owner;
  std::int32_t phases;
  ScratchArray<std::int32_t> counts;
  ScratchArray<std::int32_t> tuple;

  ClockKey read(PyObject* key) const { return keyFromPy(owner, key, phases, nullptr); }
  // Must run before place, which writes one entry per busy server into tuple; most has to cover
  // the largest such number.
  void prepare(std::int32_t most) { tuple.reset(static_cast<std::size_t>(most) + 1); }
  ClockKey place(PyObject* key, const RankTerms& terms, std::int64_t& row) const {
    ClockKey k = keyFromPy(owner, key, phases, counts.get());
    std::int32_t q = 0;
    // Expands counts into phases in ascending order, the sorted form multisetRank is given: counts
    // (2, 0, 1) become 1, 1, 3.
    for (std::int32_t i = 0; i < phases; ++i)
      for (std::int32_t c = 0; c < counts[i]; ++c) tuple[q++] = i + 1;
    row = multisetRank(tuple.get(), k.k, terms);
    return k;
  }
};

}  // namespace

PyObject* PhaseState_toPy(HObject* owner, ClockState* s, std::int32_t phases) {
  // The tuples are wide enough for the largest clock held, even where that exceeds the law's
  // number of phases.
  const std::int32_t width = std::max(phases, s->maxClock);
  PyRef dict(hostChecked(PyDict_New()));
  // These start values leave low above high when every group is empty, so the loop over n does not
  // run and the dict comes back empty.
  std::int64_t low = INT64_MAX;
  std::int64_t high = INT64_MIN;
  std::int32_t lastClocks = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    low = std::min<std::int64_t>(low, g.firstCount);
    high = std::max<std::int64_t>(high, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
    // Groups ascend in clocks, so the last one that is not empty has the most, and r is sized for
    // it.
    lastClocks = s->firstClocks + i;
  }
  ScratchArray<std::int32_t> r(static_cast<std::size_t>(lastClocks) + 1);
  // A dict keeps insertion order: going up in n and sorting within each n gives the same key order
  // however the groups are laid out.
  for (std::int64_t n = low; n <= high; ++n) {
    PyRef row(hostChecked(PyList_New(0)));
    for (std::int32_t i = 0; i < s->groupCount; ++i) {
      const ClockGroup& g = groupsOf(s)[i];
      if (g.counts == 0 || n < g.firstCount || n >= static_cast<std::int64_t>(g.firstCount) + g.counts) continue;
      const std::int32_t k = s->firstClocks + i;
      // A group stores one row per multiset and one column per n. With firstCount 3 and counts 4,
      // n = 5 starts at column 2 and reads entries 2, 6, 10 and so on.
      const double* e = entriesOf(s) + g.start + (n - g.firstCount);
      firstMultiset(r.get(), k);
      std::int64_t q = 0;
      do {
        const double p = e[q++ * g.counts];
        // In a do-while, continue goes to the condition, so nextMultiset still advances; q has
        // already moved, and the two stay in step.
        if (!(p > 0)) continue;
        PyRef counts(hostChecked(PyTuple_New(width)));
        std::int32_t c = 0;
        for (std::int32_t phase = 1; phase <= width; ++phase) {
          std::int32_t here = 0;
          while (c < k && r[c] == phase) ++c, ++here;
          PyTuple_SET_ITEM(counts.get(), phase - 1, Int_toPy(owner, here));
        }
        PyRef value(Real_toPy(owner, p));
        PyRef pair(hostChecked(PyTuple_Pack(2, counts.get(), value.get())));
        if (PyList_Append(row.get(), pair.get()) < 0) throw HostErrorSet{};
      } while (nextMultiset(r.get(), k, s->maxClock));
    }
    // Tuples compare by their first item, and no two pairs of one n share their counts, so the
    // order never depends on the probabilities.
    if (PyList_Sort(row.get()) < 0) throw HostErrorSet{};
    PyRef count(Int_toPy(owner, static_cast<std::int32_t>(n)));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row.get()); ++j) {
      PyObject* pair = PyList_GET_ITEM(row.get(), j);
      PyRef key(hostChecked(PyTuple_Pack(2, count.get(), PyTuple_GET_ITEM(pair, 0))));
      if (PyDict_SetItem(dict.get(), key.get(), PyTuple_GET_ITEM(pair, 1)) < 0) throw HostErrorSet{};
    }
  }
  return dict.release();
}

ClockState* PhaseState_fromPy(HObject* owner, PyObject* object, std::int32_t phases, std::int64_t stateLimit) {
  // tuple starts empty because its size depends on the dict's keys; prepare gives it room.
  PhaseKeys keys{owner, phases, ScratchArray<std::int32_t>(static_cast<std::size_t>(phases)), {}};
  return clockStateFromDict(owner, object, stateLimit, keys);
}

PyObject* PhaseLaw_toPy(HObject* owner, PhaseLaw* law) {
  const std::int32_t m = law->phases;
  PyRef start(realList(owner, startOf(law), m));
  PyRef rows(hostChecked(PyList_New(m)));
  for (std::int32_t i = 0; i < m; ++i) PyList_SET_ITEM(rows.get(), i, realList(owner, movesOf(law) + i * m, m));
  return hostChecked(PyTuple_Pack(2, start.get(), rows.get()));
}

PhaseLaw* PhaseLaw_fromPy(HObject* owner, PyObject* object) {
  sequenceLength(object, 2);
  PyObject* start = PySequence_Fast_GET_ITEM(object, 0);
  PyObject* rows = PySequence_Fast_GET_ITEM(object, 1);
  // The length of alpha fixes m; T must then have m rows of m items, so a ragged matrix is
  // refused.
  const Py_ssize_t m = sequenceLength(start, -1);
  sequenceLength(rows, m);
  // Checked before the allocations: m * m is at most 16,777,216 doubles.
  if (m == 0 || m > 4096) fail(msg::invalidValue);
  ScratchArray<double> alpha(static_cast<std::size_t>(m));
  ScratchArray<double> T(static_cast<std::size_t>(m * m));
  for (Py_ssize_t i = 0; i < m; ++i) alpha[i] = Real_fromPy(owner, PySequence_Fast_GET_ITEM(start, i));
  for (Py_ssize_t i = 0; i < m; ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(rows, i);
    sequenceLength(row, m);
    for (Py_ssize_t j = 0; j < m; ++j) T[i * m + j] = Real_fromPy(owner, PySequence_Fast_GET_ITEM(row, j));
  }
  return createPhaseLaw(owner, static_cast<std::int32_t>(m), alpha.get(), T.get());
}

// The argument only selects the overload and is not read; the tag must equal the one encodeRecord
// writes.
const char* recordTag(PhaseLaw*) { return "phase_law"; }

// ("phase_law", phases, zeroMass, alpha then T then t), the doubles as bytes.
PyObject* encodeRecord(StateWriter&, PhaseLaw* law) {
  const std::int64_t m = law->phases;
  PyRef zeroMass(doublesToPy(&law->zeroMass, 1));
  // One run of doubles starting at alpha covers all three parts: for m = 3 it is 3 + 9 + 3 = 15.
  PyRef values(doublesToPy(startOf(law), m * m + 2 * m));
  return hostChecked(Py_BuildValue("(siOO)", "phase_law", law->phases, zeroMass.get(), values.get()));
}

// The sizes are checked before anything is taken, the law after it is read.
PhaseLaw* decodeRecord(StateReader& reader, PyObject* tuple, PhaseLaw*) {
  std::int32_t phases = int32FromPy(item(tuple, 4, 1));
  PyObject* zeroMass = item(tuple, 4, 2);
  PyObject* values = item(tuple, 4, 3);
  // The product is taken in 64 bits, so it cannot wrap; the largest number of phases let through
  // is 11585.
  if (phases < 1 ||
      static_cast<std::uint64_t>(phases) * static_cast<std::uint64_t>(phases) > (std::uint64_t{1} << 27) ||
      doubleCount(zeroMass) != 1)
    fail(msg::invalidValue);
  const std::int64_t m = phases;
  if (doubleCount(values) != m * m + 2 * m) fail(msg::invalidValue);
  PhaseLaw* law = allocatePhaseLaw(reader.owner(), phases);
  readProbabilities(zeroMass, &law->zeroMass);
  readProbabilities(values, startOf(law));
  // Runs last because it judges the filled law, which is not returned unless it holds.
  if (!phaseLawHolds(law)) fail(msg::invalidValue);
  return law;
}

}  // namespace hulvo
