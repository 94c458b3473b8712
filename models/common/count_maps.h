// The two maps of one time step of a station or of a network's node. The
// partial map gives the pmf of the next count N' = N - D + K + A (departures
// D, self-returns K among them, arrivals A); the full map gives the joint pmf
// of (N', R') over a range of next counts, laid out by next count: each row
// of R' is summed, term after term in the order the map defines, in vector
// registers, and written once into its record. A station is a node without
// self-returns.
#pragma once

#include <cstdint>

#include "models/common/departures.h"
#include "models/common/map_scratch.h"
#include "pmf/pmf.h"

namespace hulvo {

struct MapInputs {
  const StateDepartures& counts;
  const Thinning& returns;  // of the departures, back to the same node; none for a station
  const Pmf* arrivals;      // simple
  const Pmf* service;       // simple
  std::int32_t servers;
};

// The next counts that some combination of positive probability reaches;
// low > high when there are none.
struct CountRange {
  std::int64_t low;
  std::int64_t high;
};
CountRange reachableCounts(const MapInputs& in);

// The pmf of N'. A next count beyond the 32-bit range fails with "Out of
// memory", as the window that would hold it.
Pmf* partialMap(HObject* owner, const MapInputs& in, CountRange reach, MapScratch& scratch);

// Rows of remaining times up to this many entries are summed in registers;
// wider ones run by run over a row buffer (the same sums).
inline constexpr std::int32_t registerRowEntries = 128;

// The joint pmf of (N', R') over the next counts low..high. "Empty pmf" when
// no combination of positive arrival probability reaches the range.
Pmf* fullMap(HObject* owner, const MapInputs& in, CountRange reach, std::int64_t low, std::int64_t high,
             MapScratch& scratch, std::int32_t registerEntries = registerRowEntries);

// The partial map, the tail rule and the full map over the kept counts.
Pmf* nextState(HObject* owner, const MapInputs& in, MapScratch& scratch);

}  // namespace hulvo
