/*
 * Converts probability mass functions between interpreter objects and arena records, in both
 * directions. On the way out, a compound record becomes a tuple by recursion, and any other record
 * is walked sample by sample into a dict. On the way in, the first key of a dict selects the
 * simple or the joint reader, which feeds the entries as weights into an accumulator that then
 * builds the record. Errors leave as exceptions, so new interpreter objects stay in a PyRef until
 * they are handed out.
 */
#include "host/pmf_convert.h"

#include <cmath>

#include "host/scalar_convert.h"
#include "pmf/accumulator.h"
#include "pmf/sample_enumerator.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// Writes one dict entry per sample. It owns neither pointer: Pmf_toPy holds the dict in its PyRef
// for as long as the enumerator runs.
class SampleEnumeratorFor_toPy final : public SampleEnumerator {
 public:
  SampleEnumeratorFor_toPy(HObject* owner, Pmf* pmf, PyObject* target)
      : SampleEnumerator(pmf), owner(owner), target(target) {}

 private:
  void recordSample() override {
    PyRef key(depth == 1 ? Int_toPy(owner, path[1].value) : tupleKey());
    PyRef value(Real_toPy(owner, path[depth].probability));
    if (PyDict_SetItem(target, key.get(), value.get()) < 0) throw HostErrorSet{};
  }

  // The path counts from 1 and the tuple from 0, so values 3 and 1 at depth 2 give (3, 1).
  // PyTuple_SET_ITEM takes over each new reference; if a conversion throws midway, key releases
  // the partly filled tuple.
  PyObject* tupleKey() {
    PyRef key(hostChecked(PyTuple_New(depth)));
    for (std::int32_t k = 1; k <= depth; ++k) PyTuple_SET_ITEM(key.get(), k - 1, Int_toPy(owner, path[k].value));
    return key.release();
  }

  HObject* owner;
  PyObject* target;
};

// A probability as a weight: float first, then int; NaN and infinities would
// poison every later sum, so they are refused here.
double weightFromPy(HObject* owner, PyObject* object) {
  double weight = Real_fromPy(owner, object);
  if (!std::isfinite(weight)) fail(msg::invalidValue);
  return weight;
}

// The first d - 1 elements lead down through child accumulators and the last one receives the
// weight: (4, 0, 2) goes through child(4) and child(0), then puts 2. With d = 1 the loop is
// skipped and the weight goes straight into the accumulator passed in. Weights <= 0 return before
// the key is looked at.
void putFromPy(JointAccumulator* accumulator, HObject* owner, double probability, PyObject* key) {
  if (probability <= 0) return;
  std::int32_t d = accumulator->dimension;
  if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != d) fail(msg::invalidValue);
  Accumulator* current = accumulator;
  for (std::int32_t k = 0; k < d - 1; ++k) {
    PyObject* element = PyTuple_GET_ITEM(key, k);
    if (!PyLong_Check(element)) fail(msg::invalidValue);
    std::int32_t value = Int_fromPy(owner, element);
    auto* joint = static_cast<JointAccumulator*>(current);
    joint->include(value);
    current = joint->child(value);
  }
  PyObject* last = PyTuple_GET_ITEM(key, d - 1);
  if (!PyLong_Check(last)) fail(msg::invalidValue);
  current->putSingle(probability > 1.0 ? 1.0 : probability, Int_fromPy(owner, last));
}

Pmf* simpleFromDict(HObject* owner, PyObject* dict) {
  SimpleAccumulator accumulator(owner);
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &position, &key, &value)) {
    double weight = weightFromPy(owner, value);
    // pmfFromPy has looked at the first key only, so {0: 0.5, (1, 2): 0.5} is caught here, at its
    // second entry.
    if (!PyLong_Check(key)) fail(msg::invalidValue);
    accumulator.putSingle(weight, Int_fromPy(owner, key));
  }
  return accumulator.toPmf();
}

Pmf* jointFromDict(HObject* owner, PyObject* dict, Py_ssize_t dimension) {
  // A dimension-0 key has no element to read; one beyond the depth limit
  // would recurse too deep later.
  if (dimension < 1 || dimension > maxPmfDepth) fail(msg::invalidValue);
  JointAccumulator accumulator(owner, static_cast<std::int32_t>(dimension));
  Py_ssize_t position = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &position, &key, &value)) {
    putFromPy(&accumulator, owner, weightFromPy(owner, value), key);
  }
  return accumulator.toPmf();
}

// nesting counts the tuples around this object, and its limit bounds the recursion. An empty tuple
// is a valid compound pmf, while an empty dict fails with a message of its own.
Pmf* pmfFromPy(HObject* owner, PyObject* object, std::int32_t nesting) {
  if (PyTuple_Check(object)) {
    if (nesting >= maxPmfDepth) fail(msg::invalidValue);
    Py_ssize_t n = PyTuple_GET_SIZE(object);
    if (n > INT32_MAX) fail(msg::invalidValue);
    Pmf* pmf = allocateCompoundPmf(owner, static_cast<std::int32_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) components(pmf)[i] = pmfFromPy(owner, PyTuple_GET_ITEM(object, i), nesting + 1);
    return pmf;
  }
  if (PyDict_Check(object)) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    if (!PyDict_Next(object, &position, &key, &value)) fail(msg::emptyDictionary);
    if (PyLong_Check(key)) return simpleFromDict(owner, object);
    if (PyTuple_Check(key)) return jointFromDict(owner, object, PyTuple_GET_SIZE(key));
    fail(msg::invalidValue);
  }
  fail(msg::invalidValue);
}

}  // namespace

PyObject* Pmf_toPy(HObject* owner, Pmf* pmf) {
  if (pmf->kind == compoundKind) {
    std::int32_t n = pmf->compound.count;
    PyRef tuple(hostChecked(PyTuple_New(n)));
    for (std::int32_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, Pmf_toPy(owner, components(pmf)[i]));
    return tuple.release();
  }
  PyRef dict(hostChecked(PyDict_New()));
  SampleEnumeratorFor_toPy enumerator(owner, pmf, dict.get());
  enumerator.run();
  return dict.release();
}

Pmf* Pmf_fromPy(HObject* owner, PyObject* object) { return pmfFromPy(owner, object, 0); }

}  // namespace hulvo
