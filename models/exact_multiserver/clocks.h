// Multisets of busy servers' remaining times. A multiset of k clocks with
// values 1..m is kept as its sorted tuple r1 <= ... <= rk and numbered by the
// lexicographic order of those tuples, so that:
// - the tuples that start with exactly d ones form one run, and dropping the
//   ones and taking 1 from the rest numbers them in the same order as the
//   tuples of k - d clocks with values 1..m-1 (the departures of a step are
//   runs copied whole);
// - adding one clock keeps the order (the new services are monotone maps).
#pragma once

#include <cstdint>

#include "runtime/memory.h"

namespace hulvo {

// Counts beyond this are "too many" wherever they are compared with a limit.
inline constexpr std::uint64_t saturatedCount = std::uint64_t{1} << 62;

// The number of multisets of k clocks with values 1..m, C(k + m - 1, k),
// saturating at saturatedCount. One multiset (the empty one) when k is 0.
std::uint64_t multisetCount(std::int64_t k, std::int64_t m);

// The first multiset of k clocks that holds exactly d ones (d < k), or 0
// (d = k): the runs of more ones come before it.
inline std::uint64_t departureRunStart(std::int64_t k, std::int64_t d, std::int64_t m) {
  return d >= k ? 0 : multisetCount(k - d - 1, m);
}

// The binomials that the ranks of tuples of up to maxClocks clocks with
// values 1..maxValue need, C(x, y) with x up to maxClocks + maxValue and
// min(y, x - y) up to the smaller of the two, from a table built once
// (Pascal's rule, saturating); 0 when y > x.
class Binomials {
 public:
  Binomials(std::int64_t maxClocks, std::int64_t maxValue);
  std::uint64_t operator()(std::int64_t x, std::int64_t y) const {
    if (y > x || y < 0) return 0;
    std::int64_t z = y < x - y ? y : x - y;
    return z > rows_ ? saturatedCount : table_[static_cast<std::size_t>(z * width_ + x)];
  }

 private:
  std::int64_t width_;
  std::int64_t rows_;
  ScratchArray<std::uint64_t> table_;
};

// The number of the sorted tuple r[0..k-1] (values 1..m) among all tuples of
// k clocks; `b` covers k clocks and m values.
std::int64_t multisetRank(const std::int32_t* r, std::int32_t k, std::int32_t m, const Binomials& b);

// The tuple that follows r[0..k-1] (values 1..m); false after the last one.
bool nextMultiset(std::int32_t* r, std::int32_t k, std::int32_t m);

// The first tuple of k clocks: all ones.
void firstMultiset(std::int32_t* r, std::int32_t k);

}  // namespace hulvo
