// Arrays and matrices: creation and its errors, the byte charges
// seen in currentMemoryUse, lookup bounds, initialisation from lists
// (ragged matrices included), and flag/release keeping exactly what is
// reachable.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "containers/containers.h"
#include "testing/test_support.h"

using namespace hulvo;

namespace {

// Never called: the tests use just their two distinct addresses as interface values.
void interfaceA() {}
void interfaceB() {}

// Fixture that measures each creation by the change in currentMemoryUse, so that tests can state
// exact byte charges for both successful and failing calls.
class ContainersTest : public hulvo_test::ArenaTest {
 protected:
  // Runs `make`, returns the bytes it charged, and checks that the counters
  // and the block headers agree.
  template <class Make>
  std::uint64_t charged(Make make) {
    std::uint64_t before = h.currentMemoryUse;
    make();
    // The peak may equal the current use but can never lie below it.
    EXPECT_GE(h.peakMemoryUse, h.currentMemoryUse);
    // Walks the whole arena, not only the new blocks, so every use of this helper also checks that
    // the counter equals the sum of the block sizes.
    std::uint64_t sum = 0;
    for (Block* b = h.head; b != nullptr; b = b->next) sum += b->size;
    EXPECT_EQ(sum, h.currentMemoryUse);
    return h.currentMemoryUse - before;
  }
  // Expects `statement` to fail with `message` having charged exactly `bytes`.
  template <class Make>
  void expectFailureCharging(Make make, const char* message, std::uint64_t bytes) {
    // A failing call may still charge bytes for records finished before the error; `bytes` is that
    // amount, and 0 means the check came before the first allocation.
    std::uint64_t before = h.currentMemoryUse;
    EXPECT_HULVO_ERROR(make(), message);
    EXPECT_EQ(h.currentMemoryUse - before, bytes) << message;
  }
};

// ---- creation errors

TEST_F(ContainersTest, ArraysOfLengthBelowOneAreRefusedBeforeAllocating) {
  for (std::int32_t n : {0, -1, -100}) {
    expectFailureCharging([&] { createIntArray(&h, n); }, msg::invalidArraySize, 0);
    expectFailureCharging([&] { createRealArray(&h, n); }, msg::invalidArraySize, 0);
    expectFailureCharging([&] { createBooleanArray(&h, n); }, msg::invalidArraySize, 0);
    expectFailureCharging([&] { allocatePmfArray(&h, n); }, msg::invalidArraySize, 0);
    expectFailureCharging([&] { allocateInterfaceArray(&h, n); }, msg::invalidArraySize, 0);
    // These two creators report invalidArrayDimensions for the same bad lengths. A null config is
    // valid in itself, so the error comes from `n`.
    expectFailureCharging([&] { createPmfArray(&h, nullptr, n); }, msg::invalidArrayDimensions, 0);
    expectFailureCharging([&] { createInterfaceArray(&h, interfaceA, n); }, msg::invalidArrayDimensions, 0);
  }
  // No block at all in the arena, not merely a total of zero bytes.
  EXPECT_EQ(h.head, nullptr);
}

TEST_F(ContainersTest, MatrixDimensionsAreValidatedBeforeAllocating) {
  struct Dims {
    std::int32_t rows, cols;
  };
  // The pairs break the rules one at a time and together: no rows, negative columns, and negative
  // or zero rows with a column count of 0 that is valid by itself.
  for (Dims d : {Dims{0, 3}, Dims{2, -1}, Dims{-1, 0}, Dims{0, 0}}) {
    expectFailureCharging([&] { createIntMatrix(&h, d.rows, d.cols); }, msg::invalidMatrixDimensions, 0);
    expectFailureCharging([&] { createRealMatrix(&h, d.rows, d.cols); }, msg::invalidMatrixDimensions, 0);
    expectFailureCharging([&] { createBooleanMatrix(&h, d.rows, d.cols); }, msg::invalidMatrixDimensions, 0);
    expectFailureCharging([&] { createPmfMatrix(&h, nullptr, d.rows, d.cols); }, msg::invalidMatrixDimensions, 0);
    expectFailureCharging([&] { createInterfaceMatrix(&h, interfaceA, d.rows, d.cols); }, msg::invalidMatrixDimensions,
                          0);
  }
  EXPECT_EQ(h.head, nullptr);
}

TEST_F(ContainersTest, AllocatePmfMatrixFailsInItsFirstRowForNegativeColumns) {
  // The matrix record of 2 rows (48 bytes) is charged before the row fails.
  expectFailureCharging([&] { allocatePmfMatrix(&h, 2, -1); }, msg::invalidArraySize, 48);
  // 32 + 8 * 2 = 48 bytes stay charged, just as for the pmf matrix.
  expectFailureCharging([&] { allocateInterfaceMatrix(&h, 2, -1); }, msg::invalidArraySize, 48);
}

// ---- byte charges

TEST_F(ContainersTest, ArrayCharges) {
  // The expected values spell out header + element size * length, so a changed element offset
  // shows up here. For 5 ints that is 48 bytes.
  EXPECT_EQ(charged([&] { createIntArray(&h, 5); }), 28u + 4 * 5);
  EXPECT_EQ(charged([&] { createRealArray(&h, 5); }), 32u + 8 * 5);
  EXPECT_EQ(charged([&] { createBooleanArray(&h, 5); }), 28u + 5);
  EXPECT_EQ(charged([&] { allocatePmfArray(&h, 5); }), 32u + 8 * 5);
  EXPECT_EQ(charged([&] { allocateInterfaceArray(&h, 5); }), 32u + 8 * 5);
  EXPECT_EQ(charged([&] { createPmfArray(&h, nullptr, 5); }), 32u + 8 * 5);
  EXPECT_EQ(charged([&] { createInterfaceArray(&h, nullptr, 5); }), 32u + 8 * 5);
  EXPECT_EQ(charged([&] { createIntArray(&h, 1); }), 32u);
  // 28 + 1 = 29: the charge is not rounded up to an aligned size.
  EXPECT_EQ(charged([&] { createBooleanArray(&h, 1); }), 29u);
  EXPECT_EQ(h.head->size, 29u);  // the block's size is its charge
}

TEST_F(ContainersTest, MatrixCharges) {
  // 56 bytes for the record with three row pointers and 44 for each row of four ints: 56 + 3 * 44
  // = 188.
  EXPECT_EQ(charged([&] { createIntMatrix(&h, 3, 4); }), (32u + 8 * 3) + 3 * (28u + 4 * 4));
  EXPECT_EQ(charged([&] { createRealMatrix(&h, 2, 3); }), (32u + 8 * 2) + 2 * (32u + 8 * 3));
  EXPECT_EQ(charged([&] { createBooleanMatrix(&h, 2, 3); }), (32u + 8 * 2) + 2 * (28u + 3));
  // With a null config the entries stay null, so no pmf adds to the charge.
  EXPECT_EQ(charged([&] { createPmfMatrix(&h, nullptr, 2, 3); }), (32u + 8 * 2) + 2 * (32u + 8 * 3));
  EXPECT_EQ(charged([&] { createInterfaceMatrix(&h, interfaceA, 1, 1); }), 40u + 40u);
  EXPECT_EQ(charged([&] { allocatePmfMatrix(&h, 2, 2); }), 48u + 2 * 48u);
  // Zero columns create no row arrays; the charge is the record alone, 32 + 8 * 3.
  EXPECT_EQ(charged([&] { allocateInterfaceMatrix(&h, 3, 0); }), 56u);
}

TEST_F(ContainersTest, MatrixOfZeroColumnsHasNullRows) {
  IntMatrix* m = nullptr;
  // 56 bytes is the record by itself, which shows that no empty row arrays were made.
  EXPECT_EQ(charged([&] { m = createIntMatrix(&h, 3, 0); }), 56u);
  ASSERT_EQ(m->length, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(m, i), nullptr);
  // The config is not null here, yet no default pmf is built because there is no row to hold one.
  PmfMatrix* p = createPmfMatrix(&h, createSimplePmfConfig(&h), 2, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(lookup(p, i), nullptr);
  PmfMatrix* a = allocatePmfMatrix(&h, 2, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(lookup(a, i), nullptr);
}

TEST_F(ContainersTest, MatricesAllocateTheRecordFirstThenEachRowBeforeItsElements) {
  // The config is allocated while the arguments are evaluated, so it is block 0 and the matrix
  // record is block 1.
  PmfMatrix* m = createPmfMatrix(&h, createSimplePmfConfig(&h), 2, 2);
  auto blocks = blocksInAllocationOrder();
  ASSERT_EQ(blocks.size(), 1u + 1 + 2 * (1 + 2));  // config, matrix, rows with their pmfs
  EXPECT_EQ(blocks[1], &m->block);
  EXPECT_EQ(blocks[2], &lookup(m, 0)->block);
  EXPECT_EQ(blocks[3], &lookup(lookup(m, 0), 0)->block);
  EXPECT_EQ(blocks[4], &lookup(lookup(m, 0), 1)->block);
  // The second row comes after both pmfs of the first, so rows are completed one at a time and not
  // all allocated up front.
  EXPECT_EQ(blocks[5], &lookup(m, 1)->block);
}

TEST_F(ContainersTest, Defaults) {
  EXPECT_EQ(defaultInt(), 0);
  EXPECT_EQ(defaultReal(), 0.0);
  EXPECT_FALSE(defaultBoolean());
  IntArray* ia = nullptr;
  RealArray* ra = nullptr;
  BooleanArray* ba = nullptr;
  // One element each: 28 + 4, 32 + 8 and 28 + 1 bytes.
  EXPECT_EQ(charged([&] { ia = defaultIntArray(&h); }), 32u);
  EXPECT_EQ(charged([&] { ra = defaultRealArray(&h); }), 40u);
  EXPECT_EQ(charged([&] { ba = defaultBooleanArray(&h); }), 29u);
  ASSERT_EQ(ia->length, 1);
  EXPECT_EQ(lookup(ia, 0), 0);
  ASSERT_EQ(ra->length, 1);
  EXPECT_EQ(lookup(ra, 0), 0.0);
  ASSERT_EQ(ba->length, 1);
  EXPECT_EQ(lookup(ba, 0), 0);

  IntMatrix* im = nullptr;
  RealMatrix* rm = nullptr;
  BooleanMatrix* bm = nullptr;
  // A one-row record takes 40 bytes, and the default array of the matching type comes on top: 40 +
  // 32, 40 + 40 and 40 + 29.
  EXPECT_EQ(charged([&] { im = defaultIntMatrix(&h); }), 72u);
  EXPECT_EQ(charged([&] { rm = defaultRealMatrix(&h); }), 80u);
  EXPECT_EQ(charged([&] { bm = defaultBooleanMatrix(&h); }), 69u);
  ASSERT_EQ(im->length, 1);
  EXPECT_EQ(lookup(lookup(im, 0), 0), 0);
  ASSERT_EQ(rm->length, 1);
  ASSERT_EQ(lookup(rm, 0)->length, 1);
  EXPECT_EQ(lookup(lookup(rm, 0), 0), 0.0);
  EXPECT_EQ(lookup(lookup(bm, 0), 0), 0);

  // The configs are made outside the measured calls, so their blocks are not part of the charges
  // below.
  PmfConfig* simple = createSimplePmfConfig(&h);
  PmfConfig* joint = createJointPmfConfig(&h, 2);
  PmfArray* pa = nullptr;
  PmfMatrix* pm = nullptr;
  // The array takes 40 bytes and a simple pmf with one probability 48. The matrix below adds
  // another 40 for its own record.
  EXPECT_EQ(charged([&] { pa = defaultPmfArray(&h, simple); }), 40u + 48u);
  EXPECT_EQ(charged([&] { pm = defaultPmfMatrix(&h, simple); }), 80u + 48u);
  // For two dimensions the charge leaves room for a single 48-byte simple record beside the
  // 56-byte joint record.
  EXPECT_EQ(charged([&] { defaultPmfArray(&h, joint); }), 40u + 48u + 56u);
  EXPECT_EQ(charged([&] { defaultPmfMatrix(&h, joint); }), 80u + 48u + 56u);
  // The default simple pmf is the point mass at 0: offset 0 and one probability of 1.
  Pmf* point = lookup(pa, 0);
  EXPECT_EQ(point->kind, simpleKind);
  EXPECT_EQ(point->simple.offset, 0);
  EXPECT_EQ(point->simple.length, 1);
  EXPECT_EQ(probabilities(point)[0], 1.0);
  EXPECT_EQ(lookup(lookup(pm, 0), 0)->kind, simpleKind);
}

TEST_F(ContainersTest, PmfArraysWithAndWithoutConfiguration) {
  // A null config gives a full-length array with null entries, not an error.
  PmfArray* nulls = createPmfArray(&h, nullptr, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(nulls, i), nullptr);

  PmfConfig* config = createJointPmfConfig(&h, 2);
  PmfArray* defaults = nullptr;
  // The array takes 32 + 24 = 56 bytes and each joint default 104, so the total is 56 + 3 * 104 =
  // 368.
  EXPECT_EQ(charged([&] { defaults = createPmfArray(&h, config, 3); }), (32u + 8 * 3) + 3 * (48u + 56u));
  // A set keeps one copy of equal pointers, so a size of 3 proves that each entry has its own pmf
  // and changing one cannot affect another.
  std::set<Pmf*> distinct;
  for (int i = 0; i < 3; ++i) {
    Pmf* p = lookup(defaults, i);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, jointKind);
    EXPECT_EQ(p->joint.dimension, 2);
    distinct.insert(p);
  }
  EXPECT_EQ(distinct.size(), 3u);

  PmfMatrix* m = createPmfMatrix(&h, createSimplePmfConfig(&h), 2, 2);
  // The same test across rows: four cells, four separate pmfs and no null among them.
  std::set<Pmf*> cells;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) cells.insert(lookup(lookup(m, i), j));
  EXPECT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells.count(nullptr), 0u);
  PmfMatrix* nullCells = createPmfMatrix(&h, nullptr, 2, 2);
  EXPECT_EQ(lookup(lookup(nullCells, 1), 1), nullptr);
}

TEST_F(ContainersTest, InterfaceArraysAndMatricesHoldTheGivenValue) {
  InterfaceArray* a = createInterfaceArray(&h, interfaceA, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(a, i), &interfaceA);
  InterfaceMatrix* m = createInterfaceMatrix(&h, interfaceB, 2, 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(lookup(lookup(m, i), j), &interfaceB);
  // A null interface value is accepted and stored like any other.
  InterfaceArray* n = createInterfaceArray(&h, nullptr, 2);
  EXPECT_EQ(lookup(n, 1), nullptr);
  // allocateInterfaceArray takes no value to store; its entries are null because the memory starts
  // zeroed.
  InterfaceArray* z = allocateInterfaceArray(&h, 2);
  EXPECT_EQ(lookup(z, 0), nullptr);
}

TEST_F(ContainersTest, CreatedArraysAreZeroFilled) {
  // None of these creators writes its elements, so this test depends on hmalloc returning zeroed
  // memory. All-zero bytes must read as 0, 0.0, false and null.
  IntArray* i = createIntArray(&h, 4);
  RealArray* r = createRealArray(&h, 4);
  BooleanArray* b = createBooleanArray(&h, 4);
  PmfArray* p = allocatePmfArray(&h, 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(lookup(i, k), 0);
    EXPECT_EQ(lookup(r, k), 0.0);
    EXPECT_EQ(lookup(b, k), 0);
    EXPECT_EQ(lookup(p, k), nullptr);
  }
  RealMatrix* m = createRealMatrix(&h, 2, 3);
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(lookup(lookup(m, k), j), 0.0);
}

// ---- lookup

TEST_F(ContainersTest, LookupBoundsOnEveryArrayKind) {
  IntArray* i = createIntArray(&h, 4);
  RealArray* r = createRealArray(&h, 4);
  BooleanArray* b = createBooleanArray(&h, 4);
  PmfArray* p = allocatePmfArray(&h, 4);
  InterfaceArray* f = allocateInterfaceArray(&h, 4);
  // The first and last valid index of a length-4 array.
  for (std::int32_t ok : {0, 3}) {
    EXPECT_NO_THROW(lookup(i, ok));
    EXPECT_NO_THROW(lookup(r, ok));
    EXPECT_NO_THROW(lookup(b, ok));
    EXPECT_NO_THROW(lookup(p, ok));
    EXPECT_NO_THROW(lookup(f, ok));
  }
  // -1 and 4 are the nearest indexes outside the range; INT32_MIN would give a bad address if only
  // the upper bound were tested.
  for (std::int32_t bad : {-1, 4, 1000, INT32_MIN}) {
    EXPECT_HULVO_ERROR(lookup(i, bad), msg::lookupOutOfRange);
    EXPECT_HULVO_ERROR(lookup(r, bad), msg::lookupOutOfRange);
    EXPECT_HULVO_ERROR(lookup(b, bad), msg::lookupOutOfRange);
    EXPECT_HULVO_ERROR(lookup(p, bad), msg::lookupOutOfRange);
    EXPECT_HULVO_ERROR(lookup(f, bad), msg::lookupOutOfRange);
  }
}

TEST_F(ContainersTest, LookupBoundsOnMatricesAndTheirRows) {
  // Rows of different lengths, so that the bound for a column has to come from the row itself and
  // not from the matrix.
  IntMatrix* m = initializeIntMatrix(&h, {{7, 8, 9}, {5}});
  EXPECT_NO_THROW(lookup(m, 0));
  EXPECT_NO_THROW(lookup(m, 1));
  EXPECT_HULVO_ERROR(lookup(m, -1), msg::lookupOutOfRange);
  EXPECT_HULVO_ERROR(lookup(m, 2), msg::lookupOutOfRange);
  EXPECT_EQ(lookup(lookup(m, 0), 2), 9);
  EXPECT_HULVO_ERROR(lookup(lookup(m, 1), 1), msg::lookupOutOfRange);  // the short row
  RealMatrix* r = createRealMatrix(&h, 2, 2);
  // The one cell is null, but the row pointer is not. Looking up row 1 fails on the matrix's own
  // length.
  PmfMatrix* p = createPmfMatrix(&h, nullptr, 1, 1);
  BooleanMatrix* b = createBooleanMatrix(&h, 1, 1);
  InterfaceMatrix* f = createInterfaceMatrix(&h, nullptr, 1, 1);
  EXPECT_HULVO_ERROR(lookup(r, 2), msg::lookupOutOfRange);
  EXPECT_HULVO_ERROR(lookup(p, 1), msg::lookupOutOfRange);
  EXPECT_HULVO_ERROR(lookup(b, -1), msg::lookupOutOfRange);
  EXPECT_HULVO_ERROR(lookup(f, 1), msg::lookupOutOfRange);
}

// The overloads return references, so an assignment through lookup changes the stored element; a
// copy would leave elements() unchanged.
TEST_F(ContainersTest, LookupReturnsAnAssignableReference) {
  IntArray* i = createIntArray(&h, 2);
  lookup(i, 1) = 42;
  EXPECT_EQ(i->elements()[1], 42);
  RealMatrix* m = createRealMatrix(&h, 2, 2);
  lookup(lookup(m, 1), 0) = 2.5;
  EXPECT_EQ(m->rows()[1]->elements()[0], 2.5);
  RealArray* replacement = initializeRealArray(&h, {1.0, 2.0, 3.0});
  // Replaces a whole row by one of another length. The matrix stores no column count, so the next
  // lookup uses the new row's length of 3; the old row is no longer reachable from the matrix.
  lookup(m, 0) = replacement;
  EXPECT_EQ(lookup(lookup(m, 0), 2), 3.0);
  PmfArray* p = allocatePmfArray(&h, 1);
  Pmf* point = createAtomicSimplePmf(&h, 4);
  lookup(p, 0) = point;
  EXPECT_EQ(p->elements()[0], point);
}

// ---- initialisation from lists

TEST_F(ContainersTest, InitializeArrays) {
  IntArray* i = nullptr;
  // 28 + 4 * 3 = 40 bytes: the list's size sets the length and nothing extra is reserved.
  EXPECT_EQ(charged([&] { i = initializeIntArray(&h, {3, -1, 7}); }), 28u + 12);
  ASSERT_EQ(i->length, 3);
  EXPECT_EQ(lookup(i, 0), 3);
  EXPECT_EQ(lookup(i, 1), -1);
  EXPECT_EQ(lookup(i, 2), 7);
  RealArray* r = initializeRealArray(&h, {0.5, -2.0});
  ASSERT_EQ(r->length, 2);
  EXPECT_EQ(lookup(r, 1), -2.0);
  BooleanArray* b = initializeBooleanArray(&h, {0, 5, -1, 1});
  ASSERT_EQ(b->length, 4);
  EXPECT_EQ(lookup(b, 0), 0);
  EXPECT_EQ(lookup(b, 1), 1);  // nonzero is stored as true (1)
  EXPECT_EQ(lookup(b, 2), 1);
  EXPECT_EQ(lookup(b, 3), 1);
  Pmf* point = createAtomicSimplePmf(&h, 0);
  // The list may hold null and may repeat a pmf. The pointers are stored as given, so both outer
  // entries refer to the same record.
  PmfArray* p = initializePmfArray(&h, {point, nullptr, point});
  ASSERT_EQ(p->length, 3);
  EXPECT_EQ(lookup(p, 0), point);
  EXPECT_EQ(lookup(p, 1), nullptr);
  EXPECT_EQ(lookup(p, 2), point);
  InterfaceArray* f = initializeInterfaceArray(&h, {interfaceA, interfaceB});
  EXPECT_EQ(lookup(f, 0), &interfaceA);
  EXPECT_EQ(lookup(f, 1), &interfaceB);
}

// The size of an empty list is 0, which the array creators refuse before allocating, hence a
// charge of 0.
TEST_F(ContainersTest, InitializeArraysOfNoValueFail) {
  expectFailureCharging([&] { initializeIntArray(&h, {}); }, msg::invalidArraySize, 0);
  expectFailureCharging([&] { initializeRealArray(&h, {}); }, msg::invalidArraySize, 0);
  expectFailureCharging([&] { initializeBooleanArray(&h, {}); }, msg::invalidArraySize, 0);
  expectFailureCharging([&] { initializePmfArray(&h, {}); }, msg::invalidArraySize, 0);
  expectFailureCharging([&] { initializeInterfaceArray(&h, {}); }, msg::invalidArraySize, 0);
}

TEST_F(ContainersTest, InitializeRaggedMatrices) {
  IntMatrix* m = nullptr;
  // 48 for the record, 40 for the row of three and 32 for the row of one: 120 bytes. The short row
  // is not padded to the longer one.
  EXPECT_EQ(charged([&] { m = initializeIntMatrix(&h, {{7, 8, 9}, {5}}); }), (32u + 16) + (28u + 12) + (28u + 4));
  ASSERT_EQ(m->length, 2);
  ASSERT_EQ(lookup(m, 0)->length, 3);
  ASSERT_EQ(lookup(m, 1)->length, 1);
  EXPECT_EQ(lookup(lookup(m, 0), 0), 7);
  EXPECT_EQ(lookup(lookup(m, 0), 1), 8);
  EXPECT_EQ(lookup(lookup(m, 0), 2), 9);
  EXPECT_EQ(lookup(lookup(m, 1), 0), 5);

  // Row i has i + 1 elements, which the loop below relies on.
  RealMatrix* r = initializeRealMatrix(&h, {{1.5}, {2.5, 3.5}, {4.5, 5.5, 6.5}});
  ASSERT_EQ(r->length, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(r, i)->length, i + 1);
  EXPECT_EQ(lookup(lookup(r, 2), 2), 6.5);

  BooleanMatrix* b = initializeBooleanMatrix(&h, {{0, 2}, {1}});
  EXPECT_EQ(lookup(lookup(b, 0), 0), 0);
  EXPECT_EQ(lookup(lookup(b, 0), 1), 1);
  EXPECT_EQ(lookup(b, 1)->length, 1);

  Pmf* p = createAtomicSimplePmf(&h, 1);
  PmfMatrix* pm = nullptr;
  // The pmf was created beforehand, so just the record and the two rows are charged: 48 + 40 + 56
  // = 144 bytes. Listing the same pmf three times adds no pmf bytes.
  EXPECT_EQ(charged([&] {
              pm = initializePmfMatrix(&h, {{p}, {p, nullptr, p}});
            }),
            (32u + 16) + (32u + 8) + (32u + 24));
  ASSERT_EQ(lookup(pm, 1)->length, 3);
  EXPECT_EQ(lookup(lookup(pm, 1), 2), p);
  EXPECT_EQ(lookup(lookup(pm, 1), 1), nullptr);

  InterfaceMatrix* fm = initializeInterfaceMatrix(&h, {{interfaceA, interfaceB}, {interfaceB}});
  EXPECT_EQ(lookup(lookup(fm, 0), 1), &interfaceB);
  EXPECT_EQ(lookup(fm, 1)->length, 1);
}

// The row count is checked before the matrix record is made, so nothing is charged for any of the
// five types.
TEST_F(ContainersTest, InitializeMatricesOfNoRowFailBeforeAllocating) {
  expectFailureCharging([&] { initializeIntMatrix(&h, {}); }, msg::invalidMatrixDimensions, 0);
  expectFailureCharging([&] { initializeRealMatrix(&h, {}); }, msg::invalidMatrixDimensions, 0);
  expectFailureCharging([&] { initializeBooleanMatrix(&h, {}); }, msg::invalidMatrixDimensions, 0);
  expectFailureCharging([&] { initializePmfMatrix(&h, {}); }, msg::invalidMatrixDimensions, 0);
  expectFailureCharging([&] { initializeInterfaceMatrix(&h, {}); }, msg::invalidMatrixDimensions, 0);
  EXPECT_EQ(h.head, nullptr);
}

TEST_F(ContainersTest, PmfMatrixRowOfLengthZeroFailsAfterTheMatrixRecordHasBeenCharged) {
  // The explicit type makes the argument below a list of one row that is empty, as opposed to a
  // list without rows, which fails with another message before allocating.
  const std::initializer_list<Pmf*> emptyRow{};
  // One row, so 32 + 8 = 40 bytes are charged before the row is looked at.
  expectFailureCharging([&] { initializePmfMatrix(&h, {emptyRow}); }, msg::invalidArrayDimensions, 40);
  // The matrix record is in the arena, unreferenced, until the next release.
  ASSERT_NE(h.head, nullptr);
  EXPECT_EQ(h.head->size, 40u);
  // With nothing flagged, the release frees the leftover record; this is how a failed creation is
  // cleaned up.
  release(&h);
  EXPECT_EQ(h.currentMemoryUse, 0u);
  EXPECT_EQ(h.head, nullptr);

  const std::initializer_list<InterfaceValue> emptyInterfaces{};
  expectFailureCharging([&] { initializeInterfaceMatrix(&h, {emptyInterfaces}); }, msg::invalidArrayDimensions, 40);
  // A later empty row fails when it is reached, after the rows before it.
  Pmf* p = createAtomicSimplePmf(&h, 0);
  // The matrix record for two rows (48) and the finished first row (40) remain charged when the
  // second row fails.
  expectFailureCharging([&] { initializePmfMatrix(&h, {{p}, emptyRow}); }, msg::invalidArrayDimensions, 48u + 40u);
}

TEST_F(ContainersTest, NumberMatrixRowOfLengthZeroFailsAsAnArraySize) {
  const std::initializer_list<std::int32_t> emptyInts{};
  // Number rows go straight to the array creators, so the message is invalidArraySize where pmf
  // rows give invalidArrayDimensions. The charge is 48 for the record and 32 for the row holding a
  // single 1.
  expectFailureCharging([&] { initializeIntMatrix(&h, {{1}, emptyInts}); }, msg::invalidArraySize, 48u + 32u);
  const std::initializer_list<double> emptyReals{};
  expectFailureCharging([&] { initializeRealMatrix(&h, {emptyReals}); }, msg::invalidArraySize, 40u);
  const std::initializer_list<int> emptyBooleans{};
  expectFailureCharging([&] { initializeBooleanMatrix(&h, {emptyBooleans}); }, msg::invalidArraySize, 40u);
}

TEST_F(ContainersTest, FailuresInTheMiddleOfAMatrixLeaveNothingAfterRelease) {
  PmfConfig* config = nullptr;
  // Makes the creation fail at one allocation after another, so that each partly built state is
  // released once. The config is created inside because its allocation is part of the count.
  long failures = hulvo_test::sweepOutOfMemory(&h, [&] {
    config = createCompoundPmfConfig(&h, {1, 2});
    createPmfMatrix(&h, config, 3, 2);
  });
  // One failure per allocation. Each compound takes 1 + 2 + 1 = 4 records, a row takes 1 + 2 * 4 =
  // 9, and the total is 1 + 1 + 3 * 9 = 29.
  EXPECT_EQ(failures, 1 + 1 + 3 * (1 + 2 * (1 + 2 + 1)));  // config, matrix, rows, compounds and parts
  failures = hulvo_test::sweepOutOfMemory(&h, [&] { initializeRealMatrix(&h, {{1.0, 2.0}, {3.0}}); });
  // The matrix record and its two rows.
  EXPECT_EQ(failures, 3);
}

// ---- flag and release

// Every block reachable from the given roots, by the marking rules of the sweep.
class Reachable {
 public:
  // The set drops repeats, so a record reached by several paths counts once, as it does in the
  // arena. The cast works because every record begins with its Block.
  void add(const void* record) {
    if (record != nullptr) blocks.insert(static_cast<const Block*>(record));
  }
  // Follows a joint pmf through its marginal and all conditionals, and a compound through its
  // components; a simple pmf has no further records. A joint has as many conditionals as its
  // marginal has entries.
  void pmf(Pmf* p) {
    if (p == nullptr) return;
    add(p);
    if (p->kind == jointKind) {
      pmf(p->joint.marginal);
      for (std::int32_t i = 0; i < p->joint.marginal->simple.length; ++i) pmf(conditionals(p)[i]);
    } else if (p->kind == compoundKind) {
      for (std::int32_t i = 0; i < p->compound.count; ++i) pmf(components(p)[i]);
    }
  }
  // Repeats what flag does for a PmfArray without using it, so the test does not compare the
  // marking code with itself.
  void pmfArray(PmfArray* a) {
    if (a == nullptr) return;
    add(a);
    for (std::int32_t i = 0; i < a->length; ++i) pmf(a->elements()[i]);
  }
  template <class Row>
  void matrix(Matrix<Row>* m) {
    // Enough for number and interface rows, which point to no other records; pmf rows need
    // pmfMatrix instead. Null rows are skipped by add.
    add(m);
    for (std::int32_t i = 0; i < m->length; ++i) add(m->rows()[i]);
  }
  void pmfMatrix(PmfMatrix* m) {
    add(m);
    for (std::int32_t i = 0; i < m->length; ++i) pmfArray(m->rows()[i]);
  }
  // The expected currentMemoryUse after the release, since a block's size is its charge.
  std::uint64_t bytes() const {
    std::uint64_t sum = 0;
    for (const Block* b : blocks) sum += b->size;
    return sum;
  }
  std::set<const Block*> blocks;
};

TEST_F(ContainersTest, FlagAndReleaseKeepExactlyWhatIsReachable) {
  // Kept roots.
  IntArray* ints = initializeIntArray(&h, {1, 2, 3});
  RealArray* reals = initializeRealArray(&h, {0.5});
  BooleanArray* booleans = initializeBooleanArray(&h, {1, 0});
  InterfaceArray* interfaces = initializeInterfaceArray(&h, {interfaceA});
  // Reachable through the pmf array, the compound and the pmf matrix, and later flagged directly,
  // which tests that a shared record is kept once.
  Pmf* shared = createAtomicSimplePmf(&h, 9);
  Pmf* joint = defaultJointPmf(&h, 3);
  Pmf* compound = createCompoundPmf(&h, {shared, createAtomicSimplePmf(&h, 2)});
  PmfArray* pmfs = initializePmfArray(&h, {shared, joint, nullptr, compound});
  IntMatrix* intMatrix = initializeIntMatrix(&h, {{1, 2}, {3}});
  RealMatrix* realMatrix = createRealMatrix(&h, 2, 0);  // null rows
  BooleanMatrix* booleanMatrix = defaultBooleanMatrix(&h);
  InterfaceMatrix* interfaceMatrix = createInterfaceMatrix(&h, interfaceB, 1, 2);
  PmfMatrix* pmfMatrix = initializePmfMatrix(&h, {{shared, nullptr}, {joint}});
  // Cuts off the second row, which becomes garbage, while its joint pmf stays reachable through
  // `pmfs`.
  lookup(pmfMatrix, 1) = nullptr;  // a null row
  // The config passed here is never flagged. A matrix does not keep its config alive, so this
  // block is freed while the four pmfs stay.
  PmfMatrix* pmfMatrix2 = createPmfMatrix(&h, createSimplePmfConfig(&h), 2, 2);
  PmfConfig* config = createJointPmfConfig(&h, 4);

  // Garbage interleaved with them.
  createIntMatrix(&h, 3, 3);
  // Garbage with depth: an array, its compounds, their parts and the config all have to go.
  createPmfArray(&h, createCompoundPmfConfig(&h, {1, 3}), 2);
  initializeRealMatrix(&h, {{1.0}, {2.0, 3.0}});
  createAtomicSimplePmf(&h, 5);

  std::uint64_t peak = h.peakMemoryUse;
  // Counted before the release, so the comparison below can show that there really is something to
  // free.
  std::size_t everything = blockCount();

  flag(ints);
  flag(reals);
  flag(booleans);
  flag(interfaces);
  flag(pmfs);
  flag(intMatrix);
  flag(realMatrix);
  flag(booleanMatrix);
  flag(interfaceMatrix);
  flag(pmfMatrix);
  flag(pmfMatrix2);
  // A config is a record of its own and survives only if it is flagged like the others.
  flag(config);
  flag(shared);  // marking twice is harmless

  Reachable expected;
  expected.add(ints);
  expected.add(reals);
  expected.add(booleans);
  expected.add(interfaces);
  expected.pmfArray(pmfs);
  expected.matrix(intMatrix);
  expected.matrix(realMatrix);
  expected.matrix(booleanMatrix);
  expected.matrix(interfaceMatrix);
  expected.pmfMatrix(pmfMatrix);
  expected.pmfMatrix(pmfMatrix2);
  expected.add(config);
  // Guards against an empty test: if everything were reachable, a release that freed nothing would
  // pass.
  ASSERT_LT(expected.blocks.size(), everything);

  release(&h);
  EXPECT_EQ(h.dirty, 0);
  // Freeing lowers the current use but must leave the peak as it was.
  EXPECT_EQ(h.peakMemoryUse, peak);
  EXPECT_EQ(h.currentMemoryUse, expected.bytes());
  std::set<const Block*> kept;
  for (Block* b = h.head; b != nullptr; b = b->next) {
    // Marks must be cleared on the blocks that survive; one left set would keep its block through
    // the next release as well.
    EXPECT_EQ(b->marked, 0);
    EXPECT_TRUE(kept.insert(b).second) << "a block is listed twice";
  }
  // Equal sets rule out both errors at once: garbage that was kept and a reachable record that was
  // freed.
  EXPECT_EQ(kept, expected.blocks);

  // The kept records are intact.
  EXPECT_EQ(lookup(ints, 2), 3);
  EXPECT_EQ(lookup(lookup(intMatrix, 1), 0), 3);
  EXPECT_EQ(lookup(pmfs, 0), shared);
  // Reads through two layers of the three-dimensional pmf, so the inner records must have survived
  // and not just the top one.
  EXPECT_EQ(probabilities(lookupConditionalPmf(joint, {0, 0}))[0], 1.0);
  EXPECT_EQ(lookup(lookup(interfaceMatrix, 0), 1), &interfaceB);

  // A release with nothing marked frees everything.
  release(&h);
  EXPECT_EQ(h.head, nullptr);
  EXPECT_EQ(h.currentMemoryUse, 0u);
  EXPECT_EQ(h.peakMemoryUse, peak);
}

TEST_F(ContainersTest, FlagOfNullDoesNothing) {
  IntArray* kept = createIntArray(&h, 1);
  // The casts choose the overload: a bare nullptr would fit several pointer types and not compile.
  flag(static_cast<IntArray*>(nullptr));
  flag(static_cast<RealArray*>(nullptr));
  flag(static_cast<BooleanArray*>(nullptr));
  flag(static_cast<InterfaceArray*>(nullptr));
  flag(static_cast<PmfArray*>(nullptr));
  flag(static_cast<IntMatrix*>(nullptr));
  flag(static_cast<RealMatrix*>(nullptr));
  flag(static_cast<BooleanMatrix*>(nullptr));
  flag(static_cast<InterfaceMatrix*>(nullptr));
  flag(static_cast<PmfMatrix*>(nullptr));
  flag(static_cast<Pmf*>(nullptr));
  flag(static_cast<PmfConfig*>(nullptr));
  _flag(nullptr);
  // The one real block in the arena must not have been marked by any of these calls, and the
  // release below then frees it.
  EXPECT_EQ(kept->block.marked, 0);
  release(&h);
  EXPECT_EQ(h.currentMemoryUse, 0u);
}

TEST_F(ContainersTest, NumberMatrixFlagMarksRowsOnly) {
  // Marking a PmfArray marks its pmfs; marking a number matrix marks its
  // row blocks and nothing else.
  IntMatrix* m = createIntMatrix(&h, 2, 2);
  // Allocated after the matrix and not linked to it, so it shows whether marking spreads beyond
  // the rows.
  IntArray* stray = createIntArray(&h, 2);
  flag(m);
  EXPECT_EQ(m->block.marked, 1);
  EXPECT_EQ(lookup(m, 0)->block.marked, 1);
  EXPECT_EQ(lookup(m, 1)->block.marked, 1);
  EXPECT_EQ(stray->block.marked, 0);
  release(&h);
  // The matrix record (48) and two rows of 36 bytes remain, 120 in total; the unmarked array is
  // gone.
  EXPECT_EQ(h.currentMemoryUse, (32u + 16) + 2 * (28u + 8));
}

}  // namespace
