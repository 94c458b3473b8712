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

// The placeholders of a one-node network, replaced by the initialisation.
NetworkParameters defaultParameters(HObject* owner);
// n empty nodes: no servers, no arrivals, service duration 1, no routing.
// "Out of memory" up front when the two routing matrices of a model could
// not fit in the machine.
NetworkParameters constructionParameters(HObject* owner, std::int32_t n);
void flagParameters(const NetworkParameters& p);
// Whether every array holds elements 0..n-1 and the matrix n rows of at
// least n entries each: what a copy of n nodes reads and writes.
bool coversNodes(const NetworkParameters& p, std::int32_t n);
// Copies nodes 0..n-1; both sides must cover them.
void copyParameters(const NetworkParameters& to, const NetworkParameters& from, std::int32_t n);

std::int32_t serversAtNode(const NetworkParameters& p, std::int32_t node);
double routingProbability(const NetworkParameters& p, std::int32_t from, std::int32_t to);
void setServersAtNode(const NetworkParameters& p, std::int32_t node, std::int32_t count);
void setExternalArrivalsAtNode(const NetworkParameters& p, std::int32_t node, Pmf* pmf);
void setServiceDurationAtNode(const NetworkParameters& p, std::int32_t node, Pmf* pmf);
void setRoutingProbability(const NetworkParameters& p, std::int32_t from, std::int32_t to, double probability);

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
