// Conditioning one node's state on an observed count, and resetting one node
// to a known count with every busy server just starting. Each replaces the
// state of that node only, once the new pmf is built.
#include "models/common/state_maps.h"
#include "models/standard_network_multiserver/standard_network_multiserver.h"
#include "runtime/errors.h"

namespace hulvo {

Pmf* _StandardNetworkMultiserver_observationMapRangeAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                           std::int64_t low, std::int64_t high) {
  checkNodeState(node, network->internalState->length, network->numberOfServers->length);
  return conditionOnCountRange(owner(network), lookup(network->internalState, node), low, high);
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
  checkNode(node, network->numberOfServers->length);
  return stateWithFreshServices(owner(network), lookup(network->serviceDurationPmf, node), number);
}

void _StandardNetworkMultiserver_resetNodeWithNumberOfEntities(StandardNetworkMultiserver* network, std::int32_t node,
                                                               std::int32_t number) {
  if (number < 0) fail(msg::invalidEntities);
  Pmf* next = _StandardNetworkMultiserver_resetMapAtNode(network, node, number);
  lookup(network->internalState, node) = next;
}

}  // namespace hulvo
