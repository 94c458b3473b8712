// libFuzzer target: a few steps of a random small exact station, each checked
// against a slow transcription of the step that follows every state one by
// one, as the queue's story tells it: the busy servers whose clock is at 1
// finish and their entities leave, a batch arrives, free servers take
// waiting entities (busy clocks stay busy when the number of servers has
// dropped), each new service draws its own duration and every continuing
// clock goes down by 1; then the tail rule cuts the pmf of N and the kept
// states are renormalised. With a waiting room, the waiting entities
// abandon binomially after departures and arrivals beyond the capacity are
// lost; the step's pmfs of the lost and the abandoned are checked too.
//
// The step groups its sums otherwise than the transcription, so the
// probabilities must agree to a relative 1e-10, not to the last bit; a tail
// cut may fall either way only where the transcription's running sum lies
// within rounding of the threshold. The states must be the same ones,
// failures the same messages ("State limit exceeded ..." only where the
// dense layout of what the step reaches is above the limit, "Out of memory"
// only where it is beyond what the harness lets one request have), a
// failing step must leave the station as it was, and after each sweep
// current_memory_use must equal the charges of the reachable records.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "models/exact_multiserver/exact_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "testing/fuzz_support.h"

using namespace hulvo;
using hulvo_fuzz::expect;

namespace {

using Clocks = std::vector<std::int32_t>;  // sorted remaining times
// A state (n, clocks) with its clocks packed into one word, a byte each from
// the top: the same order as the tuples', at a fraction of the cost of
// comparing vectors.
using States = std::map<std::pair<std::int64_t, std::uint64_t>, double>;

std::uint64_t pack(const Clocks& r) {
  expect(r.size() <= 8, "more clocks than the harness packs");
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    expect(r[i] >= 1 && r[i] <= 255, "a clock the harness cannot pack");
    word |= static_cast<std::uint64_t>(r[i]) << (56 - 8 * i);
  }
  return word;
}

Clocks unpack(std::uint64_t word) {
  Clocks r;
  for (; word != 0; word <<= 8) r.push_back(static_cast<std::int32_t>(word >> 56));
  return r;
}

// ---- the layout of a state record, read and written without the
// station's own numbering: group i holds the tuples of firstClocks + i
// clocks with values 1..maxClock in lexicographic order, one row each, and
// one column per count.

// The tuple after r in lexicographic order of sorted tuples (values 1..m).
bool nextTuple(Clocks& r, std::int32_t m) {
  std::size_t i = r.size();
  while (i > 0 && r[i - 1] >= m) --i;
  if (i == 0) return false;
  std::int32_t v = r[i - 1] + 1;
  for (std::size_t q = i - 1; q < r.size(); ++q) r[q] = v;
  return true;
}

// Calls visit(n, clocks, entry) for every entry of the record.
template <class Visit>
void forEachEntry(ClockState* s, Visit visit) {
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groupsOf(s)[i];
    if (g.counts == 0) continue;
    Clocks r(static_cast<std::size_t>(s->firstClocks + i), 1);
    double* e = entriesOf(s) + g.start;
    do {
      for (std::int32_t c = 0; c < g.counts; ++c) visit(std::int64_t{g.firstCount} + c, r, e[c]);
      e += g.counts;
    } while (nextTuple(r, s->maxClock));
  }
}

States statesOf(ClockState* s) {
  States states;
  forEachEntry(s, [&](std::int64_t n, const Clocks& r, double p) {
    if (p > 0) states[{n, pack(r)}] = p;
  });
  return states;
}

// ---- the reference step

// The most states the reference makes in one step: beyond, a run stops
// there, so that an input costs milliseconds (the step gets checked at
// many small sizes rather than at a few large ones).
constexpr std::size_t referenceBudget = 8'000;

// The pmf of the sorted durations of `starts` new services, one server
// after the other, each drawing its own; `made` counts the states made.
const States& freshServices(std::map<std::int32_t, States>& memo, Pmf* service, std::int32_t starts,
                            std::size_t& made) {
  auto found = memo.find(starts);
  if (found != memo.end()) return found->second;
  States out{{{0, {}}, 1.0}};
  for (std::int32_t c = 0; c < starts; ++c) {
    made += out.size() * static_cast<std::size_t>(service->simple.length);
    if (made > referenceBudget) return memo[starts] = {};
    States next;
    for (const auto& [key, w] : out)
      for (std::int32_t j = 0; j < service->simple.length; ++j) {
        double p = probabilities(service)[j];
        if (!(p > 0)) continue;
        Clocks r = unpack(key.second);
        r.insert(std::upper_bound(r.begin(), r.end(), service->simple.offset + j), service->simple.offset + j);
        next[{0, pack(r)}] += w * p;
      }
    out = std::move(next);
  }
  return memo[starts] = std::move(out);
}

struct Reference {
  const char* error = nullptr;
  bool tooLarge = false;
  std::map<std::int64_t, double> partial;  // unnormalised mass of each next count
  // The kept range of next counts is [low, high] for any low in
  // lowFrom..lowTo and high in highFrom..highTo: outside, a cut is plain.
  std::int64_t lowFrom = 0, lowTo = 0, highFrom = 0, highTo = 0;
  States next;                  // unnormalised, over lowFrom..highTo
  std::int32_t mostClocks = 0;  // of the old state and after the step
  std::map<std::int64_t, double> lost, abandoned;
  std::int64_t mostPresent = 0;  // after departures
};

// The room of a station: capacity (-1: none) and abandonment.
struct Room {
  std::int32_t capacity = -1;
  double abandonment = 0.0;
};

// P(b of w abandon), from the log-gamma function: a formula of its own.
double binomialAt(std::int64_t w, std::int64_t b, double p) {
  if (p >= 1) return b == w ? 1.0 : 0.0;
  if (p <= 0) return b == 0 ? 1.0 : 0.0;
  const double x = static_cast<double>(w), y = static_cast<double>(b);
  return std::exp(std::lgamma(x + 1) - std::lgamma(y + 1) - std::lgamma(x - y + 1) + y * std::log(p) +
                  (x - y) * std::log1p(-p));
}

// Where a running sum reaches the threshold, raised or lowered by a
// relative `slack`; the first index of `dense` (from the left, or the last
// from the right).
std::int64_t tailAt(const std::vector<double>& dense, bool fromLeft, double slack) {
  const double threshold = tailThreshold * (1 + slack);
  double sum = 0;
  auto size = static_cast<std::int64_t>(dense.size());
  for (std::int64_t t = 0; t < size; ++t) {
    sum += dense[static_cast<std::size_t>(fromLeft ? t : size - 1 - t)];
    if (sum >= threshold) return fromLeft ? t : size - 1 - t;
  }
  return fromLeft ? size : 0;
}

Reference referenceStep(ClockState* state, Pmf* arrivals, Pmf* service, std::int32_t c, const Room& room) {
  Reference ref;
  if (c < 0) return ref.error = msg::invalidServers, ref;
  if (service->simple.offset == 0) return ref.error = msg::invalidServiceDuration, ref;
  const States old = statesOf(state);
  // (1) departures and (2) arrivals: every combination (n', clocks left, z).
  struct Combination {
    std::int64_t next;
    Clocks left;
    double z;
  };
  std::vector<Combination> combinations;
  for (const auto& [key, p] : old) {
    const Clocks r = unpack(key.second);
    ref.mostClocks = std::max(ref.mostClocks, static_cast<std::int32_t>(r.size()));
    auto d = static_cast<std::int64_t>(std::count(r.begin(), r.end(), 1));
    Clocks left;
    for (std::size_t q = static_cast<std::size_t>(d); q < r.size(); ++q) left.push_back(r[q] - 1);
    const std::int64_t waiting = key.first - static_cast<std::int64_t>(r.size());
    ref.mostPresent = std::max(ref.mostPresent, key.first - d);
    for (std::int64_t b = 0; b <= (room.abandonment > 0 ? waiting : 0); ++b) {
      const double thinned = p * binomialAt(waiting, b, room.abandonment);
      if (!(thinned > 0)) continue;
      if (room.abandonment > 0) ref.abandoned[b] += thinned;
      const std::int64_t present = key.first - d - b;
      for (std::int32_t j = 0; j < arrivals->simple.length; ++j) {
        double a = probabilities(arrivals)[j];
        if (!(a > 0)) continue;
        const std::int64_t batch = arrivals->simple.offset + j;
        std::int64_t next = present + batch;
        if (room.capacity >= 0) next = present >= room.capacity ? present : std::min<std::int64_t>(next, room.capacity);
        // No window holds a count beyond the 32-bit range.
        if (next > INT32_MAX) return ref.error = msg::outOfMemory, ref;
        if (room.capacity >= 0) ref.lost[present + batch - next] += a * thinned;
        combinations.push_back({next, left, a * thinned});
        ref.partial[next] += a * thinned;
      }
    }
  }
  if (ref.partial.empty()) return ref.error = msg::emptyPmf, ref;
  // The tail rule on the normalised pmf of N'.
  const std::int64_t first = ref.partial.begin()->first;
  std::vector<double> dense(static_cast<std::size_t>(ref.partial.rbegin()->first - first + 1));
  double total = 0;
  for (const auto& [n, w] : ref.partial) total += w;
  for (const auto& [n, w] : ref.partial) dense[static_cast<std::size_t>(n - first)] = w / total;
  const double slack = 1e-12;
  ref.lowFrom = first + tailAt(dense, true, -slack);
  ref.lowTo = first + tailAt(dense, true, slack);
  ref.highFrom = first + tailAt(dense, false, slack);
  ref.highTo = first + tailAt(dense, false, -slack);
  // (3) new services and (4) their durations, over the widest kept range.
  std::map<std::int32_t, States> memo;
  std::size_t made = 0;
  for (const Combination& x : combinations) {
    if (x.next < ref.lowFrom || x.next > ref.highTo) continue;
    auto busy = static_cast<std::int64_t>(std::min<std::int64_t>(c, x.next));
    auto starts = static_cast<std::int32_t>(std::max<std::int64_t>(0, busy - static_cast<std::int64_t>(x.left.size())));
    const States& services = freshServices(memo, service, starts, made);
    made += services.size();
    if (made > referenceBudget) return ref.tooLarge = true, ref;
    for (const auto& [fresh, w] : services) {
      Clocks r = x.left;
      const Clocks drawn = unpack(fresh.second);
      r.insert(r.end(), drawn.begin(), drawn.end());
      std::sort(r.begin(), r.end());
      ref.mostClocks = std::max(ref.mostClocks, static_cast<std::int32_t>(r.size()));
      ref.next[{x.next, pack(r)}] += x.z * w;
    }
  }
  return ref;
}

// The kept mass over [low, high].
double keptMass(const Reference& ref, std::int64_t low, std::int64_t high) {
  double kept = 0;
  for (const auto& [n, w] : ref.partial)
    if (n >= low && n <= high) kept += w;
  return kept;
}

// The entries a layout without holes needs for the states the step can
// reach: every number of clocks up to the most, over the widest kept range,
// with clock values up to the largest any state can hold after the step.
double denseStates(const Reference& ref, ClockState* state, Pmf* service) {
  const double largest = std::max({state->maxClock - 1, service->simple.offset + service->simple.length - 1, 1});
  const double counts = static_cast<double>(ref.highTo - ref.lowFrom + 1);
  double total = 0;
  for (std::int32_t k = 0; k <= ref.mostClocks; ++k) {
    double rows = 1;  // C(largest + k - 1, k)
    for (std::int32_t q = 1; q <= k; ++q) rows = rows * (largest + q - 1) / q;
    total += rows * counts;
  }
  return total;
}

// ---- comparing the step with the reference

bool close(double x, double y) { return std::fabs(x - y) <= 1e-10 * std::max(std::fabs(x), std::fabs(y)); }

void printState(const char* name, const States& states) {
  std::fprintf(stderr, "%s = {", name);
  for (const auto& [key, p] : states) {
    std::fprintf(stderr, "(%lld, (", static_cast<long long>(key.first));
    for (std::int32_t r : unpack(key.second)) std::fprintf(stderr, "%d, ", r);
    std::fprintf(stderr, ")): %.17g, ", p);
  }
  std::fprintf(stderr, "}\n");
}

void printStation(ExactMultiserver* s, ClockState* state) {
  std::fprintf(stderr, "number_of_servers = %d\nstate_limit = %d\ncapacity = %d\nabandonment_probability = %.17g\n",
               s->numberOfServers, s->stateLimit, s->capacity, s->abandonmentProbability);
  hulvo_fuzz::printPmf("number_of_arrivals_pmf", s->numberOfArrivalsPmf);
  hulvo_fuzz::printPmf("service_duration_pmf", s->serviceDurationPmf);
  printState("internal_state", statesOf(state));
}

// Whether the step's result is the reference's for a kept range the
// reference allows; prints the first difference.
bool agrees(ClockState* result, const Reference& ref) {
  std::int64_t low = INT64_MAX;
  std::int64_t high = INT64_MIN;
  bool finite = true;
  forEachEntry(result, [&](std::int64_t n, const Clocks&, double p) {
    finite = finite && std::isfinite(p) && p >= 0;
    if (p > 0) low = std::min(low, n), high = std::max(high, n);
  });
  if (!finite) return std::fprintf(stderr, "an entry is negative or not finite\n"), false;
  if (low < ref.lowFrom || low > ref.lowTo || high < ref.highFrom || high > ref.highTo) {
    std::fprintf(stderr, "kept %lld..%lld; the tail rule allows %lld..%lld to %lld..%lld\n",
                 static_cast<long long>(low), static_cast<long long>(high), static_cast<long long>(ref.lowFrom),
                 static_cast<long long>(ref.lowTo), static_cast<long long>(ref.highFrom),
                 static_cast<long long>(ref.highTo));
    return false;
  }
  const double kept = keptMass(ref, low, high);
  States expected;
  for (const auto& [key, w] : ref.next)
    if (key.first >= low && key.first <= high) expected[key] = w / kept;
  States got = statesOf(result);
  auto x = got.begin();
  auto y = expected.begin();
  while (x != got.end() && y != expected.end() && x->first == y->first && close(x->second, y->second)) ++x, ++y;
  if (x == got.end() && y == expected.end()) return true;
  std::fprintf(stderr, "%zu states, the reference %zu; the first that differs:\n", got.size(), expected.size());
  if (x != got.end()) printState("step", States(x, std::next(x)));
  if (y != expected.end()) printState("reference", States(y, std::next(y)));
  return false;
}

// A pmf of the step (null: {0: 1}) against the reference's masses, which
// sum to 1 (none: {0: 1}).
bool agreesPmf(const char* name, Pmf* pmf, const std::map<std::int64_t, double>& masses) {
  std::map<std::int64_t, double> got;
  if (pmf == nullptr) {
    got[0] = 1.0;
  } else {
    for (std::int32_t i = 0; i < pmf->simple.length; ++i)
      if (probabilities(pmf)[i] > 0) got[pmf->simple.offset + i] = probabilities(pmf)[i];
  }
  std::map<std::int64_t, double> expected = masses;
  if (expected.empty()) expected[0] = 1.0;
  for (const auto& [v, w] : expected) got.try_emplace(v, 0.0);
  for (const auto& [v, w] : got) {
    const auto found = expected.find(v);
    const double x = found == expected.end() ? 0.0 : found->second;
    if (std::fabs(w - x) > 1e-12 + 1e-10 * std::max(w, x)) {
      std::fprintf(stderr, "%s at %lld: %.17g, the reference %.17g\n", name, static_cast<long long>(v), w, x);
      return false;
    }
  }
  return true;
}

// ---- random stations

// A state of a few entries, normalised as an assignment does it: up to five
// clocks of values 1..8 at counts from `countBase`; usually min(c, N)
// clocks, sometimes fewer or more (after a change of the servers).
ClockState* randomState(HObject* h, FuzzedDataProvider& in, std::int32_t servers, std::int32_t countBase) {
  States states;
  const std::int32_t maxValue = in.ConsumeIntegralInRange<std::int32_t>(1, 8);
  std::int32_t points = in.ConsumeIntegralInRange<std::int32_t>(1, 8);
  for (std::int32_t i = 0; i < points; ++i) {
    std::int64_t n = countBase + in.ConsumeIntegralInRange<std::int32_t>(0, 10);
    std::int64_t busy = std::min<std::int64_t>({std::max(servers, 0), n, 5});
    std::int32_t pick = in.ConsumeIntegralInRange<std::int32_t>(0, 7);
    if (pick == 7) busy = std::min<std::int64_t>({n, 5, in.ConsumeIntegralInRange<std::int32_t>(0, 5)});
    Clocks r(static_cast<std::size_t>(busy));
    for (std::int32_t& v : r) v = in.ConsumeIntegralInRange<std::int32_t>(1, maxValue);
    std::sort(r.begin(), r.end());
    double w = hulvo_fuzz::weight(in, false);
    if (w > 0) states[{n, pack(r)}] += std::min(w, 1.0);
  }
  if (states.empty()) states[{0, {}}] = 1.0;
  std::int32_t maxClock = 1;
  std::int32_t fewest = INT32_MAX;
  std::int32_t most = 0;
  double total = 0;
  for (const auto& [key, w] : states) {
    const Clocks r = unpack(key.second);
    for (std::int32_t v : r) maxClock = std::max(maxClock, v);
    fewest = std::min(fewest, static_cast<std::int32_t>(r.size()));
    most = std::max(most, static_cast<std::int32_t>(r.size()));
    total += w;
  }
  // A stepped state may number its clocks over a wider range than it uses.
  maxClock += in.ConsumeIntegralInRange<std::int32_t>(0, 3) == 3 ? 2 : 0;
  ClockLayout layout;
  startLayout(layout, maxClock, fewest, most);
  for (const auto& [key, w] : states)
    includeCount(layout, static_cast<std::int32_t>(unpack(key.second).size()), static_cast<std::int32_t>(key.first));
  layoutStates(layout);
  ClockState* s = allocateClockState(h, layout);
  forEachEntry(s, [&](std::int64_t n, const Clocks& r, double& entry) {
    auto found = states.find({n, pack(r)});
    if (found != states.end()) entry = found->second / total;
  });
  return s;
}

std::int32_t randomServers(FuzzedDataProvider& in) {
  std::int32_t servers = in.ConsumeIntegralInRange<std::int32_t>(-1, 6);
  return servers == 6 ? 8 : servers;
}

std::int32_t randomStateLimit(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? 5'000 : in.ConsumeIntegralInRange<std::int32_t>(0, 400);
}

// ---- what the harness checks beside the result

std::uint64_t reachableCharge(ExactMultiserver* s) {
  std::set<const void*> seen;
  std::uint64_t charge = 0;
  for (Pmf* p :
       {s->numberOfArrivalsPmf, s->serviceDurationPmf, s->markedNumberOfArrivalsPmf, s->markedServiceDurationPmf,
        s->numberLostPmf, s->numberAbandonedPmf, s->markedNumberLostPmf, s->markedNumberAbandonedPmf})
    charge += hulvo_fuzz::reachableCharge(p, seen);
  for (ClockState* c : {s->internalState, s->markedInternalState})
    if (seen.insert(c).second) charge += 48 + 16 * static_cast<std::uint64_t>(c->groupCount) + 8 * c->states;
  return charge;
}

// ---- the station the input describes, and its steps

struct ExactTarget {
  using Model = ExactMultiserver;
  static constexpr std::int32_t mostSteps = 4;

  static void decode(Model& s, FuzzedDataProvider& in) {
    _ExactMultiserver_setDefaults(&s);
    HObject* h = owner(&s);
    s.numberOfServers = randomServers(in);
    s.stateLimit = randomStateLimit(in);
    std::int32_t countBase = hulvo_fuzz::base(in);
    s.numberOfArrivalsPmf = hulvo_fuzz::simplePmf(h, in, 0, 4, 0, false);
    std::int32_t shortest = in.ConsumeIntegralInRange<std::int32_t>(0, 15) == 0 ? 0 : 1;
    s.serviceDurationPmf = hulvo_fuzz::simplePmf(h, in, shortest, shortest + 4, 0, false);
    s.internalState = randomState(h, in, s.numberOfServers, countBase);
    // A waiting room in half the runs: a capacity near the counts, and
    // abandonment where the reference can thin every waiting count.
    if (in.ConsumeBool()) {
      const std::int32_t room = in.ConsumeIntegralInRange<std::int32_t>(-1, 12);
      s.capacity =
          room < 0 ? -1 : static_cast<std::int32_t>(std::min<std::int64_t>(INT32_MAX, std::int64_t{countBase} + room));
      if (countBase == 0) s.abandonmentProbability = in.ConsumeIntegralInRange<std::int32_t>(0, 4) / 4.0;
    }
    _ExactMultiserver_mark(&s);
  }

  static hulvo_fuzz::Step step(Model& s, HObject&, FuzzedDataProvider& in, std::int32_t k) {
    // Between steps a script may change the servers: busy clocks stay.
    if (k > 0 && in.ConsumeIntegralInRange<std::int32_t>(0, 3) == 3) s.numberOfServers = randomServers(in);
    ClockState* before = s.internalState;
    Reference ref = referenceStep(before, s.numberOfArrivalsPmf, s.serviceDurationPmf, s.numberOfServers,
                                  {s.capacity, s.abandonmentProbability});
    if (ref.tooLarge) return hulvo_fuzz::Step::notTried;
    ClockState* result = nullptr;
    const char* error = hulvo_fuzz::thrownMessage([&] { result = _ExactMultiserver_step(&s); });
    bool accepted = hulvo_fuzz::sameMessage(error, ref.error);
    if (!accepted && ref.error == nullptr && error != nullptr) {
      const double dense = denseStates(ref, before, s.serviceDurationPmf);
      // With abandonment the thinned state spans every count from 0 to
      // the most present after departures, over the old clocks.
      double thinned = 0;
      if (s.abandonmentProbability > 0)
        for (std::int32_t clocks = 0; clocks <= ref.mostClocks; ++clocks)
          thinned +=
              static_cast<double>(multisetCount(clocks, before->maxClock)) * static_cast<double>(ref.mostPresent + 1);
      if (hulvo_fuzz::sameMessage(error, msg::stateLimitExceeded))
        accepted = dense > s.stateLimit || thinned > s.stateLimit;
      if (hulvo_fuzz::sameMessage(error, msg::outOfMemory))
        accepted = 16 * dense > static_cast<double>(hulvo_fuzz::memoryCap);
    }
    if (!accepted) {
      std::fprintf(stderr, "step: %s; reference: %s\n", error ? error : "(none)", ref.error ? ref.error : "(none)");
      printStation(&s, before);
      hulvo_fuzz::mismatch("exact step failure differs from the reference");
    }
    if (error != nullptr) {
      expect(s.internalState == before, "failed step changed the station");
      return hulvo_fuzz::Step::refused;
    }
    expect(result == s.internalState, "step result not stored");
    expect(result->states <= s.stateLimit, "step made more states than the limit");
    if (!agrees(result, ref) || !agreesPmf("lost", s.numberLostPmf, ref.lost) ||
        !agreesPmf("abandoned", s.numberAbandonedPmf, ref.abandoned)) {
      printStation(&s, before);
      hulvo_fuzz::mismatch("exact step result differs from the reference");
    }
    return hulvo_fuzz::Step::taken;
  }

  static void sweep(Model& s) { _ExactMultiserver_memRelease(&s); }
  static std::uint64_t charge(Model& s) { return reachableCharge(&s); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return hulvo_fuzz::fuzzModel<ExactTarget>(data, size);
}
