/*
 * Turns pmfs, arrays and matrices of the arena into tagged tuples and rebuilds them from such
 * tuples. A record that points at others stores places obtained from the writer, and the reader
 * resolves these places back to records. Doubles travel as raw bytes in the machine's own layout,
 * so they come back bit for bit. Decoding checks tuple sizes, counts and number ranges as it goes
 * and fails with "Invalid value" on a mismatch. The fitsField overloads then compare the shape of
 * a restored record with that of a current one.
 */
#include "host/raw_state.h"

#include <cmath>

namespace hulvo {

// limit_ is set only after the type check, because PyList_GET_SIZE does not check what it is
// given.
StateReader::StateReader(HObject* owner, PyObject* records) : owner_(owner), records_(records), limit_(0) {
  if (!PyList_Check(records)) fail(msg::invalidValue);
  limit_ = PyList_GET_SIZE(records);
  recordsRead_.reset(static_cast<std::size_t>(limit_));
  tags_.reset(static_cast<std::size_t>(limit_));
}

// Gives a place within the list: 0 to 2 for three records. The exact type check also refuses
// bools, so True does not pass for place 1.
Py_ssize_t StateReader::index(PyObject* place) const {
  if (!PyLong_CheckExact(place)) fail(msg::invalidValue);
  Py_ssize_t i = PyLong_AsSsize_t(place);
  // -1 can be a real value or the mark of an error, and only PyErr_Occurred tells them apart. The
  // overflow error is cleared because fail reports its own; a real -1 falls through to the range
  // check.
  if (i == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    fail(msg::invalidValue);
  }
  // The list may not have changed length while being read: it is ours.
  if (i < 0 || i >= limit_) fail(msg::invalidValue);
  return i;
}

bool StateReader::tagIs(PyObject* object, const char* tag) {
  return PyUnicode_Check(object) && PyUnicode_CompareWithASCIIString(object, tag) == 0;
}

PyObject* doublesToPy(const double* values, std::int64_t count) {
  return hostChecked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values), static_cast<Py_ssize_t>(count * 8)));
}

// 24 bytes hold 3 doubles, and 20 bytes are refused. Empty bytes give 0, which each caller accepts
// or refuses for itself.
std::int64_t doubleCount(PyObject* bytes) {
  if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) % 8 != 0) fail(msg::invalidValue);
  return PyBytes_GET_SIZE(bytes) / 8;
}

// The caller must provide room for doubleCount(bytes) doubles. The values are copied before they
// are checked, so after a failure the target holds unchecked data.
void readProbabilities(PyObject* bytes, double* into) {
  std::int64_t count = doubleCount(bytes);
  std::memcpy(into, PyBytes_AS_STRING(bytes), static_cast<std::size_t>(count) * 8);
  for (std::int64_t i = 0; i < count; ++i)
    if (!(into[i] >= 0.0 && into[i] <= 1.0)) fail(msg::invalidValue);  // NaN fails too
}

// Out-of-range numbers are refused, not cut to their low 32 bits as Int_fromPy does. On overflow
// the call returns -1 without setting an error, so the flag has to be tested as well.
std::int32_t int32FromPy(PyObject* object) {
  if (!PyLong_Check(object)) fail(msg::invalidValue);
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && PyErr_Occurred()) throw HostErrorSet{};
  if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) fail(msg::invalidValue);
  return static_cast<std::int32_t>(value);
}

// Returns a borrowed reference. The size must match exactly, so reading one element also proves
// the length of the whole tuple; i must be below size.
PyObject* item(PyObject* tuple, Py_ssize_t size, Py_ssize_t i) {
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != size) fail(msg::invalidValue);
  return PyTuple_GET_ITEM(tuple, i);
}

namespace {

// A tuple of references to `count` records.
template <class T>
PyObject* references(StateWriter& writer, T* const* records, std::int32_t count) {
  PyRef tuple(hostChecked(PyTuple_New(count)));
  for (std::int32_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, writer.reference(records[i]));
  return tuple.release();
}

// The length of a tuple of references, which must fit the record.
std::int32_t referenceCount(PyObject* tuple) {
  // The limit keeps eight bytes per reference within 32 bits: 268435455 * 8 = 2147483640.
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) > INT32_MAX / 8) fail(msg::invalidValue);
  return static_cast<std::int32_t>(PyTuple_GET_SIZE(tuple));
}

// The length of an array's elements: arrays are never empty.
std::int32_t elementCount(PyObject* tuple) {
  std::int32_t count = referenceCount(tuple);
  if (count < 1) fail(msg::invalidValue);
  return count;
}

// A (tag, references) record: an array of pmfs, the rows of a matrix.
template <class Element, class Make, class Slots>
auto recordOfReferences(StateReader& reader, PyObject* tuple, bool nullable, Make make, Slots slots) {
  // make allocates a record for count elements and slots finds its element array, which lets pmf
  // arrays and matrices share this loop. nullable says whether a place may stand for no record.
  PyObject* places = item(tuple, 2, 1);
  std::int32_t count = elementCount(places);
  auto* record = make(count);
  for (std::int32_t i = 0; i < count; ++i)
    slots(record)[i] = reader.reference<Element>(PyTuple_GET_ITEM(places, i), nullable);
  return record;
}

// The "O" format takes a reference of its own, so callers keep theirs in a PyRef and let it go on
// return.
PyObject* tagged(const char* format, const char* tag, auto... values) {
  return hostChecked(Py_BuildValue(format, tag, values...));
}

}  // namespace

// The argument only selects the overload and is not read. These strings must stay equal to the
// tags that the encodeRecord overloads write.
const char* recordTag(Pmf*) { return "pmf"; }
const char* recordTag(PmfArray*) { return "pmf_array"; }
const char* recordTag(IntArray*) { return "int_array"; }
const char* recordTag(RealArray*) { return "real_array"; }
const char* recordTag(RealMatrix*) { return "real_matrix"; }

// ("pmf", 0, offset, probabilities), ("pmf", 1, dimension, marginal,
// conditionals), ("pmf", 2, components).
PyObject* encodeRecord(StateWriter& writer, Pmf* pmf) {
  switch (pmf->kind) {
    case simpleKind: {
      PyRef values(doublesToPy(probabilities(pmf), pmf->simple.length));
      return tagged("(siiO)", "pmf", static_cast<int>(simpleKind), static_cast<int>(pmf->simple.offset), values.get());
    }
    case jointKind: {
      // There is one row for each slot of the marginal: with offset 2 and length 3, the rows
      // belong to the values 2, 3 and 4.
      Pmf* marginal = pmf->joint.marginal;
      PyRef marginalPlace(writer.reference(marginal));
      PyRef rows(references(writer, conditionals(pmf), marginal->simple.length));
      return tagged("(siiOO)", "pmf", static_cast<int>(jointKind), static_cast<int>(pmf->joint.dimension),
                    marginalPlace.get(), rows.get());
    }
    default: {
      PyRef parts(references(writer, components(pmf), pmf->compound.count));
      return tagged("(siO)", "pmf", static_cast<int>(compoundKind), parts.get());
    }
  }
}

// The last parameter only selects the overload. The kind is read first because it decides the
// exact tuple size: 4 for simple, 5 for joint, 3 for compound.
Pmf* decodeRecord(StateReader& reader, PyObject* tuple, Pmf*) {
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) < 2) fail(msg::invalidValue);
  std::int32_t kind = int32FromPy(PyTuple_GET_ITEM(tuple, 1));
  HObject* h = reader.owner();
  if (kind == simpleKind) {
    std::int32_t offset = int32FromPy(item(tuple, 4, 2));
    PyObject* values = item(tuple, 4, 3);
    std::int64_t length = doubleCount(values);
    // Only a joint pmf's marginal may be empty (a joint pmf without mass).
    if (static_cast<std::int64_t>(offset) + length - 1 > INT32_MAX) fail(msg::invalidValue);
    // The check above computes the last value in 64 bits: offset 2147483647 passes with length 1
    // and fails with length 2.
    Pmf* pmf = allocateUnfilledSimplePmf(h, offset, static_cast<std::int32_t>(length));
    readProbabilities(values, probabilities(pmf));
    return pmf;
  }
  if (kind == jointKind) {
    std::int32_t dimension = int32FromPy(item(tuple, 5, 2));
    if (dimension < 2 || dimension > maxPmfDepth) fail(msg::invalidValue);
    Pmf* marginal = reader.reference<Pmf>(item(tuple, 5, 3));
    PyObject* rows = item(tuple, 5, 4);
    // The kind is tested first, as simple.length has meaning only for a simple pmf. The row count
    // must match before the loop, since PyTuple_GET_ITEM does not check its index.
    if (marginal->kind != simpleKind || referenceCount(rows) != marginal->simple.length) fail(msg::invalidValue);
    Pmf* pmf = allocateJointPmf(h, marginal, dimension);
    for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
      Pmf* row = reader.reference<Pmf>(PyTuple_GET_ITEM(rows, i), true);
      // A row may be missing. Otherwise it covers the remaining dimensions: a non-empty simple pmf
      // under dimension 2, and a joint pmf of dimension 3 under dimension 4.
      bool fits = row == nullptr || (dimension == 2 ? row->kind == simpleKind && row->simple.length > 0
                                                    : row->kind == jointKind && row->joint.dimension == dimension - 1);
      if (!fits) fail(msg::invalidValue);
      conditionals(pmf)[i] = row;
    }
    return pmf;
  }
  if (kind == compoundKind) {
    PyObject* parts = item(tuple, 3, 2);
    std::int32_t count = referenceCount(parts);
    Pmf* pmf = allocateCompoundPmf(h, count);
    for (std::int32_t i = 0; i < count; ++i) {
      Pmf* part = reader.reference<Pmf>(PyTuple_GET_ITEM(parts, i));
      // Parts are joint or non-empty simple pmfs, so a compound pmf restored here is one level
      // deep.
      if (part->kind == compoundKind || (part->kind == simpleKind && part->simple.length == 0)) fail(msg::invalidValue);
      components(pmf)[i] = part;
    }
    return pmf;
  }
  fail(msg::invalidValue);
}

PyObject* encodeRecord(StateWriter& writer, PmfArray* array) {
  PyRef elements(references(writer, array->elements(), array->length));
  return tagged("(sO)", "pmf_array", elements.get());
}

// Elements may not be null, unlike the rows of a matrix.
PmfArray* decodeRecord(StateReader& reader, PyObject* tuple, PmfArray*) {
  return recordOfReferences<Pmf>(
      reader, tuple, false, [&](std::int32_t n) { return allocatePmfArray(reader.owner(), n); },
      [](PmfArray* array) { return array->elements(); });
}

PyObject* encodeRecord(StateWriter&, IntArray* array) {
  PyRef elements(hostChecked(PyTuple_New(array->length)));
  for (std::int32_t i = 0; i < array->length; ++i)
    PyTuple_SET_ITEM(elements.get(), i, hostChecked(PyLong_FromLong(array->elements()[i])));
  return tagged("(sO)", "int_array", elements.get());
}

IntArray* decodeRecord(StateReader& reader, PyObject* tuple, IntArray*) {
  PyObject* elements = item(tuple, 2, 1);
  std::int32_t count = elementCount(elements);
  IntArray* array = createIntArray(reader.owner(), count);
  for (std::int32_t i = 0; i < count; ++i) array->elements()[i] = int32FromPy(PyTuple_GET_ITEM(elements, i));
  return array;
}

PyObject* encodeRecord(StateWriter&, RealArray* array) {
  PyRef values(doublesToPy(array->elements(), array->length));
  return tagged("(sO)", "real_array", values.get());
}

RealArray* decodeRecord(StateReader& reader, PyObject* tuple, RealArray*) {
  PyObject* values = item(tuple, 2, 1);
  std::int64_t count = doubleCount(values);
  // This count comes from bytes and not from a tuple of references, so the limits of elementCount
  // are applied here by hand.
  if (count < 1 || count > INT32_MAX / 8) fail(msg::invalidValue);
  RealArray* array = createRealArray(reader.owner(), static_cast<std::int32_t>(count));
  readProbabilities(values, array->elements());
  return array;
}

PyObject* encodeRecord(StateWriter& writer, RealMatrix* matrix) {
  PyRef rows(references(writer, matrix->rows(), matrix->length));
  return tagged("(sO)", "real_matrix", rows.get());
}

RealMatrix* decodeRecord(StateReader& reader, PyObject* tuple, RealMatrix*) {
  return recordOfReferences<RealArray>(
      reader, tuple, true, [&](std::int32_t n) { return createRealMatrix(reader.owner(), n, 0); },
      [](RealMatrix* matrix) { return matrix->rows(); });
}

// An empty simple pmf can be decoded, as the marginal of a joint pmf without mass, but it does not
// fit a field itself. Joint pmfs must agree in dimension; compound ones need only agree in kind.
bool fitsField(Pmf* restored, Pmf* current) {
  if (restored->kind != current->kind) return false;
  if (restored->kind == simpleKind) return restored->simple.length > 0;
  return restored->kind != jointKind || restored->joint.dimension == current->joint.dimension;
}

// Lengths may differ: the current array's first element stands for the shape of them all. An empty
// current array has no element to compare with, so anything fits.
bool fitsField(PmfArray* restored, PmfArray* current) {
  if (current->length == 0) return true;
  for (std::int32_t i = 0; i < restored->length; ++i)
    if (!fitsField(restored->elements()[i], current->elements()[0])) return false;
  return true;
}

}  // namespace hulvo
