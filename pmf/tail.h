// The tail rule of every time step: the kept range of next counts starts at
// the first value where the mass summed from the left reaches the threshold
// and ends at the last value where the mass summed from the right does.
#pragma once

#include <cstdint>

#include "pmf/pmf.h"

namespace hulvo {

inline constexpr double tailThreshold = 5e-9;

std::int32_t computeLeftTail(Pmf* pmf, double threshold);
std::int32_t computeRightTail(Pmf* pmf, double threshold);

}  // namespace hulvo
