/*
 * Builds Bernoulli and binomial pmfs, working in logarithms for the binomial so that tiny early
 * entries do not spoil later ones. One recurrence serves the pmf and both raw-array forms, which
 * therefore agree on the entries they share.
 */
#include <cmath>

#include "pmf/distributions.h"

namespace hulvo {

Pmf* bernoulli(HObject* owner, double p) {
  if (p <= 0) return createAtomicSimplePmf(owner, 0);
  if (p >= 1) return createAtomicSimplePmf(owner, 1);
  Pmf* pmf = allocateSimplePmf(owner, 0, 2);
  probabilities(pmf)[0] = 1 - p;
  probabilities(pmf)[1] = p;
  return pmf;
}

namespace {

// The recurrence of `binomial`. With StopAtZeroTail, it stops once the
// log-probability has fallen far below the smallest double's and still falls:
// the log-probabilities are concave in k, so every later entry is exactly 0.
template <bool StopAtZeroTail>
std::int32_t binomialRecurrence(std::int32_t n, double p, const double* logs, double* out) {
  // Needs 0 < p < 1 for finite logs; `binomial` handles the ends first. For n = 2, p = 0.5, L
  // starts at log 0.25, gains log 2, then loses it: 0.25, 0.5, 0.25.
  double a = std::log(p);
  double b = std::log(1 - p);
  double r = a - b;
  double L = n * b;
  out[0] = std::exp(L);
  for (std::int32_t k = 1; k <= n; ++k) {
    double logUp = logs != nullptr ? logs[n - k + 1] : std::log(static_cast<double>(n - k + 1));
    double logK = logs != nullptr ? logs[k] : std::log(static_cast<double>(k));
    double step = (logUp + r) - logK;
    L = step + L;
    out[k] = std::exp(L);
    // A low L alone is not enough: with n = 10000, p = 0.5 it starts near -6931 and then rises.
    // Entries after k are left unwritten.
    if (StopAtZeroTail && step < 0 && L < -800.0) return k + 1;
  }
  return n + 1;
}

}  // namespace

void binomialProbabilities(std::int32_t n, double p, const double* logs, double* out) {
  binomialRecurrence<false>(n, p, logs, out);
}

std::int32_t binomialProbabilitiesToZeroTail(std::int32_t n, double p, const double* logs, double* out) {
  return binomialRecurrence<true>(n, p, logs, out);
}

ScratchArray<double> logsOfIntegers(std::int32_t n) {
  // Widening before adding 1 keeps the size from overflowing at the largest n.
  ScratchArray<double> logs(static_cast<std::size_t>(n) + 1);
  for (std::int32_t i = 1; i <= n; ++i) logs[i] = std::log(static_cast<double>(i));
  return logs;
}

Pmf* binomial(HObject* owner, std::int32_t n, double p) {
  if (p <= 0) return createAtomicSimplePmf(owner, 0);
  if (p >= 1) return createAtomicSimplePmf(owner, n);
  Pmf* pmf = allocateSimplePmf(owner, 0, n + 1);
  binomialProbabilities(n, p, nullptr, probabilities(pmf));
  return pmf;
}

}  // namespace hulvo
