#include "models/common/map_scratch.h"

#include <algorithm>
#include <cmath>

namespace hulvo {

const double* MapScratch::logsMadeUpTo(std::int32_t n) {
  if (n > logCount) {
    // Grown by doubling, so that slowly growing counts recompute little.
    std::int32_t count = std::max<std::int32_t>(n, logCount > 0 && logCount < INT32_MAX / 2 ? 2 * logCount : n);
    double* fresh = logs.room(static_cast<std::size_t>(count) + 1);
    // room() may have moved the table: recompute it all.
    fresh[0] = 0.0;
    for (std::int32_t i = 1; i <= count; ++i) fresh[i] = std::log(static_cast<double>(i));
    logCount = count;
  }
  return logs.get();
}

std::size_t MapScratch::bytes() {
  std::size_t total = 0;
  forEachBuffer([&total](const auto& buffer) { total += buffer.bytes(); });
  return total;
}

}  // namespace hulvo
