// libFuzzer target: a few steps, observations and resets of a random small
// exact network. A network of one node must equal the exact station step by
// step (to 1e-15 an entry), and any network's state must stay a sorted,
// normalised joint pmf whose per-node clocks are valid; a refusal must be a
// catalogue message and change nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "models/exact_multiserver/exact_multiserver.h"
#include "models/exact_network_multiserver/exact_network_multiserver.h"
#include "pmf/accumulator.h"
#include "runtime/errors.h"
#include "testing/fuzz_support.h"

using namespace hulvo;
using hulvo_fuzz::expect;

namespace {

Pmf* simplePmf(HObject* h, FuzzedDataProvider& in, std::int32_t offset, std::int32_t maxLength) {
  SimpleAccumulator accumulator(h);
  std::int32_t length = in.ConsumeIntegralInRange<std::int32_t>(1, maxLength);
  for (std::int32_t i = 0; i < length; ++i) accumulator.putSingle(hulvo_fuzz::weight(in, false), offset + i);
  if (accumulator.isEmpty()) accumulator.putSingle(1.0, offset);
  return accumulator.toPmf();
}

using Local = std::pair<std::int32_t, std::vector<std::int32_t>>;

std::map<Local, double> stationEntries(ClockState* s) {
  std::map<Local, double> entries;
  forEachClockEntry(s, [&](std::int32_t n, const std::int32_t* r, std::int32_t k, double p) {
    entries[{n, std::vector<std::int32_t>(r, r + k)}] = p;
  });
  return entries;
}

std::map<Local, double> nodeEntries(const JointState* s) {
  JointView v = viewOf(s);
  std::map<Local, double> entries;
  for (std::int64_t i = 0; i < v.states; ++i) {
    const std::int32_t* w = v.local(0, v.keys[i]);
    entries[{w[0], std::vector<std::int32_t>(w + 2, w + 2 + w[1])}] += v.p[i];
  }
  return entries;
}

// A sorted, normalised joint pmf of valid per-node states.
void checkState(const JointState* s) {
  JointView v = viewOf(s);
  double total = 0;
  for (std::int64_t i = 0; i < v.states; ++i) {
    expect(v.p[i] > 0, "a joint state without mass");
    total += v.p[i];
    if (i > 0)
      expect(std::lexicographical_compare(v.keys + (i - 1) * v.nodes, v.keys + i * v.nodes, v.keys + i * v.nodes,
                                          v.keys + (i + 1) * v.nodes),
             "keys not ascending");
  }
  expect(std::fabs(total - 1.0) < 1e-12, "the joint pmf does not sum to 1");
  for (std::int32_t node = 0; node < v.nodes; ++node)
    for (std::int64_t j = v.localStart[node]; j < v.localStart[node + 1]; ++j) {
      const std::int32_t* w = v.words + v.wordStart[j];
      expect(w[1] >= 0 && w[1] <= w[0], "more clocks than entities");
      for (std::int32_t c = 0; c < w[1]; ++c) expect(w[2 + c] >= 1 && (c == 0 || w[1 + c] <= w[2 + c]), "bad clocks");
    }
}

// ---- the network the input describes, and its calls

// The joint state of a network beside the exact station that one node of
// it must equal (null once the station refused), the parameters of both.
struct JointRun {
  HObject base;
  NetworkParameters p;
  std::int32_t nodes;
  JointState* state;
  ClockState* station;
};

struct JointTarget {
  using Model = JointRun;
  static constexpr std::int32_t mostSteps = 8;
  static constexpr std::int64_t limit = 20'000;

  // Only building the parameters can throw.
  static void decode(Model& run, FuzzedDataProvider& in) {
    HObject* h = &run.base;
    const std::int32_t m = run.nodes = in.ConsumeIntegralInRange<std::int32_t>(1, 3);
    NetworkParameters& p = run.p = constructionParameters(h, m);
    for (std::int32_t i = 0; i < m; ++i) {
      p.numberOfServers->elements()[i] = in.ConsumeIntegralInRange<std::int32_t>(0, 3);
      p.numberOfExternalArrivalsPmf->elements()[i] = simplePmf(h, in, 0, 3);
      p.serviceDurationPmf->elements()[i] = simplePmf(h, in, 1, 4);
      for (std::int32_t j = 0; j < m; ++j)
        p.routingProbability->rows()[i]->elements()[j] =
            m == 1 ? 0.0 : in.ConsumeIntegralInRange<std::int32_t>(0, 4) / 8.0;
    }
    run.state = emptyJointState(h, m);
    run.station = emptyClockState(h);
  }

  // A step, a reset of a node or an observation at one.
  static hulvo_fuzz::Step step(Model& run, HObject&, FuzzedDataProvider& in, std::int32_t) {
    HObject* h = &run.base;
    const NetworkParameters& p = run.p;
    JointState*& s = run.state;
    std::int32_t action = in.ConsumeIntegralInRange<std::int32_t>(0, 5);
    std::int32_t node = in.ConsumeIntegralInRange<std::int32_t>(0, run.nodes - 1);
    JointState* before = s;
    std::int32_t k = in.ConsumeIntegralInRange<std::int32_t>(0, 4);
    const char* error = hulvo_fuzz::thrownMessage([&] {
      if (action == 4)
        s = resetNodeOfJointState(h, s, node, p.serviceDurationPmf->elements()[node],
                                  p.numberOfServers->elements()[node], k, limit);
      else if (action == 5)
        s = conditionAtNode(h, s, node, k, k + 2);
      else
        s = stepJointState(h, s, p, limit);
    });
    if (error != nullptr) {
      expect(s == before, "a refused call changed the state");
      bool known = false;
      for (int c = 0; c < catalogueSize; ++c) known |= hulvo_fuzz::sameMessage(error, catalogue[c]);
      expect(known, "a refusal outside the catalogue");
      return hulvo_fuzz::Step::refused;
    }
    checkState(s);
    if (action < 4) {
      // The same step made with a plan, then repeated from it: the same bits.
      StepPlan* plan = nullptr;
      for (int round = 0; round < 2; ++round) {
        const JointState* again = stepJointState(h, before, p, limit, &plan);
        expect(layoutBytes(again) == layoutBytes(s) && std::memcmp(layoutOf(again), layoutOf(s), layoutBytes(s)) == 0 &&
                   std::memcmp(viewOf(again).p, viewOf(s).p, 8 * static_cast<std::size_t>(s->states)) == 0,
               "a step made or repeated from a plan differs from the step");
      }
    }
    if (run.nodes != 1 || run.station == nullptr) return hulvo_fuzz::Step::taken;
    // The station counts its states by another layout: where it refuses,
    // the comparison ends.
    ClockState*& station = run.station;
    const char* stationError = hulvo_fuzz::thrownMessage([&] {
      Pmf* service = p.serviceDurationPmf->elements()[0];
      std::int32_t servers = p.numberOfServers->elements()[0];
      if (action == 4)
        station = freshClocks(h, service, servers, k, limit);
      else if (action == 5)
        station = conditionOnCounts(h, station, k, k + 2);
      else
        station = stepClocks(h, station, p.numberOfExternalArrivalsPmf->elements()[0], service, servers, limit);
    });
    if (stationError != nullptr) {
      station = nullptr;
      return hulvo_fuzz::Step::taken;
    }
    std::map<Local, double> a = nodeEntries(s);
    std::map<Local, double> b = stationEntries(station);
    expect(a.size() == b.size(), "one node differs from the exact station in its states");
    for (const auto& [key, q] : a)
      expect(b.count(key) && std::fabs(b[key] - q) <= 1e-15, "one node differs from the exact station");
    return hulvo_fuzz::Step::taken;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hulvo_fuzz::fuzzModel<JointTarget>(data, size);
}
