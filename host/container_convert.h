// Arrays, matrices and interface values between interpreter objects and
// arena records. Arrays are lists, matrices lists of row lists (rows may
// differ in length), interface values the names of the model's functions.
#pragma once

#include <cstdint>

#include "containers/containers.h"
#include "host/bridge.h"

namespace hulvo {

// New lists with exactly `length` elements in element order. A missing row
// or pmf element (null) becomes None.
PyObject* IntArray_toPy(HObject* owner, IntArray* array);
PyObject* RealArray_toPy(HObject* owner, RealArray* array);
PyObject* BooleanArray_toPy(HObject* owner, BooleanArray* array);
PyObject* PmfArray_toPy(HObject* owner, PmfArray* array);
PyObject* InterfaceArray_toPy(HObject* owner, InterfaceArray* array);
PyObject* IntMatrix_toPy(HObject* owner, IntMatrix* matrix);
PyObject* RealMatrix_toPy(HObject* owner, RealMatrix* matrix);
PyObject* BooleanMatrix_toPy(HObject* owner, BooleanMatrix* matrix);
PyObject* PmfMatrix_toPy(HObject* owner, PmfMatrix* matrix);
PyObject* InterfaceMatrix_toPy(HObject* owner, InterfaceMatrix* matrix);

// New records in the owner's arena from a non-empty list (or subclass) whose
// rows, for matrices, are non-empty lists too; "Invalid value" otherwise.
// Elements convert as the scalar and pmf converters do; any pmf kind is
// accepted here.
IntArray* IntArray_fromPy(HObject* owner, PyObject* object);
RealArray* RealArray_fromPy(HObject* owner, PyObject* object);
BooleanArray* BooleanArray_fromPy(HObject* owner, PyObject* object);
PmfArray* PmfArray_fromPy(HObject* owner, PyObject* object);
InterfaceArray* InterfaceArray_fromPy(HObject* owner, PyObject* object, std::int32_t signatureIndex);
IntMatrix* IntMatrix_fromPy(HObject* owner, PyObject* object);
RealMatrix* RealMatrix_fromPy(HObject* owner, PyObject* object);
BooleanMatrix* BooleanMatrix_fromPy(HObject* owner, PyObject* object);
PmfMatrix* PmfMatrix_fromPy(HObject* owner, PyObject* object);
InterfaceMatrix* InterfaceMatrix_fromPy(HObject* owner, PyObject* object, std::int32_t signatureIndex);

// The str of functionNameFromPointer (containers/containers.h).
PyObject* Interface_toPy(HObject* owner, InterfaceValue value);
// The UTF-8 text of a str naming a function of the given signature index
// whose pointer is not null; valid while the str lives. "Invalid value"
// otherwise.
const char* Interface_fromPy(HObject* owner, PyObject* object, std::int32_t signatureIndex);

}  // namespace hulvo
