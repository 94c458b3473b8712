// Numeric helpers for model code: floor and ceiling to int,
// guarded square root, logarithm and power, uniform random numbers, and a pmf
// made from an array of weights. The tail rule of the same Part is in
// pmf/tail.h, included here.
#pragma once

#include <cstdint>

#include "pmf/pmf.h"
#include "pmf/tail.h"

namespace hulvo {

struct RealArray;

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

// The simple pmf whose value i has weight entry i, through a
// SimpleAccumulator (entries <= 0 skipped, entries above 1 counted as 1).
// "Empty pmf" when no entry is positive (a null array counts as empty).
Pmf* createPmfFromRealArray(HObject* owner, RealArray* weights);

}  // namespace hulvo
