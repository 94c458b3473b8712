// One time unit of the whole network: the routing rows are validated, the
// flows between every ordered pair of distinct nodes are convolved into the
// inflows, and every node is advanced by its node map. All flows and maps
// read the states of the start of the step, and the new states are stored
// only once every node's map has succeeded, so a failing step changes nothing.
#include "models/standard_network_multiserver/node_map.h"
#include "pmf/accumulator.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// The number of entities moving along one route: over every count and its
// departures j, the thinning of j with the route's probability r.
Pmf* flowOf(HObject* h, const StateDepartures& counts, double r) {
  Thinning thinning(r, maxBusy(counts));
  SimpleAccumulator accumulator(h);
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    const CountDepartures& c = counts[e];
    for (std::int32_t i = 0; i < c.length; ++i) {
      double Dj = c.departures[i];
      if (Dj <= 0) continue;
      double y = Dj * c.probability;
      Thinning::Row K = thinning[c.offset + i];
      putScaledAt(&accumulator, K.p, K.offset, K.length, y);
    }
  }
  return accumulator.toPmf();
}

// Every row must hold the n entries of its nodes and sum, left to right
// from 0.0, to at most 1.
void validateRouting(StandardNetworkMultiserver* network, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) {
    RealArray* row = lookup(network->routingProbability, j);
    if (row == nullptr || row->length < n) lookupOutOfRange();
    double sum = 0.0;
    for (std::int32_t e = 0; e < n; ++e) sum += row->elements()[e];
    if (sum > 1.0) fail(msg::invalidRouting);
  }
}

// The inflow of every node: the convolution, source by source and within it
// destination by destination, of the flows toward it.
PmfArray* inflows(StandardNetworkMultiserver* network, std::int32_t n, NodeDepartures& departures) {
  HObject* h = owner(network);
  PmfArray* inflow = createPmfArray(h, createSimplePmfConfig(h), n);
  validateRouting(network, n);
  for (std::int32_t l = 0; l < n; ++l) {
    const double* routes = network->routingProbability->rows()[l]->elements();
    for (std::int32_t d = 0; d < n; ++d) {
      if (d == l) continue;  // self-returns belong to the node map
      Pmf* flow;
      if (routes[d] == 0.0) {
        // Every departure count thins to 0: exactly the point mass at 0
        // that the flow's accumulator would produce.
        flow = createAtomicSimplePmf(h, 0);
      } else {
        flow = flowOf(h, departures.of(l), routes[d]);
      }
      inflow->elements()[d] = convolve(h, inflow->elements()[d], flow);
    }
  }
  return inflow;
}

}  // namespace

Pmf* _StandardNetworkMultiserver_flow(StandardNetworkMultiserver* network, std::int32_t from, std::int32_t to) {
  Pmf* state = lookup(network->internalState, from);
  std::int32_t servers = lookup(network->numberOfServers, from);
  double r = lookup(lookup(network->routingProbability, from), to);
  StateDepartures counts(state, servers);
  return flowOf(owner(network), counts, r);
}

void _StandardNetworkMultiserver_step(StandardNetworkMultiserver* network) {
  std::int32_t n = numberOfNodes(network);
  if (n < 1) fail(msg::invalidArrayDimensions);
  NodeDepartures departures(network, n);
  PmfArray* inflow = inflows(network, n, departures);
  ScratchArray<Pmf*> next(static_cast<std::size_t>(n));
  for (std::int32_t m = 0; m < n; ++m) next[m] = nextNodeState(network, m, inflow->elements()[m], departures);
  // Every map has looked node m up in internalState: all n elements exist.
  for (std::int32_t m = 0; m < n; ++m) network->internalState->elements()[m] = next[m];
  network->time = static_cast<std::int32_t>(static_cast<std::uint32_t>(network->time) + 1u);
}

}  // namespace hulvo
