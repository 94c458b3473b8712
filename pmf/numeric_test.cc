// The guarded numeric functions and the random numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "pmf/numeric.h"
#include "testing/test_support.h"

using namespace hulvo;
namespace {

// ---- floor and ceiling

TEST(NumericFloorCeiling, NegativeAndWholeValues) {
  EXPECT_EQ(ifloor(-1.5), -2);
  EXPECT_EQ(iceiling(-1.5), -1);
  EXPECT_EQ(ifloor(2.0), 2);
  EXPECT_EQ(iceiling(2.0), 2);
  EXPECT_EQ(ifloor(2.7), 2);
  EXPECT_EQ(iceiling(2.2), 3);
  EXPECT_EQ(ifloor(-0.0), 0);
  // std::ceil gives -0.0 here, which becomes plain 0 as an int.
  EXPECT_EQ(iceiling(-0.5), 0);
  EXPECT_EQ(ifloor(2147483647.0), 2147483647);
  // Both ends of the int range convert unchanged. The minimum is written as a difference because
  // 2147483648 does not fit an int literal.
  EXPECT_EQ(iceiling(-2147483648.0), -2147483647 - 1);
}

TEST(NumericFloorCeiling, OutsideTheIntRangeSaturates) {
  // Outside the int range this implementation saturates and maps NaN to 0.
  EXPECT_EQ(ifloor(1e300), INT32_MAX);
  // Saturation keeps the sign: a huge negative value goes to the minimum.
  EXPECT_EQ(iceiling(-1e300), INT32_MIN);
  EXPECT_EQ(ifloor(std::numeric_limits<double>::infinity()), INT32_MAX);
  EXPECT_EQ(iceiling(std::nan("")), 0);
}

// ---- guarded functions

TEST(NumericGuarded, SafeSqrt) {
  EXPECT_EQ(safeSqrt(4.0), 2.0);
  EXPECT_EQ(safeSqrt(0.0), 0.0);
  double negativeZero = safeSqrt(-0.0);
  EXPECT_EQ(negativeZero, 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(negativeZero));
  EXPECT_TRUE(std::isnan(safeSqrt(std::nan(""))));
  // Even the tiniest negative argument is refused; there is no tolerance around zero.
  EXPECT_HULVO_ERROR(safeSqrt(-1e-300), msg::sqrtOfNegative);
  EXPECT_HULVO_ERROR(safeSqrt(-4.0), msg::sqrtOfNegative);
  EXPECT_HULVO_ERROR(safeSqrt(-std::numeric_limits<double>::infinity()), msg::sqrtOfNegative);
}

TEST(NumericGuarded, SafeLog) {
  EXPECT_EQ(safeLog(1.0), 0.0);
  // exp(2.0) is rounded, so the expectation is std::log of the same argument and not a literal 2.
  EXPECT_EQ(safeLog(std::exp(2.0)), std::log(std::exp(2.0)));
  double minusInfinity = safeLog(0.0);
  EXPECT_TRUE(std::isinf(minusInfinity));
  EXPECT_LT(minusInfinity, 0);
  EXPECT_TRUE(std::isinf(safeLog(-0.0)));  // -0.0 is not below 0
  EXPECT_HULVO_ERROR(safeLog(-1e-300), msg::logOfNegative);
  EXPECT_HULVO_ERROR(safeLog(-1.0), msg::logOfNegative);
}

TEST(NumericGuarded, SafePow) {
  EXPECT_EQ(safePow(2.0, 10.0), 1024.0);
  // A negative base is fine with a whole exponent; with 1.0 / 3.0 below, pow returns NaN.
  EXPECT_EQ(safePow(-8.0, 1.0), -8.0);
  EXPECT_EQ(safePow(0.0, 0.0), 1.0);
  EXPECT_EQ(safePow(0.0, 2.0), 0.0);
  EXPECT_EQ(safePow(1e-200, 2.0), 0.0);  // underflow is finite
  EXPECT_HULVO_ERROR(safePow(0.0, -1.0), msg::invalidPow);
  EXPECT_HULVO_ERROR(safePow(-8.0, 1.0 / 3.0), msg::invalidPow);
  // 1e400 is beyond the largest double, about 1.8e308, so pow returns infinity.
  EXPECT_HULVO_ERROR(safePow(10.0, 400.0), msg::invalidPow);
  EXPECT_HULVO_ERROR(safePow(std::nan(""), 2.0), msg::invalidPow);
}

// ---- random numbers

TEST(NumericRandom, RandomRealIsRandOverIntMax) {
  std::srand(12345);
  int expected = std::rand();
  // Seeding again replays the sequence, so randomReal() consumes the same rand() value as the
  // direct call above.
  std::srand(12345);
  EXPECT_EQ(randomReal(), expected / 2147483647.0);
  for (int i = 0; i < 1000; ++i) {
    double r = randomReal();
    EXPECT_GE(r, 0.0);
    // 1.0 is included: it occurs where rand() can return 2147483647.
    EXPECT_LE(r, 1.0);
  }
}

TEST(NumericRandom, RandomIntIsRandModuloN) {
  std::srand(777);
  int expected = std::rand() % 7;
  std::srand(777);
  EXPECT_EQ(randomInt(7), expected);
  bool seen[5] = {};
  for (int i = 0; i < 2000; ++i) {
    int r = randomInt(5);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 5);
    seen[r] = true;
  }
  // With 2000 draws over five values, a missing one would point to a broken range rather than bad
  // luck.
  for (bool s : seen) EXPECT_TRUE(s);
  EXPECT_EQ(randomInt(1), 0);
  // n <= 0 has no meaning: 0, never a division by zero.
  EXPECT_EQ(randomInt(0), 0);
  EXPECT_EQ(randomInt(-3), 0);
}

}  // namespace
