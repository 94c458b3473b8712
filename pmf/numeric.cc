/*
 * Rounds to int through one saturating conversion, guards root and logarithm by their argument but
 * pow by its result, and draws random numbers from the shared state of std::rand.
 */
#include "pmf/numeric.h"

#include <cmath>
#include <cstdlib>

#include "runtime/errors.h"

namespace hulvo {

namespace {

// An integral double to int, saturating outside the int range.
std::int32_t toInt(double integral) {
  // Casting NaN or an out-of-range double to int is undefined, so these tests must come before the
  // cast.
  if (std::isnan(integral)) return 0;
  if (integral >= 2147483648.0) return INT32_MAX;
  if (integral < -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(integral);
}

}  // namespace

std::int32_t ifloor(double x) { return toInt(std::floor(x)); }

std::int32_t iceiling(double x) { return toInt(std::ceil(x)); }

double safeSqrt(double x) {
  if (x < 0) fail(msg::sqrtOfNegative);
  return std::sqrt(x);
}

double safeLog(double x) {
  if (x < 0) fail(msg::logOfNegative);
  return std::log(x);
}

double safePow(double base, double exponent) {
  double r = std::pow(base, exponent);
  if (std::isinf(r) || std::isnan(r)) fail(msg::invalidPow);
  return r;
}

double randomReal() { return std::rand() / 2147483647.0; }

std::int32_t randomInt(std::int32_t n) {
  if (n <= 0) return 0;
  return std::rand() % n;
}

}  // namespace hulvo
