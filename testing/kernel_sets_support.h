// The check of the tests of a file of vector kernels: every instruction set's
// table gives the portable table's bits (models/common/instruction_sets.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace hulvo_test {

// Runs `outputs` with the kernels of each set up to `widest` in turn (`use`
// puts the set's table in place), the portable one (set 0) first, and
// expects each other set's outputs to be the portable ones to the bit,
// naming the first entry that is not; leaves the widest set in place.
inline void expectPortableBits(const char* what, std::int32_t widest, const std::function<void(std::int32_t)>& use,
                               const std::function<std::vector<double>()>& outputs) {
  use(0);
  const std::vector<double> portable = outputs();
  for (std::int32_t set = 1; set <= widest; ++set) {
    use(set);
    const std::vector<double> got = outputs();
    ASSERT_EQ(got.size(), portable.size()) << what << ", instruction set " << set;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::memcmp(&got[i], &portable[i], sizeof(double)) != 0) {
        ADD_FAILURE() << what << ", instruction set " << set << ": entry " << i << " is " << got[i] << ", portable "
                      << portable[i];
        break;
      }
  }
  use(widest);
}

}  // namespace hulvo_test
