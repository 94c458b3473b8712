// What the time-step maps need of each count n of a (N, R) state, worked out
// once per step instead of once per combination: the conditional Q_n, the
// number of busy servers and the binomial pmf D of departures; the thinning
// of departures (self-returns, routes); and the one loop over counts,
// departures and thinned departures that every map and flow runs. Shared by
// the station and the network's nodes.
#pragma once

#include <cstdint>

#include "models/common/scratch.h"
#include "pmf/pmf.h"
#include "runtime/interrupt.h"
#include "runtime/memory.h"

namespace hulvo {

struct MapScratch;

struct CountDepartures {
  std::int32_t n;
  double probability;        // p_n
  const Pmf* conditional;    // Q_n
  std::int32_t busy;         // min(servers, n)
  std::int32_t offset;       // D's entries of positive probability lie in
  std::int32_t length;       // offset .. offset + length - 1
  const double* departures;  // D's probabilities there
};

// Where a StateDepartures keeps its numbers: reused by the station from step
// to step, owned per node by the network step.
struct DepartureStorage {
  ReusedArray<CountDepartures> counts;
  ReusedArray<double> numbers;
};

class StateDepartures {
 public:
  // Every count of positive probability in the state's marginal, ascending.
  StateDepartures(const Pmf* state, std::int32_t servers, DepartureStorage& storage, MapScratch& scratch);
  StateDepartures(const StateDepartures&) = delete;
  StateDepartures& operator=(const StateDepartures&) = delete;

  std::int32_t size() const { return count_; }
  const CountDepartures& operator[](std::int32_t i) const { return counts_[i]; }
  // The smallest and the largest number of departures of positive
  // probability (0 and -1 when there are none).
  std::int32_t minDepartures() const { return minDepartures_; }
  std::int32_t maxDepartures() const { return maxDepartures_; }

 private:
  std::int32_t count_ = 0;
  std::int32_t minDepartures_ = INT32_MAX;
  std::int32_t maxDepartures_ = -1;
  const CountDepartures* counts_ = nullptr;
};

// binomial(j, r) for the departure counts j = first..last, as `binomial`
// computes them, each cut to its entries of positive probability: the number
// of the j departing entities that take a route (or return to their node) of
// probability r. Shared by every state whose departure counts of positive
// probability lie in that range.
class Thinning {
 public:
  struct Row {
    std::int32_t offset;
    std::int32_t length;
    const double* p;
  };

  // No thinning table: every departing entity stays (r = 0).
  Thinning() = default;
  Thinning(double r, std::int32_t first, std::int32_t last, MapScratch& scratch);

  double probability() const { return r_; }
  std::int32_t first() const { return first_; }
  std::int32_t last() const { return last_; }
  // first <= j <= last.
  Row operator[](std::int32_t j) const {
    if (r_ <= 0) return {0, 1, &one_};
    if (r_ >= 1) return {j, 1, &one_};
    return rows_[j - first_];
  }

 private:
  double r_ = 0.0;
  std::int32_t first_ = 0;
  std::int32_t last_ = -1;
  double one_ = 1.0;  // the point masses' number
  ScratchArray<Row> rows_;
  ReusedArray<double> numbers_;
};

// Calls visit(c, j, k, w) for every count c, departures j and thinned
// departures k of positive probability, w = K(k) (D(j) p_n), in that order of
// nesting. Polls for an interrupt once per departure number.
template <class Visit>
void forEachDepartureAndReturn(const StateDepartures& counts, const Thinning& thinning, Visit&& visit) {
  if (thinning.probability() <= 0) {
    // No returns: k = 0 with K(0) = 1, and 1 (D(j) p_n) is D(j) p_n.
    for (std::int32_t e = 0; e < counts.size(); ++e) {
      const CountDepartures& c = counts[e];
      for (std::int32_t i = 0; i < c.length; ++i) {
        double Dj = c.departures[i];
        if (Dj <= 0) continue;
        pollInterrupt(1);
        visit(c, c.offset + i, 0, Dj * c.probability);
      }
    }
    return;
  }
  for (std::int32_t e = 0; e < counts.size(); ++e) {
    const CountDepartures& c = counts[e];
    for (std::int32_t i = 0; i < c.length; ++i) {
      double Dj = c.departures[i];
      if (Dj <= 0) continue;
      std::int32_t j = c.offset + i;
      double w1 = Dj * c.probability;
      Thinning::Row K = thinning[j];
      pollInterrupt(K.length);
      for (std::int32_t kk = 0; kk < K.length; ++kk) {
        if (K.p[kk] <= 0) continue;
        visit(c, j, K.offset + kk, K.p[kk] * w1);
      }
    }
  }
}

// R - 1 given R != 1 for the conditional Q of a count (a busy server's
// remaining time one step later when it did not finish), without a record:
// the window's first value and length, the normalised numbers written to
// `out` (room for Q's length). "Negative
// integer in pmf support" when Q gives R = 0 positive probability, "Empty
// pmf" when it has none outside R = 1.
struct Window {
  std::int32_t offset;
  std::int32_t length;
};
Window relabelledNumbers(const Pmf* conditional, double* out);
// Its first half: the same window and checks, and the weights min(1, Q(v))
// before their division by their total (taken in order from +0.0), so that
// a caller with many counts can sum the totals side by side.
Window relabelledWeights(const Pmf* conditional, double* out);
// Its checks alone, for a count whose relabelling is due but whose weights
// all underflow to 0.
void checkRelabelling(const Pmf* conditional);

// The simple pmf of the weights w[0..length-1] at the values offset.., as an
// accumulator's toPmf would make it from that window: the zero ends trimmed,
// the rest divided by its total. "Empty pmf" when no weight is positive;
// `total`, when given, receives the total.
Pmf* pmfOfWeights(HObject* owner, std::int64_t offset, const double* w, std::int32_t length, double* total);
// The same pmf when the total of all of w[0..length-1], added in order from
// +0.0, is already known: the zero ends add nothing to it (such a total is
// never -0.0, and x + 0 = x for every other x).
Pmf* pmfOfSummedWeights(HObject* owner, std::int64_t offset, const double* w, std::int32_t length, double sum);

}  // namespace hulvo
