/*
 * Both maps put weighted pairs of a count and a remaining time into a two-dimensional
 * JointAccumulator and return the pmf it makes of them.
 */
#include "models/common/state_maps.h"

#include "pmf/accumulator.h"

namespace hulvo {

Pmf* conditionOnCountRange(HObject* owner, Pmf* state, std::int64_t low, std::int64_t high) {
  Pmf* marginal = lookupMarginalPmf(state);
  const double* p = probabilities(marginal);
  JointAccumulator accumulator(owner, 2);
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    if (p[i] <= 0) continue;
    std::int32_t n = marginal->simple.offset + i;
    // The range is half open: with low 2 and high 4, counts 2 and 3 stay.
    if (n < low || n >= high) continue;
    Pmf* Q = conditionals(state)[i];
    const double* q = probabilities(Q);
    for (std::int32_t k = 0; k < Q->simple.length; ++k) {
      if (q[k] <= 0) continue;
      double w = q[k] * p[i];
      // Two positive factors can still underflow to a product of 0, hence this second test.
      if (w > 0) accumulator.putDouble(w, n, Q->simple.offset + k);
    }
  }
  return accumulator.toPmf();
}

Pmf* stateWithFreshServices(HObject* owner, Pmf* service, std::int32_t k) {
  const double* s = probabilities(service);
  JointAccumulator accumulator(owner, 2);
  for (std::int32_t j = 0; j < service->simple.length; ++j) {
    if (s[j] <= 0) continue;
    accumulator.putDouble(s[j], k, service->simple.offset + j);
  }
  return accumulator.toPmf();
}

}  // namespace hulvo
