// What the libFuzzer targets share: reading small numbers and awkward
// weights from the input, a crash that libFuzzer reports for a mismatch, the
// exact comparison of two pmfs, and the charge of everything reachable from
// a set of records (what current_memory_use must equal after a sweep), and
// a memory primitive that refuses huge requests, installed before the
// first input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "pmf/pmf.h"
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

// Two records hold the same pmf to the last bit (== on every double, the
// same windows, the same absent conditionals).
inline bool samePmf(const hulvo::Pmf* a, const hulvo::Pmf* b) {
  using namespace hulvo;
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind != b->kind) return false;
  auto* x = const_cast<Pmf*>(a);
  auto* y = const_cast<Pmf*>(b);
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
  auto* p = const_cast<Pmf*>(pmf);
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

}  // namespace hulvo_fuzz

// libFuzzer calls this once before the first input: every fuzzer that
// includes this header runs with the capped primitive.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hulvo::setMemoryPrimitive({hulvo_fuzz::cappedCalloc, hulvo_fuzz::cappedMalloc, std::free});
  return 0;
}
