// libFuzzer target: a few steps of a random small station, each checked
// against a slow transcription of the step that puts every weight one by one
// in the order the step is defined by (partial map, tail cut, full map; see
// the comments of step.cc). Results must agree to the last bit, failures in
// their message, and after each sweep current_memory_use must equal the
// charges of the reachable records.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include "models/standard_multiserver/standard_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/distributions.h"
#include "pmf/tail.h"
#include "testing/fuzz_support.h"

using namespace hulvo;
using hulvo_fuzz::base;
using hulvo_fuzz::expect;
using hulvo_fuzz::printPmf;
using hulvo_fuzz::relabelled;
using hulvo_fuzz::simplePmf;
using hulvo_fuzz::statePmf;
using hulvo_fuzz::top;

namespace {

// ---- the reference step

// Calls visit(n, d, a, z) for every combination of a count n of the state,
// a number d of its departures and a number a of arrivals, in that order of
// loops, with z = A(a) * (D(d) * p_n).
template <class Visit>
void forEachCombination(HObject* h, StandardMultiserver* s, Visit visit) {
  Pmf* state = s->internalState;
  Pmf* marginal = state->joint.marginal;
  Pmf* arrivals = s->numberOfArrivalsPmf;
  std::int32_t c = s->numberOfServers;
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    double pn = probabilities(marginal)[i];
    if (pn <= 0) continue;
    std::int32_t n = marginal->simple.offset + i;
    Pmf* q = conditionals(state)[i];
    double finish = lookupProbability(q, 1);
    std::int32_t busy = std::min(c, n);
    Pmf* departures = binomial(h, busy, finish);
    for (std::int32_t k = 0; k < departures->simple.length; ++k) {
      double dd = probabilities(departures)[k];
      if (dd <= 0) continue;
      std::int32_t d = departures->simple.offset + k;
      double y = dd * pn;
      for (std::int32_t j = 0; j < arrivals->simple.length; ++j) {
        double aa = probabilities(arrivals)[j];
        if (aa <= 0) continue;
        visit(n, q, d, arrivals->simple.offset + j, aa * y);
      }
    }
  }
}

// A next count beyond the 32-bit range has no window to live in: refused as
// a window that would outgrow it.
std::int32_t nextCount(std::int32_t n, std::int32_t d, std::int32_t a) {
  std::int64_t next = static_cast<std::int64_t>(n) - d + a;
  if (next > INT32_MAX) fail(msg::outOfMemory);
  return static_cast<std::int32_t>(next);
}

Pmf* referenceStep(HObject* h, StandardMultiserver* s) {
  std::int32_t c = s->numberOfServers;
  Pmf* service = s->serviceDurationPmf;
  if (c < 0) fail(msg::invalidServers);
  if (service->simple.offset == 0) fail(msg::invalidServiceDuration);

  SimpleAccumulator partial(h);
  forEachCombination(h, s, [&](std::int32_t n, Pmf*, std::int32_t d, std::int32_t a, double z) {
    if (z <= 0) return;
    partial.putSingle(z, nextCount(n, d, a));
  });
  Pmf* next = partial.toPmf();
  std::int32_t low = computeLeftTail(next, tailThreshold);
  std::int32_t high = computeRightTail(next, tailThreshold);

  JointAccumulator full(h, 2);
  auto put = [&](double v, std::int32_t n2, std::int32_t r) {
    if (!(v > 0)) return;
    full.include(n2);
    full.child(n2)->putSingle(v, r);
  };
  auto putService = [&](double w, std::int32_t n2) {
    for (std::int32_t i = 0; i < service->simple.length; ++i)
      if (probabilities(service)[i] > 0) put(probabilities(service)[i] * w, n2, service->simple.offset + i);
  };
  forEachCombination(h, s, [&](std::int32_t n, Pmf* q, std::int32_t d, std::int32_t a, double z) {
    std::int64_t next = static_cast<std::int64_t>(n) - d + a;
    if (next < low || next > high) return;
    auto n2 = static_cast<std::int32_t>(next);
    if (n2 != 0 && c != 0) {
      double beta = static_cast<double>(std::min(c, n) - d) / static_cast<double>(std::min(c, n2));
      Pmf* b = bernoulli(h, beta);
      for (std::int32_t i = 0; i < b->simple.length; ++i) {
        double pb = probabilities(b)[i];
        if (pb <= 0) continue;
        double w = pb * z;
        if (b->simple.offset + i == 1) {
          Pmf* f = relabelled(h, q);
          for (std::int32_t k = 0; k < f->simple.length; ++k)
            if (probabilities(f)[k] > 0) put(probabilities(f)[k] * w, n2, f->simple.offset + k);
        } else {
          putService(w, n2);
        }
      }
    } else {
      putService(z, n2);
    }
  });
  return full.toPmf();
}

void printStation(StandardMultiserver* s) {
  std::fprintf(stderr, "number_of_servers = %d\n", s->numberOfServers);
  printPmf("number_of_arrivals_pmf", s->numberOfArrivalsPmf);
  printPmf("service_duration_pmf", s->serviceDurationPmf);
  printPmf("internal_state", s->internalState);
}

// ---- what the harness checks beside the result

std::uint64_t reachableCharge(StandardMultiserver* s) {
  std::set<const void*> seen;
  std::uint64_t charge = 0;
  for (Pmf* p : {s->numberOfArrivalsPmf, s->serviceDurationPmf, s->internalState, s->markedNumberOfArrivalsPmf,
                 s->markedServiceDurationPmf, s->markedInternalState})
    charge += hulvo_fuzz::reachableCharge(p, seen);
  return charge;
}

// Whether a step may need a window wider than the harness lets one request
// be: a service duration, remaining time or count beyond that many doubles.
// The step reserves each row's whole window at once, including the fresh
// durations where no service starts.
bool reachesTheTop(StandardMultiserver* s) {
  constexpr std::int64_t giant = static_cast<std::int64_t>(hulvo_fuzz::memoryCap / sizeof(double));
  Pmf* state = s->internalState;
  bool giantTime = false;
  for (std::int32_t i = 0; i < state->joint.marginal->simple.length; ++i) {
    const Pmf* times = conditionals(state)[i];  // null where N has probability 0
    giantTime = giantTime || (times != nullptr && top(times) > giant);
  }
  return giantTime || top(s->serviceDurationPmf) > giant || top(state->joint.marginal) > giant;
}

// ---- the station the input describes, and its steps

struct StationTarget {
  using Model = StandardMultiserver;
  static constexpr std::int32_t mostSteps = 4;

  // Decoding can throw (a state mixing R = 0 with times near the top of the
  // range has no window).
  static void decode(Model& s, FuzzedDataProvider& in) {
    _StandardMultiserver_setDefaults(&s);
    _StandardMultiserver_init(&s);
    HObject* h = owner(&s);
    std::int32_t servers = in.ConsumeIntegralInRange<std::int32_t>(-1, 7);
    s.numberOfServers = servers == 7 ? 12 : servers;
    std::int32_t countBase = base(in);
    std::int32_t timeBase = base(in);
    std::int32_t serviceBase = base(in);
    bool tiny = countBase == 0 && timeBase == 0 && serviceBase == 0;
    s.numberOfArrivalsPmf = simplePmf(h, in, 0, 6, 0, tiny);
    std::int32_t shortest = in.ConsumeIntegralInRange<std::int32_t>(0, 15) == 0 ? 0 : 1;
    s.serviceDurationPmf = simplePmf(h, in, shortest, shortest + 5, serviceBase, tiny);
    s.internalState = statePmf(h, in, countBase, timeBase, tiny);
    _StandardMultiserver_mark(&s);
  }

  static hulvo_fuzz::Step step(Model& s, HObject& reference, FuzzedDataProvider&, std::int32_t) {
    Pmf* before = s.internalState;
    Pmf* expected = nullptr;
    const char* expectedError = hulvo_fuzz::thrownMessage([&] { expected = referenceStep(&reference, &s); });
    Pmf* result = nullptr;
    const char* error = hulvo_fuzz::thrownMessage([&] { result = _StandardMultiserver_step(&s); });
    if (!hulvo_fuzz::sameFailure(error, expectedError, reachesTheTop(&s))) {
      std::fprintf(stderr, "step: %s; reference: %s\n", error ? error : "(none)",
                   expectedError ? expectedError : "(none)");
      printStation(&s);
      hulvo_fuzz::mismatch("step failure differs from the reference");
    }
    if (error != nullptr) {
      expect(s.internalState == before, "failed step changed the station");
      return hulvo_fuzz::Step::refused;
    }
    if (!hulvo_fuzz::samePmf(result, expected)) printStation(&s);
    expect(result == s.internalState, "step result not stored");
    expect(hulvo_fuzz::samePmf(result, expected), "step result differs from the reference");
    return hulvo_fuzz::Step::taken;
  }

  static void sweep(Model& s) { _StandardMultiserver_memRelease(&s); }
  static std::uint64_t charge(Model& s) { return reachableCharge(&s); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hulvo_fuzz::fuzzModel<StationTarget>(data, size);
}
