#include "models/common/map_scratch.h"

#include <algorithm>
#include <cmath>

namespace hulvo {

namespace {

// Sets above this size are given back when their step ends.
constexpr std::size_t keptBytes = std::size_t{8} << 20;

MapScratch* makeScratch() {
  void* memory = obtainOrAbort(sizeof(MapScratch));
  return new (memory) MapScratch();
}

void dropScratch(MapScratch* scratch) {
  if (scratch == nullptr) return;
  scratch->~MapScratch();
  giveBack(scratch);
}

struct IdleScratch {
  MapScratch* scratch = nullptr;
  ~IdleScratch() { dropScratch(scratch); }
};

thread_local IdleScratch idle;

}  // namespace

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

void MapScratch::trim() {
  std::size_t total = 0;
  forEachBuffer([&total](const auto& buffer) { total += buffer.bytes(); });
  if (total <= keptBytes) return;
  this->~MapScratch();
  new (this) MapScratch();
}

ScratchLease::ScratchLease() {
  if (idle.scratch != nullptr) {
    scratch_ = idle.scratch;
    idle.scratch = nullptr;
  } else {
    scratch_ = makeScratch();
  }
}

ScratchLease::~ScratchLease() {
  if (idle.scratch == nullptr) {
    scratch_->trim();
    idle.scratch = scratch_;
  } else {
    dropScratch(scratch_);
  }
}

}  // namespace hulvo
