// The two maps that replace an (N, R) state without a time step, shared by
// the station and the network's nodes.
#pragma once

#include <cstdint>

#include "pmf/pmf.h"

namespace hulvo {

// The state conditioned on low <= N < high: the kept counts renormalised,
// their conditionals of R normalised afresh. "Empty pmf" when no count of
// positive probability lies in the range.
Pmf* conditionOnCountRange(HObject* owner, Pmf* state, std::int64_t low, std::int64_t high);

// N = k with probability 1 and R distributed as the service duration pmf:
// every busy server has just started its service.
Pmf* stateWithFreshServices(HObject* owner, Pmf* service, std::int32_t k);

}  // namespace hulvo
