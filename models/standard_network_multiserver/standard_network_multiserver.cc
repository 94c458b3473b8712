#include "models/standard_network_multiserver/standard_network_multiserver.h"

#include "pmf/accumulator.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

namespace {

// One complete set of per-node fields: the live ones or the snapshot.
struct NodeFields {
  PmfArray* internalState;
  IntArray* numberOfServers;
  PmfArray* numberOfExternalArrivalsPmf;
  PmfArray* serviceDurationPmf;
  RealMatrix* routingProbability;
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
    return {internalState, numberOfServers, numberOfExternalArrivalsPmf, serviceDurationPmf, routingProbability};
  }
  void store(const NodeFields& f) const {
    internalState = f.internalState;
    numberOfServers = f.numberOfServers;
    numberOfExternalArrivalsPmf = f.numberOfExternalArrivalsPmf;
    serviceDurationPmf = f.serviceDurationPmf;
    routingProbability = f.routingProbability;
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
  f.numberOfServers = defaultIntArray(h);
  f.numberOfExternalArrivalsPmf = defaultPmfArray(h, createSimplePmfConfig(h));
  f.serviceDurationPmf = defaultPmfArray(h, createSimplePmfConfig(h));
  f.routingProbability = defaultRealMatrix(h);
  return f;
}

// n empty nodes: no servers, no arrivals, service duration 1, no routing.
NodeFields constructionFields(HObject* h, std::int32_t n) {
  NodeFields f;
  f.internalState = createPmfArray(h, createJointPmfConfig(h, 2), n);
  f.numberOfServers = createIntArray(h, n);
  f.numberOfExternalArrivalsPmf = createPmfArray(h, createSimplePmfConfig(h), n);
  f.serviceDurationPmf = allocatePmfArray(h, n);
  for (std::int32_t i = 0; i < n; ++i) {
    SimpleAccumulator accumulator(h);
    accumulator.putSingle(1.0, 1);
    f.serviceDurationPmf->elements()[i] = accumulator.toPmf();
  }
  f.routingProbability = createRealMatrix(h, n, n);
  return f;
}

void flagFields(const NodeFields& f) {
  flag(f.internalState);
  flag(f.numberOfServers);
  flag(f.numberOfExternalArrivalsPmf);
  flag(f.serviceDurationPmf);
  flag(f.routingProbability);
}

// Whether every array holds elements 0..n-1 and the matrix n rows of at
// least n entries each: what a copy of n nodes reads and writes.
bool coversNodes(const NodeFields& f, std::int32_t n) {
  if (f.internalState->length < n || f.numberOfServers->length < n || f.numberOfExternalArrivalsPmf->length < n ||
      f.serviceDurationPmf->length < n || f.routingProbability->length < n)
    return false;
  for (std::int32_t i = 0; i < n; ++i) {
    RealArray* row = f.routingProbability->rows()[i];
    if (row == nullptr || row->length < n) return false;
  }
  return true;
}

template <class Array>
void copyElements(Array* to, Array* from, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) to->elements()[i] = from->elements()[i];
}

// Copies nodes 0..n-1 (n the number of nodes) once both sides are known to
// hold them, so a refused copy leaves both untouched. Pmfs are shared as
// references, counts and routing entries copied as values.
void copyNodes(StandardNetworkMultiserver* network, const NodeFields& to, const NodeFields& from) {
  std::int32_t n = numberOfNodes(network);
  if (!coversNodes(to, n) || !coversNodes(from, n)) lookupOutOfRange();
  // Overwritten snapshot or live pmfs may become unreachable: the call's
  // sweep must run.
  network->base.dirty = 1;
  copyElements(to.internalState, from.internalState, n);
  copyElements(to.numberOfServers, from.numberOfServers, n);
  copyElements(to.numberOfExternalArrivalsPmf, from.numberOfExternalArrivalsPmf, n);
  copyElements(to.serviceDurationPmf, from.serviceDurationPmf, n);
  for (std::int32_t i = 0; i < n; ++i)
    copyElements(to.routingProbability->rows()[i], from.routingProbability->rows()[i], n);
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
  // The two routing matrices alone hold 2 n^2 doubles.
  if (16.0 * n * n > static_cast<double>(physicalMemoryBytes())) fail(msg::outOfMemory);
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
  return lookup(network->numberOfServers, node);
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
  return lookup(lookup(network->routingProbability, from), to);
}

void _StandardNetworkMultiserver_setNumberOfServersAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t count) {
  if (count < 0) fail(msg::invalidServers);
  lookup(network->numberOfServers, node) = count;
}

void _StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf(StandardNetworkMultiserver* network,
                                                                      std::int32_t node, Pmf* pmf) {
  lookup(network->numberOfExternalArrivalsPmf, node) = pmf;
}

void _StandardNetworkMultiserver_setServiceDurationAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node,
                                                             Pmf* pmf) {
  if (pmf->simple.offset == 0) fail(msg::invalidServiceDuration);
  lookup(network->serviceDurationPmf, node) = pmf;
}

void _StandardNetworkMultiserver_setRoutingProbability(StandardNetworkMultiserver* network, std::int32_t from,
                                                       std::int32_t to, double probability) {
  // Written so that NaN fails too.
  if (!(probability >= 0.0 && probability <= 1.0)) fail(msg::invalidProbability);
  lookup(lookup(network->routingProbability, from), to) = probability;
}

}  // namespace hulvo
