// internal_state of ExactNetworkMultiserver: one key per joint state of
// positive probability, a tuple of one (n, clocks) per node, each checked
// as ExactMultiserver checks its keys.
#include <algorithm>
#include <cstring>

#include "host/scalar_convert.h"
#include "models/exact_multiserver/py_state.h"
#include "models/exact_network_multiserver/py_state.h"
#include "runtime/errors.h"

namespace hulvo {

PyObject* JointState_toPy(HObject* owner, const JointState* s) {
  JointView v = viewOf(s);
  // Every node's (n, clocks) made once.
  const std::int64_t locals = v.localStart[v.nodes];
  PyRef parts(hostChecked(PyTuple_New(static_cast<Py_ssize_t>(locals))));
  for (std::int64_t j = 0; j < locals; ++j) {
    const std::int32_t* w = v.words + v.wordStart[j];
    PyRef clocks(hostChecked(PyTuple_New(w[1])));
    for (std::int32_t c = 0; c < w[1]; ++c) PyTuple_SET_ITEM(clocks.get(), c, Int_toPy(owner, w[2 + c]));
    PyRef n(Int_toPy(owner, w[0]));
    PyTuple_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(j), hostChecked(PyTuple_Pack(2, n.get(), clocks.get())));
  }
  PyRef dict(hostChecked(PyDict_New()));
  for (std::int64_t i = 0; i < v.states; ++i) {
    if (!(v.p[i] > 0)) continue;
    PyRef key(hostChecked(PyTuple_New(v.nodes)));
    for (std::int32_t node = 0; node < v.nodes; ++node) {
      PyObject* part = PyTuple_GET_ITEM(parts.get(), v.localStart[node] + v.keys[i * v.nodes + node]);
      Py_INCREF(part);
      PyTuple_SET_ITEM(key.get(), node, part);
    }
    PyRef value(Real_toPy(owner, v.p[i]));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw HostErrorSet{};
  }
  return dict.release();
}

JointState* JointState_fromPy(HObject* owner, PyObject* object, std::int32_t nodes, std::int64_t stateLimit) {
  checkStateDict(object);
  // First pass: every entry checked, and the room for the most clocks.
  std::int32_t most = 0;
  bool any = false;
  forEachStateEntry(owner, object, [&](PyObject* key, double) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != nodes) fail(msg::invalidValue);
    for (std::int32_t i = 0; i < nodes; ++i)
      most = std::max(most, clockKeyFromPy(owner, PyTuple_GET_ITEM(key, i), nullptr, 0).k);
    any = true;
  });
  if (!any) fail(msg::emptyPmf);
  // Second pass: the weights, merged where keys differ only in the order of
  // their clocks.
  LocalTables tables(nodes);
  JointStates states(nodes, stateLimit);
  ScratchArray<std::int32_t> clocks(static_cast<std::size_t>(most) + 1);
  ScratchArray<std::int32_t> word(static_cast<std::size_t>(nodes));
  double total = 0;
  forEachStateEntry(owner, object, [&](PyObject* key, double w) {
    for (std::int32_t i = 0; i < nodes; ++i) {
      ClockKey k = clockKeyFromPy(owner, PyTuple_GET_ITEM(key, i), clocks.get(), clocks.size());
      std::sort(clocks.get(), clocks.get() + k.k);
      word[i] = tables[i].intern(k.n, k.k, clocks.get());
    }
    w = w > 1.0 ? 1.0 : w;
    states.add(word.get(), w);
    total += w;
  });
  return buildJointState(owner, nodes, tables, states, total);
}

const char* recordTag(JointState*) { return "joint_state"; }

namespace {

PyObject* bytesOf(const void* data, std::int64_t count, std::size_t unit) {
  return hostChecked(PyBytes_FromStringAndSize(static_cast<const char*>(data),
                                               static_cast<Py_ssize_t>(count * static_cast<std::int64_t>(unit))));
}

// The number of `unit`-byte words in a bytes object.
std::int64_t wordCount(PyObject* bytes, std::size_t unit) {
  if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) % static_cast<Py_ssize_t>(unit) != 0) fail(msg::invalidValue);
  return PyBytes_GET_SIZE(bytes) / static_cast<Py_ssize_t>(unit);
}

void copyBytes(void* into, PyObject* bytes) {
  std::memcpy(into, PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

// Whether a record read back is one buildJointState makes: every node's
// per-node states well formed ((n, k, k clocks from 1 ascending), k <= n),
// strictly ascending and each in use; every key naming per-node states of
// its nodes, the keys strictly ascending; every probability positive.
bool jointStateHolds(const JointState* s) {
  JointView v = viewOf(s);
  if (v.localStart[0] != 0 || v.wordStart[0] != 0 || v.wordStart[s->locals] != s->words) return false;
  for (std::int32_t i = 0; i < v.nodes; ++i)
    if (v.localStart[i + 1] <= v.localStart[i] || v.localStart[i + 1] > s->locals) return false;
  if (v.localStart[v.nodes] != s->locals) return false;
  for (std::int64_t j = 0; j < s->locals; ++j) {
    std::int64_t at = v.wordStart[j];
    if (at < 0 || at > s->words - 2) return false;
    const std::int32_t* w = v.words + at;
    if (w[1] < 0 || w[1] > w[0] || v.wordStart[j + 1] != at + 2 + w[1]) return false;
    for (std::int32_t c = 0; c < w[1]; ++c)
      if (w[2 + c] < 1 || (c > 0 && w[2 + c] < w[1 + c])) return false;
  }
  ScratchArray<std::uint8_t> used(static_cast<std::size_t>(s->locals));
  for (std::int32_t i = 0; i < v.nodes; ++i)
    for (std::int64_t j = v.localStart[i] + 1; j < v.localStart[i + 1]; ++j)
      if (!localLess(v.words + v.wordStart[j - 1], v.words + v.wordStart[j])) return false;
  for (std::int64_t q = 0; q < v.states; ++q) {
    const std::int32_t* key = v.keys + q * v.nodes;
    for (std::int32_t i = 0; i < v.nodes; ++i) {
      if (key[i] < 0 || key[i] >= v.localStart[i + 1] - v.localStart[i]) return false;
      used[static_cast<std::size_t>(v.localStart[i] + key[i])] = 1;
    }
    if (q > 0 && !std::lexicographical_compare(key - v.nodes, key, key, key + v.nodes)) return false;
    if (!(v.p[q] > 0)) return false;
  }
  for (std::int64_t j = 0; j < s->locals; ++j)
    if (!used[static_cast<std::size_t>(j)]) return false;
  return true;
}

}  // namespace

// ("joint_state", nodes, localStart, wordStart, words, keys, p), every
// array as the bytes it is stored in.
PyObject* encodeRecord(StateWriter&, JointState* s) {
  JointView v = viewOf(s);
  PyRef localStart(bytesOf(v.localStart, s->nodes + 1, 8));
  PyRef wordStart(bytesOf(v.wordStart, s->locals + 1, 8));
  PyRef words(bytesOf(v.words, s->words, 4));
  PyRef keys(bytesOf(v.keys, s->states * s->nodes, 4));
  PyRef p(doublesToPy(v.p, s->states));
  return hostChecked(Py_BuildValue("(siOOOOO)", "joint_state", s->nodes, localStart.get(), wordStart.get(), words.get(),
                                   keys.get(), p.get()));
}

// The sizes are checked before the record is taken, its contents after
// they are read into it.
JointState* decodeRecord(StateReader& reader, PyObject* tuple, JointState*) {
  std::int32_t nodes = int32FromPy(item(tuple, 7, 1));
  PyObject* localStart = item(tuple, 7, 2);
  PyObject* wordStart = item(tuple, 7, 3);
  PyObject* words = item(tuple, 7, 4);
  PyObject* keys = item(tuple, 7, 5);
  PyObject* p = item(tuple, 7, 6);
  if (nodes < 1 || wordCount(localStart, 8) != static_cast<std::int64_t>(nodes) + 1) fail(msg::invalidValue);
  std::int64_t locals = wordCount(wordStart, 8) - 1;
  std::int64_t wordTotal = wordCount(words, 4);
  std::int64_t states = doubleCount(p);
  if (locals < nodes || states < 1 || wordCount(keys, 4) != states * nodes) fail(msg::invalidValue);
  JointState* s = allocateJointState(reader.owner(), nodes, locals, wordTotal, states);
  JointParts parts = partsOf(s);
  copyBytes(parts.localStart, localStart);
  copyBytes(parts.wordStart, wordStart);
  copyBytes(parts.words, words);
  copyBytes(parts.keys, keys);
  readProbabilities(p, parts.p);
  if (!jointStateHolds(s)) fail(msg::invalidValue);
  return s;
}

}  // namespace hulvo
