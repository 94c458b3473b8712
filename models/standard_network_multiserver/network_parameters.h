// What both network types keep per node besides their state: servers,
// external arrivals, service durations and the routing matrix, with the
// checks of their setters and getters in the order scripts rely on. The
// setters change array elements in place, so a copy of the four pointers
// reaches the model's own arrays.
#pragma once

#include <cstdint>

#include "containers/containers.h"
#include "models/common/scratch.h"
#include "pmf/pmf.h"

namespace hulvo {

struct NetworkParameters {
  IntArray* numberOfServers;  // its length is the number of nodes
  PmfArray* numberOfExternalArrivalsPmf;
  PmfArray* serviceDurationPmf;
  RealMatrix* routingProbability;
};

// n empty nodes: no servers, no arrivals, service duration 1, no routing.
// "Out of memory" up front when the two routing matrices of a model could
// not fit in the machine.
NetworkParameters constructionParameters(HObject* owner, std::int32_t n);

// Whether an array holds elements 0..n-1, and a matrix n rows of at least n
// entries each: what a copy of n nodes reads and writes.
bool coversNodes(IntArray* a, std::int32_t n);
bool coversNodes(PmfArray* a, std::int32_t n);
bool coversNodes(RealMatrix* m, std::int32_t n);
// Nodes 0..n-1 of `from` into `to`; both must cover them.
void copyNodes(IntArray* to, IntArray* from, std::int32_t n);
void copyNodes(PmfArray* to, PmfArray* from, std::int32_t n);
void copyNodes(RealMatrix* to, RealMatrix* from, std::int32_t n);

// A network type's snapshot copies of its per-node arrays (the field
// table's hooks, models/common/field_table.h): nodes 0..n-1 (n the number
// of nodes) element by element, once every array on both sides is known to
// hold them, so that a refused copy leaves both untouched; pmfs are shared
// as references, counts and routing entries copied as values.
template <class Network>
concept NetworkModel = requires(Network* network) {
  network->numberOfServers->length;
};

template <NetworkModel Network, class Array>
requires requires(Array* a) { coversNodes(a, 0); }
void checkFieldCopy(Network* network, Array* to, Array* from) {
  std::int32_t n = network->numberOfServers->length;
  if (!coversNodes(to, n) || !coversNodes(from, n)) lookupOutOfRange();
}

template <NetworkModel Network, class Array>
requires requires(Array* a) { coversNodes(a, 0); }
void copyField(Network* network, Array*& to, Array* from) { copyNodes(to, from, network->numberOfServers->length); }

template <NetworkModel Network>
NetworkParameters parametersOf(Network* network) {
  return {network->numberOfServers, network->numberOfExternalArrivalsPmf, network->serviceDurationPmf,
          network->routingProbability};
}

// "Lookup index out of range" unless 0 <= node < nodes, noted "node 5 is
// out of range for a network of 2 nodes" (`name`: the argument's name).
void checkNode(std::int32_t node, std::int32_t nodes, const char* name = "node");
// The same for a node of a list of `length` node states, which may be
// longer or shorter than the network: beyond a list of another length the
// note says the list's length.
void checkNodeState(std::int32_t node, std::int32_t length, std::int32_t nodes);

std::int32_t serversAtNode(const NetworkParameters& p, std::int32_t node);
double routingProbability(const NetworkParameters& p, std::int32_t from, std::int32_t to);
void setServersAtNode(const NetworkParameters& p, std::int32_t node, std::int32_t count);
void setExternalArrivalsAtNode(const NetworkParameters& p, std::int32_t node, Pmf* pmf);
void setServiceDurationAtNode(const NetworkParameters& p, std::int32_t node, Pmf* pmf);
void setRoutingProbability(const NetworkParameters& p, std::int32_t from, std::int32_t to, double probability);

// The per-node operations of a network type, on its own arrays, for its
// table of methods.
template <NetworkModel Network>
std::int32_t numberOfNodesOf(Network* network) {
  return network->numberOfServers->length;
}
template <NetworkModel Network>
std::int32_t serversAtNodeOf(Network* network, std::int32_t node) {
  return serversAtNode(parametersOf(network), node);
}
template <NetworkModel Network>
Pmf* externalArrivalsAtNodeOf(Network* network, std::int32_t node) {
  checkNode(node, network->numberOfServers->length);
  return lookup(network->numberOfExternalArrivalsPmf, node);
}
template <NetworkModel Network>
Pmf* serviceDurationAtNodeOf(Network* network, std::int32_t node) {
  checkNode(node, network->numberOfServers->length);
  return lookup(network->serviceDurationPmf, node);
}
template <NetworkModel Network>
double routingProbabilityOf(Network* network, std::int32_t from, std::int32_t to) {
  return routingProbability(parametersOf(network), from, to);
}
template <NetworkModel Network>
void setServersAtNodeOf(Network* network, std::int32_t node, std::int32_t count) {
  setServersAtNode(parametersOf(network), node, count);
}
template <NetworkModel Network>
void setExternalArrivalsAtNodeOf(Network* network, std::int32_t node, Pmf* pmf) {
  setExternalArrivalsAtNode(parametersOf(network), node, pmf);
}
template <NetworkModel Network>
void setServiceDurationAtNodeOf(Network* network, std::int32_t node, Pmf* pmf) {
  setServiceDurationAtNode(parametersOf(network), node, pmf);
}
template <NetworkModel Network>
void setRoutingProbabilityOf(Network* network, std::int32_t from, std::int32_t to, double probability) {
  setRoutingProbability(parametersOf(network), from, to, probability);
}

// The routes between distinct nodes of positive probability, source by
// source in ascending order of destination, and for every destination its
// sources in ascending order.
struct Routes {
  ScratchArray<std::int64_t> rowStart;  // n + 1
  ReusedArray<std::int32_t> targets;
  ScratchArray<std::int64_t> columnStart;  // n + 1
  ScratchArray<std::int32_t> sources;
  std::int64_t count = 0;
};

// Every row must hold the n entries of its nodes and sum, left to right
// from 0.0, to at most 1 (entries of 0 change no sum and are left out):
// "Invalid routing probabilities. ..." otherwise. Self-returns are checked
// but not collected.
void validateAndCollect(RealMatrix* routing, std::int32_t n, Routes& routes);

}  // namespace hulvo
