#include "models/exact_network_multiserver/exact_network_multiserver.h"

#include "runtime/errors.h"

namespace hulvo {

void _ExactNetworkMultiserver_setDefaults(ExactNetworkMultiserver* network) {
  HObject* h = owner(network);
  network->parameters = defaultParameters(h);
  network->internalState = emptyJointState(h, 1);
  network->markedParameters = defaultParameters(h);
  network->markedInternalState = network->internalState;
  network->time = 0;
  network->markedTime = 0;
  network->stateLimit = defaultJointStateLimit;
}

void _ExactNetworkMultiserver_init(ExactNetworkMultiserver* network, std::int32_t n) {
  if (n <= 0) fail(msg::invalidNodes);
  HObject* h = owner(network);
  NetworkParameters live = constructionParameters(h, n);
  NetworkParameters marked = constructionParameters(h, n);
  JointState* empty = emptyJointState(h, n);
  network->parameters = live;
  network->markedParameters = marked;
  network->internalState = empty;
  network->markedInternalState = empty;
  network->time = 0;
  network->markedTime = 0;
}

void _ExactNetworkMultiserver_memRelease(ExactNetworkMultiserver* network) {
  flag(network->internalState);
  flagParameters(network->parameters);
  flag(network->markedInternalState);
  flagParameters(network->markedParameters);
  release(owner(network));
}

namespace {

// Both sets hold every node (construction gives them the same length), so
// neither copy can fail; the check keeps it so for any future change.
void copyModel(ExactNetworkMultiserver* network, const NetworkParameters& to, const NetworkParameters& from) {
  std::int32_t n = numberOfNodes(network);
  if (!coversNodes(to, n) || !coversNodes(from, n)) lookupOutOfRange();
  network->base.dirty = 1;
  copyParameters(to, from, n);
}

}  // namespace

void _ExactNetworkMultiserver_mark(ExactNetworkMultiserver* network) {
  copyModel(network, network->markedParameters, network->parameters);
  network->markedInternalState = network->internalState;
  network->markedTime = network->time;
}

void _ExactNetworkMultiserver_restore(ExactNetworkMultiserver* network) {
  copyModel(network, network->parameters, network->markedParameters);
  network->internalState = network->markedInternalState;
  network->time = network->markedTime;
}

void _ExactNetworkMultiserver_setInternalState(ExactNetworkMultiserver* network, JointState* state) {
  if (state->nodes != numberOfNodes(network)) fail(msg::invalidValue);
  network->internalState = state;
}

void _ExactNetworkMultiserver_step(ExactNetworkMultiserver* network) {
  JointState* next = stepJointState(owner(network), network->internalState, network->parameters, network->stateLimit);
  network->internalState = next;
  network->time = static_cast<std::int32_t>(static_cast<std::uint32_t>(network->time) + 1u);
}

void _ExactNetworkMultiserver_applyObservationRangeAtNode(ExactNetworkMultiserver* network, std::int32_t node,
                                                          std::int64_t low, std::int64_t high) {
  if (node < 0 || node >= network->internalState->nodes) lookupOutOfRange();
  network->internalState = conditionAtNode(owner(network), network->internalState, node, low, high);
}

void _ExactNetworkMultiserver_resetNodeWithNumberOfEntities(ExactNetworkMultiserver* network, std::int32_t node,
                                                            std::int32_t number) {
  if (number < 0) fail(msg::invalidEntities);
  Pmf* service = lookup(network->parameters.serviceDurationPmf, node);
  std::int32_t servers = lookup(network->parameters.numberOfServers, node);
  network->internalState = resetNodeOfJointState(owner(network), network->internalState, node, service, servers,
                                                 number, network->stateLimit);
}

ScratchArray<double> _ExactNetworkMultiserver_getNumberOfEntitiesAtNodePmf(ExactNetworkMultiserver* network,
                                                                           std::int32_t node, std::int64_t& first) {
  if (node < 0 || node >= network->internalState->nodes) lookupOutOfRange();
  return countSumsAtNode(network->internalState, node, first);
}

void _ExactNetworkMultiserver_getJointNumberOfEntitiesPmf(ExactNetworkMultiserver* network, const std::int32_t* nodes,
                                                          std::int32_t count, JointStates& out,
                                                          ScratchArray<std::int64_t>& order) {
  for (std::int32_t i = 0; i < count; ++i)
    if (nodes[i] < 0 || nodes[i] >= network->internalState->nodes) lookupOutOfRange();
  jointCounts(network->internalState, nodes, count, out, order);
}

}  // namespace hulvo
