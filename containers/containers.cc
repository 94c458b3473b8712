/*
 * Allocates typed arrays and matrices as records in an instance's arena, fills them, looks up
 * interface functions by pointer or name, and marks pmf arrays for the release sweep. The public
 * creators are thin wrappers around a few templates that check the size, obtain the record with
 * hmalloc and set its length. A matrix is a record of row pointers, allocated before its rows, and
 * each row is an array record of its own. When a row or element fails, the records made so far
 * stay in the arena until the next release, so callers have nothing to free.
 */
#include "containers/containers.h"

#include <cstring>

#include "runtime/errors.h"

namespace hulvo {

namespace {

// Checks `n` before touching the arena, so a refused size charges nothing. `header` is the byte
// offset of the elements and must agree with elements() of the same type: 5 ints take 28 + 4 * 5 =
// 48 bytes. The length is widened to 64 bits before multiplying, so the product cannot overflow
// 32-bit arithmetic. Elements are not written here; creators without a fill loop rely on the
// zeroed memory from hmalloc.
template <class Array>
Array* allocateArray(HObject* owner, std::int32_t n, std::uint64_t header, std::uint64_t elementSize,
                     const char* message) {
  if (n <= 0) fail(message);
  auto* array = static_cast<Array*>(hmalloc(owner, header + elementSize * static_cast<std::uint64_t>(n)));
  array->length = n;
  return array;
}

// Sets up the record alone: 32 bytes plus 8 for each row pointer, all null until a caller fills
// them. It does not check `rows`; createMatrix and pmfLikeMatrix do that before calling it.
template <class Row>
Matrix<Row>* allocateMatrix(HObject* owner, std::int32_t rows) {
  auto* matrix = static_cast<Matrix<Row>*>(hmalloc(owner, 32 + 8 * static_cast<std::uint64_t>(rows)));
  matrix->length = rows;
  return matrix;
}

// Zero columns are valid and leave every row pointer null. `makeRow` must not be called then,
// because the array creators refuse length 0 and a valid request would turn into an error.
template <class Row, class MakeRow>
Matrix<Row>* createMatrix(HObject* owner, std::int32_t rows, std::int32_t cols, MakeRow makeRow) {
  if (rows <= 0 || cols < 0) fail(msg::invalidMatrixDimensions);
  Matrix<Row>* matrix = allocateMatrix<Row>(owner, rows);
  if (cols > 0)
    for (std::int32_t i = 0; i < rows; ++i) matrix->rows()[i] = makeRow();
  return matrix;
}

// `make` gets the list's size and does the length check, so an empty list fails with the maker's
// message before anything is copied.
template <class Array, class Value, class Make>
Array* initializeArray(HObject* owner, std::initializer_list<Value> values, Make make) {
  Array* array = make(owner, static_cast<std::int32_t>(values.size()));
  std::int32_t i = 0;
  for (const Value& v : values) array->elements()[i++] = v;
  return array;
}

}  // namespace

void lookupOutOfRange() { fail(msg::lookupOutOfRange); }

// `length` ends at byte 28, where 4-byte and 1-byte elements can start at once. The 8-byte kinds
// below start at 32 to keep their elements aligned.
IntArray* createIntArray(HObject* owner, std::int32_t n) {
  return allocateArray<IntArray>(owner, n, 28, 4, msg::invalidArraySize);
}
RealArray* createRealArray(HObject* owner, std::int32_t n) {
  return allocateArray<RealArray>(owner, n, 32, 8, msg::invalidArraySize);
}
BooleanArray* createBooleanArray(HObject* owner, std::int32_t n) {
  return allocateArray<BooleanArray>(owner, n, 28, 1, msg::invalidArraySize);
}
PmfArray* allocatePmfArray(HObject* owner, std::int32_t n) {
  return allocateArray<PmfArray>(owner, n, 32, 8, msg::invalidArraySize);
}
InterfaceArray* allocateInterfaceArray(HObject* owner, std::int32_t n) {
  return allocateArray<InterfaceArray>(owner, n, 32, 8, msg::invalidArraySize);
}

// A null config leaves the entries null; otherwise every entry gets a pmf of its own. The array
// comes first, so if defaultPmf fails part way the later entries are still null. A bad length
// gives a different message here than in allocatePmfArray.
PmfArray* createPmfArray(HObject* owner, PmfConfig* config, std::int32_t n) {
  auto* array = allocateArray<PmfArray>(owner, n, 32, 8, msg::invalidArrayDimensions);
  if (config != nullptr)
    for (std::int32_t i = 0; i < n; ++i) array->elements()[i] = defaultPmf(owner, config);
  return array;
}

InterfaceArray* createInterfaceArray(HObject* owner, InterfaceValue value, std::int32_t n) {
  auto* array = allocateArray<InterfaceArray>(owner, n, 32, 8, msg::invalidArrayDimensions);
  for (std::int32_t i = 0; i < n; ++i) array->elements()[i] = value;
  return array;
}

IntMatrix* createIntMatrix(HObject* owner, std::int32_t rows, std::int32_t cols) {
  return createMatrix<IntArray>(owner, rows, cols, [&] { return createIntArray(owner, cols); });
}
RealMatrix* createRealMatrix(HObject* owner, std::int32_t rows, std::int32_t cols) {
  return createMatrix<RealArray>(owner, rows, cols, [&] { return createRealArray(owner, cols); });
}
BooleanMatrix* createBooleanMatrix(HObject* owner, std::int32_t rows, std::int32_t cols) {
  return createMatrix<BooleanArray>(owner, rows, cols, [&] { return createBooleanArray(owner, cols); });
}

// Tests `cols != 0`, not `cols > 0`: a negative count goes on to allocatePmfArray, which refuses
// it in the first row, after the matrix record has been charged.
PmfMatrix* allocatePmfMatrix(HObject* owner, std::int32_t rows, std::int32_t cols) {
  PmfMatrix* matrix = allocateMatrix<PmfArray>(owner, rows);
  if (cols != 0)
    for (std::int32_t i = 0; i < rows; ++i) matrix->rows()[i] = allocatePmfArray(owner, cols);
  return matrix;
}

InterfaceMatrix* allocateInterfaceMatrix(HObject* owner, std::int32_t rows, std::int32_t cols) {
  InterfaceMatrix* matrix = allocateMatrix<InterfaceArray>(owner, rows);
  if (cols != 0)
    for (std::int32_t i = 0; i < rows; ++i) matrix->rows()[i] = allocateInterfaceArray(owner, cols);
  return matrix;
}

// A null config is passed on, giving full rows whose entries are null; with `cols` 0 the rows
// themselves are null.
PmfMatrix* createPmfMatrix(HObject* owner, PmfConfig* config, std::int32_t rows, std::int32_t cols) {
  return createMatrix<PmfArray>(owner, rows, cols, [&] { return createPmfArray(owner, config, cols); });
}

InterfaceMatrix* createInterfaceMatrix(HObject* owner, InterfaceValue value, std::int32_t rows, std::int32_t cols) {
  return createMatrix<InterfaceArray>(owner, rows, cols, [&] { return createInterfaceArray(owner, value, cols); });
}

IntArray* defaultIntArray(HObject* owner) { return createIntArray(owner, 1); }
RealArray* defaultRealArray(HObject* owner) { return createRealArray(owner, 1); }
BooleanArray* defaultBooleanArray(HObject* owner) { return createBooleanArray(owner, 1); }

// Calls defaultPmf unconditionally, unlike createPmfArray, which skips it for a null config.
PmfArray* defaultPmfArray(HObject* owner, PmfConfig* config) {
  PmfArray* array = allocatePmfArray(owner, 1);
  array->elements()[0] = defaultPmf(owner, config);
  return array;
}

// Fixed at one row, so it needs no dimension check. The charge is 40 bytes for the record and 32
// for the row.
IntMatrix* defaultIntMatrix(HObject* owner) {
  IntMatrix* matrix = allocateMatrix<IntArray>(owner, 1);
  matrix->rows()[0] = defaultIntArray(owner);
  return matrix;
}
RealMatrix* defaultRealMatrix(HObject* owner) {
  RealMatrix* matrix = allocateMatrix<RealArray>(owner, 1);
  matrix->rows()[0] = defaultRealArray(owner);
  return matrix;
}
BooleanMatrix* defaultBooleanMatrix(HObject* owner) {
  BooleanMatrix* matrix = allocateMatrix<BooleanArray>(owner, 1);
  matrix->rows()[0] = defaultBooleanArray(owner);
  return matrix;
}
PmfMatrix* defaultPmfMatrix(HObject* owner, PmfConfig* config) {
  PmfMatrix* matrix = allocateMatrix<PmfArray>(owner, 1);
  matrix->rows()[0] = defaultPmfArray(owner, config);
  return matrix;
}

IntArray* initializeIntArray(HObject* owner, std::initializer_list<std::int32_t> values) {
  return initializeArray<IntArray>(owner, values, createIntArray);
}
RealArray* initializeRealArray(HObject* owner, std::initializer_list<double> values) {
  return initializeArray<RealArray>(owner, values, createRealArray);
}
// Has its own loop because each value is reduced to 0 or 1 as it is stored: 5 and -1 both become
// 1.
BooleanArray* initializeBooleanArray(HObject* owner, std::initializer_list<int> values) {
  BooleanArray* array = createBooleanArray(owner, static_cast<std::int32_t>(values.size()));
  std::int32_t i = 0;
  for (int v : values) array->elements()[i++] = v != 0 ? 1 : 0;
  return array;
}
PmfArray* initializePmfArray(HObject* owner, std::initializer_list<Pmf*> values) {
  return initializeArray<PmfArray>(owner, values, allocatePmfArray);
}
InterfaceArray* initializeInterfaceArray(HObject* owner, std::initializer_list<InterfaceValue> values) {
  return initializeArray<InterfaceArray>(owner, values, allocateInterfaceArray);
}

namespace {

// `makeMatrix` checks the number of rows and `makeRow` the length of each. Rows are made in list
// order, so an empty row fails only after the earlier rows have been allocated, and each row takes
// its own length.
template <class Row, class Value, class MakeMatrix, class MakeRow>
Matrix<Row>* initializeMatrix(HObject* owner, std::initializer_list<std::initializer_list<Value>> rows,
                              MakeMatrix makeMatrix, MakeRow makeRow) {
  Matrix<Row>* matrix = makeMatrix(owner, static_cast<std::int32_t>(rows.size()));
  std::int32_t i = 0;
  for (const auto& row : rows) matrix->rows()[i++] = makeRow(owner, row);
  return matrix;
}

// Passing 0 columns reuses createMatrix's check on the rows but leaves the pointers null. The
// lambda is never called; it only supplies the row type.
template <class Row>
Matrix<Row>* checkedEmptyMatrix(HObject* owner, std::int32_t rows) {
  return createMatrix<Row>(owner, rows, 0, [] { return static_cast<Row*>(nullptr); });
}

template <class Row>
Matrix<Row>* pmfLikeMatrix(HObject* owner, std::int32_t rows) {
  if (rows < 1) fail(msg::invalidMatrixDimensions);
  return allocateMatrix<Row>(owner, rows);
}

// Checks for emptiness first so that the error is invalidArrayDimensions; left to `make`, it would
// be invalidArraySize.
template <class Array, class Value, class Make>
Array* pmfLikeRow(HObject* owner, std::initializer_list<Value> values, Make make) {
  if (values.size() < 1) fail(msg::invalidArrayDimensions);
  return initializeArray<Array>(owner, values, make);
}

}  // namespace

IntMatrix* initializeIntMatrix(HObject* owner, std::initializer_list<std::initializer_list<std::int32_t>> rows) {
  return initializeMatrix<IntArray>(owner, rows, checkedEmptyMatrix<IntArray>, initializeIntArray);
}
RealMatrix* initializeRealMatrix(HObject* owner, std::initializer_list<std::initializer_list<double>> rows) {
  return initializeMatrix<RealArray>(owner, rows, checkedEmptyMatrix<RealArray>, initializeRealArray);
}
BooleanMatrix* initializeBooleanMatrix(HObject* owner, std::initializer_list<std::initializer_list<int>> rows) {
  return initializeMatrix<BooleanArray>(owner, rows, checkedEmptyMatrix<BooleanArray>, initializeBooleanArray);
}
// The lambda binds the array maker, since initializeMatrix calls its row maker with just the owner
// and the row.
PmfMatrix* initializePmfMatrix(HObject* owner, std::initializer_list<std::initializer_list<Pmf*>> rows) {
  return initializeMatrix<PmfArray>(
      owner, rows, pmfLikeMatrix<PmfArray>,
      [](HObject* h, std::initializer_list<Pmf*> row) { return pmfLikeRow<PmfArray>(h, row, allocatePmfArray); });
}
InterfaceMatrix* initializeInterfaceMatrix(HObject* owner,
                                           std::initializer_list<std::initializer_list<InterfaceValue>> rows) {
  return initializeMatrix<InterfaceArray>(owner, rows, pmfLikeMatrix<InterfaceArray>,
                                          [](HObject* h, std::initializer_list<InterfaceValue> row) {
                                            return pmfLikeRow<InterfaceArray>(h, row, allocateInterfaceArray);
                                          });
}

// Linear scan; when several entries hold the same pointer, the lowest index decides the name.
const char* functionNameFromPointer(HObject* owner, InterfaceValue value) {
  for (std::int32_t i = 0; i < owner->functionCount; ++i)
    if (owner->functionPointers[i] == value) return owner->functionNames[i];
  return "0";
}

// The signature index is compared first, so strcmp runs only on entries with the right signature.
// The same name may occur under different signatures.
InterfaceValue functionPointerFromName(HObject* owner, std::int32_t signatureIndex, const char* name) {
  for (std::int32_t i = 0; i < owner->functionCount; ++i)
    if (owner->functionSignatureIndexes[i] == signatureIndex && std::strcmp(owner->functionNames[i], name) == 0)
      return owner->functionPointers[i];
  return nullptr;
}

// Null must be caught here because the loop reads `length`. Marking the array alone would let the
// sweep free the pmfs it points to.
void flag(PmfArray* a) {
  if (a == nullptr) return;
  _flag(a);
  for (std::int32_t i = 0; i < a->length; ++i) flag(a->elements()[i]);
}

}  // namespace hulvo
