// A network of discrete-time multiserver stations (nodes): per-node servers,
// external arrivals and service durations, a routing matrix, one joint pmf
// of (N, R) per node, and a snapshot of all of them. The maths never touches
// the interpreter; the host glue lives beside it in the py_*.cc files.
#pragma once

#include <cstdint>

#include "containers/containers.h"
#include "models/common/field_table.h"
#include "models/standard_network_multiserver/network_parameters.h"
#include "pmf/pmf.h"

namespace hulvo {

struct StandardNetworkMultiserver {
  HObject base;
  PmfArray* internalState;
  std::int32_t time;
  IntArray* numberOfServers;  // its length is the number of nodes
  PmfArray* numberOfExternalArrivalsPmf;
  PmfArray* serviceDurationPmf;
  RealMatrix* routingProbability;
  PmfArray* markedInternalState;
  std::int32_t markedTime;
  IntArray* markedNumberOfServers;
  PmfArray* markedNumberOfExternalArrivalsPmf;
  PmfArray* markedServiceDurationPmf;
  RealMatrix* markedRoutingProbability;
};

inline HObject* owner(StandardNetworkMultiserver* network) { return &network->base; }
inline std::int32_t numberOfNodes(StandardNetworkMultiserver* network) { return network->numberOfServers->length; }

// Every field with its snapshot; the snapshot starts as records of its own,
// the placeholders of a one-node network until the initialisation. The
// arrays copy as network_parameters.h says.
constexpr auto fieldTable(const StandardNetworkMultiserver*) {
  using S = StandardNetworkMultiserver;
  auto simplePmfs = [](HObject* h) { return defaultPmfArray(h, createSimplePmfConfig(h)); };
  return fieldTableOf(SnapshotAtCreation::ownRecords,
                      field(&S::internalState, &S::markedInternalState,
                            [](HObject* h) { return defaultPmfArray(h, createJointPmfConfig(h, 2)); }),
                      field(&S::time, &S::markedTime, constant<0>),
                      field(&S::numberOfServers, &S::markedNumberOfServers, defaultIntArray),
                      field(&S::numberOfExternalArrivalsPmf, &S::markedNumberOfExternalArrivalsPmf, simplePmfs),
                      field(&S::serviceDurationPmf, &S::markedServiceDurationPmf, simplePmfs),
                      field(&S::routingProbability, &S::markedRoutingProbability, defaultRealMatrix));
}

// A whole set of fields read back (copying, unpickling) holds at least one
// node and, live and snapshot alike, only what the setters take: no
// negative number of servers, no service duration pmf starting at 0.
void checkRestoredFields(const StandardNetworkMultiserver* network);

// Lifecycle and snapshot.
void _StandardNetworkMultiserver_setDefaults(StandardNetworkMultiserver* network);
void _StandardNetworkMultiserver_init(StandardNetworkMultiserver* network, std::int32_t n);
void _StandardNetworkMultiserver_memRelease(StandardNetworkMultiserver* network);
// Both check every length they copy before copying anything.
void _StandardNetworkMultiserver_mark(StandardNetworkMultiserver* network);
void _StandardNetworkMultiserver_restore(StandardNetworkMultiserver* network);
// The internal_state property: every element must be a joint pmf of dimension 2.
void _StandardNetworkMultiserver_setInternalState(StandardNetworkMultiserver* network, PmfArray* state);

// Per-node parameters.
std::int32_t _StandardNetworkMultiserver_getNumberOfNodes(StandardNetworkMultiserver* network);
std::int32_t _StandardNetworkMultiserver_getNumberOfServersAtNode(StandardNetworkMultiserver* network,
                                                                  std::int32_t node);
Pmf* _StandardNetworkMultiserver_getNumberOfEntitiesAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node);
Pmf* _StandardNetworkMultiserver_getNumberOfExternalArrivalsAtNodePmf(StandardNetworkMultiserver* network,
                                                                      std::int32_t node);
Pmf* _StandardNetworkMultiserver_getServiceDurationAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node);
double _StandardNetworkMultiserver_getRoutingProbability(StandardNetworkMultiserver* network, std::int32_t from,
                                                         std::int32_t to);
void _StandardNetworkMultiserver_setNumberOfServersAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t count);
void _StandardNetworkMultiserver_setNumberOfExternalArrivalsAtNodePmf(StandardNetworkMultiserver* network,
                                                                      std::int32_t node, Pmf* pmf);
void _StandardNetworkMultiserver_setServiceDurationAtNodePmf(StandardNetworkMultiserver* network, std::int32_t node,
                                                             Pmf* pmf);
void _StandardNetworkMultiserver_setRoutingProbability(StandardNetworkMultiserver* network, std::int32_t from,
                                                       std::int32_t to, double probability);

// Routing flow and network step. A failing step changes nothing.
Pmf* _StandardNetworkMultiserver_flow(StandardNetworkMultiserver* network, std::int32_t from, std::int32_t to);
void _StandardNetworkMultiserver_step(StandardNetworkMultiserver* network);

// Node observations and reset. `high` is exclusive and may be one past INT32_MAX.
Pmf* _StandardNetworkMultiserver_observationMapRangeAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                           std::int64_t low, std::int64_t high);
void _StandardNetworkMultiserver_applyObservationRangeAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                             std::int32_t low, std::int32_t high);
void _StandardNetworkMultiserver_applyObservationValueAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                             std::int32_t value);
Pmf* _StandardNetworkMultiserver_resetMapAtNode(StandardNetworkMultiserver* network, std::int32_t node,
                                                std::int32_t number);
void _StandardNetworkMultiserver_resetNodeWithNumberOfEntities(StandardNetworkMultiserver* network, std::int32_t node,
                                                               std::int32_t number);

}  // namespace hulvo
