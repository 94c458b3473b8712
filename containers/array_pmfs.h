// Pmfs made from typed arrays: a simple pmf from an array of weights, and the
// multivariate hypergeometric pmf of the category counts in an IntArray. The
// distributions themselves are in pmf/distributions.h.
#pragma once

#include <cstdint>

#include "containers/containers.h"
#include "pmf/pmf.h"

namespace hulvo {

// The simple pmf whose value i has weight entry i, through a
// SimpleAccumulator (entries <= 0 skipped, entries above 1 counted as 1).
// "Empty pmf" when no entry is positive (a null array counts as empty).
Pmf* createPmfFromRealArray(HObject* owner, RealArray* weights);

// The joint pmf of the numbers drawn from each of the d categories when n of
// N entities are drawn without replacement, the categories holding `counts`.
// "Invalid multivariateHypergeometric parameters" unless 0 <= n <= N, counts
// has d nonnegative entries and they sum to N; nothing is allocated before
// the last check.
Pmf* multivariateHypergeometric(HObject* owner, std::int32_t N, std::int32_t n, std::int32_t d, IntArray* counts);

}  // namespace hulvo
