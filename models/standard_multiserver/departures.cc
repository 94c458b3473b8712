#include "models/standard_multiserver/departures.h"

#include <algorithm>
#include <cmath>

#include "pmf/accumulator.h"
#include "pmf/distributions.h"

namespace hulvo {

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
  ScratchArray<double> logs(static_cast<std::size_t>(maxBusy) + 1);
  for (std::int32_t i = 1; i <= maxBusy; ++i) logs[i] = std::log(static_cast<double>(i));
  double* next = numbers_.get();
  for (std::int32_t i = 0; i < length; ++i) {
    if (p[i] <= 0) continue;
    CountDepartures& c = counts_[count_++];
    c.n = marginal->simple.offset + i;
    c.probability = p[i];
    c.conditional = conditionals(state)[i];
    c.busy = std::max(0, std::min(servers, c.n));
    c.relabelled = nullptr;
    double q = lookupProbability(c.conditional, 1);
    c.departures = next;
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

Pmf* relabelConditional(HObject* owner, Pmf* conditional) {
  SimpleAccumulator accumulator(owner);
  const double* q = probabilities(conditional);
  for (std::int32_t i = 0; i < conditional->simple.length; ++i) {
    if (q[i] <= 0) continue;
    std::int64_t r = static_cast<std::int64_t>(conditional->simple.offset) + i;
    if (r == 1) continue;
    accumulator.putSingle(q[i], static_cast<std::int32_t>(r - 1));
  }
  return accumulator.toPmf();
}

void putScaled(SimpleAccumulator* accumulator, Pmf* x, double w) {
  std::int32_t length = x->simple.length;
  std::int32_t offset = x->simple.offset;
  double* target = accumulator->reserve(offset, static_cast<std::int32_t>(offset + (length - 1)));
  const double* p = probabilities(x);
  for (std::int32_t i = 0; i < length; ++i) {
    double v = p[i] * w;
    // Adding +0.0 leaves a weight unchanged, so skipping and adding zero agree.
    target[i] += v > 0 ? (v > 1.0 ? 1.0 : v) : 0.0;
  }
}

}  // namespace hulvo
