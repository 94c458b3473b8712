// Numeric helpers for model code: floor and ceiling to int, guarded square
// root, logarithm and power, and uniform random numbers. The tail rule of the
// time steps (pmf/tail.h) is included here; a pmf made from an array of
// weights is in containers/array_pmfs.h.
#pragma once

#include <cstdint>

#include "pmf/tail.h"

namespace hulvo {

// floor(x) and ceil(x) as int. Outside the int range (left to the
// caller) they saturate at INT32_MIN / INT32_MAX; NaN gives 0.
std::int32_t ifloor(double x);
std::int32_t iceiling(double x);

// "Attempt to take square root of negative number" for x < 0 (-0.0 and NaN
// are not below 0).
double safeSqrt(double x);
// "Attempt to take log of negative number" for x < 0; log(0) is -infinity.
double safeLog(double x);
// "Invalid pow operation" when pow(base, exponent) is infinite or NaN.
double safePow(double base, double exponent);

// rand() / 2147483647.0, in [0, 1] with the usual range of rand().
double randomReal();
// rand() % n for n > 0; 0 for n <= 0 (no caller passes it).
std::int32_t randomInt(std::int32_t n);

}  // namespace hulvo
