// libFuzzer target: a few steps of a random small network, each checked
// against a slow transcription of the network step that builds every pmf one
// weight at a time, in the order the step is defined by: the routing rows
// summed left to right, then for every source and every other destination
// its flow convolved into the destination's inflow (routes of probability 0
// included), then node by node the partial map, the tail cut and the full
// map. Results must agree to the last bit, failures in their message; a
// failing step must leave every node as it was, and after each sweep
// current_memory_use must equal the charges of the reachable records.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "containers/containers.h"
#include "models/standard_network_multiserver/standard_network_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/distributions.h"
#include "pmf/tail.h"
#include "testing/fuzz_support.h"

using namespace hulvo;
using hulvo_fuzz::expect;
using hulvo_fuzz::printPmf;
using hulvo_fuzz::top;

namespace {

// ---- the reference step

// A next count beyond the 32-bit range has no window to live in: refused as
// a window that would outgrow it.
std::int32_t nextCount(std::int64_t next) {
  if (next > INT32_MAX) fail(msg::outOfMemory);
  return static_cast<std::int32_t>(next);
}

// The sum of two independent counts: for x in a, for y in b, b(y) * a(x).
Pmf* convolution(HObject* h, Pmf* a, Pmf* b) {
  SimpleAccumulator accumulator(h);
  for (std::int32_t i = 0; i < a->simple.length; ++i) {
    double pa = probabilities(a)[i];
    if (!(pa > 0)) continue;
    for (std::int32_t j = 0; j < b->simple.length; ++j) {
      double pb = probabilities(b)[j];
      if (!(pb > 0)) continue;
      double w = pb * pa;
      if (w <= 0) continue;
      accumulator.putSingle(w, nextCount(std::int64_t{a->simple.offset} + i + b->simple.offset + j));
    }
  }
  return accumulator.toPmf();
}

// Calls visit(n, q, j, y) for every count n of node m's state (p_n > 0,
// conditional q) and every number j of its departures, with y = D(j) * p_n:
// min(s, n) busy servers, each finishing with probability Q_n(1).
template <class Visit>
void forEachDeparture(HObject* h, StandardNetworkMultiserver* net, std::int32_t m, Visit visit) {
  Pmf* state = lookup(net->internalState, m);
  Pmf* marginal = state->joint.marginal;
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    double pn = probabilities(marginal)[i];
    if (!(pn > 0)) continue;
    std::int32_t n = marginal->simple.offset + i;
    std::int32_t s = lookup(net->numberOfServers, m);
    Pmf* q = conditionals(state)[i];
    Pmf* departures = binomial(h, std::min(s, n), lookupProbability(q, 1));
    for (std::int32_t k = 0; k < departures->simple.length; ++k) {
      double dd = probabilities(departures)[k];
      if (!(dd > 0)) continue;
      visit(n, q, departures->simple.offset + k, dd * pn);
    }
  }
}

double routing(StandardNetworkMultiserver* net, std::int32_t from, std::int32_t to) {
  return lookup(lookup(net->routingProbability, from), to);
}

Pmf* flow(HObject* h, StandardNetworkMultiserver* net, std::int32_t from, std::int32_t to) {
  SimpleAccumulator accumulator(h);
  forEachDeparture(h, net, from, [&](std::int32_t, Pmf*, std::int32_t j, double y) {
    Pmf* moving = binomial(h, j, routing(net, from, to));
    for (std::int32_t i = 0; i < moving->simple.length; ++i) {
      double o = probabilities(moving)[i] * y;
      if (o <= 0) continue;
      accumulator.putSingle(o, moving->simple.offset + i);
    }
  });
  return accumulator.toPmf();
}

// Calls visit(n, q, j, n', W) for every combination of a count n, its
// departures j, the self-returns k among them and the arrivals l from
// outside and from the other nodes, in that order of loops, with
// W = A(l) * (K(k) * (D(j) * p_n)) and n' = n - j + k + l. The arrivals A
// depend on the node alone: made once, as the maps may.
template <class Visit>
void forEachCombination(HObject* h, StandardNetworkMultiserver* net, std::int32_t m, Pmf* inflow, Visit visit) {
  Pmf* arrivals = nullptr;
  forEachDeparture(h, net, m, [&](std::int32_t n, Pmf* q, std::int32_t j, double w1) {
    Pmf* returns = binomial(h, j, routing(net, m, m));
    for (std::int32_t x = 0; x < returns->simple.length; ++x) {
      double pk = probabilities(returns)[x];
      if (!(pk > 0)) continue;
      std::int32_t k = returns->simple.offset + x;
      double w2 = pk * w1;
      if (arrivals == nullptr) arrivals = convolution(h, lookup(net->numberOfExternalArrivalsPmf, m), inflow);
      for (std::int32_t y = 0; y < arrivals->simple.length; ++y) {
        double pl = probabilities(arrivals)[y];
        if (!(pl > 0)) continue;
        std::int64_t next = std::int64_t{n} - j + k + arrivals->simple.offset + y;
        visit(n, q, j, next, pl * w2);
      }
    }
  });
}

Pmf* nodeState(HObject* h, StandardNetworkMultiserver* net, std::int32_t m, Pmf* inflow) {
  lookup(net->internalState, m);
  SimpleAccumulator partial(h);
  forEachCombination(h, net, m, inflow, [&](std::int32_t, Pmf*, std::int32_t, std::int64_t next, double w) {
    if (w <= 0) return;
    partial.putSingle(w, nextCount(next));
  });
  Pmf* counts = partial.toPmf();
  std::int32_t low = computeLeftTail(counts, tailThreshold);
  std::int32_t high = computeRightTail(counts, tailThreshold);

  JointAccumulator full(h, 2);
  std::int32_t s = lookup(net->numberOfServers, m);
  Pmf* service = lookup(net->serviceDurationPmf, m);
  auto put = [&](Pmf* times, double v, std::int32_t n2) {
    for (std::int32_t i = 0; i < times->simple.length; ++i) {
      double x = probabilities(times)[i] * v;
      if (!(x > 0)) continue;
      full.include(n2);
      full.child(n2)->putSingle(x, times->simple.offset + i);
    }
  };
  // The relabelled pmf depends on the count alone: made once per count.
  std::map<Pmf*, Pmf*> relabels;
  auto relabelledOf = [&](Pmf* q) {
    Pmf*& f = relabels[q];
    if (f == nullptr) f = hulvo_fuzz::relabelled(h, q);
    return f;
  };
  forEachCombination(h, net, m, inflow, [&](std::int32_t n, Pmf* q, std::int32_t j, std::int64_t next, double w) {
    if (next < low || next > high) return;
    auto n2 = static_cast<std::int32_t>(next);
    if (n2 == 0 || s == 0) return put(service, w, n2);
    double beta = static_cast<double>(std::min(s, n) - j) / static_cast<double>(std::min(s, n2));
    Pmf* b = bernoulli(h, beta);
    for (std::int32_t i = 0; i < b->simple.length; ++i) {
      double pb = probabilities(b)[i];
      if (!(pb > 0)) continue;
      put(b->simple.offset + i == 1 ? relabelledOf(q) : service, pb * w, n2);
    }
  });
  return full.toPmf();
}

// The new state of every node; nothing is stored.
std::vector<Pmf*> referenceStep(HObject* h, StandardNetworkMultiserver* net) {
  std::int32_t n = numberOfNodes(net);
  if (n < 1) fail(msg::invalidArrayDimensions);
  for (std::int32_t j = 0; j < n; ++j) {
    RealArray* row = lookup(net->routingProbability, j);
    if (row == nullptr || row->length < n) fail(msg::lookupOutOfRange);
    double sum = 0.0;
    for (std::int32_t e = 0; e < n; ++e) sum += row->elements()[e];
    if (sum > 1.0) fail(msg::invalidRouting);
  }
  std::vector<Pmf*> inflow(static_cast<std::size_t>(n), createAtomicSimplePmf(h, 0));
  for (std::int32_t l = 0; l < n; ++l)
    for (std::int32_t d = 0; d < n; ++d)
      if (d != l) inflow[d] = convolution(h, inflow[d], flow(h, net, l, d));
  std::vector<Pmf*> next(static_cast<std::size_t>(n));
  for (std::int32_t m = 0; m < n; ++m) next[m] = nodeState(h, net, m, inflow[m]);
  return next;
}

// ---- random networks

// Routing entries whose row sums land on either side of 1 (0.1 + 0.2 + 0.7
// is just above it), or on it exactly; 0 most of the time.
double routingEntry(FuzzedDataProvider& in) {
  static const double entries[] = {0.5, 1.0, 0.25, 0.1, 0.2, 0.7, 0.3, 0.6, 1.0 / 3, 2.0 / 3, 1e-9, 0.75};
  constexpr std::size_t all = sizeof(entries) / sizeof(entries[0]);
  std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
  return pick < 2 * all ? entries[pick % all] : 0.0;
}

void printNetwork(StandardNetworkMultiserver* net) {
  std::int32_t n = numberOfNodes(net);
  std::fprintf(stderr, "number_of_nodes = %d, time = %d\n", n, net->time);
  for (std::int32_t m = 0; m < n; ++m) {
    std::fprintf(stderr, "node %d: servers = %d\n", m, net->numberOfServers->elements()[m]);
    printPmf("  external_arrivals", net->numberOfExternalArrivalsPmf->elements()[m]);
    printPmf("  service_duration", net->serviceDurationPmf->elements()[m]);
    std::fprintf(stderr, "  routing = [");
    for (std::int32_t t = 0; t < n; ++t)
      std::fprintf(stderr, "%.17g, ", net->routingProbability->rows()[m]->elements()[t]);
    std::fprintf(stderr, "]\n");
  }
  for (std::int32_t m = 0; m < net->internalState->length; ++m)
    printPmf("  internal_state", net->internalState->elements()[m]);
}

// ---- what the harness checks beside the result

std::uint64_t reachableCharge(StandardNetworkMultiserver* net) {
  std::set<const void*> seen;
  std::uint64_t charge = 0;
  auto pmfs = [&](PmfArray* a) {
    if (!seen.insert(a).second) return;
    charge += 32 + 8 * static_cast<std::uint64_t>(a->length);
    for (std::int32_t i = 0; i < a->length; ++i) charge += hulvo_fuzz::reachableCharge(a->elements()[i], seen);
  };
  auto ints = [&](IntArray* a) {
    if (seen.insert(a).second) charge += 28 + 4 * static_cast<std::uint64_t>(a->length);
  };
  auto matrix = [&](RealMatrix* x) {
    if (!seen.insert(x).second) return;
    charge += 32 + 8 * static_cast<std::uint64_t>(x->length);
    for (std::int32_t i = 0; i < x->length; ++i)
      if (seen.insert(x->rows()[i]).second) charge += 32 + 8 * static_cast<std::uint64_t>(x->rows()[i]->length);
  };
  pmfs(net->internalState);
  ints(net->numberOfServers);
  pmfs(net->numberOfExternalArrivalsPmf);
  pmfs(net->serviceDurationPmf);
  matrix(net->routingProbability);
  pmfs(net->markedInternalState);
  ints(net->markedNumberOfServers);
  pmfs(net->markedNumberOfExternalArrivalsPmf);
  pmfs(net->markedServiceDurationPmf);
  matrix(net->markedRoutingProbability);
  return charge;
}

// Whether a step may need a window wider than the harness lets one request
// be: a service duration, remaining time or count beyond that many doubles
// at a node.
bool reachesTheTop(StandardNetworkMultiserver* net) {
  constexpr std::int64_t giant = static_cast<std::int64_t>(hulvo_fuzz::memoryCap / sizeof(double));
  std::int32_t n = std::min(numberOfNodes(net), net->internalState->length);
  for (std::int32_t m = 0; m < n; ++m) {
    Pmf* state = net->internalState->elements()[m];
    if (top(state->joint.marginal) > giant || top(net->serviceDurationPmf->elements()[m]) > giant) return true;
    for (std::int32_t i = 0; i < state->joint.marginal->simple.length; ++i) {
      const Pmf* times = conditionals(state)[i];  // null where N has probability 0
      if (times != nullptr && top(times) > giant) return true;
    }
  }
  return false;
}

// ---- the network the input describes, and its steps

struct NetworkTarget {
  using Model = StandardNetworkMultiserver;
  static constexpr std::int32_t mostSteps = 4;

  // Decoding can throw (a state mixing R = 0 with times near the top of the
  // range has no window).
  static void decode(Model& net, FuzzedDataProvider& in) {
    _StandardNetworkMultiserver_setDefaults(&net);
    std::int32_t n = in.ConsumeIntegralInRange<std::int32_t>(1, 4);
    _StandardNetworkMultiserver_init(&net, n);
    HObject* h = owner(&net);
    std::int32_t countBase = hulvo_fuzz::base(in);
    std::int32_t timeBase = hulvo_fuzz::base(in);
    bool tiny = countBase == 0 && timeBase == 0;
    for (std::int32_t m = 0; m < n; ++m) {
      std::int32_t servers = in.ConsumeIntegralInRange<std::int32_t>(0, 5);
      net.numberOfServers->elements()[m] = servers == 5 ? 9 : servers;
      net.numberOfExternalArrivalsPmf->elements()[m] = hulvo_fuzz::simplePmf(h, in, 0, 4, 0, tiny);
      net.serviceDurationPmf->elements()[m] = hulvo_fuzz::simplePmf(h, in, 1, 5, 0, tiny);
      net.internalState->elements()[m] = hulvo_fuzz::statePmf(h, in, countBase, timeBase, tiny);
      for (std::int32_t t = 0; t < n; ++t) net.routingProbability->rows()[m]->elements()[t] = routingEntry(in);
    }
    _StandardNetworkMultiserver_mark(&net);
    // A script may assign a shorter list of states; every step then refuses.
    if (n > 1 && in.ConsumeIntegralInRange<std::int32_t>(0, 31) == 31) {
      PmfArray* fewer = allocatePmfArray(h, n - 1);
      for (std::int32_t m = 0; m < n - 1; ++m) fewer->elements()[m] = net.internalState->elements()[m];
      net.internalState = fewer;
    }
  }

  static hulvo_fuzz::Step step(Model& net, HObject& reference, FuzzedDataProvider&, std::int32_t) {
    const std::int32_t n = numberOfNodes(&net);
    PmfArray* states = net.internalState;
    std::vector<Pmf*> before(states->elements(), states->elements() + states->length);
    const std::int32_t time = net.time;
    std::vector<Pmf*> expected;
    const char* expectedError = hulvo_fuzz::thrownMessage([&] { expected = referenceStep(&reference, &net); });
    const char* error = hulvo_fuzz::thrownMessage([&] { _StandardNetworkMultiserver_step(&net); });
    if (!hulvo_fuzz::sameFailure(error, expectedError, reachesTheTop(&net))) {
      std::fprintf(stderr, "step: %s; reference: %s\n", error ? error : "(none)",
                   expectedError ? expectedError : "(none)");
      for (std::size_t m = 0; m < before.size(); ++m) states->elements()[m] = before[m];
      net.time = time;
      printNetwork(&net);
      hulvo_fuzz::mismatch("network step failure differs from the reference");
    }
    expect(net.internalState == states && states->length == static_cast<std::int32_t>(before.size()),
           "step replaced the array of states");
    if (error != nullptr) {
      for (std::size_t m = 0; m < before.size(); ++m)
        expect(states->elements()[m] == before[m], "failed step changed a node");
      return hulvo_fuzz::Step::refused;
    }
    for (std::int32_t m = 0; m < n; ++m) {
      if (hulvo_fuzz::samePmf(states->elements()[m], expected[m])) continue;
      std::fprintf(stderr, "node %d differs\n", m);
      for (std::int32_t i = 0; i < n; ++i) states->elements()[i] = before[i];
      printNetwork(&net);
      hulvo_fuzz::mismatch("network step result differs from the reference");
    }
    return hulvo_fuzz::Step::taken;
  }

  static void sweep(Model& net) { _StandardNetworkMultiserver_memRelease(&net); }
  static std::uint64_t charge(Model& net) { return reachableCharge(&net); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hulvo_fuzz::fuzzModel<NetworkTarget>(data, size);
}
