/*
 * Each function accumulates mass from one end of a simple pmf and returns the value at which the
 * sum first reaches the threshold.
 */
#include "pmf/tail.h"

#include "runtime/errors.h"

namespace hulvo {

std::int32_t computeLeftTail(Pmf* pmf, double threshold) {
  if (pmf->kind != simpleKind) fail(msg::leftTailNeedsSimple);
  std::int32_t o = pmf->simple.offset;
  std::int32_t n = pmf->simple.length;
  if (n <= 0) return o;
  const double* p = probabilities(pmf);
  double s = p[0];
  for (std::int32_t k = 0;; ++k) {
    if (s >= threshold) return o + k;
    if (k == n - 1) break;
    s += p[k + 1];
  }
  // Threshold never reached: one past the window, so 15 for offset 10 and length 5. The sum is
  // formed in 64 bits to avoid signed overflow.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(o) + n);
}

std::int32_t computeRightTail(Pmf* pmf, double threshold) {
  if (pmf->kind != simpleKind) fail(msg::rightTailNeedsSimple);
  std::int32_t o = pmf->simple.offset;
  const double* p = probabilities(pmf);
  double s = 0;
  for (std::int32_t k = pmf->simple.length - 1; k >= 0; --k) {
    s += p[k];
    if (s >= threshold) return o + k;
  }
  return o;
}

}  // namespace hulvo
