// Pmf shape checks: a pmf, or every pmf of a pmf array or matrix,
// against an expected simple, joint or compound shape. Each returns its first
// argument when it accepts and raises "Invalid value" on the first mismatch.
//
// Implementation choices: a null pmf, a null array and a null matrix are
// mismatches; a null row of a matrix is an empty row (a matrix leaves row
// pointers null for matrices of 0 columns) and is accepted.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "containers/containers.h"
#include "pmf/pmf.h"

namespace hulvo {

Pmf* confirmSimplePmf(Pmf* pmf);
PmfArray* confirmSimplePmfArray(PmfArray* array);
PmfMatrix* confirmSimplePmfMatrix(PmfMatrix* matrix);

Pmf* confirmJointPmf(Pmf* pmf, std::int32_t dimension);
PmfArray* confirmJointPmfArray(PmfArray* array, std::int32_t dimension);
PmfMatrix* confirmJointPmfMatrix(PmfMatrix* matrix, std::int32_t dimension);

// `count` component dimensions, as componentDimensions of a compound
// PmfConfig: 1 = simple pmf, d != 1 = joint pmf of dimension d. The list
// forms take the count from the list's size.
Pmf* confirmCompoundPmf(Pmf* pmf, std::int32_t count, const std::int32_t* componentDimensions);
Pmf* confirmCompoundPmf(Pmf* pmf, std::initializer_list<std::int32_t> componentDimensions);
PmfArray* confirmCompoundPmfArray(PmfArray* array, std::int32_t count, const std::int32_t* componentDimensions);
PmfArray* confirmCompoundPmfArray(PmfArray* array, std::initializer_list<std::int32_t> componentDimensions);
PmfMatrix* confirmCompoundPmfMatrix(PmfMatrix* matrix, std::int32_t count, const std::int32_t* componentDimensions);
PmfMatrix* confirmCompoundPmfMatrix(PmfMatrix* matrix, std::initializer_list<std::int32_t> componentDimensions);

}  // namespace hulvo
