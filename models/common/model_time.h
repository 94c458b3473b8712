// A model's time: the count of its completed steps, a C int as scripts read
// it.
#pragma once

#include <cstdint>

namespace hulvo {

// The time after one more step. Past INT32_MAX it wraps to INT32_MIN, as
// the unsigned add of the two's-complement value does; a signed add would
// be undefined there.
inline std::int32_t nextTime(std::int32_t time) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(time) + 1u);
}

}  // namespace hulvo
