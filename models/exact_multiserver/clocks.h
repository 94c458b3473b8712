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

// The terms that number tuples of up to maxClocks clocks with values 1..m:
// the number of the sorted tuple r[0..k-1] among all tuples of k clocks is
// the sum over positions i of term(k - i - 1, r[i - 1]) - term(k - i - 1,
// r[i]), with r[-1] = 1, where term(t, v) = C(t + m - v + 1, t + 1) counts
// the tuples of t + 1 clocks with values v..m (saturating).
class RankTerms {
 public:
  RankTerms(std::int32_t maxClocks, std::int32_t m);
  std::int64_t operator()(std::int64_t t, std::int64_t v) const {
    if (table_.size() == 0) return static_cast<std::int64_t>(multisetCount(t + 1, m_ - v + 1));
    return static_cast<std::int64_t>(table_[static_cast<std::size_t>(t * width_ + v)]);
  }
  // The term of position i with t later positions, from `previous` to `value`.
  std::int64_t step(std::int64_t t, std::int64_t previous, std::int64_t value) const {
    return (*this)(t, previous) - (*this)(t, value);
  }

 private:
  std::int64_t width_;
  std::int64_t m_;
  ScratchArray<std::uint64_t> table_;  // empty when too large: terms are computed when asked
};

std::int64_t multisetRank(const std::int32_t* r, std::int32_t k, const RankTerms& terms);

// The tuple that follows r[0..k-1] (values 1..m); false after the last one.
bool nextMultiset(std::int32_t* r, std::int32_t k, std::int32_t m);

// The first tuple of k clocks: all ones.
void firstMultiset(std::int32_t* r, std::int32_t k);

}  // namespace hulvo
