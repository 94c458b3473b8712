/*
 * Turns arena arrays and matrices into fresh Python lists, and Python lists into new arena
 * records, with interface values travelling as function names. The public functions are thin: each
 * picks an element converter and, on the way in, a creation function, and hands them to a template
 * shared by all element kinds. Outgoing data goes from the arena to a scratch copy and then to a
 * list; an incoming matrix runs the array conversion once per row. Failures leave as exceptions, a
 * catalogue message for a refused value or HostErrorSet when the interpreter has set its own
 * error.
 */
#include "host/container_convert.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "host/pmf_convert.h"
#include "host/scalar_convert.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

namespace {

// The list slot that takes None gives up one reference when the list dies, so one is added here.
PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// A list of n slots, slot i taking the new reference element(i).
template <class Element>
PyObject* listOf(std::int32_t n, Element element) {
  // The PyRef drops the half-filled list when element(i) throws; release() hands it over only
  // after the last slot is set.
  PyRef list(hostChecked(PyList_New(n)));
  // A slot still null when an element fails is skipped by the list's dealloc.
  for (std::int32_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, element(i));
  return list.release();
}

// Outgoing conversions copy the elements out before making any interpreter
// object: making one may run a finalizer that calls the instance again, and
// restore() or mark() rewrite arrays in place, so a list built straight from
// the array could mix two states. (Pmf records are never changed, and no
// nested call frees them while this call runs.)
template <class Array>
using ElementOf = std::remove_reference_t<decltype(*std::declval<Array*>()->elements())>;

// Reads the elements while interpreter objects are being made, so callers pass a scratch copy that
// outlives the call, not the arena's own storage.
template <class Element, class ElementToPy>
PyObject* elementsToPy(const Element* elements, std::int32_t n, ElementToPy elementToPy) {
  return listOf(n, [&](std::int32_t i) { return elementToPy(elements[i]); });
}

template <class Array, class ElementToPy>
PyObject* arrayToPy(Array* array, ElementToPy elementToPy) {
  // The length is read once, so the scratch block, the copy and the list agree on it whatever
  // happens to the record later.
  std::int32_t n = array->length;
  ScratchArray<ElementOf<Array>> copy(static_cast<std::size_t>(n));
  std::copy_n(array->elements(), n, copy.get());
  return elementsToPy(copy.get(), n, elementToPy);
}

// Flattens the rows into one scratch block and cuts it up again by the recorded lengths. For the
// rows [1, 2, 3], null, [4] the lengths are 3, -1, 1 and the total is 4; the rows start at 0 and 3
// in the block, and the null row takes no space and becomes None.
template <class Row, class ElementToPy>
PyObject* matrixToPy(Matrix<Row>* matrix, ElementToPy elementToPy) {
  std::int32_t n = matrix->length;
  ScratchArray<std::int32_t> lengths(static_cast<std::size_t>(n));  // -1: no row
  std::size_t total = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    Row* row = matrix->rows()[i];
    lengths[i] = row == nullptr ? -1 : row->length;
    if (row != nullptr) total += static_cast<std::size_t>(row->length);
  }
  // A second pass is needed because the block can be sized only when all the row lengths are
  // known.
  ScratchArray<ElementOf<Row>> copy(total);
  std::size_t at = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (lengths[i] < 0) continue;
    std::copy_n(matrix->rows()[i]->elements(), lengths[i], copy.get() + at);
    at += static_cast<std::size_t>(lengths[i]);
  }
  // From here the offset is moved by the callback itself, which works because listOf asks for its
  // slots once each, in order from 0.
  at = 0;
  return listOf(n, [&](std::int32_t i) {
    if (lengths[i] < 0) return none();
    const ElementOf<Row>* row = copy.get() + at;
    at += static_cast<std::size_t>(lengths[i]);
    return elementsToPy(row, lengths[i], elementToPy);
  });
}

// Captures the owner pointer by value, so the templates can call the converter with just an
// element.
auto intToPy(HObject* owner) {
  return [owner](std::int32_t v) { return Int_toPy(owner, v); };
}
auto realToPy(HObject* owner) {
  return [owner](double v) { return Real_toPy(owner, v); };
}
auto booleanToPy(HObject* owner) {
  // Any non-zero byte counts as true, so a stored 7 becomes True.
  return [owner](std::uint8_t v) { return Boolean_toPy(owner, v != 0); };
}
auto pmfToPy(HObject* owner) {
  // A pmf slot that was never filled is null, and is caught here so that Pmf_toPy sees only real
  // records.
  return [owner](Pmf* v) { return v == nullptr ? none() : Pmf_toPy(owner, v); };
}
auto interfaceToPy(HObject* owner) {
  return [owner](InterfaceValue v) { return Interface_toPy(owner, v); };
}

// The length of an incoming container: a non-empty list (or subclass).
std::int32_t incomingLength(PyObject* object) {
  if (!PyList_Check(object)) fail(msg::invalidValue);
  Py_ssize_t n = PyList_GET_SIZE(object);
  // The upper bound keeps the cast below exact, since record lengths are 32-bit.
  if (n <= 0 || n > INT32_MAX) fail(msg::invalidValue);
  return static_cast<std::int32_t>(n);
}

// Hands items 0..n-1 to convert(i, item), holding each while it converts:
// an element's own code (a bool conversion may call __index__) could
// otherwise shrink the list under the loop.
template <class Convert>
void forEachItem(PyObject* list, std::int32_t n, Convert convert) {
  for (std::int32_t i = 0; i < n; ++i) {
    // The size is read anew for each item. A list that has grown meanwhile is not refused: its
    // first n items are converted and the rest ignored.
    if (i >= PyList_GET_SIZE(list)) fail(msg::invalidValue);
    PyObject* item = PyList_GET_ITEM(list, i);
    // PyList_GET_ITEM only lends its reference, while the PyRef below drops one, so one is taken
    // here to balance it.
    Py_INCREF(item);
    PyRef held(item);
    convert(i, item);
  }
}

// The record is made at full length before any item is read. When an item is refused, the record
// stays in the arena with nothing pointing to it, until a release frees it.
template <class Array, class Create, class ElementFromPy>
Array* arrayFromPy(HObject* owner, PyObject* object, Create create, ElementFromPy elementFromPy) {
  std::int32_t n = incomingLength(object);
  Array* array = create(owner, n);
  forEachItem(object, n, [&](std::int32_t i, PyObject* item) { array->elements()[i] = elementFromPy(item); });
  return array;
}

// Only the table of rows is made here; each slot takes the record that rowFromPy builds from its
// own list, which is why rows can differ in length.
template <class Row, class Create, class RowFromPy>
Matrix<Row>* matrixFromPy(HObject* owner, PyObject* object, Create create, RowFromPy rowFromPy) {
  std::int32_t n = incomingLength(object);
  Matrix<Row>* matrix = create(owner, n, 0);
  forEachItem(object, n, [&](std::int32_t i, PyObject* item) { matrix->rows()[i] = rowFromPy(item); });
  return matrix;
}

// Looks the name up twice: Interface_fromPy throws unless the name has a non-null pointer for this
// signature, and the outer call then fetches that pointer. The text between the two belongs to the
// str, which forEachItem keeps alive.
InterfaceValue interfaceFromPy(HObject* owner, PyObject* object, std::int32_t signatureIndex) {
  return functionPointerFromName(owner, signatureIndex, Interface_fromPy(owner, object, signatureIndex));
}

}  // namespace

// ---- outgoing

PyObject* IntArray_toPy(HObject* owner, IntArray* array) { return arrayToPy(array, intToPy(owner)); }
PyObject* RealArray_toPy(HObject* owner, RealArray* array) { return arrayToPy(array, realToPy(owner)); }
PyObject* BooleanArray_toPy(HObject* owner, BooleanArray* array) { return arrayToPy(array, booleanToPy(owner)); }
PyObject* PmfArray_toPy(HObject* owner, PmfArray* array) { return arrayToPy(array, pmfToPy(owner)); }
PyObject* InterfaceArray_toPy(HObject* owner, InterfaceArray* array) { return arrayToPy(array, interfaceToPy(owner)); }

PyObject* IntMatrix_toPy(HObject* owner, IntMatrix* matrix) { return matrixToPy(matrix, intToPy(owner)); }
PyObject* RealMatrix_toPy(HObject* owner, RealMatrix* matrix) { return matrixToPy(matrix, realToPy(owner)); }
PyObject* BooleanMatrix_toPy(HObject* owner, BooleanMatrix* matrix) { return matrixToPy(matrix, booleanToPy(owner)); }
PyObject* PmfMatrix_toPy(HObject* owner, PmfMatrix* matrix) { return matrixToPy(matrix, pmfToPy(owner)); }
PyObject* InterfaceMatrix_toPy(HObject* owner, InterfaceMatrix* matrix) {
  return matrixToPy(matrix, interfaceToPy(owner));
}

// ---- incoming

IntArray* IntArray_fromPy(HObject* owner, PyObject* object) {
  return arrayFromPy<IntArray>(owner, object, createIntArray, [&](PyObject* e) { return Int_fromPy(owner, e); });
}
RealArray* RealArray_fromPy(HObject* owner, PyObject* object) {
  return arrayFromPy<RealArray>(owner, object, createRealArray, [&](PyObject* e) { return Real_fromPy(owner, e); });
}
BooleanArray* BooleanArray_fromPy(HObject* owner, PyObject* object) {
  return arrayFromPy<BooleanArray>(owner, object, createBooleanArray, [&](PyObject* e) {
    // Stores exactly 0 or 1, so 2 and -1 both end up as 1.
    return static_cast<std::uint8_t>(Boolean_fromPy(owner, e) ? 1 : 0);
  });
}
PmfArray* PmfArray_fromPy(HObject* owner, PyObject* object) {
  return arrayFromPy<PmfArray>(owner, object, allocatePmfArray, [&](PyObject* e) { return Pmf_fromPy(owner, e); });
}
InterfaceArray* InterfaceArray_fromPy(HObject* owner, PyObject* object, std::int32_t signatureIndex) {
  return arrayFromPy<InterfaceArray>(owner, object, allocateInterfaceArray,
                                     [&](PyObject* e) { return interfaceFromPy(owner, e, signatureIndex); });
}

// A row goes through the public array converter and so meets the same rules: [[1], []] fails on
// the length check of its second row.
IntMatrix* IntMatrix_fromPy(HObject* owner, PyObject* object) {
  return matrixFromPy<IntArray>(owner, object, createIntMatrix,
                                [&](PyObject* row) { return IntArray_fromPy(owner, row); });
}
RealMatrix* RealMatrix_fromPy(HObject* owner, PyObject* object) {
  return matrixFromPy<RealArray>(owner, object, createRealMatrix,
                                 [&](PyObject* row) { return RealArray_fromPy(owner, row); });
}
BooleanMatrix* BooleanMatrix_fromPy(HObject* owner, PyObject* object) {
  return matrixFromPy<BooleanArray>(owner, object, createBooleanMatrix,
                                    [&](PyObject* row) { return BooleanArray_fromPy(owner, row); });
}
PmfMatrix* PmfMatrix_fromPy(HObject* owner, PyObject* object) {
  return matrixFromPy<PmfArray>(owner, object, allocatePmfMatrix,
                                [&](PyObject* row) { return PmfArray_fromPy(owner, row); });
}
InterfaceMatrix* InterfaceMatrix_fromPy(HObject* owner, PyObject* object, std::int32_t signatureIndex) {
  return matrixFromPy<InterfaceArray>(owner, object, allocateInterfaceMatrix,
                                      [&](PyObject* row) { return InterfaceArray_fromPy(owner, row, signatureIndex); });
}

// ---- interface values

PyObject* Interface_toPy(HObject* owner, InterfaceValue value) {
  return hostChecked(PyUnicode_FromString(functionNameFromPointer(owner, value)));
}

const char* Interface_fromPy(HObject* owner, PyObject* object, std::int32_t signatureIndex) {
  // Other types are turned away first, as the UTF-8 call below would set a TypeError of its own
  // for them.
  if (!PyUnicode_Check(object)) fail(msg::invalidValue);
  Py_ssize_t size = 0;
  // The buffer is cached inside the str and owned by it, so callers must not free it.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {  // lone surrogates have no UTF-8 text: no name matches them
    PyErr_Clear();
    fail(msg::invalidValue);
  }
  // An embedded NUL would let strcmp match a shorter name.
  if (std::strlen(text) != static_cast<std::size_t>(size)) fail(msg::invalidValue);
  // The lookup gives null both for an unknown name and for an entry whose pointer is null, so both
  // are refused here.
  if (functionPointerFromName(owner, signatureIndex, text) == nullptr) fail(msg::invalidValue);
  return text;
}

}  // namespace hulvo
