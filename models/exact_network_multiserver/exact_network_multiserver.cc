/*
 * Runs a network of stations whose whole condition is one joint state over all nodes, next to a
 * marked copy of the state and parameters. Each operation checks its arguments, has the joint
 * state functions compute a new state from the current one, and then replaces the pointer. Steps
 * also carry a plan from one to the next, which is requested once the layout of the state repeats.
 * The node count fixed at construction ties the parameters and states together, and
 * checkRestoredFields tests that agreement.
 */
#include "models/exact_network_multiserver/exact_network_multiserver.h"

#include "models/common/model_time.h"
#include "runtime/errors.h"

namespace hulvo {

// The length of the live server array is taken as the node count, and every other array, matrix
// and state, live or marked, is measured against it.
void checkRestoredFields(const ExactNetworkMultiserver* network) {
  const std::int32_t n = network->numberOfServers->length;
  if (n < 1 || network->stateLimit < 0) fail(msg::invalidValue);
  for (JointState* state : {network->internalState, network->markedInternalState})
    if (state->nodes != n) fail(msg::invalidValue);
  for (IntArray* servers : {network->numberOfServers, network->markedNumberOfServers}) {
    // The length is checked before the loop, which reads n elements.
    if (!coversNodes(servers, n)) fail(msg::invalidValue);
    for (std::int32_t i = 0; i < n; ++i)
      if (servers->elements()[i] < 0) fail(msg::invalidValue);
  }
  for (PmfArray* arrivals : {network->numberOfExternalArrivalsPmf, network->markedNumberOfExternalArrivalsPmf})
    if (!coversNodes(arrivals, n)) fail(msg::invalidValue);
  for (PmfArray* service : {network->serviceDurationPmf, network->markedServiceDurationPmf}) {
    if (!coversNodes(service, n)) fail(msg::invalidValue);
    // Beyond its length, a service array needs a nonzero offset in every pmf, in the marked copy
    // as well as the live one.
    for (std::int32_t i = 0; i < n; ++i)
      if (service->elements()[i]->simple.offset == 0) fail(msg::invalidValue);
  }
  for (RealMatrix* routing : {network->routingProbability, network->markedRoutingProbability})
    if (!coversNodes(routing, n)) fail(msg::invalidValue);
}

void _ExactNetworkMultiserver_init(ExactNetworkMultiserver* network, std::int32_t n) {
  // Refused before anything is built, so the parameter arrays always have at least one node.
  if (n <= 0) fail(msg::invalidNodes);
  HObject* h = owner(network);
  NetworkParameters live = constructionParameters(h, n);
  // Built a second time instead of reusing live, so that changing an element of a live array
  // leaves the marked one alone.
  NetworkParameters marked = constructionParameters(h, n);
  // One empty state can serve as both live and marked, because the operations here replace the
  // state pointer and do not write into the state.
  JointState* empty = emptyJointState(h, n);
  // All allocations are done by now, so a failure in one of them leaves these fields untouched.
  network->numberOfServers = live.numberOfServers;
  network->numberOfExternalArrivalsPmf = live.numberOfExternalArrivalsPmf;
  network->serviceDurationPmf = live.serviceDurationPmf;
  network->routingProbability = live.routingProbability;
  network->markedNumberOfServers = marked.numberOfServers;
  network->markedNumberOfExternalArrivalsPmf = marked.numberOfExternalArrivalsPmf;
  network->markedServiceDurationPmf = marked.serviceDurationPmf;
  network->markedRoutingProbability = marked.routingProbability;
  network->internalState = empty;
  network->markedInternalState = empty;
  network->time = 0;
}

void _ExactNetworkMultiserver_setInternalState(ExactNetworkMultiserver* network, JointState* state) {
  // The other operations check a node index against the state and then use it on the parameters,
  // so the two sizes must agree.
  if (state->nodes != numberOfNodes(network)) fail(msg::invalidValue);
  network->internalState = state;
}

void _ExactNetworkMultiserver_step(ExactNetworkMultiserver* network) {
  // Worked on as a local copy: if the step throws, the network keeps its plan, state and time.
  StepPlan* plan = network->stepPlan;
  // The upper half of the 64-bit hash serves as a short tag for the layout before the step:
  // 0x0123456789ABCDEF gives 0x01234567.
  const auto layout = static_cast<std::int32_t>(layoutHash(network->internalState) >> 32);
  // A plan is requested only when the layout equals that of the previous step. For layouts A, B, B
  // the third step is the first to ask.
  const bool makePlan = layout == network->lastStepLayout && layout != network->refusedLayout;
  JointState* next = stepJointState(owner(network), network->internalState, parametersOf(network),
                                    network->stateLimit, &plan, makePlan);
  network->internalState = next;
  network->stepPlan = plan;
  network->lastStepLayout = layout;
  // A request that came back without a plan is remembered, so later steps with this layout do not
  // ask again until another layout is refused in its place.
  if (makePlan && plan == nullptr) network->refusedLayout = layout;
  network->time = nextTime(network->time);
}

namespace {

// Shared by the range and value forms. The bounds are 64-bit so that a range can end just past
// INT32_MAX, and the node is checked before the state is read at it.
void observe(ExactNetworkMultiserver* network, std::int32_t node, std::int64_t low, std::int64_t high) {
  checkNode(node, network->internalState->nodes);
  network->internalState = conditionAtNode(owner(network), network->internalState, node, low, high);
}

}  // namespace

void _ExactNetworkMultiserver_applyObservationRangeAtNode(ExactNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t low, std::int32_t high) {
  observe(network, node, low, high);
}

void _ExactNetworkMultiserver_applyObservationValueAtNode(ExactNetworkMultiserver* network, std::int32_t node,
                                                          std::int32_t value) {
  // value + 1 in 64 bits: observing INT32_MAX is an ordinary range.
  observe(network, node, value, static_cast<std::int64_t>(value) + 1);
}

void _ExactNetworkMultiserver_resetNodeWithNumberOfEntities(ExactNetworkMultiserver* network, std::int32_t node,
                                                            std::int32_t number) {
  if (number < 0) fail(msg::invalidEntities);
  // Must precede the two lookups, which use node as an index. A number of 0 is accepted and
  // empties the node.
  checkNode(node, network->internalState->nodes);
  Pmf* service = lookup(network->serviceDurationPmf, node);
  std::int32_t servers = lookup(network->numberOfServers, node);
  // The service pmf and server count are those in force now, not the marked ones, and the state
  // limit applies to the result as it does to a step.
  network->internalState = resetNodeOfJointState(owner(network), network->internalState, node, service, servers, number,
                                                 network->stateLimit);
}

ScratchArray<double> _ExactNetworkMultiserver_getNumberOfEntitiesAtNodePmf(ExactNetworkMultiserver* network,
                                                                           std::int32_t node, std::int64_t& first) {
  checkNode(node, network->internalState->nodes);
  // first receives the count of the first sum, so sums[i] belongs to first + i entities at the
  // node.
  return countSumsAtNode(network->internalState, node, first);
}

void _ExactNetworkMultiserver_getJointNumberOfEntitiesPmf(ExactNetworkMultiserver* network, const std::int32_t* nodes,
                                                          std::int32_t count, JointStates& out,
                                                          ScratchArray<std::int64_t>& order) {
  // All nodes are checked before any counting, so a bad index at the end of the list is refused
  // while out and order are still untouched.
  for (std::int32_t i = 0; i < count; ++i) checkNode(nodes[i], network->internalState->nodes);
  jointCounts(network->internalState, nodes, count, out, order);
}

}  // namespace hulvo
