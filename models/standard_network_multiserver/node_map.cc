// The node map: one time unit of one node, given the pmf of the entities
// that reach it from the other nodes. As for the station, a cheap partial map
// gives the pmf of the next count, the tail rule cuts it, and the full map
// builds the joint pmf of (N', R') over the kept counts only; between the
// departures and the arrivals stand the self-returns, the departing entities
// that the node routes back to itself.
#include <algorithm>

#include "models/standard_network_multiserver/node_map.h"
#include "pmf/accumulator.h"
#include "pmf/distributions.h"
#include "pmf/tail.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// What one node's maps read, looked up once per call.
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

// The departures of every count and the self-returns of every number of
// departures, shared by both maps.
struct NodeMapTables {
  NodeMapTables(const NodeMapInputs& in, StateDepartures& counts)
      : counts(counts), selfReturns(in.selfRouting, maxBusy(counts)) {}
  StateDepartures& counts;
  Thinning selfReturns;
};

// Calls visit(c, j, k, w2) for every count c, departures j and self-returns
// k of positive probability, w2 = K(k) (D(j) p_n); the arrivals l follow.
template <class Visit>
void forEachDepartureAndReturn(NodeMapTables& tables, Visit visit) {
  for (std::int32_t e = 0; e < tables.counts.size(); ++e) {
    CountDepartures& c = tables.counts[e];
    for (std::int32_t i = 0; i < c.length; ++i) {
      double Dj = c.departures[i];
      if (Dj <= 0) continue;
      std::int32_t j = c.offset + i;
      double w1 = Dj * c.probability;
      Thinning::Row K = tables.selfReturns[j];
      for (std::int32_t kk = 0; kk < K.length; ++kk) {
        if (K.p[kk] <= 0) continue;
        visit(c, j, K.offset + kk, K.p[kk] * w1);
      }
    }
  }
}

Pmf* partialNodeMap(HObject* h, const NodeMapInputs& in, NodeMapTables& tables) {
  Pmf* A = in.arrivals;
  SimpleAccumulator accumulator(h);
  forEachDepartureAndReturn(tables, [&](CountDepartures& c, std::int32_t j, std::int32_t k, double w2) {
    std::int64_t first = static_cast<std::int64_t>(c.n) - j + k + A->simple.offset;
    putScaledAt(&accumulator, probabilities(A), first, A->simple.length, w2);
  });
  return accumulator.toPmf();
}

Pmf* fullNodeMap(HObject* h, const NodeMapInputs& in, NodeMapTables& tables, std::int32_t low, std::int32_t high) {
  Pmf* A = in.arrivals;
  const double* a = probabilities(A);
  JointAccumulator accumulator(h, 2);
  forEachDepartureAndReturn(tables, [&](CountDepartures& c, std::int32_t j, std::int32_t k, double w2) {
    std::int64_t first = static_cast<std::int64_t>(c.n) - j + k + A->simple.offset;
    // Only the arrivals whose next count lies in [low, high] are visited.
    std::int64_t from = std::max<std::int64_t>(0, low - first);
    std::int64_t to = std::min<std::int64_t>(A->simple.length - 1, high - first);
    for (std::int64_t l = from; l <= to; ++l) {
      if (a[l] <= 0) continue;
      double W = a[l] * w2;
      auto n2 = static_cast<std::int32_t>(first + l);
      accumulator.include(n2);
      auto* row = static_cast<SimpleAccumulator*>(accumulator.child(n2));
      putNextRemainingTime(h, row, c, j, in.servers, n2, in.service, W);
    }
  });
  return accumulator.toPmf();
}

}  // namespace

Thinning::Thinning(double r, std::int32_t maxTrials) : r_(r) {
  if (r <= 0 || r >= 1) return;
  auto rows = static_cast<std::size_t>(maxTrials) + 1;
  numbers_.reset(rows * (rows + 1) / 2);
  ScratchArray<double> logs = logsOfIntegers(maxTrials);
  for (std::int32_t j = 0; j <= maxTrials; ++j)
    binomialProbabilities(j, r, logs.get(), numbers_.get() + static_cast<std::size_t>(j) * (j + 1) / 2);
}

Thinning::Row Thinning::operator[](std::int32_t j) const {
  if (r_ <= 0) return {0, 1, &one_};
  if (r_ >= 1) return {j, 1, &one_};
  return {0, j + 1, numbers_.get() + static_cast<std::size_t>(j) * (j + 1) / 2};
}

std::int32_t maxBusy(const StateDepartures& counts) {
  std::int32_t busy = 0;
  for (std::int32_t e = 0; e < counts.size(); ++e) busy = std::max(busy, counts[e].busy);
  return busy;
}

namespace {

// The convolution of a with the point mass at c, as the loops would build
// it: every positive a(x) put with weight 1.0 a(x) = a(x) at x + c, then
// divided by the sum. When that sum is exactly 1.0 and nothing is dropped,
// the result has a's numbers, and a itself (pmfs are never changed) serves.
Pmf* shiftedAndRenormalised(HObject* owner, Pmf* a, std::int32_t c) {
  const double* p = probabilities(a);
  auto weight = [&](std::int32_t i) { return p[i] > 0 ? (p[i] > 1.0 ? 1.0 : p[i]) : 0.0; };
  std::int32_t length = a->simple.length;
  std::int32_t first = 0;
  while (first < length && weight(first) == 0.0) ++first;
  if (first == length) fail(msg::emptyPmf);
  std::int32_t last = length - 1;
  while (weight(last) == 0.0) --last;
  std::int64_t offset = static_cast<std::int64_t>(a->simple.offset) + first + c;
  if (offset + (last - first) > INT32_MAX) fail(msg::outOfMemory);
  if (offset < 0) fail(msg::negativeInSupport);
  bool unchanged = c == 0 && first == 0 && last == length - 1;
  double sum = 0.0;
  for (std::int32_t i = first; i <= last; ++i) {
    unchanged = unchanged && weight(i) == p[i];
    sum += weight(i);
  }
  if (unchanged && sum == 1.0) return a;
  Pmf* result = allocateSimplePmf(owner, static_cast<std::int32_t>(offset), last - first + 1);
  double* q = probabilities(result);
  for (std::int32_t i = first; i <= last; ++i) q[i - first] = weight(i) / sum;
  return result;
}

}  // namespace

Pmf* convolve(HObject* owner, Pmf* a, Pmf* b) {
  if (b->simple.length == 1 && probabilities(b)[0] == 1.0) return shiftedAndRenormalised(owner, a, b->simple.offset);
  SimpleAccumulator accumulator(owner);
  const double* p = probabilities(a);
  for (std::int32_t i = 0; i < a->simple.length; ++i) {
    if (p[i] <= 0) continue;
    std::int64_t first = static_cast<std::int64_t>(a->simple.offset) + i + b->simple.offset;
    putScaledAt(&accumulator, probabilities(b), first, b->simple.length, p[i]);
  }
  return accumulator.toPmf();
}

StateDepartures& NodeDepartures::of(std::int32_t node) {
  std::optional<StateDepartures>& table = tables_[node];
  if (!table) table.emplace(lookup(network_->internalState, node), lookup(network_->numberOfServers, node));
  return *table;
}

Pmf* nextNodeState(StandardNetworkMultiserver* network, std::int32_t node, Pmf* inflow, NodeDepartures& departures) {
  HObject* h = owner(network);
  NodeMapInputs in = nodeMapInputs(network, node, inflow);
  NodeMapTables tables(in, departures.of(node));
  Pmf* partial = partialNodeMap(h, in, tables);
  std::int32_t low = computeLeftTail(partial, tailThreshold);
  std::int32_t high = computeRightTail(partial, tailThreshold);
  return fullNodeMap(h, in, tables, low, high);
}

Pmf* _StandardNetworkMultiserver_convolution(StandardNetworkMultiserver* network, Pmf* a, Pmf* b) {
  return convolve(owner(network), a, b);
}

Pmf* _StandardNetworkMultiserver_relabel(StandardNetworkMultiserver* network, std::int32_t node, std::int32_t n) {
  return relabelConditional(owner(network), lookupConditionalPmf(lookup(network->internalState, node), {n}));
}

Pmf* _StandardNetworkMultiserver_partialHulvoMapAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                       Pmf* inflow) {
  NodeMapInputs in = nodeMapInputs(network, node, inflow);
  StateDepartures counts(in.state, in.servers);
  NodeMapTables tables(in, counts);
  return partialNodeMap(owner(network), in, tables);
}

Pmf* _StandardNetworkMultiserver_hulvoMapAtNode(StandardNetworkMultiserver* network, std::int32_t node, Pmf* inflow,
                                                std::int32_t low, std::int32_t high) {
  NodeMapInputs in = nodeMapInputs(network, node, inflow);
  StateDepartures counts(in.state, in.servers);
  NodeMapTables tables(in, counts);
  return fullNodeMap(owner(network), in, tables, low, high);
}

}  // namespace hulvo
