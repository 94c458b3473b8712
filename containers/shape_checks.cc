/*
 * Compares pmfs with an expected shape and hands back the pointer it was given, so a check can
 * wrap an argument where it is used. The single-pmf checks hold the rules, and the array and
 * matrix forms run them through the forEachElement walkers. The first mismatch throws, so later
 * elements are not visited. Nothing is written to the pmfs or their containers.
 */
#include "containers/shape_checks.h"

#include "runtime/errors.h"

namespace hulvo {

namespace {

// Callers go on to dereference the pointer they have just tested, so this must not return.
[[noreturn]] void mismatch() { fail(msg::invalidValue); }

// Applies `check` to every element of the array in index order.
template <class Check>
void forEachElement(PmfArray* array, Check check) {
  if (array == nullptr) mismatch();
  // Null elements are passed on, so `check` has to deal with null itself. A length of 0 makes no
  // calls and is accepted.
  for (std::int32_t i = 0; i < array->length; ++i) check(array->elements()[i]);
}

// Rows in order, the elements of each row in order; a null row is empty.
template <class Check>
void forEachElement(PmfMatrix* matrix, Check check) {
  if (matrix == nullptr) mismatch();
  for (std::int32_t r = 0; r < matrix->length; ++r) {
    PmfArray* row = matrix->rows()[r];
    if (row == nullptr) continue;
    for (std::int32_t i = 0; i < row->length; ++i) check(row->elements()[i]);
  }
}

bool componentMatches(const Pmf* component, std::int32_t dimension) {
  if (component == nullptr) return false;
  // Here 1 means the simple kind, so a joint component is refused even if its own dimension is 1.
  if (dimension == 1) return component->kind == simpleKind;
  return component->kind == jointKind && component->joint.dimension == dimension;
}

}  // namespace

Pmf* confirmSimplePmf(Pmf* pmf) {
  if (pmf == nullptr || pmf->kind != simpleKind) mismatch();
  return pmf;
}

PmfArray* confirmSimplePmfArray(PmfArray* array) {
  forEachElement(array, [](Pmf* p) { confirmSimplePmf(p); });
  return array;
}

PmfMatrix* confirmSimplePmfMatrix(PmfMatrix* matrix) {
  forEachElement(matrix, [](Pmf* p) { confirmSimplePmf(p); });
  return matrix;
}

Pmf* confirmJointPmf(Pmf* pmf, std::int32_t dimension) {
  // The kind is tested before joint.dimension, which is read only for a joint pmf. A dimension of
  // 1 does not admit a simple pmf here, unlike in componentMatches.
  if (pmf == nullptr || pmf->kind != jointKind || pmf->joint.dimension != dimension) mismatch();
  return pmf;
}

PmfArray* confirmJointPmfArray(PmfArray* array, std::int32_t dimension) {
  forEachElement(array, [dimension](Pmf* p) { confirmJointPmf(p, dimension); });
  return array;
}

PmfMatrix* confirmJointPmfMatrix(PmfMatrix* matrix, std::int32_t dimension) {
  forEachElement(matrix, [dimension](Pmf* p) { confirmJointPmf(p, dimension); });
  return matrix;
}

Pmf* confirmCompoundPmf(Pmf* pmf, std::int32_t count, const std::int32_t* componentDimensions) {
  if (pmf == nullptr || pmf->kind != compoundKind) mismatch();
  // Equal counts keep the loop below within the pmf's components. With a count of 0,
  // componentDimensions is not read and may be null.
  if (pmf->compound.count != count) mismatch();
  for (std::int32_t i = 0; i < count; ++i)
    if (!componentMatches(components(pmf)[i], componentDimensions[i])) mismatch();
  return pmf;
}

Pmf* confirmCompoundPmf(Pmf* pmf, std::initializer_list<std::int32_t> componentDimensions) {
  return confirmCompoundPmf(pmf, static_cast<std::int32_t>(componentDimensions.size()), componentDimensions.begin());
}

PmfArray* confirmCompoundPmfArray(PmfArray* array, std::int32_t count, const std::int32_t* componentDimensions) {
  forEachElement(array, [=](Pmf* p) { confirmCompoundPmf(p, count, componentDimensions); });
  return array;
}

PmfArray* confirmCompoundPmfArray(PmfArray* array, std::initializer_list<std::int32_t> componentDimensions) {
  return confirmCompoundPmfArray(array, static_cast<std::int32_t>(componentDimensions.size()),
                                 componentDimensions.begin());
}

PmfMatrix* confirmCompoundPmfMatrix(PmfMatrix* matrix, std::int32_t count, const std::int32_t* componentDimensions) {
  forEachElement(matrix, [=](Pmf* p) { confirmCompoundPmf(p, count, componentDimensions); });
  return matrix;
}

PmfMatrix* confirmCompoundPmfMatrix(PmfMatrix* matrix, std::initializer_list<std::int32_t> componentDimensions) {
  return confirmCompoundPmfMatrix(matrix, static_cast<std::int32_t>(componentDimensions.size()),
                                  componentDimensions.begin());
}

}  // namespace hulvo
