// The exact network: the nodes, parameters, checks and texts of
// StandardNetworkMultiserver, each node's servers tracked with their own
// clocks as in ExactMultiserver, and the state kept as one joint pmf over
// all nodes (joint_state.h), so that what one node does to another is
// exact: departures that cluster or space out, and observations at one
// node that inform every other. The maths never touches the interpreter;
// the host glue lives beside it in the py_*.cc files.
#pragma once

#include <cstdint>

#include "models/common/field_table.h"
#include "models/exact_network_multiserver/joint_state.h"
#include "models/standard_network_multiserver/network_parameters.h"

namespace hulvo {

// A step at the limit holds about four stages of that many states, a few
// dozen bytes each: well under a gigabyte.
inline constexpr std::int32_t defaultJointStateLimit = 2'000'000;

// A step kept to be repeated on the weights alone (joint_step.cc).
struct StepPlan;

struct ExactNetworkMultiserver {
  HObject base;
  JointState* internalState;
  std::int32_t time;
  std::int32_t stateLimit;
  IntArray* numberOfServers;  // its length is the number of nodes
  PmfArray* numberOfExternalArrivalsPmf;
  PmfArray* serviceDurationPmf;
  RealMatrix* routingProbability;
  JointState* markedInternalState;
  std::int32_t markedTime;
  IntArray* markedNumberOfServers;
  PmfArray* markedNumberOfExternalArrivalsPmf;
  PmfArray* markedServiceDurationPmf;
  RealMatrix* markedRoutingProbability;
  // The high half of the hash of the layout the last step started from
  // (layoutHash): a plan is made only by a step from the same layout, since
  // most steps from a growing state reach new states and would not repeat
  // theirs. A setting, saved with the model, so that a copy makes its plans
  // when the original does and their memory counters go on alike.
  std::int32_t lastStepLayout;
  // The same for the last layout whose plan was not kept (too large, or a
  // product rounding to 0): steps from it make none again.
  std::int32_t refusedLayout;
  // The last step's plan, or null: no field of the model (mark, restore and
  // saved states leave it out), kept by the sweep and used by a step only
  // from the layout and parameters it was made from.
  StepPlan* stepPlan;
};

// The records a model keeps beside its fields.
inline void flagKeptRecords(const ExactNetworkMultiserver* network) { _flag(network->stepPlan); }

inline HObject* owner(ExactNetworkMultiserver* network) { return &network->base; }
inline std::int32_t numberOfNodes(ExactNetworkMultiserver* network) { return network->numberOfServers->length; }

// Every field with its snapshot, as the standard network's: placeholders of
// a one-node network until the initialisation, the arrays copied node by
// node (network_parameters.h). The state limit is a setting of the
// instance, not part of the model: mark and restore leave it alone.
constexpr auto fieldTable(const ExactNetworkMultiserver*) {
  using S = ExactNetworkMultiserver;
  auto simplePmfs = [](HObject* h) { return defaultPmfArray(h, createSimplePmfConfig(h)); };
  auto oneEmptyNode = [](HObject* h) { return emptyJointState(h, 1); };
  return fieldTableOf(SnapshotAtCreation::ownRecords, field(&S::internalState, &S::markedInternalState, oneEmptyNode),
                      field(&S::time, &S::markedTime, constant<0>),
                      setting(&S::stateLimit, constant<defaultJointStateLimit>),
                      setting(&S::lastStepLayout, constant<0>), setting(&S::refusedLayout, constant<0>),
                      field(&S::numberOfServers, &S::markedNumberOfServers, defaultIntArray),
                      field(&S::numberOfExternalArrivalsPmf, &S::markedNumberOfExternalArrivalsPmf, simplePmfs),
                      field(&S::serviceDurationPmf, &S::markedServiceDurationPmf, simplePmfs),
                      field(&S::routingProbability, &S::markedRoutingProbability, defaultRealMatrix));
}

// A restored state's fields agree as the operations keep them: every array
// and both states over the same nodes, no negative server count, no service
// that can take zero steps, a state limit of 0 or more.
void checkRestoredFields(const ExactNetworkMultiserver* network);

void _ExactNetworkMultiserver_init(ExactNetworkMultiserver* network, std::int32_t n);
// "Invalid value" unless the state has one word a key per node.
void _ExactNetworkMultiserver_setInternalState(ExactNetworkMultiserver* network, JointState* state);

// Time step: departures, routing, arrivals and new services at every node,
// then the tail rule on every node's count. A failing step changes nothing.
void _ExactNetworkMultiserver_step(ExactNetworkMultiserver* network);

// Observations and reset. `high` is exclusive and may be one past INT32_MAX.
void _ExactNetworkMultiserver_applyObservationRangeAtNode(ExactNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t low, std::int32_t high);
void _ExactNetworkMultiserver_applyObservationValueAtNode(ExactNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t value);
void _ExactNetworkMultiserver_resetNodeWithNumberOfEntities(ExactNetworkMultiserver* network, std::int32_t node,
                                                            std::int32_t number);
ScratchArray<double> _ExactNetworkMultiserver_getNumberOfEntitiesAtNodePmf(ExactNetworkMultiserver* network,
                                                                           std::int32_t node, std::int64_t& first);
// "Lookup index out of range" for any index outside the nodes.
void _ExactNetworkMultiserver_getJointNumberOfEntitiesPmf(ExactNetworkMultiserver* network, const std::int32_t* nodes,
                                                          std::int32_t count, JointStates& out,
                                                          ScratchArray<std::int64_t>& order);

// The numeric core of the step, on plain values: the next state, or "State
// limit exceeded ..." when any stage of the step would hold more than
// `stateLimit` joint states.
// With `plan`, the step is the plan's when it applies (the same numbers to
// the bit); else it is made, and with `makePlan` noted, *plan becoming its
// plan or null.
JointState* stepJointState(HObject* owner, const JointState* state, const NetworkParameters& parameters,
                           std::int64_t stateLimit, StepPlan** plan = nullptr, bool makePlan = true);
// Node `node` of the state replaced by N = number with min(servers, number)
// fresh clocks, independent of the other nodes.
JointState* resetNodeOfJointState(HObject* owner, const JointState* state, std::int32_t node, Pmf* service,
                                  std::int32_t servers, std::int32_t number, std::int64_t stateLimit);

}  // namespace hulvo
