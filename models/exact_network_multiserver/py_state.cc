// internal_state of ExactNetworkMultiserver: one key per joint state of
// positive probability, a tuple of one (n, clocks) per node, each checked
// as ExactMultiserver checks its keys.
#include <algorithm>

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
  if (!PyDict_Check(object)) fail(msg::invalidValue);
  if (PyDict_Size(object) == 0) fail(msg::emptyDictionary);
  // First pass: every entry checked, and the room for the most clocks.
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  std::int32_t most = 0;
  bool any = false;
  while (PyDict_Next(object, &position, &key, &value)) {
    if (stateWeightFromPy(owner, value) <= 0) continue;
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != nodes) fail(msg::invalidValue);
    for (std::int32_t i = 0; i < nodes; ++i)
      most = std::max(most, clockKeyFromPy(owner, PyTuple_GET_ITEM(key, i), nullptr, 0).k);
    any = true;
  }
  if (!any) fail(msg::emptyPmf);
  // Second pass: the weights, merged where keys differ only in the order of
  // their clocks.
  LocalTables tables(nodes);
  JointStates states(nodes, stateLimit);
  ScratchArray<std::int32_t> clocks(static_cast<std::size_t>(most) + 1);
  ScratchArray<std::int32_t> word(static_cast<std::size_t>(nodes));
  double total = 0;
  position = 0;
  while (PyDict_Next(object, &position, &key, &value)) {
    double w = stateWeightFromPy(owner, value);
    if (w <= 0) continue;
    for (std::int32_t i = 0; i < nodes; ++i) {
      ClockKey k = clockKeyFromPy(owner, PyTuple_GET_ITEM(key, i), clocks.get(), clocks.size());
      std::sort(clocks.get(), clocks.get() + k.k);
      word[i] = tables[i].intern(k.n, k.k, clocks.get());
    }
    w = w > 1.0 ? 1.0 : w;
    states.add(word.get(), w);
    total += w;
  }
  return buildJointState(owner, nodes, tables, states, total);
}

}  // namespace hulvo
