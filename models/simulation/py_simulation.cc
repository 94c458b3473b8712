// hulvo.simulate_block: the simulation's plain data in, counts of N out.
// Every argument is a list (or tuple) of ints and floats; hulvo_tools builds
// them from a model and merges the blocks.
#include <cstring>
#include <limits>

#include "host/bridge.h"
#include "models/simulation/simulation.h"
#include "runtime/errors.h"

using namespace hulvo;

namespace {

// A borrowed sequence's items; "Invalid value" for anything but a list or tuple.
class Items {
 public:
  explicit Items(PyObject* object) {
    // PySequence_Fast alone would take any iterable and copy it into a new list; with this test
    // first, what it returns is the caller's own list or tuple with one more reference.
    if (!PyList_Check(object) && !PyTuple_Check(object)) fail(msg::invalidValue);
    sequence_ = PySequence_Fast(object, "");
    hostChecked(sequence_);
  }
  // The destructor gives back one reference, so a copied Items would give the same one back twice.
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { Py_XDECREF(sequence_); }
  Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(sequence_); }
  // The result is borrowed and the index is not checked against the size, so callers loop up to
  // size() or call expectLength first.
  PyObject* operator[](Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(sequence_, i); }

 private:
  PyObject* sequence_ = nullptr;
};

// Python's bool is a subclass of int, so True passes as 1 here and in the other converters.
std::int64_t integer(PyObject* object) {
  if (!PyLong_Check(object)) fail(msg::invalidValue);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // On overflow the call returns -1 and sets no Python exception, so the flag has to be looked at
  // before the -1 below.
  if (overflow != 0) fail(msg::invalidValue);
  // -1 is also a proper value (no routing, no capacity limit); only a pending exception tells an
  // error from it.
  if (value == -1 && PyErr_Occurred()) throw HostErrorSet{};
  return value;
}

std::uint64_t unsignedInteger(PyObject* object) {
  if (!PyLong_Check(object)) fail(msg::invalidValue);
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The pending OverflowError is dropped so that the caller gets "Invalid value" instead.
    PyErr_Clear();  // negative or beyond 64 bits
    fail(msg::invalidValue);
  }
  return value;
}

std::int32_t smallInteger(PyObject* object) {
  const std::int64_t value = integer(object);
  // Tested before the cast, which would otherwise wrap: 2147483648 passes integer() but would come
  // out as -2147483648.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    fail(msg::invalidValue);
  return static_cast<std::int32_t>(value);
}

// NaN and infinities pass through here; the range of a value is left to the code that uses it.
double real(PyObject* object) {
  if (!PyFloat_Check(object) && !PyLong_Check(object)) fail(msg::invalidValue);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an int beyond the range of double
    fail(msg::invalidValue);
  }
  return value;
}

// Converts item by item; when convert throws, the vector and the reference held by items are
// released on the way out.
template <class T, class Convert>
std::vector<T> list(PyObject* object, Convert convert) {
  const Items items(object);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(items.size()));
  for (Py_ssize_t i = 0; i < items.size(); ++i) out.push_back(convert(items[i]));
  return out;
}

void expectLength(const Items& items, Py_ssize_t length) {
  if (items.size() != length) fail(msg::invalidValue);
}

// Reads arguments 0 to 6 and converts types only. Whether lengths agree, indexes exist and values
// are in range is checked by prepare() when simulate() runs.
simulation::Model model(PyObject* const* a, PyObject* stations) {
  simulation::Model m;
  m.service = list<std::int32_t>(a[3], smallInteger);
  m.routing = list<std::int32_t>(a[4], smallInteger);
  // The number of nodes is taken from the length of service, so that length must fit 32 bits
  // before the cast below.
  if (m.service.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) fail(msg::invalidValue);
  m.nodes = static_cast<std::int32_t>(m.service.size());
  m.steps = smallInteger(a[6]);
  {
    const Items distributions(a[0]);
    for (Py_ssize_t i = 0; i < distributions.size(); ++i) {
      const Items d(distributions[i]);  // (offset, [weight, ...])
      expectLength(d, 2);
      m.distributions.push_back({integer(d[0]), list<double>(d[1], real)});
    }
  }
  m.servers = list<std::int64_t>(a[1], integer);
  m.arrivals = list<std::int32_t>(a[2], smallInteger);
  const Items start(a[5]);
  for (Py_ssize_t i = 0; i < start.size(); ++i) {
    // Without representative servers, a layout for two nodes may hold the entry 3, 2, 1, 4, 0, 0:
    // three entities at the first node, two of them in service with remaining times 1 and 4, then
    // an empty second node.
    const Items f(start[i]);  // (nodes, weights, layout, representative servers)
    expectLength(f, 4);
    m.start.push_back({list<std::int32_t>(f[0], smallInteger), list<double>(f[1], real),
                       list<std::int64_t>(f[2], integer), smallInteger(f[3])});
  }
  // An empty list leaves m.stations empty, which gives the same result as None: no histograms of
  // losses or abandonment.
  if (stations != nullptr) {
    const Items items(stations);
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
      const Items st(items[i]);  // (capacity, abandonment, [phase tables])
      expectLength(st, 3);
      m.stations.push_back({integer(st[0]), real(st[1]), list<std::int32_t>(st[2], smallInteger)});
    }
  }
  return m;
}

// Sets items at, at + 1 of `tuple` to the histogram's width and its counts as bytes.
void putHistogram(PyObject* tuple, Py_ssize_t at, const simulation::Histogram& c) {
  PyObject* width = hostChecked(PyLong_FromLongLong(c.width));
  // The tuple takes over the reference, so width needs no release of its own, even if making the
  // bytes fails next.
  PyTuple_SET_ITEM(tuple, at, width);
  // Eight bytes per count: 2 steps and width 8 make 3 x 8 counts, 192 bytes. The buffer starts
  // uninitialised and is filled at once by the copy below.
  PyObject* bytes = hostChecked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(c.counts.size() * 8)));
  std::memcpy(PyBytes_AS_STRING(bytes), c.counts.data(), c.counts.size() * 8);
  PyTuple_SET_ITEM(tuple, at + 1, bytes);
}

PyObject* countsToPy(const std::vector<simulation::NodeCounts>& counts, bool counted) {
  PyRef out(hostChecked(PyList_New(static_cast<Py_ssize_t>(counts.size()))));
  for (std::size_t j = 0; j < counts.size(); ++j) {
    const simulation::NodeCounts& c = counts[j];
    PyObject* node = hostChecked(PyTuple_New(counted ? 6 : 2));
    // The list owns the node's tuple before it is filled, so a failure in putHistogram releases it
    // together with the list.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), node);
    putHistogram(node, 0, c);
    if (counted) {
      putHistogram(node, 2, c.lost);
      putHistogram(node, 4, c.abandoned);
    }
  }
  return out.release();
}

// No C++ exception may pass into the interpreter's C frames, so everything, argument parsing
// included, happens inside the try.
PyObject* simulateBlock(PyObject*, PyObject* const* args, Py_ssize_t count) {
  try {
    // Checked before any argument is read, since args holds just count pointers; args[10] is
    // touched only when count is 11.
    if (count != 10 && count != 11) fail(msg::invalidValue);
    const simulation::Model m = model(args, count == 11 && args[10] != Py_None ? args[10] : nullptr);
    const std::uint64_t seed = unsignedInteger(args[7]);
    const std::uint64_t first = unsignedInteger(args[8]);
    const std::uint64_t replications = unsignedInteger(args[9]);
    // Keeps first + replications from wrapping around 64 bits. With first = 2^64 - 2 one
    // replication is accepted and two are refused.
    if (replications > std::numeric_limits<std::uint64_t>::max() - first) fail(msg::invalidValue);
    // The flag has to follow the same test as prepare(), which has the loss and abandonment
    // histograms filled only when there are stations.
    return countsToPy(simulation::simulate(m, seed, first, replications), !m.stations.empty());
  } catch (...) {
    // Returning null tells the interpreter that an exception is set, so it must be set first.
    setErrorFromCurrentException();
    return nullptr;
  }
}

}  // namespace

// CPython reads the signature from the text before the "--" line, so the name there must stay that
// of the method table; the "/" says that arguments are positional only, as METH_FASTCALL without
// keywords requires.
PyDoc_STRVAR(simulateBlockDoc,
             "simulate_block(distributions, servers, arrivals, service, routing, start, steps, seed, first, count, "
             "stations=None, /)\n"
             "--\n"
             "\n"
             "Simulates replications first .. first + count - 1 of the stream `seed` of\n"
             "the true system (every server's clock; a network's nodes jointly) and\n"
             "returns, per node, (width, counts): counts holds (steps + 1) x width int64\n"
             "in native byte order, the replications with N = n after t steps at\n"
             "[t * width + n]. Runs split any way add up to the same counts.\n"
             "\n"
             "distributions: [(offset, [weight, ...]), ...], the pmfs the others index;\n"
             "servers, arrivals: steps x nodes (row t: step t), servers and the index of\n"
             "the arrivals pmf; service: per node the index of the duration pmf; routing:\n"
             "per node the index of a pmf over 0 .. nodes (nodes: leaves) or -1; start:\n"
             "[(nodes, weights, layout, servers), ...], each a joint law of the start of\n"
             "its nodes, entry after entry n, k, k remaining times per node, or with\n"
             "servers >= 0 one node's (n, R) entries written n, 1, r, the other busy\n"
             "servers' times drawn from R given N = n. hulvo_tools.simulate builds these\n"
             "from a model.\n"
             "\n"
             "stations: None, or per node (capacity, abandonment, phases): the most\n"
             "entities present (-1: no limit; arrivals finding it full are lost), the\n"
             "probability that an entity still waiting after departures leaves, and []\n"
             "or a phase-type service of m phases, [start, row 1, ..., row m]: the index\n"
             "of the pmf of a new service's phase (0 .. m - 1) and per phase that of its\n"
             "step (0 .. m - 1, m: it finishes); such a node's start entries list busy\n"
             "servers' phases 1 .. m instead of remaining times. With stations, each\n"
             "node's tuple goes on with (width, counts) of the entities lost and of those\n"
             "abandoned in step t. Bad data raises hulvo.error(\"Invalid value\").");

// Registered by the module's entry (host/module.cc) with its functions.
PyMethodDef _Simulation_methods[] = {
    {"simulate_block", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simulateBlock)), METH_FASTCALL,
     simulateBlockDoc},
    {nullptr, nullptr, 0, nullptr},
};
