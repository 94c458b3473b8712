// One time unit of the whole network: the routing rows are validated, the
// flows along every route between distinct nodes are convolved into the
// inflows, and every node is advanced by its node map. All flows and maps
// read the states of the start of the step, and the new states are stored
// only once every node's map has succeeded, so a failing step changes nothing.
// A route of probability 0 carries the point mass at 0, whose convolution
// only renormalises the inflow: it costs no record, and nothing once the
// inflow sums to exactly 1.0.
#include "models/common/map_scratch.h"
#include "models/common/model_time.h"
#include "models/standard_network_multiserver/node_map.h"
#include "pmf/accumulator.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// The number of entities moving along one route: over every count and its
// departures j, the thinning of j with the route's probability.
Pmf* flowOf(HObject* h, const StateDepartures& counts, const Thinning& thinning, MapScratch& scratch) {
  auto length = static_cast<std::size_t>(counts.maxDepartures() + 1);
  double* weights = scratch.weights.zeroed(length);
  forEachDepartureAndReturn(counts, thinning, [&](const CountDepartures&, std::int32_t, std::int32_t k, double w) {
    if (w > 0) weights[k] += w > 1.0 ? 1.0 : w;
  });
  return pmfOfWeights(h, 0, weights, static_cast<std::int32_t>(length), nullptr);
}

// Into the inflow of every node: the convolution, source by source and within it
// destination by destination, of the flows toward it. After the flow from
// source l into d come the zero routes into d from the sources up to d's
// next one: each renormalises the inflow until it sums to exactly 1.0.
void addFlows(StandardNetworkMultiserver* network, std::int32_t n, const Routes& routes, PmfArray* inflow,
              NodeDepartures& departures, Thinnings& thinnings, MapScratch& scratch) {
  HObject* h = owner(network);
  ScratchArray<std::int64_t> nextSource(static_cast<std::size_t>(n));
  for (std::int32_t d = 0; d < n; ++d) nextSource[d] = routes.columnStart[d];
  for (std::int32_t l = 0; l < n; ++l) {
    const double* probabilities = network->routingProbability->rows()[l]->elements();
    for (std::int64_t r = routes.rowStart[l]; r < routes.rowStart[l + 1]; ++r) {
      std::int32_t d = routes.targets.get()[r];
      const StateDepartures& counts = departures.madeFor(l);
      Pmf* flow = flowOf(h, counts, thinnings.madeFor(probabilities[d], counts), scratch);
      Pmf*& into = inflow->elements()[d];
      into = convolve(h, into, flow);
      std::int64_t next = ++nextSource[d];
      std::int32_t until = next < routes.columnStart[d + 1] ? routes.sources[next] : n;
      std::int32_t zeroRoutes = until - l - 1 - (l < d && d < until ? 1 : 0);
      for (std::int32_t z = 0; z < zeroRoutes; ++z)
        if (renormaliseInPlace(h, into)) break;
    }
  }
}

}  // namespace

Pmf* _StandardNetworkMultiserver_flow(StandardNetworkMultiserver* network, std::int32_t from, std::int32_t to) {
  Pmf* state = lookup(network->internalState, from);
  std::int32_t servers = lookup(network->numberOfServers, from);
  double r = lookup(lookup(network->routingProbability, from), to);
  ScratchLease scratch;
  StateDepartures counts(state, servers, scratch->departures, *scratch);
  Thinning thinning(r, counts.minDepartures(), counts.maxDepartures(), *scratch);
  return flowOf(owner(network), counts, thinning, *scratch);
}

void _StandardNetworkMultiserver_step(StandardNetworkMultiserver* network) {
  std::int32_t n = numberOfNodes(network);
  if (n < 1) fail(msg::invalidArrayDimensions);
  HObject* h = owner(network);
  PmfArray* inflow = createPmfArray(h, createSimplePmfConfig(h), n);
  Routes routes;
  validateAndCollect(network->routingProbability, n, routes);
  // The flows read every source's state, along routes of probability 0
  // too, before any node map: a list of fewer states is refused here, ahead
  // of whatever a node map would refuse.
  if (network->internalState->length < n) lookupOutOfRange();
  ScratchLease scratch;
  NodeDepartures departures(network, n, *scratch);
  Thinnings thinnings(static_cast<std::size_t>(routes.count) + static_cast<std::size_t>(n), *scratch);
  addFlows(network, n, routes, inflow, departures, thinnings, *scratch);
  ScratchArray<Pmf*> next(static_cast<std::size_t>(n));
  for (std::int32_t m = 0; m < n; ++m)
    next[m] = nextNodeState(network, m, inflow->elements()[m], departures, thinnings, *scratch);
  // internalState holds all n elements (checked before the flows).
  for (std::int32_t m = 0; m < n; ++m) network->internalState->elements()[m] = next[m];
  network->time = nextTime(network->time);
}

}  // namespace hulvo
