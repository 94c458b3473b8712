// The multinomial family: a layered joint pmf whose first
// coordinate is binomial and whose conditionals are multinomials over the
// remaining categories, each with the probability renormalised to what is
// left.
#include "pmf/distributions.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

Pmf* multinomial(HObject* owner, std::int32_t n, std::int32_t k, Pmf* categories) {
  // Validation comes before any allocation; k < 1 has no meaning and is
  // refused with the same message.
  if (categories == nullptr || categories->kind != simpleKind || categories->simple.offset != 0 ||
      categories->simple.length != k || k < 1)
    fail(msg::invalidMultinomial);

  const double* entries = probabilities(categories);
  ScratchArray<double> q(static_cast<std::size_t>(k));
  double remaining = 1.0;
  for (std::int32_t i = 0; i < k - 1; ++i) {
    // Once the categories so far have taken all the probability, the rest get
    // no draws; 0 / 0 would turn every later layer into NaN.
    q[i] = entries[i] == 0.0 && remaining == 0.0 ? 0.0 : entries[i] / remaining;
    remaining = remaining - entries[i];
  }
  q[k - 1] = 1.0;
  return multinomialLayer(owner, n, k, q.get());
}

Pmf* multinomialLayer(HObject* owner, std::int32_t n, std::int32_t d, const double* conditionalProbabilities) {
  if (d <= 1) return createAtomicSimplePmf(owner, n);
  Pmf* marginal = binomial(owner, n, conditionalProbabilities[0]);
  Pmf* pmf = allocateJointPmf(owner, marginal, d);
  std::int32_t offset = marginal->simple.offset;
  for (std::int32_t i = 0; i < marginal->simple.length; ++i)
    conditionals(pmf)[i] = multinomialLayer(owner, n - (offset + i), d - 1, conditionalProbabilities + 1);
  return pmf;
}

}  // namespace hulvo
