// Conditioning one node's state on an observed count, and resetting one node
// to a known count with every busy server just starting. Each replaces the
// state of that node only, once the new pmf is built.
#include "models/standard_network_multiserver/standard_network_multiserver.h"
#include "pmf/accumulator.h"
#include "runtime/errors.h"

namespace hulvo {

Pmf* _StandardNetworkMultiserver_observationMapRangeAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                           std::int64_t low, std::int64_t high) {
  Pmf* state = lookup(network->internalState, node);
  Pmf* marginal = lookupMarginalPmf(state);
  const double* p = probabilities(marginal);
  JointAccumulator accumulator(owner(network), 2);
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    if (p[i] <= 0) continue;
    std::int32_t n = marginal->simple.offset + i;
    Pmf* Q = lookupConditionalPmf(state, {n});
    if (n < low || n >= high) continue;
    const double* q = probabilities(Q);
    for (std::int32_t k = 0; k < Q->simple.length; ++k) {
      if (q[k] <= 0) continue;
      double w = q[k] * p[i];
      if (w > 0) accumulator.putDouble(w, n, Q->simple.offset + k);
    }
  }
  return accumulator.toPmf();
}

void _StandardNetworkMultiserver_applyObservationRangeAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                             std::int32_t low, std::int32_t high) {
  Pmf* next = _StandardNetworkMultiserver_observationMapRangeAtNode(network, node, low, high);
  lookup(network->internalState, node) = next;
}

void _StandardNetworkMultiserver_applyObservationValueAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                             std::int32_t value) {
  // value + 1 in 64 bits: observing INT32_MAX is an ordinary range.
  Pmf* next =
      _StandardNetworkMultiserver_observationMapRangeAtNode(network, node, value, static_cast<std::int64_t>(value) + 1);
  lookup(network->internalState, node) = next;
}

Pmf* _StandardNetworkMultiserver_resetMapAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                std::int32_t number) {
  Pmf* S = lookup(network->serviceDurationPmf, node);
  const double* s = probabilities(S);
  JointAccumulator accumulator(owner(network), 2);
  for (std::int32_t j = 0; j < S->simple.length; ++j) {
    if (s[j] <= 0) continue;
    accumulator.putDouble(s[j], number, S->simple.offset + j);
  }
  return accumulator.toPmf();
}

void _StandardNetworkMultiserver_resetNodeWithNumberOfEntities(StandardNetworkMultiserver* network, std::int32_t node,
                                                               std::int32_t number) {
  if (number < 0) abort(msg::invalidEntities);
  Pmf* next = _StandardNetworkMultiserver_resetMapAtNode(network, node, number);
  lookup(network->internalState, node) = next;
}

}  // namespace hulvo
