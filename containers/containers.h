// Typed arrays and matrices: arena records holding ints, reals, booleans,
// pmfs or interface values, with the bounds-checked `lookup`.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "pmf/pmf.h"

namespace hulvo {

// Every array: block header, `length` (at byte 24), then the elements
// (4-byte and 1-byte elements at byte 28, 8-byte elements at byte 32).
struct IntArray {
  Block block;
  std::int32_t length;
  std::int32_t* elements() { return reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(this) + 28); }
};
struct RealArray {
  Block block;
  std::int32_t length;
  double* elements() { return reinterpret_cast<double*>(reinterpret_cast<char*>(this) + 32); }
};
struct BooleanArray {
  Block block;
  std::int32_t length;
  std::uint8_t* elements() { return reinterpret_cast<std::uint8_t*>(reinterpret_cast<char*>(this) + 28); }
};
struct PmfArray {
  Block block;
  std::int32_t length;
  Pmf** elements() { return reinterpret_cast<Pmf**>(reinterpret_cast<char*>(this) + 32); }
};
struct InterfaceArray {
  Block block;
  std::int32_t length;
  InterfaceValue* elements() { return reinterpret_cast<InterfaceValue*>(reinterpret_cast<char*>(this) + 32); }
};

// Every matrix: block header, `length` (the number of rows), then the row
// pointers at byte 32. A row may be null until filled; rows may differ in length.
template <class Row>
struct Matrix {
  Block block;
  std::int32_t length;
  Row** rows() { return reinterpret_cast<Row**>(reinterpret_cast<char*>(this) + 32); }
};
using IntMatrix = Matrix<IntArray>;
using RealMatrix = Matrix<RealArray>;
using BooleanMatrix = Matrix<BooleanArray>;
using PmfMatrix = Matrix<PmfArray>;
using InterfaceMatrix = Matrix<InterfaceArray>;

// Creation with a length.
IntArray* createIntArray(HObject* owner, std::int32_t n);
RealArray* createRealArray(HObject* owner, std::int32_t n);
BooleanArray* createBooleanArray(HObject* owner, std::int32_t n);
PmfArray* allocatePmfArray(HObject* owner, std::int32_t n);
InterfaceArray* allocateInterfaceArray(HObject* owner, std::int32_t n);
PmfArray* createPmfArray(HObject* owner, PmfConfig* config, std::int32_t n);
InterfaceArray* createInterfaceArray(HObject* owner, InterfaceValue value, std::int32_t n);
IntMatrix* createIntMatrix(HObject* owner, std::int32_t rows, std::int32_t cols);
RealMatrix* createRealMatrix(HObject* owner, std::int32_t rows, std::int32_t cols);
BooleanMatrix* createBooleanMatrix(HObject* owner, std::int32_t rows, std::int32_t cols);
PmfMatrix* allocatePmfMatrix(HObject* owner, std::int32_t rows, std::int32_t cols);
InterfaceMatrix* allocateInterfaceMatrix(HObject* owner, std::int32_t rows, std::int32_t cols);
PmfMatrix* createPmfMatrix(HObject* owner, PmfConfig* config, std::int32_t rows, std::int32_t cols);
InterfaceMatrix* createInterfaceMatrix(HObject* owner, InterfaceValue value, std::int32_t rows, std::int32_t cols);

// Defaults: the value a field of that type has before anything is assigned.
inline std::int32_t defaultInt() { return 0; }
inline double defaultReal() { return 0.0; }
inline bool defaultBoolean() { return false; }
IntArray* defaultIntArray(HObject* owner);
RealArray* defaultRealArray(HObject* owner);
BooleanArray* defaultBooleanArray(HObject* owner);
PmfArray* defaultPmfArray(HObject* owner, PmfConfig* config);
IntMatrix* defaultIntMatrix(HObject* owner);
RealMatrix* defaultRealMatrix(HObject* owner);
BooleanMatrix* defaultBooleanMatrix(HObject* owner);
PmfMatrix* defaultPmfMatrix(HObject* owner, PmfConfig* config);

// Creation from a list of values, the elements in the order given. A matrix
// takes one list per row.
IntArray* initializeIntArray(HObject* owner, std::initializer_list<std::int32_t> values);
RealArray* initializeRealArray(HObject* owner, std::initializer_list<double> values);
BooleanArray* initializeBooleanArray(HObject* owner, std::initializer_list<int> values);
PmfArray* initializePmfArray(HObject* owner, std::initializer_list<Pmf*> values);
InterfaceArray* initializeInterfaceArray(HObject* owner, std::initializer_list<InterfaceValue> values);
IntMatrix* initializeIntMatrix(HObject* owner, std::initializer_list<std::initializer_list<std::int32_t>> rows);
RealMatrix* initializeRealMatrix(HObject* owner, std::initializer_list<std::initializer_list<double>> rows);
BooleanMatrix* initializeBooleanMatrix(HObject* owner, std::initializer_list<std::initializer_list<int>> rows);
PmfMatrix* initializePmfMatrix(HObject* owner, std::initializer_list<std::initializer_list<Pmf*>> rows);
InterfaceMatrix* initializeInterfaceMatrix(HObject* owner,
                                           std::initializer_list<std::initializer_list<InterfaceValue>> rows);

// Bounds-checked element access: "Lookup index out of range" outside 0..length-1.
[[noreturn]] void lookupOutOfRange();
inline std::int32_t& lookup(IntArray* a, std::int32_t i) {
  if (i < 0 || i >= a->length) lookupOutOfRange();
  return a->elements()[i];
}
inline double& lookup(RealArray* a, std::int32_t i) {
  if (i < 0 || i >= a->length) lookupOutOfRange();
  return a->elements()[i];
}
inline std::uint8_t& lookup(BooleanArray* a, std::int32_t i) {
  if (i < 0 || i >= a->length) lookupOutOfRange();
  return a->elements()[i];
}
inline Pmf*& lookup(PmfArray* a, std::int32_t i) {
  if (i < 0 || i >= a->length) lookupOutOfRange();
  return a->elements()[i];
}
inline InterfaceValue& lookup(InterfaceArray* a, std::int32_t i) {
  if (i < 0 || i >= a->length) lookupOutOfRange();
  return a->elements()[i];
}
template <class Row>
inline Row*& lookup(Matrix<Row>* m, std::int32_t i) {
  if (i < 0 || i >= m->length) lookupOutOfRange();
  return m->rows()[i];
}

// The instance's interface tables (functionCount entries, pointers that may
// be null). The name of the first entry holding `value`, or "0" when none
// does; the pointer of the first entry with that signature index and name
// (compared with strcmp), or null when none matches.
const char* functionNameFromPointer(HObject* owner, InterfaceValue value);
InterfaceValue functionPointerFromName(HObject* owner, std::int32_t signatureIndex, const char* name);

// Reachability marking for the release sweep; null is ignored.
inline void flag(IntArray* a) { _flag(a); }
inline void flag(RealArray* a) { _flag(a); }
inline void flag(BooleanArray* a) { _flag(a); }
inline void flag(InterfaceArray* a) { _flag(a); }
void flag(PmfArray* a);
template <class Row>
inline void flag(Matrix<Row>* m) {
  if (m == nullptr) return;
  _flag(m);
  for (std::int32_t i = 0; i < m->length; ++i) flag(m->rows()[i]);
}

}  // namespace hulvo
