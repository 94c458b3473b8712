#include "models/standard_network_multiserver/standard_network_multiserver.h"

#include "runtime/errors.h"

namespace hulvo {

namespace {

// One complete set of per-node fields: the live ones or the snapshot.
struct NodeFields {
  PmfArray* internalState;
  NetworkParameters parameters;
};

// The fields of one set where they live in the record, so that a whole set
// can be read or replaced through one function.
struct NodeFieldSlots {
  PmfArray*& internalState;
  IntArray*& numberOfServers;
  PmfArray*& numberOfExternalArrivalsPmf;
  PmfArray*& serviceDurationPmf;
  RealMatrix*& routingProbability;

  operator NodeFields() const {
    return {internalState, {numberOfServers, numberOfExternalArrivalsPmf, serviceDurationPmf, routingProbability}};
  }
  void store(const NodeFields& f) const {
    internalState = f.internalState;
    numberOfServers = f.parameters.numberOfServers;
    numberOfExternalArrivalsPmf = f.parameters.numberOfExternalArrivalsPmf;
    serviceDurationPmf = f.parameters.serviceDurationPmf;
    routingProbability = f.parameters.routingProbability;
  }
};

NodeFieldSlots liveFields(StandardNetworkMultiserver* network) {
  return {network->internalState, network->numberOfServers, network->numberOfExternalArrivalsPmf,
          network->serviceDurationPmf, network->routingProbability};
}

NodeFieldSlots markedFields(StandardNetworkMultiserver* network) {
  return {network->markedInternalState, network->markedNumberOfServers, network->markedNumberOfExternalArrivalsPmf,
          network->markedServiceDurationPmf, network->markedRoutingProbability};
}

// The placeholders of a one-node network, replaced by the initialisation.
NodeFields defaultFields(HObject* h) {
  NodeFields f;
  f.internalState = defaultPmfArray(h, createJointPmfConfig(h, 2));
  f.parameters = defaultParameters(h);
  return f;
}

// n empty nodes in the state N = 0, R = 0.
NodeFields constructionFields(HObject* h, std::int32_t n) {
  NodeFields f;
  f.parameters = constructionParameters(h, n);
  f.internalState = createPmfArray(h, createJointPmfConfig(h, 2), n);
  return f;
}

void flagFields(const NodeFields& f) {
  flag(f.internalState);
  flagParameters(f.parameters);
}

// Copies nodes 0..n-1 (n the number of nodes) once both sides are known to
// hold them, so a refused copy leaves both untouched. Pmfs are shared as
// references, counts and routing entries copied as values.
void copyNodes(StandardNetworkMultiserver* network, const NodeFields& to, const NodeFields& from) {
  std::int32_t n = numberOfNodes(network);
  if (to.internalState->length < n || from.internalState->length < n || !coversNodes(to.parameters, n) ||
      !coversNodes(from.parameters, n))
    lookupOutOfRange();
  // Overwritten snapshot or live pmfs may become unreachable: the call's
  // sweep must run.
  network->base.dirty = 1;
  for (std::int32_t i = 0; i < n; ++i) to.internalState->elements()[i] = from.internalState->elements()[i];
  copyParameters(to.parameters, from.parameters, n);
}

}  // namespace

void _StandardNetworkMultiserver_setDefaults(StandardNetworkMultiserver* network) {
  HObject* h = owner(network);
  NodeFields live = defaultFields(h);
  NodeFields marked = defaultFields(h);
  liveFields(network).store(live);
  markedFields(network).store(marked);
  network->time = 0;
  network->markedTime = 0;
}

void _StandardNetworkMultiserver_init(StandardNetworkMultiserver* network, std::int32_t n) {
  if (n <= 0) fail(msg::invalidNodes);
  HObject* h = owner(network);
  NodeFields live = constructionFields(h, n);
  NodeFields marked = constructionFields(h, n);
  liveFields(network).store(live);
  markedFields(network).store(marked);
  network->time = 0;
}

void _StandardNetworkMultiserver_memRelease(StandardNetworkMultiserver* network) {
  flagFields(liveFields(network));
  flagFields(markedFields(network));
  release(owner(network));
}

void _StandardNetworkMultiserver_mark(StandardNetworkMultiserver* network) {
  copyNodes(network, markedFields(network), liveFields(network));
  network->markedTime = network->time;
}

void _StandardNetworkMultiserver_restore(StandardNetworkMultiserver* network) {
  copyNodes(network, liveFields(network), markedFields(network));
  network->time = network->markedTime;
}

void _StandardNetworkMultiserver_setInternalState(StandardNetworkMultiserver* network, PmfArray* state) {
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
  return serversAtNode(parametersOf(network), node);
}

Pmf* _StandardNetworkMultiserver_getNumberOfEntitiesAtNodePmf(StandardNetworkMultiserver* network,
                                                              std::int32_t node) {
  return lookupMarginalPmf(lookup(network->internalState, node));
}

Pmf* _StandardNetworkMultiserver_getNumberOfExternalArrivalsAtNodePmf(StandardNetworkMultiserver* network,
                                                                      std::int32_t node) {
  return lookup(network->numberOfExternalArrivalsPmf, node);
}

Pmf* _StandardNetworkMultiserver_getServiceDurationAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node) {
  return lookup(network->serviceDurationPmf, node);
}

double _StandardNetworkMultiserver_getRoutingProbability(StandardNetworkMultiserver* network, std::int32_t from,
                                                         std::int32_t to) {
  return routingProbability(parametersOf(network), from, to);
}

void _StandardNetworkMultiserver_setNumberOfServersAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t count) {
  setServersAtNode(parametersOf(network), node, count);
}

void _StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf(StandardNetworkMultiserver* network,
                                                                      std::int32_t node, Pmf* pmf) {
  setExternalArrivalsAtNode(parametersOf(network), node, pmf);
}

void _StandardNetworkMultiserver_setServiceDurationAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node,
                                                             Pmf* pmf) {
  setServiceDurationAtNode(parametersOf(network), node, pmf);
}

void _StandardNetworkMultiserver_setRoutingProbability(StandardNetworkMultiserver* network, std::int32_t from,
                                                       std::int32_t to, double probability) {
  setRoutingProbability(parametersOf(network), from, to, probability);
}

}  // namespace hulvo
