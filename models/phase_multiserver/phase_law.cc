/*
 * Builds, checks and expands discrete phase-type service laws. A law comes either from explicit
 * start and move probabilities, which are validated first, or from a service pmf turned into a
 * countdown chain; both are stored in one block from allocatePhaseLaw, whose callers must fill all
 * entries. phaseLawHolds repeats the derivation of the exits on a stored law, so it and
 * createPhaseLaw have to compute them identically. pmfOfPhaseLaw goes the other way and steps the
 * chain until almost no mass is left.
 */
#include "models/phase_multiserver/phase_law.h"

#include <cmath>

#include "pmf/accumulator.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "runtime/memory.h"

namespace hulvo {

namespace {

// Sums within this of 1 count as 1: the entries come as decimal fractions.
constexpr double sumTolerance = 1e-9;

// Every phase reaches an exit: a backward search from the phases with t_i > 0.
bool everyPhaseEnds(std::int32_t m, const double* moves, const double* exits) {
  ScratchArray<std::uint8_t> ends(static_cast<std::size_t>(m));
  for (std::int32_t i = 0; i < m; ++i) ends[i] = exits[i] > 0;
  // Passes repeat until one marks nothing new, so there are at most m + 1. Marks count within the
  // same pass: if phase 2 leads to 1 and 1 to 0, which exits, one pass marks both. A chain running
  // upwards needs a pass per phase.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::int32_t i = 0; i < m; ++i) {
      if (ends[i]) continue;
      for (std::int32_t j = 0; j < m; ++j)
        if (ends[j] && moves[i * m + j] > 0) {
          ends[i] = 1;
          grew = true;
          break;
        }
    }
  }
  // Phases that no service can reach are held to this as well.
  for (std::int32_t i = 0; i < m; ++i)
    if (!ends[i]) return false;
  return true;
}

}  // namespace

PhaseLaw* allocatePhaseLaw(HObject* owner, std::int32_t phases) {
  // Widened before squaring, so the size is computed in 64 bits. Three phases need 9 + 6 = 15
  // doubles, or 120 bytes after the header.
  const std::uint64_t m = static_cast<std::uint64_t>(phases);
  auto* law = static_cast<PhaseLaw*>(hmalloc(owner, sizeof(PhaseLaw) + 8 * (m * m + 2 * m)));
  law->phases = phases;
  law->unused = 0;
  law->zeroMass = 0;
  return law;
}

PhaseLaw* createPhaseLaw(HObject* owner, std::int32_t phases, const double* start, const double* moves) {
  if (phases <= 0) fail(msg::invalidValue);
  const std::int64_t m = phases;
  double startSum = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    if (!std::isfinite(start[i]) || start[i] < 0) fail(msg::invalidValue);
    startSum += start[i];
  }
  if (startSum > 1 + sumTolerance) fail(msg::invalidValue);
  ScratchArray<double> exits(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) {
    double row = 0;
    for (std::int64_t j = 0; j < m; ++j) {
      const double x = moves[i * m + j];
      if (!std::isfinite(x) || x < 0) fail(msg::invalidValue);
      row += x;
    }
    if (row > 1 + sumTolerance) fail(msg::invalidValue);
    // A row that rounding puts slightly above 1 gives an exit of 0, never a negative one. A row of
    // 0.75 gives 0.25.
    exits[i] = row >= 1 ? 0.0 : 1 - row;
  }
  // Tested only after all entries are checked, so a malformed entry is reported as an invalid
  // value even when the start also sums too low.
  if (startSum < 1 - sumTolerance) fail(msg::invalidServiceDuration);
  if (!everyPhaseEnds(phases, moves, exits.get())) fail(msg::invalidServiceDuration);
  PhaseLaw* law = allocatePhaseLaw(owner, phases);
  for (std::int64_t i = 0; i < m; ++i) startOf(law)[i] = start[i];
  for (std::int64_t i = 0; i < m * m; ++i) movesOf(law)[i] = moves[i];
  for (std::int64_t i = 0; i < m; ++i) exitsOf(law)[i] = exits[i];
  return law;
}

bool phaseLawHolds(const PhaseLaw* law) {
  const std::int64_t m = law->phases;
  if (m <= 0) return false;
  const double* start = startOf(law);
  const double* moves = movesOf(law);
  const double* exits = exitsOf(law);
  double startSum = 0;
  for (std::int64_t i = 0; i < m; ++i) startSum += start[i];
  // The negated form also refuses a NaN sum. A sum below 1 is accepted, because a law made from a
  // pmf keeps its mass at zero apart: with 0.2 there, the starts sum to 0.8.
  if (!(startSum <= 1 + sumTolerance)) return false;
  for (std::int64_t i = 0; i < m; ++i) {
    double row = 0;
    for (std::int64_t j = 0; j < m; ++j) row += moves[i * m + j];
    // Exact comparison works because the row is summed in the same order as in createPhaseLaw.
    // Summing it differently could refuse laws made there.
    if (!(row <= 1 + sumTolerance) || exits[i] != (row >= 1 ? 0.0 : 1 - row)) return false;
  }
  return everyPhaseEnds(law->phases, moves, exits);
}

PhaseLaw* phaseLawOfPmf(HObject* owner, Pmf* service) {
  const std::int32_t offset = service->simple.offset;
  const std::int32_t length = service->simple.length;
  const double* S = probabilities(service);
  const std::int64_t last = std::int64_t{offset} + length - 1;  // the longest service, up to 2**31 - 1
  // A pmf with all its mass at zero still gets one phase, whose start is then 0.
  const std::int32_t m = last < 1 ? 1 : static_cast<std::int32_t>(last);
  // Caps the move matrix at 2**27 entries, which allows up to 11585 phases.
  if (static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(m) > (std::uint64_t{1} << 27)) fail(msg::outOfMemory);
  PhaseLaw* law = allocatePhaseLaw(owner, m);
  // Phase i (index i - 1) has i steps to go: it moves to i - 1, or finishes
  // from 1.
  for (std::int32_t i = 0; i < m; ++i) {
    const std::int32_t v = i + 1;
    // With offset 2 and length 3, m is 4 and the starts are 0, S[0], S[1], S[2].
    startOf(law)[i] = v >= offset && v - offset < length ? S[v - offset] : 0.0;
    exitsOf(law)[i] = i == 0 ? 1.0 : 0.0;
  }
  for (std::int64_t i = 1; i < m; ++i) movesOf(law)[i * m + i - 1] = 1.0;
  // Zero steps has no phase of its own, so this mass would otherwise be lost from the law.
  law->zeroMass = offset == 0 ? S[0] : 0.0;
  return law;
}

PhaseLaw* defaultPhaseLaw(HObject* owner) {
  const double start = 1.0;
  const double moves = 0.0;
  return createPhaseLaw(owner, 1, &start, &moves);
}

Pmf* pmfOfPhaseLaw(HObject* owner, PhaseLaw* law) {
  const std::int32_t m = law->phases;
  ScratchArray<double> x(static_cast<std::size_t>(m));
  ScratchArray<double> y(static_cast<std::size_t>(m));
  for (std::int32_t i = 0; i < m; ++i) x[i] = startOf(law)[i];
  SimpleAccumulator sums(owner);
  if (law->zeroMass > 0) sums.putSingle(law->zeroMass, 0);
  double left = 1;
  // With one phase that stays with probability 0.5, the mass left halves each step and the loop
  // ends after k = 40. The bound on k keeps the counter from overflowing.
  for (std::int32_t k = 1; left > 1e-12 && k < INT32_MAX; ++k) {
    pollInterrupt(static_cast<std::int64_t>(m) * m);
    double ends = 0;
    // Exits are taken before the move, so a service that starts in a phase with exit 1 lasts one
    // step.
    for (std::int32_t i = 0; i < m; ++i) ends += x[i] * exitsOf(law)[i];
    if (ends > 0) sums.putSingle(ends, k);
    left = 0;
    for (std::int32_t j = 0; j < m; ++j) y[j] = 0;
    for (std::int32_t i = 0; i < m; ++i) {
      // Skips the whole row of an empty phase, which saves most of the work in a countdown chain
      // that starts from few phases.
      if (!(x[i] > 0)) continue;
      for (std::int32_t j = 0; j < m; ++j) y[j] += x[i] * movesOf(law)[i * m + j];
    }
    for (std::int32_t j = 0; j < m; ++j) {
      x[j] = y[j];
      left += y[j];
    }
  }
  return sums.toPmf();
}

}  // namespace hulvo
