// What the time-step maps need of each count n of a (N, R) state, worked out
// once per step instead of once per combination: the conditional Q_n, the
// number of busy servers and the binomial pmf D of departures. Shared by the
// station and the network's nodes.
#pragma once

#include <cstdint>

#include "pmf/pmf.h"
#include "runtime/memory.h"

namespace hulvo {

struct CountDepartures {
  std::int32_t n;
  double probability;  // p_n
  Pmf* conditional;    // Q_n
  std::int32_t busy;   // min(servers, n)
  std::int32_t offset; // D's window
  std::int32_t length;
  const double* departures;  // D's probabilities
  Pmf* relabelled;           // F, made on first need (null until then)
};

class StateDepartures {
 public:
  // Every count of positive probability in the state's marginal, ascending.
  StateDepartures(Pmf* state, std::int32_t servers);

  std::int32_t size() const { return count_; }
  CountDepartures& operator[](std::int32_t i) const { return counts_[i]; }

 private:
  std::int32_t count_ = 0;
  ScratchArray<CountDepartures> counts_;
  ScratchArray<double> numbers_;
};

// Every window an accumulator grows while it takes values up to this count
// stays inside the 32-bit range (a window never reaches beyond twice the
// largest value plus 2), so below it a window may be laid out in advance
// without changing which calls fail.
inline constexpr std::int64_t windowSafeCount = (INT32_MAX - 2) / 2;

// R - 1 given R != 1 for the conditional Q of a count: a busy server's
// remaining time one step later when it did not finish.
Pmf* relabelConditional(HObject* owner, Pmf* conditional);

// The put of x * w[j] for j < count into t[j]: products of 0 or less are left
// out (adding +0.0 changes no weight), larger ones capped at 1. The inner loop
// of every map; wider vectors where the processor has them (the same IEEE
// products, sums and comparisons, so the same bits).
void addScaledRun(double* __restrict t, const double* __restrict w, double x, std::int32_t count);

// Adds min(1, x(v) * w), for each v of x's window where that product is
// positive, to the weight of v in the accumulator: the put of every entry of
// x with weight w, as one bulk operation.
class SimpleAccumulator;
void putScaled(SimpleAccumulator* accumulator, Pmf* x, double w);

// putScaled for numbers p[0..length-1] that stand at the values first,
// first + 1, ...: the put of each with weight w. A value beyond the 32-bit
// range fails with "Out of memory", as a window of that size would.
void putScaledAt(SimpleAccumulator* accumulator, const double* p, std::int64_t first, std::int32_t length, double w);

// The remaining time at the next count n2, reached from count c with d
// departures, put with weight w into n2's row: with beta the share of the
// busy servers after the step that were busy before and did not finish, the
// service duration pmf with weight (1 - beta) w and c's relabelled
// conditional with weight beta w; the service duration pmf alone when n2 is
// 0 or there are no servers.
void putNextRemainingTime(HObject* owner, SimpleAccumulator* row, CountDepartures& c, std::int32_t d,
                          std::int32_t servers, std::int32_t n2, Pmf* service, double w);

}  // namespace hulvo
