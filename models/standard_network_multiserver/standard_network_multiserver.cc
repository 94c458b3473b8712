/*
 * Builds the network's live and marked sets of fields and gives access to the live one.
 * Initialisation makes the two sets separately, so that mark and restore work between records that
 * each side owns. Parameter access goes straight to shared helpers, while the node states are
 * handled here, because they must be joint pmfs of two counts. The number of nodes is the length
 * of the servers array, which the node checks use.
 */
#include "models/standard_network_multiserver/standard_network_multiserver.h"

#include "runtime/errors.h"

namespace hulvo {

namespace {

// One complete set of per-node fields, as the initialisation makes it: n
// empty nodes in the state N = 0, R = 0.
struct NodeFields {
  PmfArray* internalState;
  NetworkParameters parameters;
};

NodeFields constructionFields(HObject* h, std::int32_t n) {
  NodeFields f;
  f.parameters = constructionParameters(h, n);
  f.internalState = createPmfArray(h, createJointPmfConfig(h, 2), n);
  return f;
}

}  // namespace

void checkRestoredFields(const StandardNetworkMultiserver* network) {
  if (network->numberOfServers->length < 1) fail(msg::invalidValue);
  // Both sets are tested, since a later restore would bring a bad snapshot value into the live
  // fields. Zero servers pass; only negative counts fail.
  for (IntArray* servers : {network->numberOfServers, network->markedNumberOfServers})
    for (std::int32_t i = 0; i < servers->length; ++i)
      if (servers->elements()[i] < 0) fail(msg::invalidValue);
  // The offset is the lowest value a simple pmf covers, so an offset of 0 would allow a service
  // that takes no time; durations start at 1.
  for (PmfArray* service : {network->serviceDurationPmf, network->markedServiceDurationPmf})
    for (std::int32_t i = 0; i < service->length; ++i)
      if (service->elements()[i]->simple.offset == 0) fail(msg::invalidValue);
}

void _StandardNetworkMultiserver_setDefaults(StandardNetworkMultiserver* network) { setDefaultFields(network); }

void _StandardNetworkMultiserver_init(StandardNetworkMultiserver* network, std::int32_t n) {
  if (n <= 0) fail(msg::invalidNodes);
  HObject* h = owner(network);
  // Both sets are complete before the first field is assigned, so a failure while building leaves
  // the network with the fields it had.
  NodeFields live = constructionFields(h, n);
  NodeFields marked = constructionFields(h, n);
  network->internalState = live.internalState;
  network->numberOfServers = live.parameters.numberOfServers;
  network->numberOfExternalArrivalsPmf = live.parameters.numberOfExternalArrivalsPmf;
  network->serviceDurationPmf = live.parameters.serviceDurationPmf;
  network->routingProbability = live.parameters.routingProbability;
  network->markedInternalState = marked.internalState;
  network->markedNumberOfServers = marked.parameters.numberOfServers;
  network->markedNumberOfExternalArrivalsPmf = marked.parameters.numberOfExternalArrivalsPmf;
  network->markedServiceDurationPmf = marked.parameters.serviceDurationPmf;
  network->markedRoutingProbability = marked.parameters.routingProbability;
  network->time = 0;
}

void _StandardNetworkMultiserver_memRelease(StandardNetworkMultiserver* network) { releaseFields(network); }

// The field table pairs each live field with its marked one; a field added to the struct also
// needs a row there to take part in the snapshot.
void _StandardNetworkMultiserver_mark(StandardNetworkMultiserver* network) { markFields(network); }

void _StandardNetworkMultiserver_restore(StandardNetworkMultiserver* network) { restoreFields(network); }

void _StandardNetworkMultiserver_setInternalState(StandardNetworkMultiserver* network, PmfArray* state) {
  // All elements are tested before the pointer is stored, so one bad pmf leaves the old state. The
  // dimension is read only when the kind is joint. The array itself is kept, not a copy.
  for (std::int32_t i = 0; i < state->length; ++i) {
    Pmf* pmf = state->elements()[i];
    if (pmf->kind != jointKind || pmf->joint.dimension != 2) fail(msg::invalidValue);
  }
  network->internalState = state;
}

std::int32_t _StandardNetworkMultiserver_getNumberOfNodes(StandardNetworkMultiserver* network) {
  return numberOfNodes(network);
}

std::int32_t _StandardNetworkMultiserver_getNumberOfServersAtNode(StandardNetworkMultiserver* network,
                                                                  std::int32_t node) {
  return serversAtNodeOf(network, node);
}

Pmf* _StandardNetworkMultiserver_getNumberOfEntitiesAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node) {
  // Setting the state does not compare the array's length with the number of nodes, so the two can
  // differ and both are passed to the check.
  checkNodeState(node, network->internalState->length, network->numberOfServers->length);
  // Drops R: the marginal of a joint pmf covers its first count, N.
  return lookupMarginalPmf(lookup(network->internalState, node));
}

Pmf* _StandardNetworkMultiserver_getNumberOfExternalArrivalsAtNodePmf(StandardNetworkMultiserver* network,
                                                                      std::int32_t node) {
  return externalArrivalsAtNodeOf(network, node);
}

Pmf* _StandardNetworkMultiserver_getServiceDurationAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node) {
  return serviceDurationAtNodeOf(network, node);
}

double _StandardNetworkMultiserver_getRoutingProbability(StandardNetworkMultiserver* network, std::int32_t from,
                                                         std::int32_t to) {
  return routingProbabilityOf(network, from, to);
}

void _StandardNetworkMultiserver_setNumberOfServersAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t count) {
  setServersAtNodeOf(network, node, count);
}

void _StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf(StandardNetworkMultiserver* network,
                                                                      std::int32_t node, Pmf* pmf) {
  setExternalArrivalsAtNodeOf(network, node, pmf);
}

void _StandardNetworkMultiserver_setServiceDurationAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node,
                                                             Pmf* pmf) {
  setServiceDurationAtNodeOf(network, node, pmf);
}

void _StandardNetworkMultiserver_setRoutingProbability(StandardNetworkMultiserver* network, std::int32_t from,
                                                       std::int32_t to, double probability) {
  setRoutingProbabilityOf(network, from, to, probability);
}

}  // namespace hulvo
