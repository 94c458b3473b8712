// Visits every support point of positive probability of a simple or joint
// pmf, in lexicographic order, handing each to recordSample().
#pragma once

#include <cstdint>

#include "pmf/pmf.h"
#include "runtime/memory.h"

namespace hulvo {

class SampleEnumerator {
 public:
  struct PathEntry {
    std::int32_t value;
    double probability;
    Pmf* pmf;
  };

  explicit SampleEnumerator(Pmf* pmf);
  SampleEnumerator(const SampleEnumerator&) = delete;
  SampleEnumerator& operator=(const SampleEnumerator&) = delete;
  virtual ~SampleEnumerator() = default;

  void run();

 protected:
  // Called with level == depth; the point is path[1..depth].value and its
  // probability path[depth].probability.
  virtual void recordSample() = 0;

  std::int32_t depth;
  std::int32_t level = 0;
  ScratchArray<PathEntry> path;
};

}  // namespace hulvo
