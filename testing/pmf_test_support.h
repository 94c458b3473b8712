// Helpers of the C++ tests that read pmfs: a walker over the points of a
// simple or joint pmf, hand-built simple pmfs, exact binomial coefficients,
// and expectations on the shape and entries of a pmf.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "pmf/pmf.h"
#include "testing/test_support.h"

namespace hulvo_test {

// ---- walking a pmf

// Calls `visit(point, probability)` for every point of positive probability
// of a simple or joint pmf, in lexicographic order, checking the structure
// on the way (present conditionals of the right kind and dimension).
inline void forEachPoint(hulvo::Pmf* pmf, const std::function<void(const std::vector<std::int32_t>&, double)>& visit,
                         std::vector<std::int32_t>& prefix, double probability) {
  using namespace hulvo;
  ASSERT_NE(pmf, nullptr);
  if (pmf->kind == simpleKind) {
    for (std::int32_t i = 0; i < pmf->simple.length; ++i) {
      double p = probabilities(pmf)[i];
      if (p <= 0) continue;
      prefix.push_back(pmf->simple.offset + i);
      visit(prefix, probability * p);
      prefix.pop_back();
    }
    return;
  }
  ASSERT_EQ(pmf->kind, jointKind);
  Pmf* marginal = pmf->joint.marginal;
  ASSERT_NE(marginal, nullptr);
  ASSERT_EQ(marginal->kind, simpleKind);
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    double p = probabilities(marginal)[i];
    if (p <= 0) continue;
    Pmf* conditional = conditionals(pmf)[i];
    ASSERT_NE(conditional, nullptr);
    if (pmf->joint.dimension == 2) {
      ASSERT_EQ(conditional->kind, simpleKind);
    } else {
      ASSERT_EQ(conditional->kind, jointKind);
      ASSERT_EQ(conditional->joint.dimension, pmf->joint.dimension - 1);
    }
    prefix.push_back(marginal->simple.offset + i);
    forEachPoint(conditional, visit, prefix, probability * p);
    prefix.pop_back();
  }
}

inline void forEachPoint(hulvo::Pmf* pmf, const std::function<void(const std::vector<std::int32_t>&, double)>& visit) {
  std::vector<std::int32_t> prefix;
  forEachPoint(pmf, visit, prefix, 1.0);
}

// Sum of a simple pmf's entries, in increasing order of value.
inline double totalMass(hulvo::Pmf* pmf) {
  double s = 0;
  for (std::int32_t i = 0; i < pmf->simple.length; ++i) s += hulvo::probabilities(pmf)[i];
  return s;
}

// A simple pmf with the given window and entries, built by hand.
inline hulvo::Pmf* makeSimple(hulvo::HObject* owner, std::int32_t offset, std::initializer_list<double> entries) {
  hulvo::Pmf* pmf = hulvo::allocateSimplePmf(owner, offset, static_cast<std::int32_t>(entries.size()));
  std::int32_t i = 0;
  for (double e : entries) hulvo::probabilities(pmf)[i++] = e;
  return pmf;
}

// A simple pmf's entries as a vector.
inline std::vector<double> entries(hulvo::Pmf* pmf) {
  const double* p = hulvo::probabilities(pmf);
  return std::vector<double>(p, p + pmf->simple.length);
}

// ---- expectations on pmfs

// Exact binomial coefficients C(n, k) for n <= 66 (all fit 64 bits).
class Pascal {
 public:
  Pascal() {
    for (int n = 0; n <= kMax; ++n) {
      c_[n][0] = 1;
      for (int k = 1; k <= n; ++k) c_[n][k] = c_[n - 1][k - 1] + (k <= n - 1 ? c_[n - 1][k] : 0);
    }
  }
  double operator()(int n, int k) const {
    if (k < 0 || k > n || n < 0) return 0.0;
    return static_cast<double>(c_[n][k]);
  }
  static constexpr int kMax = 66;

 private:
  std::uint64_t c_[kMax + 1][kMax + 1] = {};
};
inline const Pascal choose;

// |actual - expected| within a relative tolerance, for entries well away
// from underflow; tiny entries only have to be tiny.
inline void expectRelativelyNear(double actual, double expected, double relative, const char* what) {
  if (expected < 1e-280) {
    EXPECT_LT(actual, 1e-270) << what;
    return;
  }
  EXPECT_NEAR(actual / expected, 1.0, relative) << what << ": actual " << actual << " expected " << expected;
}

inline void expectPointMass(hulvo::Pmf* pmf, std::int32_t value) {
  ASSERT_NE(pmf, nullptr);
  ASSERT_EQ(pmf->kind, hulvo::simpleKind);
  EXPECT_EQ(pmf->simple.offset, value);
  ASSERT_EQ(pmf->simple.length, 1);
  EXPECT_EQ(hulvo::probabilities(pmf)[0], 1.0);
}

inline void expectSimple(hulvo::Pmf* pmf, std::int32_t offset, std::vector<double> entries, double tolerance) {
  ASSERT_NE(pmf, nullptr);
  ASSERT_EQ(pmf->kind, hulvo::simpleKind);
  EXPECT_EQ(pmf->simple.offset, offset);
  ASSERT_EQ(pmf->simple.length, static_cast<std::int32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_NEAR(hulvo::probabilities(pmf)[i], entries[i], tolerance) << "entry " << i;
}

// The points of a joint pmf of `dimension` counts that add up to n (draws
// of n into categories): each count at least 0 and, where `most` is not
// empty, at most most[i]; each probability closedForm(point) within a
// relative 1e-11; the mass 1 within 1e-12. Returns the counts' means and
// the number of points.
struct DrawsOfN {
  std::vector<double> means;
  std::size_t points = 0;
};
inline DrawsOfN expectDrawsOfN(hulvo::Pmf* pmf, int dimension, int n, const std::vector<int>& most,
                               const std::function<double(const std::vector<std::int32_t>&)>& closedForm,
                               const char* what) {
  SCOPED_TRACE(::testing::Message() << what << ", n=" << n << " in " << dimension);
  DrawsOfN walk{std::vector<double>(static_cast<std::size_t>(dimension), 0.0)};
  double mass = 0;
  forEachPoint(pmf, [&](const std::vector<std::int32_t>& x, double prob) {
    ASSERT_EQ(static_cast<int>(x.size()), dimension);
    int sum = 0;
    for (int i = 0; i < dimension; ++i) {
      EXPECT_GE(x[i], 0);
      if (!most.empty()) {
        EXPECT_LE(x[i], most[i]);
      }
      sum += x[i];
      walk.means[i] += x[i] * prob;
    }
    EXPECT_EQ(sum, n);
    expectRelativelyNear(prob, closedForm(x), 1e-11, what);
    mass += prob;
    ++walk.points;
  });
  EXPECT_NEAR(mass, 1.0, 1e-12);
  return walk;
}

// Every conditional of every layer is present for every value of its
// marginal's window (the layer is built over the whole window).
inline void expectFullyLayered(hulvo::Pmf* pmf, std::int32_t dimension) {
  if (dimension == 1) {
    EXPECT_EQ(pmf->kind, hulvo::simpleKind);
    return;
  }
  ASSERT_EQ(pmf->kind, hulvo::jointKind);
  ASSERT_EQ(pmf->joint.dimension, dimension);
  hulvo::Pmf* marginal = pmf->joint.marginal;
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    ASSERT_NE(hulvo::conditionals(pmf)[i], nullptr);
    expectFullyLayered(hulvo::conditionals(pmf)[i], dimension - 1);
  }
}

}  // namespace hulvo_test
