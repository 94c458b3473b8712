/*
 * Turns a joint state of count and remaining time into the pieces of one time step, then mixes
 * them into the accumulators of the next state. The constructor tabulates, per count, how many
 * busy servers finish. putNextRemainingTime takes one such entry and blends the service pmf with
 * the entry's shifted conditional, which it creates on first use and stores in the entry. The bulk
 * puts end in addScaledRun, which writes straight into a window reserved beforehand.
 */
#include "models/standard_multiserver/departures.h"

#include <algorithm>

#include "pmf/accumulator.h"
#include "pmf/distributions.h"
#include "runtime/compiler.h"

namespace hulvo {

// Two passes: the first sizes both arrays, so the `departures` pointers set in the second stay
// valid. A count reserves busy + 1 numbers, the most its departure pmf can take.
StateDepartures::StateDepartures(Pmf* state, std::int32_t servers) {
  Pmf* marginal = lookupMarginalPmf(state);
  const double* p = probabilities(marginal);
  std::int32_t length = marginal->simple.length;
  std::int32_t positive = 0;
  std::int32_t maxBusy = 0;
  std::int64_t numbers = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    if (p[i] <= 0) continue;
    ++positive;
    std::int32_t n = marginal->simple.offset + i;
    std::int32_t busy = std::max(0, std::min(servers, n));
    maxBusy = std::max(maxBusy, busy);
    numbers += static_cast<std::int64_t>(busy) + 1;
  }
  counts_.reset(static_cast<std::size_t>(positive));
  numbers_.reset(static_cast<std::size_t>(numbers));
  ScratchArray<double> logs = logsOfIntegers(maxBusy);
  double* next = numbers_.get();
  for (std::int32_t i = 0; i < length; ++i) {
    if (p[i] <= 0) continue;
    CountDepartures& c = counts_[count_++];
    c.n = marginal->simple.offset + i;
    c.probability = p[i];
    c.conditional = conditionals(state)[i];
    c.busy = std::max(0, std::min(servers, c.n));
    c.relabelled = nullptr;
    // The chance that a busy server has remaining time 1, so finishes in this step; departures are
    // then binomial over the busy servers.
    double q = lookupProbability(c.conditional, 1);
    c.departures = next;
    // With q at 0 or 1 the number of departures is certain, 0 or all busy servers, so a single 1.0
    // replaces the binomial.
    if (q <= 0 || q >= 1) {
      c.offset = q <= 0 ? 0 : c.busy;
      c.length = 1;
      next[0] = 1.0;
    } else {
      c.offset = 0;
      c.length = c.busy + 1;
      binomialProbabilities(c.busy, q, logs.get(), next);
    }
    next += c.length;
  }
}

// Drops the value 1 and moves the others down by one. Offset 1 with weights 0.25, 0.5, 0.25 puts
// 0.5 at 1 and 0.25 at 2.
Pmf* relabelConditional(HObject* owner, Pmf* conditional) {
  SimpleAccumulator accumulator(owner);
  const double* q = probabilities(conditional);
  const std::int64_t offset = conditional->simple.offset;
  auto kept = [&](std::int32_t i) { return q[i] > 0 && offset + i != 1; };
  std::int32_t first = 0;
  std::int32_t last = conditional->simple.length - 1;
  while (first <= last && !kept(first)) ++first;
  while (last > first && !kept(last)) --last;
  if (first <= last && offset + last - 1 <= windowSafeCount) {
    // One window for all the puts: the same weights as taking them one by
    // one, without regrowing.
    std::int64_t low = offset + first - 1;
    // Reached when value 0 has positive weight, since it would move to -1.
    if (low < 0) fail(msg::negativeInSupport);
    double* weights = accumulator.reserve(static_cast<std::int32_t>(low), static_cast<std::int32_t>(offset + last - 1));
    for (std::int32_t i = first; i <= last; ++i)
      if (kept(i)) weights[i - first] += q[i] > 1.0 ? 1.0 : q[i];
    return accumulator.toPmf();
  }
  for (std::int32_t i = 0; i < conditional->simple.length; ++i) {
    if (!kept(i)) continue;
    accumulator.putSingle(q[i], static_cast<std::int32_t>(offset + i - 1));
  }
  return accumulator.toPmf();
}

HULVO_TARGET_CLONES("avx2", "default") void addScaledRun(double* __restrict t, const double* __restrict w,
                                                          double x, std::int32_t count) {
  for (std::int32_t j = 0; j < count; ++j) {
    double v = x * w[j];
    // The comparison form also turns a NaN product into 0.
    t[j] += v > 0 ? (v > 1.0 ? 1.0 : v) : 0.0;
  }
}

void putScaled(SimpleAccumulator* accumulator, Pmf* x, double w) {
  std::int32_t length = x->simple.length;
  std::int32_t offset = x->simple.offset;
  double* target = accumulator->reserve(offset, static_cast<std::int32_t>(offset + (length - 1)));
  addScaledRun(target, probabilities(x), w, length);
}

void putScaledAt(SimpleAccumulator* accumulator, const double* p, std::int64_t first, std::int32_t length, double w) {
  std::int64_t last = first + (length - 1);
  if (last > windowSafeCount) {
    // Near the top of the range the order of the puts decides whether a
    // window would outgrow it: one by one, as the loops make them.
    for (std::int32_t i = 0; i < length; ++i) {
      double v = p[i] * w;
      if (v <= 0) continue;
      // Tested after the skip above, so a value beyond the range fails only if it carries weight.
      if (first + i > INT32_MAX) fail(msg::outOfMemory);
      accumulator->putSingle(v, static_cast<std::int32_t>(first + i));
    }
    return;
  }
  if (first < 0) fail(msg::negativeInSupport);
  double* target = accumulator->reserve(static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
  addScaledRun(target, p, w, length);
}

void putNextRemainingTime(HObject* owner, SimpleAccumulator* row, CountDepartures& c, std::int32_t d,
                          std::int32_t servers, std::int32_t n2, Pmf* service, double w) {
  if (n2 == 0 || servers == 0) {
    putScaled(row, service, w);
    return;
  }
  // With 3 busy, 1 departure, 3 servers and n2 = 4, beta is 2/3 and new services get 1/3. The
  // return above keeps the divisor from being 0.
  double beta = static_cast<double>(c.busy - d) / static_cast<double>(std::min(servers, n2));
  if (beta <= 0) {
    putScaled(row, service, 1.0 * w);
    return;
  }
  // Kept in c for later calls with other d or n2. Coming after the beta <= 0 return, it is not
  // built when every busy server finished.
  if (c.relabelled == nullptr) c.relabelled = relabelConditional(owner, c.conditional);
  if (beta >= 1) {
    putScaled(row, c.relabelled, 1.0 * w);
  } else {
    putScaled(row, service, (1 - beta) * w);
    putScaled(row, c.relabelled, beta * w);
  }
}

}  // namespace hulvo
