#include "models/exact_multiserver/clocks.h"

#include "runtime/errors.h"

namespace hulvo {

std::uint64_t multisetCount(std::int64_t k, std::int64_t m) {
  if (k < 0 || m < 0) return 0;
  if (k == 0) return 1;
  if (m == 0) return 0;
  // C(n, r) with n = k + m - 1 and r the smaller of k and m - 1: the partial
  // products C(n - r + i, i) grow with i, so the first one beyond the cap
  // decides.
  std::int64_t n = k + m - 1;
  std::int64_t r = k < m - 1 ? k : m - 1;
  unsigned __int128 c = 1;
  for (std::int64_t i = 1; i <= r; ++i) {
    c = c * static_cast<unsigned __int128>(n - r + i) / static_cast<unsigned __int128>(i);
    if (c > saturatedCount) return saturatedCount;
  }
  return static_cast<std::uint64_t>(c);
}

Binomials::Binomials(std::int64_t maxClocks, std::int64_t maxValue)
    : width_(maxClocks + maxValue + 1), rows_(maxClocks < maxValue ? maxClocks : maxValue) {
  if (rows_ < 0) rows_ = 0;
  table_.reset(static_cast<std::size_t>((rows_ + 1) * width_));
  for (std::int64_t x = 0; x < width_; ++x) table_[static_cast<std::size_t>(x)] = 1;
  for (std::int64_t y = 1; y <= rows_; ++y) {
    std::uint64_t* row = table_.get() + y * width_;
    const std::uint64_t* above = row - width_;
    for (std::int64_t x = y; x < width_; ++x) {
      std::uint64_t c = above[x - 1] + (x - 1 >= y ? row[x - 1] : 0);
      row[x] = c > saturatedCount ? saturatedCount : c;
    }
  }
}

std::int64_t multisetRank(const std::int32_t* r, std::int32_t k, std::int32_t m, const Binomials& b) {
  // Tuples before r: for each position i (0-based) and each value v from
  // the previous entry up to r[i] - 1, the non-decreasing completions of the
  // k - i - 1 later positions with values v..m; their sum over v is a
  // difference of two binomials.
  std::int64_t rank = 0;
  std::int64_t previous = 1;
  for (std::int32_t i = 0; i < k; ++i) {
    std::int64_t t = k - i - 1;
    if (r[i] > previous)
      rank += static_cast<std::int64_t>(b(t + m - previous + 1, t + 1) - b(t + m - r[i] + 1, t + 1));
    previous = r[i];
  }
  return rank;
}

bool nextMultiset(std::int32_t* r, std::int32_t k, std::int32_t m) {
  std::int32_t i = k - 1;
  while (i >= 0 && r[i] >= m) --i;
  if (i < 0) return false;
  std::int32_t v = r[i] + 1;
  for (std::int32_t j = i; j < k; ++j) r[j] = v;
  return true;
}

void firstMultiset(std::int32_t* r, std::int32_t k) {
  for (std::int32_t i = 0; i < k; ++i) r[i] = 1;
}

}  // namespace hulvo
