// The node map: one time unit of one node, given the pmf of the entities
// that reach it from the other nodes. As for the station, a cheap partial map
// gives the pmf of the next count, the tail rule cuts it, and the full map
// builds the joint pmf of (N', R') over the kept counts only; between the
// departures and the arrivals stand the self-returns, the departing entities
// that the node routes back to itself.
#include "models/standard_network_multiserver/node_map.h"

#include <algorithm>

#include "models/common/count_maps.h"
#include "pmf/accumulator.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// What one node's maps read, looked up once per call, in the order the
// lookups are checked.
struct NodeMapInputs {
  Pmf* state;
  std::int32_t servers;
  double selfRouting;
  Pmf* arrivals;  // external arrivals convolved with the inflow
  Pmf* service;
};

NodeMapInputs nodeMapInputs(StandardNetworkMultiserver* network, std::int32_t m, Pmf* inflow) {
  NodeMapInputs in;
  in.state = lookup(network->internalState, m);
  in.servers = lookup(network->numberOfServers, m);
  in.selfRouting = lookup(lookup(network->routingProbability, m), m);
  in.arrivals = convolve(owner(network), lookup(network->numberOfExternalArrivalsPmf, m), inflow);
  in.service = lookup(network->serviceDurationPmf, m);
  return in;
}

MapInputs mapInputs(const NodeMapInputs& in, const StateDepartures& counts, const Thinning& selfReturns) {
  return {counts, selfReturns, in.arrivals, in.service, in.servers};
}

// The weights of a's entries and their window, as the convolution with the
// point mass at c puts them: every positive a(x) with weight 1.0 a(x) = a(x)
// at x + c.
struct PointMassShift {
  std::int32_t first;
  std::int32_t last;
  double sum;
  bool unchanged;  // a's own numbers, window and total 1.0
};

double shiftWeight(const double* p, std::int32_t i) { return p[i] > 0 ? (p[i] > 1.0 ? 1.0 : p[i]) : 0.0; }

PointMassShift shiftOf(Pmf* a, std::int32_t c) {
  const double* p = probabilities(a);
  std::int32_t length = a->simple.length;
  std::int32_t first = 0;
  while (first < length && shiftWeight(p, first) == 0.0) ++first;
  if (first == length) fail(msg::emptyPmf);
  std::int32_t last = length - 1;
  while (shiftWeight(p, last) == 0.0) --last;
  std::int64_t offset = static_cast<std::int64_t>(a->simple.offset) + first + c;
  if (offset + (last - first) > INT32_MAX) fail(msg::outOfMemory);
  if (offset < 0) fail(msg::negativeInSupport);
  bool same = first == 0 && last == length - 1;
  double sum = 0.0;
  for (std::int32_t i = first; i <= last; ++i) {
    same = same && shiftWeight(p, i) == p[i];
    sum += shiftWeight(p, i);
  }
  return {first, last, sum, same && c == 0 && sum == 1.0};
}

// The convolution of a with the point mass at c, as the loops would build
// it: the weights divided by their sum. When nothing changes, a itself
// (pmfs are never changed) serves.
Pmf* shiftedAndRenormalised(HObject* owner, Pmf* a, std::int32_t c) {
  PointMassShift s = shiftOf(a, c);
  if (s.unchanged) return a;
  const double* p = probabilities(a);
  Pmf* result = allocateSimplePmf(owner, a->simple.offset + s.first + c, s.last - s.first + 1);
  double* q = probabilities(result);
  for (std::int32_t i = s.first; i <= s.last; ++i) q[i - s.first] = shiftWeight(p, i) / s.sum;
  return result;
}

}  // namespace

bool renormaliseInPlace(HObject* owner, Pmf*& a) {
  PointMassShift s = shiftOf(a, 0);
  if (s.unchanged) return true;
  if (s.first != 0 || s.last != a->simple.length - 1) {
    a = shiftedAndRenormalised(owner, a, 0);  // a window that shrinks: a new record
    return false;
  }
  double* p = probabilities(a);
  for (std::int32_t i = 0; i < a->simple.length; ++i) p[i] = shiftWeight(p, i) / s.sum;
  return false;
}

Pmf* convolve(HObject* owner, Pmf* a, Pmf* b) {
  if (b->simple.length == 1 && probabilities(b)[0] == 1.0) return shiftedAndRenormalised(owner, a, b->simple.offset);
  const double* p = probabilities(a);
  const double* q = probabilities(b);
  std::int32_t first = 0;
  while (first < a->simple.length && !(p[first] > 0)) ++first;
  if (first == a->simple.length) fail(msg::emptyPmf);  // nothing to put
  std::int32_t last = a->simple.length - 1;
  while (!(p[last] > 0)) --last;
  // The whole window at once, so no put depends on the order of the others.
  std::int64_t low = static_cast<std::int64_t>(a->simple.offset) + first + b->simple.offset;
  std::int64_t high = static_cast<std::int64_t>(a->simple.offset) + last + b->simple.offset + (b->simple.length - 1);
  if (high > INT32_MAX) fail(msg::outOfMemory);
  if (low < 0) fail(msg::negativeInSupport);
  SimpleAccumulator accumulator(owner);
  double* weights = accumulator.reserve(static_cast<std::int32_t>(low), static_cast<std::int32_t>(high));
  for (std::int32_t i = first; i <= last; ++i) {
    if (p[i] <= 0) continue;
    pollInterrupt(b->simple.length);
    addScaledRun(weights + (i - first), q, p[i], b->simple.length);
  }
  return accumulator.toPmf();
}

const StateDepartures& NodeDepartures::madeFor(std::int32_t node) {
  auto i = static_cast<std::size_t>(node);
  if (!tables_.isMade(i))
    tables_.make(i, lookup(network_->internalState, node), lookup(network_->numberOfServers, node), scratch_);
  return tables_[i].departures;
}

const Thinning& Thinnings::madeFor(double r, const StateDepartures& counts) {
  std::int32_t first = counts.minDepartures();
  std::int32_t last = counts.maxDepartures();
  for (std::size_t i = 0; i < made_; ++i) {
    const Thinning& t = tables_[i];
    if (t.probability() == r && t.first() == first && t.last() == last) return t;
  }
  return tables_.make(made_++, r, first, last, scratch_);
}

Pmf* nextNodeState(StandardNetworkMultiserver* network, std::int32_t node, Pmf* inflow, NodeDepartures& departures,
                   Thinnings& thinnings, MapScratch& scratch) {
  NodeMapInputs in = nodeMapInputs(network, node, inflow);
  if (departures.isMade(node)) {
    const StateDepartures& counts = departures.madeFor(node);
    return nextState(owner(network), mapInputs(in, counts, thinnings.madeFor(in.selfRouting, counts)), scratch);
  }
  // No flow has needed the node's table: the map alone does, in the
  // reused storage.
  StateDepartures counts(in.state, in.servers, scratch.departures, scratch);
  return nextState(owner(network), mapInputs(in, counts, thinnings.madeFor(in.selfRouting, counts)), scratch);
}

}  // namespace hulvo
