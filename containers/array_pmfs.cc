#include "containers/array_pmfs.h"

#include "pmf/accumulator.h"
#include "pmf/distributions.h"
#include "runtime/errors.h"

namespace hulvo {

Pmf* createPmfFromRealArray(HObject* owner, RealArray* weights) {
  // A local accumulator: destroyed on every path, also when a put or toPmf
  // throws.
  SimpleAccumulator accumulator(owner);
  if (weights != nullptr) {
    const double* w = weights->elements();
    for (std::int32_t i = 0; i < weights->length; ++i) accumulator.putSingle(w[i], i);
  }
  return accumulator.toPmf();
}

Pmf* multivariateHypergeometric(HObject* owner, std::int32_t N, std::int32_t n, std::int32_t d, IntArray* counts) {
  // In a fixed order; every failure has the same message,
  // and nothing is allocated before the last check.
  if (n > N) fail(msg::invalidMultivariateHypergeometric);
  if (N < 0 || n < 0) fail(msg::invalidMultivariateHypergeometric);
  if (counts == nullptr || counts->length != d) fail(msg::invalidMultivariateHypergeometric);
  const std::int32_t* K = counts->elements();
  for (std::int32_t i = 0; i < d; ++i)
    if (K[i] < 0) fail(msg::invalidMultivariateHypergeometric);
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < d; ++i) total += K[i];
  if (total != N) fail(msg::invalidMultivariateHypergeometric);

  LogFactorialTable table(N);
  return multivariateHypergeometricLayer(owner, N, n, d, K, table.get());
}

}  // namespace hulvo
