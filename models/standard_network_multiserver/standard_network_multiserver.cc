#include "models/standard_network_multiserver/standard_network_multiserver.h"

#include "pmf/accumulator.h"
#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

namespace {

// One complete set of per-node fields, as the initialisation makes it.
struct NodeFields {
  PmfArray* internalState;
  IntArray* numberOfServers;
  PmfArray* numberOfExternalArrivalsPmf;
  PmfArray* serviceDurationPmf;
  RealMatrix* routingProbability;
};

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

// Whether an array holds elements 0..n-1, and a matrix n rows of at least n
// entries each: what a copy of n nodes reads and writes.
template <class Array>
bool coversNodes(Array* a, std::int32_t n) {
  return a->length >= n;
}

bool coversNodes(RealMatrix* m, std::int32_t n) {
  if (m->length < n) return false;
  for (std::int32_t i = 0; i < n; ++i) {
    RealArray* row = m->rows()[i];
    if (row == nullptr || row->length < n) return false;
  }
  return true;
}

template <class Array>
void checkNodeCopy(StandardNetworkMultiserver* network, Array* to, Array* from) {
  std::int32_t n = numberOfNodes(network);
  if (!coversNodes(to, n) || !coversNodes(from, n)) lookupOutOfRange();
}

template <class Array>
void copyElements(Array* to, Array* from, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) to->elements()[i] = from->elements()[i];
}

}  // namespace

void checkFieldCopy(StandardNetworkMultiserver* network, PmfArray* to, PmfArray* from) {
  checkNodeCopy(network, to, from);
}
void checkFieldCopy(StandardNetworkMultiserver* network, IntArray* to, IntArray* from) {
  checkNodeCopy(network, to, from);
}
void checkFieldCopy(StandardNetworkMultiserver* network, RealMatrix* to, RealMatrix* from) {
  checkNodeCopy(network, to, from);
}
void copyField(StandardNetworkMultiserver* network, PmfArray*& to, PmfArray* from) {
  copyElements(to, from, numberOfNodes(network));
}
void copyField(StandardNetworkMultiserver* network, IntArray*& to, IntArray* from) {
  copyElements(to, from, numberOfNodes(network));
}
void copyField(StandardNetworkMultiserver* network, RealMatrix*& to, RealMatrix* from) {
  std::int32_t n = numberOfNodes(network);
  for (std::int32_t i = 0; i < n; ++i) copyElements(to->rows()[i], from->rows()[i], n);
}

void checkRestoredFields(const StandardNetworkMultiserver* network) {
  if (network->numberOfServers->length < 1) fail(msg::invalidValue);
  for (IntArray* servers : {network->numberOfServers, network->markedNumberOfServers})
    for (std::int32_t i = 0; i < servers->length; ++i)
      if (servers->elements()[i] < 0) fail(msg::invalidValue);
  for (PmfArray* service : {network->serviceDurationPmf, network->markedServiceDurationPmf})
    for (std::int32_t i = 0; i < service->length; ++i)
      if (service->elements()[i]->simple.offset == 0) fail(msg::invalidValue);
}

void _StandardNetworkMultiserver_setDefaults(StandardNetworkMultiserver* network) { setDefaultFields(network); }

void _StandardNetworkMultiserver_init(StandardNetworkMultiserver* network, std::int32_t n) {
  if (n <= 0) fail(msg::invalidNodes);
  // The two routing matrices alone hold 2 n^2 doubles.
  if (16.0 * n * n > static_cast<double>(physicalMemoryBytes())) fail(msg::outOfMemory);
  HObject* h = owner(network);
  NodeFields live = constructionFields(h, n);
  NodeFields marked = constructionFields(h, n);
  network->internalState = live.internalState;
  network->numberOfServers = live.numberOfServers;
  network->numberOfExternalArrivalsPmf = live.numberOfExternalArrivalsPmf;
  network->serviceDurationPmf = live.serviceDurationPmf;
  network->routingProbability = live.routingProbability;
  network->markedInternalState = marked.internalState;
  network->markedNumberOfServers = marked.numberOfServers;
  network->markedNumberOfExternalArrivalsPmf = marked.numberOfExternalArrivalsPmf;
  network->markedServiceDurationPmf = marked.serviceDurationPmf;
  network->markedRoutingProbability = marked.routingProbability;
  network->time = 0;
}

void _StandardNetworkMultiserver_memRelease(StandardNetworkMultiserver* network) { releaseFields(network); }

void _StandardNetworkMultiserver_mark(StandardNetworkMultiserver* network) { markFields(network); }

void _StandardNetworkMultiserver_restore(StandardNetworkMultiserver* network) { restoreFields(network); }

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
