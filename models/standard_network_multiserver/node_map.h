// The pieces the network step shares between the flows and the node maps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "models/standard_multiserver/departures.h"
#include "models/standard_network_multiserver/standard_network_multiserver.h"

namespace hulvo {

// The numbers of binomial(j, r) for every j = 0..maxTrials, as `binomial`
// computes them: the thinning of j entities, each kept with probability r.
class Thinning {
 public:
  struct Row {
    std::int32_t offset;
    std::int32_t length;
    const double* p;
  };

  Thinning(double r, std::int32_t maxTrials);
  Row operator[](std::int32_t j) const;

 private:
  double r_;
  double one_ = 1.0;              // the point masses' number
  ScratchArray<double> numbers_;  // row j starts at j (j + 1) / 2 when 0 < r < 1
};

// Each node's departure tables for one step, made on first use from the
// node's state at the start of the step and shared by its flows and its
// node map.
class NodeDepartures {
 public:
  NodeDepartures(StandardNetworkMultiserver* network, std::int32_t n)
      : network_(network), tables_(new std::optional<StateDepartures>[static_cast<std::size_t>(n)]) {}
  StateDepartures& of(std::int32_t node);

 private:
  StandardNetworkMultiserver* network_;
  std::unique_ptr<std::optional<StateDepartures>[]> tables_;
};

// The largest number of busy servers over the counts.
std::int32_t maxBusy(const StateDepartures& counts);

// The pmf of the sum of two independent counts: for x in a, for y in b,
// b(y) a(x) put at x + y.
Pmf* convolve(HObject* owner, Pmf* a, Pmf* b);

// A node's new state: the partial map, the tail rule and the full map over
// the kept counts, sharing the departures, the self-returns and the
// arrivals (external arrivals convolved with the inflow) between both maps.
Pmf* nextNodeState(StandardNetworkMultiserver* network, std::int32_t node, Pmf* inflow, NodeDepartures& departures);

}  // namespace hulvo
