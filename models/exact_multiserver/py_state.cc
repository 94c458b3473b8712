// internal_state of ExactMultiserver: {(n, (r1, ..., rk)): p}, the clocks of
// each key sorted, only states of positive probability, keys ascending.
#include <algorithm>
#include <cmath>

#include "host/scalar_convert.h"
#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/py_state.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// Owns references to a run of objects; drops them on every path.
class PyRefs {
 public:
  explicit PyRefs(std::size_t n) : objects_(n) {}
  // An exception can end the filling halfway, so slots not yet filled must be null, which
  // Py_XDECREF skips.
  ~PyRefs() {
    for (std::size_t i = 0; i < objects_.size(); ++i) Py_XDECREF(objects_[i]);
  }
  // Assigning through the slot hands over an owned reference and does not drop an earlier one, so
  // each slot is to be filled once.
  PyObject*& operator[](std::size_t i) const { return objects_[i]; }

 private:
  ScratchArray<PyObject*> objects_;
};

// PyTuple_SET_ITEM steals the reference, so the new ints need no holder of their own. With k = 0
// the result is the empty tuple.
PyObject* clocksTuple(HObject* owner, const std::int32_t* r, std::int32_t k) {
  PyRef tuple(hostChecked(PyTuple_New(k)));
  for (std::int32_t i = 0; i < k; ++i) PyTuple_SET_ITEM(tuple.get(), i, Int_toPy(owner, r[i]));
  return tuple.release();
}

}  // namespace

// A probability as a weight, as the pmf conversion takes it.
double stateWeightFromPy(HObject* owner, PyObject* object) {
  double weight = Real_fromPy(owner, object);
  // An infinity or NaN would spoil the total that all entries are later divided by. Negative
  // finite weights pass here and are left out by forEachStateEntry.
  if (!std::isfinite(weight)) fail(msg::invalidValue);
  return weight;
}

// The key (5, (2, 1)) gives n = 5, k = 2 and largest = 2. The clocks are copied in the order of
// the key; sorting is left to the caller.
ClockKey clockKeyFromPy(HObject* owner, PyObject* key, std::int32_t* clocks, std::size_t room) {
  if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) fail(msg::invalidValue);
  PyObject* count = PyTuple_GET_ITEM(key, 0);
  PyObject* tuple = PyTuple_GET_ITEM(key, 1);
  if (!PyLong_Check(count) || !PyTuple_Check(tuple)) fail(msg::invalidValue);
  ClockKey result{Int_fromPy(owner, count), 0, 0};
  Py_ssize_t k = PyTuple_GET_SIZE(tuple);
  // As k is at least 0, this also refuses a negative n, even with no clocks. It bounds k by a
  // 32-bit count too, which makes the narrowing below exact.
  if (k > result.n) fail(msg::invalidValue);
  result.k = static_cast<std::int32_t>(k);
  for (Py_ssize_t i = 0; i < k; ++i) {
    PyObject* element = PyTuple_GET_ITEM(tuple, i);
    if (!PyLong_Check(element)) fail(msg::invalidValue);
    std::int32_t r = Int_fromPy(owner, element);
    if (r < 1) fail(msg::invalidValue);
    result.largest = std::max(result.largest, r);
    // Clocks beyond the room are still checked and counted, just not stored, so the same function
    // serves a pass that wants no copy.
    if (clocks != nullptr && static_cast<std::size_t>(i) < room) clocks[i] = r;
  }
  return result;
}

// With first = 2 and sums 0.25, 0, 0.75 the result is {2: 0.25, 4: 0.75}.
PyObject* CountSums_toPy(HObject* h, const ScratchArray<double>& sums, std::int64_t first) {
  PyRef dict(hostChecked(PyDict_New()));
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (!(sums[i] > 0)) continue;
    PyRef key(Int_toPy(h, static_cast<std::int32_t>(first + static_cast<std::int64_t>(i))));
    PyRef value(Real_toPy(h, sums[i]));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw HostErrorSet{};
  }
  return dict.release();
}

double meanOfCountSums(const ScratchArray<double>& sums, std::int64_t first) {
  double mean = 0.0;
  for (std::size_t i = 0; i < sums.size(); ++i)
    mean += static_cast<double>(first + static_cast<std::int64_t>(i)) * sums[i];
  return mean;
}

// Works in two stages: the clock tuples of all rows are made first, then the counts are walked
// upwards and each positive entry is paired with its tuple. Sharing the tuples matters because one
// row serves every count of its group.
PyObject* ClockState_toPy(HObject* owner, ClockState* s) {
  PyRef dict(hostChecked(PyDict_New()));
  // The clock tuples of every row of every group, made once.
  std::int64_t allRows = 0;
  // Group i holds the states with firstClocks + i clocks, so firstClocks = 1 and three groups end
  // at 3 clocks.
  std::int32_t lastClocks = s->firstClocks + s->groupCount - 1;
  for (std::int32_t i = 0; i < s->groupCount; ++i)
    if (groupsOf(s)[i].counts > 0) allRows += groupRows(s, i);
  PyRefs tuples(static_cast<std::size_t>(allRows));
  ScratchArray<std::int64_t> firstRow(static_cast<std::size_t>(s->groupCount));
  // The extra slot keeps the array from being empty when the only group has no clocks.
  ScratchArray<std::int32_t> r(static_cast<std::size_t>(lastClocks) + 1);
  std::int64_t next = 0;
  std::int64_t low = INT64_MAX;
  std::int64_t high = INT64_MIN;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    // Row q of group i finds its tuple at firstRow[i] + q.
    firstRow[static_cast<std::size_t>(i)] = next;
    if (g.counts == 0) continue;
    // If every group is empty, low stays above high, the loop over counts never runs and the
    // result is an empty dictionary.
    low = std::min<std::int64_t>(low, g.firstCount);
    high = std::max<std::int64_t>(high, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
    std::int32_t k = s->firstClocks + i;
    firstMultiset(r.get(), k);
    // The multisets must come in the order of the rows, since the tuple made in turn q is later
    // paired with the entries of row q. With two clocks and maxClock 2 there are three: (1, 1),
    // (1, 2) and (2, 2). The body runs first because zero clocks still have one row, the empty
    // tuple.
    do {
      tuples[static_cast<std::size_t>(next++)] = clocksTuple(owner, r.get(), k);
    } while (nextMultiset(r.get(), k, s->maxClock));
  }
  // Count by count; where several groups share a count their keys are sorted.
  for (std::int64_t n = low; n <= high; ++n) {
    PyRef row(hostChecked(PyList_New(0)));
    std::int32_t groupsHere = 0;
    for (std::int32_t i = 0; i < s->groupCount; ++i) {
      const ClockGroup& g = groupsOf(s)[i];
      if (g.counts == 0 || n < g.firstCount || n >= static_cast<std::int64_t>(g.firstCount) + g.counts) continue;
      ++groupsHere;
      // Entries lie row by row, one per count, so e is row 0 at count n and the next row is
      // g.counts further. With start 10, firstCount 2, counts 3 and n = 4, row 0 is entry 12 and
      // row 1 is entry 15.
      const double* e = entriesOf(s) + g.start + (n - g.firstCount);
      std::int64_t rows = groupRows(s, i);
      for (std::int64_t q = 0; q < rows; ++q) {
        double p = e[q * g.counts];
        if (!(p > 0)) continue;
        PyRef value(Real_toPy(owner, p));
        PyRef pair(hostChecked(PyTuple_Pack(2, tuples[static_cast<std::size_t>(firstRow[i] + q)], value.get())));
        if (PyList_Append(row.get(), pair.get()) < 0) throw HostErrorSet{};
      }
    }
    // Pairs compare by their clock tuples first, and these are distinct, so the probabilities
    // never decide the order. A single group is left in its row order.
    if (groupsHere > 1 && PyList_Sort(row.get()) < 0) throw HostErrorSet{};
    PyRef count(Int_toPy(owner, static_cast<std::int32_t>(n)));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row.get()); ++j) {
      PyObject* pair = PyList_GET_ITEM(row.get(), j);
      PyRef key(hostChecked(PyTuple_Pack(2, count.get(), PyTuple_GET_ITEM(pair, 0))));
      // Dictionaries keep insertion order, so adding the rows count by count is what makes the
      // keys ascend.
      if (PyDict_SetItem(dict.get(), key.get(), PyTuple_GET_ITEM(pair, 1)) < 0) throw HostErrorSet{};
    }
  }
  return dict.release();
}

namespace {

// The exact station's keys: (n, clocks), sorted for their row.
struct ClockKeys {
  HObject* owner;
  ScratchArray<std::int32_t> clocks;

  ClockKey read(PyObject* key) const { return clockKeyFromPy(owner, key, nullptr, 0); }
  // most is the largest number of clocks among the kept keys, so every key placed later fits.
  void prepare(std::int32_t most) { clocks.reset(static_cast<std::size_t>(most) + 1); }
  ClockKey place(PyObject* key, const RankTerms& terms, std::int64_t& row) const {
    ClockKey k = clockKeyFromPy(owner, key, clocks.get(), clocks.size());
    // Ranks are defined on sorted clocks. Sorting sends (3, 1) and (1, 3) to the same row, where
    // their weights add up.
    std::sort(clocks.get(), clocks.get() + k.k);
    row = multisetRank(clocks.get(), k.k, terms);
    return k;
  }
};

}  // namespace

void checkStateDict(PyObject* object) {
  // The type comes first because PyDict_Size returns -1 and sets an interpreter error for anything
  // but a dictionary.
  if (!PyDict_Check(object)) fail(msg::invalidValue);
  if (PyDict_Size(object) == 0) fail(msg::emptyDictionary);
}

ClockState* ClockState_fromPy(HObject* owner, PyObject* object, std::int64_t stateLimit) {
  ClockKeys keys{owner, {}};
  return clockStateFromDict(owner, object, stateLimit, keys);
}

const char* recordTag(ClockState*) { return "clock_state"; }

// ("clock_state", maxClock, firstClocks, ((firstCount, counts), ...), entries).
PyObject* encodeRecord(StateWriter&, ClockState* s) {
  PyRef groups(hostChecked(PyTuple_New(s->groupCount)));
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    PyTuple_SET_ITEM(groups.get(), i, hostChecked(Py_BuildValue("(ii)", g.firstCount, g.counts)));
  }
  PyRef entries(doublesToPy(entriesOf(s), s->states));
  // The O format takes new references, so the holders still drop their own. The positions must
  // agree with those decodeRecord reads.
  return hostChecked(Py_BuildValue("(siiOO)", "clock_state", s->maxClock, s->firstClocks, groups.get(), entries.get()));
}

// The layout is rebuilt from the groups and must hold exactly the entries
// given, so the record is what the layout code would have made.
ClockState* decodeRecord(StateReader& reader, PyObject* tuple, ClockState*) {
  std::int32_t maxClock = int32FromPy(item(tuple, 5, 1));
  std::int32_t firstClocks = int32FromPy(item(tuple, 5, 2));
  PyObject* groups = item(tuple, 5, 3);
  PyObject* entries = item(tuple, 5, 4);
  if (!PyTuple_Check(groups) || PyTuple_GET_SIZE(groups) < 1) fail(msg::invalidValue);
  Py_ssize_t groupCount = PyTuple_GET_SIZE(groups);
  // The bound is tested by subtraction, so the highest number of clocks, firstClocks + groupCount
  // - 1, is known to fit in 32 bits before it is computed.
  if (maxClock < 1 || firstClocks < 0 || groupCount - 1 > INT32_MAX - firstClocks) fail(msg::invalidValue);
  ClockLayout layout;
  startLayout(layout, maxClock, firstClocks, static_cast<std::int32_t>(firstClocks + groupCount - 1));
  for (Py_ssize_t i = 0; i < groupCount; ++i) {
    PyObject* group = PyTuple_GET_ITEM(groups, i);
    std::int32_t firstCount = int32FromPy(item(group, 2, 0));
    std::int32_t counts = int32FromPy(item(group, 2, 1));
    // The last count, firstCount + counts - 1, must fit in 32 bits: firstCount INT32_MAX passes
    // with counts 1 and fails with 2. An empty group may carry any firstCount, as it holds no
    // entries.
    if (counts < 0 || (counts > 0 && (firstCount < 0 || firstCount > INT32_MAX - (counts - 1))))
      fail(msg::invalidValue);
    layout.groups[static_cast<std::size_t>(i)] = ClockGroup{firstCount, counts, 0};
  }
  // Compared before allocating, so the record has exactly one slot for each probability read into
  // it.
  if (layoutStates(layout) != static_cast<std::uint64_t>(doubleCount(entries))) fail(msg::invalidValue);
  // The entries are not yet set here, so the record must not be used before readProbabilities has
  // filled them.
  ClockState* s = allocateUnfilledClockState(reader.owner(), layout);
  readProbabilities(entries, entriesOf(s));
  return s;
}

}  // namespace hulvo
