// The pieces the network step shares between the flows and the node maps.
#pragma once

#include <cstdint>

#include "models/common/departures.h"
#include "models/common/map_scratch.h"
#include "models/common/scratch.h"
#include "models/standard_network_multiserver/standard_network_multiserver.h"

namespace hulvo {

// Each node's departure tables for one step, made on first use from the
// node's state at the start of the step and shared by its flows and its
// node map.
class NodeDepartures {
 public:
  NodeDepartures(StandardNetworkMultiserver* network, std::int32_t n, MapScratch& scratch)
      : network_(network), scratch_(scratch), tables_(static_cast<std::size_t>(n)) {}
  const StateDepartures& madeFor(std::int32_t node);  // made on the first call
  bool isMade(std::int32_t node) const { return tables_.isMade(static_cast<std::size_t>(node)); }

 private:
  struct Table {
    Table(const Pmf* state, std::int32_t servers, MapScratch& scratch) : departures(state, servers, storage, scratch) {}
    DepartureStorage storage;
    StateDepartures departures;
  };
  StandardNetworkMultiserver* network_;
  MapScratch& scratch_;
  LazyObjects<Table> tables_;
};

// The thinning tables of one step, one per probability and range of
// departure counts, shared by every flow and self-return that needs it.
class Thinnings {
 public:
  // At most `capacity` different tables are asked for.
  Thinnings(std::size_t capacity, MapScratch& scratch) : tables_(capacity), scratch_(scratch) {}
  const Thinning& madeFor(double r, const StateDepartures& counts);  // made on the first call

 private:
  LazyObjects<Thinning> tables_;
  std::size_t made_ = 0;
  MapScratch& scratch_;
};

// The pmf of the sum of two independent counts: for x in a, for y in b,
// b(y) a(x) put at x + y.
Pmf* convolve(HObject* owner, Pmf* a, Pmf* b);

// The convolution of `a` with the point mass at 0 (a zero route) replaces it
// by its renormalised copy; `a` is this step's own record, so it is
// renormalised in place. Returns whether that changed nothing (the entries
// already sum to exactly 1.0), so that later zero routes may be skipped.
bool renormaliseInPlace(HObject* owner, Pmf*& a);

// A node's new state: the partial map, the tail rule and the full map over
// the kept counts, sharing the departures, the self-returns and the
// arrivals (external arrivals convolved with the inflow) between both maps.
Pmf* nextNodeState(StandardNetworkMultiserver* network, std::int32_t node, Pmf* inflow, NodeDepartures& departures,
                   Thinnings& thinnings, MapScratch& scratch);

}  // namespace hulvo
