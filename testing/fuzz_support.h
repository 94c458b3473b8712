// What the libFuzzer targets share: reading small numbers, awkward weights
// and small pmfs and states from the input, a crash that libFuzzer reports
// for a mismatch, the exact comparison of two pmfs, the relabelling of a
// remaining time that the references of the station and the network share,
// printing a pmf as a script would set it, the charge of everything
// reachable from a set of records (what current_memory_use must equal after
// a sweep), the driver of a model's fuzzer (fuzzModel: decode the model from
// the input, then check a few steps of it), and a memory primitive that
// refuses huge requests, installed before the first input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "pmf/accumulator.h"
#include "pmf/pmf.h"
#include "runtime/arena.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "testing/thrown_message.h"

namespace hulvo_fuzz {

// Ends the run with a message; libFuzzer keeps the input as a crash.
[[noreturn]] inline void mismatch(const char* what) {
  std::fprintf(stderr, "mismatch: %s\n", what);
  std::abort();
}

inline void expect(bool condition, const char* what) {
  if (!condition) mismatch(what);
}

// Requests above this many bytes are refused ("Out of memory"): windows of
// up to 2^31 values are allowed, but a fuzzer must not try to obtain them.
inline constexpr std::size_t memoryCap = std::size_t{1} << 26;

inline void* cappedCalloc(std::size_t count, std::size_t size) {
  return size != 0 && count > memoryCap / size ? nullptr : std::calloc(count, size);
}
inline void* cappedMalloc(std::size_t size) { return size > memoryCap ? nullptr : std::malloc(size); }

// Weights the maps must handle: ordinary ones, ones near the tail threshold,
// ones at the edges of the double range, and non-positive ones (skipped).
// `tiny` false leaves out the ones whose products underflow to 0.
inline double weight(FuzzedDataProvider& in, bool tiny = true) {
  static const double special[] = {1.0, 0.5, 1e-9, 5e-9, 2.5e-9, 1e-12, 1.5, 0.0, -0.25, 1e-300, 4.9e-324};
  constexpr std::size_t all = sizeof(special) / sizeof(special[0]);
  std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
  if (pick < (tiny ? all : all - 2)) return special[pick];
  return static_cast<double>(pick) / 255.0;
}

// A simple pmf of up to six values from offset `shift` + lowest..highest.
inline hulvo::Pmf* simplePmf(hulvo::HObject* h, FuzzedDataProvider& in, std::int32_t lowest, std::int32_t highest,
                             std::int32_t shift, bool tiny) {
  hulvo::SimpleAccumulator accumulator(h);
  std::int32_t offset = shift + in.ConsumeIntegralInRange<std::int32_t>(lowest, highest);
  std::int32_t length = in.ConsumeIntegralInRange<std::int32_t>(1, 6);
  for (std::int32_t i = 0; i < length; ++i) accumulator.putSingle(weight(in, tiny), offset + i);
  if (accumulator.isEmpty()) accumulator.putSingle(1.0, offset);
  return accumulator.toPmf();
}

// Counts and times near the top of the 32-bit range, where a step must put
// sample by sample instead of laying its windows out; 0 most of the time.
inline std::int32_t base(FuzzedDataProvider& in) {
  static const std::int32_t bases[] = {(INT32_MAX - 2) / 2 - 8, INT32_MAX - 20};
  std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
  return pick < 2 ? bases[pick] : 0;
}

// A joint pmf of (N, R) with a few counts and remaining times; R = 0 is rare
// (a state only a script can assign, refused by a step when it matters).
inline hulvo::Pmf* statePmf(hulvo::HObject* h, FuzzedDataProvider& in, std::int32_t countBase, std::int32_t timeBase,
                            bool tiny) {
  hulvo::JointAccumulator accumulator(h, 2);
  std::int32_t points = in.ConsumeIntegralInRange<std::int32_t>(1, 8);
  for (std::int32_t i = 0; i < points; ++i) {
    std::int32_t n = countBase + in.ConsumeIntegralInRange<std::int32_t>(0, 14);
    std::int32_t r = in.ConsumeIntegralInRange<std::int32_t>(0, 15);
    r = r == 15 ? 0 : timeBase + r + 1;
    double w = weight(in, tiny);
    if (!(w > 0)) continue;
    accumulator.include(n);
    accumulator.child(n)->putSingle(w, r);
  }
  if (accumulator.isEmpty()) {
    accumulator.include(0);
    accumulator.child(0)->putSingle(1.0, 0);
  }
  return accumulator.toPmf();
}

// The largest value a simple pmf can hold: offset + length - 1.
inline std::int64_t top(const hulvo::Pmf* p) { return std::int64_t{p->simple.offset} + p->simple.length - 1; }

// The remaining time one step later of a busy server that did not finish:
// R - 1 given R != 1, normalised (a value R = 0 fails as a negative value).
inline hulvo::Pmf* relabelled(hulvo::HObject* h, hulvo::Pmf* q) {
  hulvo::SimpleAccumulator accumulator(h);
  for (std::int32_t i = 0; i < q->simple.length; ++i) {
    double p = hulvo::probabilities(q)[i];
    std::int32_t r = q->simple.offset + i;
    if (p > 0 && r != 1) accumulator.putSingle(p, r - 1);
  }
  return accumulator.toPmf();
}

// A simple or two-dimensional pmf as a script would assign it, for turning
// a finding into a test.
inline void printPmf(const char* name, hulvo::Pmf* pmf) {
  using namespace hulvo;
  std::fprintf(stderr, "%s = {", name);
  if (pmf->kind == simpleKind) {
    for (std::int32_t i = 0; i < pmf->simple.length; ++i)
      std::fprintf(stderr, "%d: %.17g, ", pmf->simple.offset + i, probabilities(pmf)[i]);
  } else {
    Pmf* marginal = pmf->joint.marginal;
    for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
      Pmf* q = conditionals(pmf)[i];
      if (q == nullptr) continue;
      for (std::int32_t k = 0; k < q->simple.length; ++k)
        std::fprintf(stderr, "(%d, %d): %.17g, ", marginal->simple.offset + i, q->simple.offset + k,
                     probabilities(marginal)[i] * probabilities(q)[k]);
    }
  }
  std::fprintf(stderr, "}\n");
}

// Two records hold the same pmf to the last bit (== on every double, the
// same windows, the same absent conditionals).
inline bool samePmf(const hulvo::Pmf* a, const hulvo::Pmf* b) {
  using namespace hulvo;
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind != b->kind) return false;
  auto* x = a;
  auto* y = b;
  switch (a->kind) {
    case simpleKind:
      if (a->simple.offset != b->simple.offset || a->simple.length != b->simple.length) return false;
      for (std::int32_t i = 0; i < a->simple.length; ++i)
        if (!(probabilities(x)[i] == probabilities(y)[i])) return false;
      return true;
    case jointKind:
      if (a->joint.dimension != b->joint.dimension || !samePmf(a->joint.marginal, b->joint.marginal)) return false;
      for (std::int32_t i = 0; i < a->joint.marginal->simple.length; ++i)
        if (!samePmf(conditionals(x)[i], conditionals(y)[i])) return false;
      return true;
    default:
      if (a->compound.count != b->compound.count) return false;
      for (std::int32_t i = 0; i < a->compound.count; ++i)
        if (!samePmf(components(x)[i], components(y)[i])) return false;
      return true;
  }
}

// The charge of every record reachable from `pmf` not yet in `seen`, by the
// fixed charges of the records (not by reading the block headers).
inline std::uint64_t reachableCharge(const hulvo::Pmf* pmf, std::set<const void*>& seen) {
  using namespace hulvo;
  if (pmf == nullptr || !seen.insert(pmf).second) return 0;
  auto* p = pmf;
  switch (pmf->kind) {
    case simpleKind:
      return 40 + 8 * static_cast<std::uint64_t>(pmf->simple.length);
    case jointKind: {
      std::int32_t n = pmf->joint.marginal->simple.length;
      std::uint64_t charge = 48 + 8 * static_cast<std::uint64_t>(n) + reachableCharge(pmf->joint.marginal, seen);
      for (std::int32_t i = 0; i < n; ++i) charge += reachableCharge(conditionals(p)[i], seen);
      return charge;
    }
    default: {
      std::uint64_t charge = 40 + 8 * static_cast<std::uint64_t>(pmf->compound.count);
      for (std::int32_t i = 0; i < pmf->compound.count; ++i) charge += reachableCharge(components(p)[i], seen);
      return charge;
    }
  }
}

using hulvo_testing::thrownMessage;

inline bool sameMessage(const char* a, const char* b) {
  return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0;
}

// Whether a step's failure (null: none) is the reference's. Both refusing,
// one for memory, agree: which refusal comes first depends on how far
// windows grow before memory runs out, the step's own choice. So does a
// step that runs out of memory where `giantWindows`: a window it reserves
// whole may be wider than the harness lets one request be, where the
// put-by-put reference widens only for what it puts.
inline bool sameFailure(const char* error, const char* expected, bool giantWindows) {
  if (error != nullptr && expected != nullptr &&
      (sameMessage(error, hulvo::msg::outOfMemory) || sameMessage(expected, hulvo::msg::outOfMemory)))
    return true;
  if (expected == nullptr && sameMessage(error, hulvo::msg::outOfMemory) && giantWindows) return true;
  return sameMessage(error, expected);
}

// After a sweep the counters hold exactly the reachable records.
inline void expectCharges(const hulvo::HObject& owner, std::uint64_t reachable, const char* what) {
  expect(owner.currentMemoryUse == reachable, what);
  expect(owner.peakMemoryUse >= owner.currentMemoryUse, "peak below current");
}

// ---- the driver of a model's fuzzer
//
// A fuzzer is a Target: the record it drives, `Model` (its arena in `base`),
// the most steps an input takes, `mostSteps`, and
//   static void decode(Model&, FuzzedDataProvider&): builds the model from
//     the input; a CException there leaves nothing to step;
//   static Step step(Model&, hulvo::HObject& reference, FuzzedDataProvider&,
//     std::int32_t k): takes the k-th step (or call) and checks it against
//     the reference, whose records go into the arena `reference`.
// A model with a time and charges (a SweptTarget) also has
//   static void sweep(Model&): releases what the model no longer reaches;
//   static std::uint64_t charge(Model&): the charges of what it reaches;
// and the driver checks its charges after decoding and after every step,
// and its time: one more after a step taken, the same after one refused.

// What a checked step did. A refused step has left the model as it was; the
// run ends there, and before a step the reference cannot afford.
enum class Step { taken, refused, notTried };

template <class Target>
concept SweptTarget = requires(typename Target::Model& model) {
  Target::sweep(model);
  { Target::charge(model) } -> std::same_as<std::uint64_t>;
  { model.time } -> std::convertible_to<std::int32_t>;
};

// One input: the model and the reference in arenas of their own, the model
// decoded, then 1 to Target::mostSteps steps (the count read from the input
// after the model); both arenas are released at the end.
template <class Target>
int fuzzModel(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  typename Target::Model model{};
  hulvo::initializeArena(&model.base, 0, nullptr, nullptr, nullptr);
  hulvo::HObject reference{};
  hulvo::initializeArena(&reference, 0, nullptr, nullptr, nullptr);
  try {
    Target::decode(model, in);
    if constexpr (SweptTarget<Target>) {
      Target::sweep(model);
      expect(model.base.currentMemoryUse == Target::charge(model), "charges of a new model");
    }
    const std::int32_t steps = in.ConsumeIntegralInRange<std::int32_t>(1, Target::mostSteps);
    for (std::int32_t k = 0; k < steps; ++k) {
      std::int32_t time = 0;
      if constexpr (SweptTarget<Target>) time = model.time;
      const Step done = Target::step(model, reference, in, k);
      if (done == Step::notTried) break;
      if constexpr (SweptTarget<Target>) {
        if (done == Step::taken)
          expect(model.time == time + 1, "time not advanced");
        else
          expect(model.time == time, "failed step changed the time");
        Target::sweep(model);
        hulvo::release(&reference);
        expectCharges(model.base, Target::charge(model), "charges after a step");
      }
      if (done == Step::refused) break;
    }
  } catch (const hulvo::CException&) {
    // Only decoding throws here (a state no window holds, say): nothing to
    // step.
  }
  hulvo::release(&model.base);
  hulvo::release(&reference);
  return 0;
}

}  // namespace hulvo_fuzz

// libFuzzer calls this once before the first input: every fuzzer that
// includes this header runs with the capped primitive.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hulvo::setMemoryPrimitive({hulvo_fuzz::cappedCalloc, hulvo_fuzz::cappedMalloc, std::free});
  return 0;
}
