// Pmf shape checks on pmfs, pmf arrays and pmf matrices.
#include <gtest/gtest.h>

#include "containers/containers.h"
#include "containers/shape_checks.h"
#include "testing/test_support.h"

using namespace hulvo;

namespace {

// The helpers allocate from the fixture's arena `h`, so the tests free nothing themselves.
class ShapeChecksTest : public hulvo_test::ArenaTest {
 protected:
  Pmf* simple() { return createAtomicSimplePmf(&h, 3); }
  Pmf* joint(std::int32_t d) { return defaultJointPmf(&h, d); }
  // A pmf array of length 0, which array creation never makes: built by hand.
  PmfArray* emptyArray() {
    auto* a = static_cast<PmfArray*>(hmalloc(&h, 32));
    // A length of 0 keeps the element loop from running, so the block needs no element slots.
    a->length = 0;
    return a;
  }
};

TEST_F(ShapeChecksTest, ConfirmSimplePmf) {
  Pmf* s = simple();
  EXPECT_EQ(confirmSimplePmf(s), s);
  Pmf* empty = allocateSimplePmf(&h, 0, 0);
  EXPECT_EQ(confirmSimplePmf(empty), empty);  // windows are not examined
  EXPECT_HULVO_ERROR(confirmSimplePmf(joint(2)), msg::invalidValue);
  // Wrapping a simple pmf in a compound of one component does not make it pass as simple.
  EXPECT_HULVO_ERROR(confirmSimplePmf(createCompoundPmf(&h, {s})), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmSimplePmf(nullptr), msg::invalidValue);
}

TEST_F(ShapeChecksTest, ConfirmJointPmf) {
  Pmf* j2 = joint(2);
  EXPECT_EQ(confirmJointPmf(j2, 2), j2);
  Pmf* j3 = joint(3);
  EXPECT_EQ(confirmJointPmf(j3, 3), j3);
  // The kind is right in both directions here, so the rejection comes from the dimension alone.
  EXPECT_HULVO_ERROR(confirmJointPmf(j3, 2), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmJointPmf(j2, 3), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmJointPmf(simple(), 2), msg::invalidValue);
  // A dimension of 1 is no way round the kind test: a simple pmf counts as dimension 1 only as a
  // component of a compound.
  EXPECT_HULVO_ERROR(confirmJointPmf(simple(), 1), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmJointPmf(createCompoundPmf(&h, {j2}), 2), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmJointPmf(nullptr, 2), msg::invalidValue);
  // The empty joint pmf has the shape of its dimension.
  Pmf* empty = allocateEmptyJointPmf(&h, 2);
  EXPECT_EQ(confirmJointPmf(empty, 2), empty);
}

TEST_F(ShapeChecksTest, ConfirmCompoundPmf) {
  Pmf* s = simple();
  Pmf* j2 = joint(2);
  Pmf* ok = createCompoundPmf(&h, {s, j2});
  EXPECT_EQ(confirmCompoundPmf(ok, {1, 2}), ok);
  // The pointer form must agree with the list form, which forwards its size and first element to
  // it.
  const std::int32_t dims[] = {1, 2};
  EXPECT_EQ(confirmCompoundPmf(ok, 2, dims), ok);
  // The right components in the wrong order: component 0 is joint where 1 asks for a simple pmf.
  EXPECT_HULVO_ERROR(confirmCompoundPmf(createCompoundPmf(&h, {j2, s}), {1, 2}), msg::invalidValue);
  // The first two components match {1, 2}, so it is the count, 3 against 2, that refuses this one.
  EXPECT_HULVO_ERROR(confirmCompoundPmf(createCompoundPmf(&h, {s, j2, s}), {1, 2}), msg::invalidValue);
  // One component against two expected dimensions: the count test stops the check before
  // components[1] could be read.
  EXPECT_HULVO_ERROR(confirmCompoundPmf(createCompoundPmf(&h, {s}), {1, 2}), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmCompoundPmf(s, {1, 2}), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmCompoundPmf(j2, {1, 2}), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmCompoundPmf(nullptr, {1, 2}), msg::invalidValue);
  // Component dimensions are compared exactly; nested compounds never match.
  EXPECT_HULVO_ERROR(confirmCompoundPmf(ok, {1, 3}), msg::invalidValue);
  // Component 0 is simple, and an expected 2 asks for the joint kind.
  EXPECT_HULVO_ERROR(confirmCompoundPmf(ok, {2, 2}), msg::invalidValue);
  Pmf* withThree = createCompoundPmf(&h, {joint(3), s});
  EXPECT_EQ(confirmCompoundPmf(withThree, {3, 1}), withThree);
  Pmf* nested = createCompoundPmf(&h, {ok});
  // An expected 1 requires the simple kind and any other number the joint kind, so no number
  // describes a compound component. The 0 below takes the joint branch as well.
  EXPECT_HULVO_ERROR(confirmCompoundPmf(nested, {1}), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmCompoundPmf(nested, {2}), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmCompoundPmf(nested, {0}), msg::invalidValue);
  // A component that is missing is a mismatch.
  Pmf* holey = allocateCompoundPmf(&h, 2);
  // Slot 1 stays unset. Component 0 matches its expected 1, so the rejection has to come from
  // component 1.
  components(holey)[0] = s;
  EXPECT_HULVO_ERROR(confirmCompoundPmf(holey, {1, 1}), msg::invalidValue);
}

TEST_F(ShapeChecksTest, ConfirmCompoundPmfOfNoComponents) {
  Pmf* none = allocateCompoundPmf(&h, 0);
  // Both counts are 0, so the component loop does not run. The pointer form can therefore take
  // nullptr.
  EXPECT_EQ(confirmCompoundPmf(none, {}), none);
  EXPECT_EQ(confirmCompoundPmf(none, 0, nullptr), none);
  EXPECT_HULVO_ERROR(confirmCompoundPmf(createCompoundPmf(&h, {simple()}), {}), msg::invalidValue);
  // The kind is tested before the count, so an empty list does not let other kinds through.
  EXPECT_HULVO_ERROR(confirmCompoundPmf(simple(), {}), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmCompoundPmf(joint(2), {}), msg::invalidValue);
}

TEST_F(ShapeChecksTest, ChecksOnlyReadAndAllocateNothing) {
  Pmf* s = simple();
  Pmf* c = createCompoundPmf(&h, {s, joint(2)});
  PmfArray* array = initializePmfArray(&h, {s, s});
  PmfMatrix* matrix = initializePmfMatrix(&h, {{s}, {s, s}});
  // An allocation would show in three places: the bytes in use, the head of the block list and the
  // dirty flag. All three are recorded or reset after the setup has done its own allocating.
  std::uint64_t before = h.currentMemoryUse;
  Block* head = h.head;
  // hmalloc sets dirty, and the setup above has already done so. Without this reset the last
  // expectation would fail whatever the checks do.
  h.dirty = 0;
  confirmSimplePmf(s);
  confirmCompoundPmf(c, {1, 2});
  confirmSimplePmfArray(array);
  confirmSimplePmfMatrix(matrix);
  // The failing path is covered too: the first element is simple, so the check throws at once and
  // must still leave the arena as it was.
  EXPECT_HULVO_ERROR(confirmJointPmfMatrix(matrix, 2), msg::invalidValue);
  EXPECT_EQ(h.currentMemoryUse, before);
  EXPECT_EQ(h.head, head);
  EXPECT_EQ(h.dirty, 0);
}

TEST_F(ShapeChecksTest, ConfirmSimplePmfArray) {
  // The second pmf has a window of 3 entries that are not filled in; its kind is enough to pass.
  PmfArray* ok = initializePmfArray(&h, {simple(), allocateSimplePmf(&h, 2, 3)});
  EXPECT_EQ(confirmSimplePmfArray(ok), ok);
  PmfArray* empty = emptyArray();
  EXPECT_EQ(confirmSimplePmfArray(empty), empty);
  // The mismatch comes last here and first in the next case, so neither end of the array may be
  // skipped.
  EXPECT_HULVO_ERROR(confirmSimplePmfArray(initializePmfArray(&h, {simple(), joint(2)})), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmSimplePmfArray(initializePmfArray(&h, {joint(2), simple()})), msg::invalidValue);
  // A null element is a mismatch, whereas a null row of a matrix is skipped as empty.
  EXPECT_HULVO_ERROR(confirmSimplePmfArray(createPmfArray(&h, nullptr, 2)), msg::invalidValue);  // null elements
  EXPECT_HULVO_ERROR(confirmSimplePmfArray(nullptr), msg::invalidValue);
  PmfArray* defaults = createPmfArray(&h, createSimplePmfConfig(&h), 3);
  EXPECT_EQ(confirmSimplePmfArray(defaults), defaults);
}

TEST_F(ShapeChecksTest, ConfirmJointPmfArray) {
  PmfArray* ok = createPmfArray(&h, createJointPmfConfig(&h, 2), 3);
  EXPECT_EQ(confirmJointPmfArray(ok, 2), ok);
  EXPECT_HULVO_ERROR(confirmJointPmfArray(ok, 3), msg::invalidValue);
  // Element 1 has the right kind but the wrong dimension; in the next case it has the wrong kind.
  EXPECT_HULVO_ERROR(confirmJointPmfArray(initializePmfArray(&h, {joint(2), joint(3)}), 2), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmJointPmfArray(initializePmfArray(&h, {joint(2), simple()}), 2), msg::invalidValue);
  PmfArray* empty = emptyArray();
  // With no elements there is nothing to contradict the dimension, so an empty array passes.
  EXPECT_EQ(confirmJointPmfArray(empty, 2), empty);
}

TEST_F(ShapeChecksTest, ConfirmCompoundPmfArray) {
  PmfArray* ok = createPmfArray(&h, createCompoundPmfConfig(&h, {1, 2, 1}), 2);
  EXPECT_EQ(confirmCompoundPmfArray(ok, {1, 2, 1}), ok);
  const std::int32_t dims[] = {1, 2, 1};
  EXPECT_EQ(confirmCompoundPmfArray(ok, 3, dims), ok);
  // The list is a correct prefix of the shape, but 2 dimensions against 3 components fail on the
  // count.
  EXPECT_HULVO_ERROR(confirmCompoundPmfArray(ok, {1, 2}), msg::invalidValue);
  // The count agrees this time, and component 1 is joint where a simple pmf is asked for.
  EXPECT_HULVO_ERROR(confirmCompoundPmfArray(ok, {1, 1, 1}), msg::invalidValue);
  // Every element is checked against the same list from its start.
  Pmf* good = createCompoundPmf(&h, {simple(), joint(2)});
  Pmf* swapped = createCompoundPmf(&h, {joint(2), simple()});
  EXPECT_HULVO_ERROR(confirmCompoundPmfArray(initializePmfArray(&h, {good, good, swapped}), {1, 2}), msg::invalidValue);
  // The same pmf may stand in several elements; the check asks nothing about distinctness.
  PmfArray* same = initializePmfArray(&h, {good, good, good});
  EXPECT_EQ(confirmCompoundPmfArray(same, {1, 2}), same);
}

TEST_F(ShapeChecksTest, ConfirmSimplePmfMatrix) {
  PmfMatrix* ok = createPmfMatrix(&h, createSimplePmfConfig(&h), 2, 3);
  EXPECT_EQ(confirmSimplePmfMatrix(ok), ok);
  // All rows empty: a matrix of 0 columns has null rows.
  PmfMatrix* empty = createPmfMatrix(&h, createSimplePmfConfig(&h), 3, 0);
  EXPECT_EQ(confirmSimplePmfMatrix(empty), empty);
  PmfMatrix* emptyRows = allocatePmfMatrix(&h, 2, 0);
  // Row 0 is now a real array of length 0, while row 1 keeps what allocation left there. Both
  // forms of empty row must pass in one matrix.
  emptyRows->rows()[0] = emptyArray();
  EXPECT_EQ(confirmSimplePmfMatrix(emptyRows), emptyRows);
  // Ragged rows, the mismatch in the last element of the last row.
  PmfMatrix* ragged = initializePmfMatrix(&h, {{simple()}, {simple(), simple(), joint(2)}});
  // The rows have lengths 1 and 3, so the walk must use the length of the row it is in to reach
  // the joint pmf.
  EXPECT_HULVO_ERROR(confirmSimplePmfMatrix(ragged), msg::invalidValue);
  PmfMatrix* firstRow = initializePmfMatrix(&h, {{joint(2)}, {simple()}});
  EXPECT_HULVO_ERROR(confirmSimplePmfMatrix(firstRow), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmSimplePmfMatrix(nullptr), msg::invalidValue);
}

TEST_F(ShapeChecksTest, ConfirmJointPmfMatrix) {
  PmfMatrix* ok = createPmfMatrix(&h, createJointPmfConfig(&h, 3), 2, 2);
  EXPECT_EQ(confirmJointPmfMatrix(ok, 3), ok);
  EXPECT_HULVO_ERROR(confirmJointPmfMatrix(ok, 2), msg::invalidValue);
  // The only mismatch is at row 1, column 1, behind three elements that pass.
  PmfMatrix* mixed = initializePmfMatrix(&h, {{joint(2), joint(2)}, {joint(2), joint(3)}});
  EXPECT_HULVO_ERROR(confirmJointPmfMatrix(mixed, 2), msg::invalidValue);
  // With 0 columns no element needs a config, so null is given. The matrix then passes for
  // dimension 2 because it holds no pmf.
  PmfMatrix* empty = createPmfMatrix(&h, nullptr, 1, 0);
  EXPECT_EQ(confirmJointPmfMatrix(empty, 2), empty);
}

TEST_F(ShapeChecksTest, ConfirmCompoundPmfMatrix) {
  PmfMatrix* ok = createPmfMatrix(&h, createCompoundPmfConfig(&h, {2, 1}), 2, 2);
  EXPECT_EQ(confirmCompoundPmfMatrix(ok, {2, 1}), ok);
  const std::int32_t dims[] = {2, 1};
  EXPECT_EQ(confirmCompoundPmfMatrix(ok, 2, dims), ok);
  // Swapped dimensions fail at component 0; the shorter list below fails on the count.
  EXPECT_HULVO_ERROR(confirmCompoundPmfMatrix(ok, {1, 2}), msg::invalidValue);
  EXPECT_HULVO_ERROR(confirmCompoundPmfMatrix(ok, {2}), msg::invalidValue);
  Pmf* good = createCompoundPmf(&h, {joint(2), simple()});
  // The bare simple pmf at row 1, column 1 fails on its kind, before any component is looked at.
  PmfMatrix* withSimple = initializePmfMatrix(&h, {{good}, {good, simple()}});
  EXPECT_HULVO_ERROR(confirmCompoundPmfMatrix(withSimple, {2, 1}), msg::invalidValue);
  // Two rows without elements match any list of dimensions.
  PmfMatrix* none = createPmfMatrix(&h, nullptr, 2, 0);
  EXPECT_EQ(confirmCompoundPmfMatrix(none, {2, 1}), none);
}

}  // namespace
