// The hypergeometric family, computed in log space from one
// table of log-factorials that serves every layer.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "pmf/distributions.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

// Entry i is ln(i!), kept as a running sum, so ln 3! is ln 1 + ln 2 + ln 3. The array of N + 1
// entries belongs to the caller, not to an arena.
double* createLogFactorialArrayForHypergeometric(std::int32_t N) {
  // A negative size is no caller's; it gives the one-entry table of size 0.
  std::size_t size = N < 0 ? 0 : static_cast<std::size_t>(N);
  auto* table = static_cast<double*>(obtainOrAbort(sizeof(double) * (size + 1)));
  table[0] = 0.0;
  for (std::size_t i = 1; i <= size; ++i) table[i] = table[i - 1] + std::log(static_cast<double>(i));
  return table;
}

Pmf* hypergeometric(HObject* owner, std::int32_t N, std::int32_t K, std::int32_t n) {
  // Refused before the table is built; it also keeps the helper's indexes within 0..N.
  if (n > N || K > N || N < 0 || K < 0 || n < 0) fail(msg::invalidHypergeometric);
  LogFactorialTable table(N);
  return hypergeometricHelper(owner, N, K, n, table.get());
}

Pmf* hypergeometricHelper(HObject* owner, std::int32_t N, std::int32_t K, std::int32_t n, const double* logFactorials) {
  const double* LF = logFactorials;
  // Widened because K + n can exceed the int range.
  std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(K) + n - N);
  std::int64_t hi = std::min(n, K);
  Pmf* pmf = allocateSimplePmf(owner, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi - lo + 1));
  double* p = probabilities(pmf);
  // The part that does not depend on k: ln K! + ln (N - K)! - ln C(N, n).
  double c = (LF[K] + LF[N - K]) - ((LF[N] - LF[n]) - LF[N - n]);
  for (std::int64_t k = lo; k <= hi; ++k)
    p[k - lo] = std::exp((((c - LF[k]) - LF[K - k]) - LF[n - k]) - LF[N - K - n + k]);
  return pmf;
}

// Row i fixes the first count at offset + i and recurses on the remaining population, draws and
// counts. N only shrinks, so the one table suffices. The last category takes all draws left.
Pmf* multivariateHypergeometricLayer(HObject* owner, std::int32_t N, std::int32_t n, std::int32_t d,
                                     const std::int32_t* counts, const double* logFactorials) {
  if (d <= 1) return createAtomicSimplePmf(owner, n);
  Pmf* marginal = hypergeometricHelper(owner, N, counts[0], n, logFactorials);
  Pmf* pmf = allocateJointPmf(owner, marginal, d);
  std::int32_t offset = marginal->simple.offset;
  for (std::int32_t i = 0; i < marginal->simple.length; ++i)
    conditionals(pmf)[i] =
        multivariateHypergeometricLayer(owner, N - counts[0], n - (offset + i), d - 1, counts + 1, logFactorials);
  return pmf;
}

}  // namespace hulvo
