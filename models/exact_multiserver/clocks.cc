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

RankTerms::RankTerms(std::int32_t maxClocks, std::int32_t m) : width_(static_cast<std::int64_t>(m) + 2), m_(m) {
  std::int64_t rows = maxClocks < 1 ? 1 : maxClocks;
  // Long ranges of clock values are met only by few clocks (or the state
  // would be refused): there each term is a short product.
  if (rows * width_ > (std::int64_t{1} << 22)) return;
  table_.reset(static_cast<std::size_t>(rows * width_));
  // Row t holds N(t + 1, w) at v = m - w + 1 for w = 0..m, from
  // N(s, w) = N(s, w - 1) + N(s - 1, w) and N(0, w) = 1.
  ScratchArray<std::uint64_t> previous(static_cast<std::size_t>(m) + 1);
  for (std::int64_t w = 0; w <= m; ++w) previous[static_cast<std::size_t>(w)] = 1;
  for (std::int64_t t = 0; t < rows; ++t) {
    std::uint64_t* row = table_.get() + t * width_;
    std::uint64_t left = 0;  // N(t + 1, 0)
    for (std::int64_t w = 0; w <= m; ++w) {
      std::uint64_t c = w == 0 ? 0 : left + previous[static_cast<std::size_t>(w)];
      if (c > saturatedCount) c = saturatedCount;
      left = c;
      row[m - w + 1] = c;
      previous[static_cast<std::size_t>(w)] = c;
    }
  }
}

std::int64_t multisetRank(const std::int32_t* r, std::int32_t k, const RankTerms& terms) {
  // Tuples before r: for each position i and each value from the previous
  // entry up to r[i] - 1, the completions of the k - i - 1 later positions.
  std::int64_t rank = 0;
  std::int64_t previous = 1;
  for (std::int32_t i = 0; i < k; ++i) {
    rank += terms.step(k - i - 1, previous, r[i]);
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
