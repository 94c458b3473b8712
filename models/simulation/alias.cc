#include "models/simulation/alias.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "runtime/errors.h"

namespace hulvo::simulation {

AliasTable::AliasTable(std::int64_t offset, const std::vector<double>& weights) {
  // Zero weights at either end are dropped, so a point mass has one bucket.
  std::size_t first = 0, last = weights.size();
  double total = 0.0;
  for (double w : weights) {
    if (!(w >= 0.0) || !std::isfinite(w)) fail(msg::invalidValue);
    total += w;
  }
  if (!(total > 0.0) || !std::isfinite(total)) fail(msg::invalidValue);
  while (weights[first] == 0.0) ++first;
  while (weights[last - 1] == 0.0) --last;
  offset_ = offset + static_cast<std::int64_t>(first);
  largest_ = offset + static_cast<std::int64_t>(last) - 1;
  const std::size_t size = last - first;
  buckets_.assign(size, Bucket{std::numeric_limits<std::uint64_t>::max(), 0});
  std::vector<double> scaled(size);
  std::vector<std::size_t> small, large;
  const double perBucket = static_cast<double>(size) / total;
  for (std::size_t i = 0; i < size; ++i) {
    buckets_[i].alias = static_cast<std::int64_t>(i);
    scaled[i] = weights[first + i] * perBucket;
    (scaled[i] < 1.0 ? small : large).push_back(i);
  }
  while (!small.empty() && !large.empty()) {
    const std::size_t s = small.back(), l = large.back();
    small.pop_back();
    large.pop_back();
    // scaled[s] < 1, so the threshold is below 2^64.
    buckets_[s].threshold = static_cast<std::uint64_t>(std::ldexp(scaled[s], 64));
    buckets_[s].alias = static_cast<std::int64_t>(l);
    scaled[l] = (scaled[l] + scaled[s]) - 1.0;
    (scaled[l] < 1.0 ? small : large).push_back(l);
  }
  // What is left holds (up to rounding) exactly one bucket's share: it keeps
  // its own value, as the buckets were made with.
}

}  // namespace hulvo::simulation
