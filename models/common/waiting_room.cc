/*
 * Moves probability mass between the counts of a row as waiting customers leave or arrivals are
 * admitted, and tallies beside it how many left or were lost. Thinning takes its split
 * probabilities from a cache of binomial rows, filled as waiting counts are met. The tallies add
 * up over successive rows, and pmfOfSums turns a vector of such sums into a pmf.
 */
#include "models/common/waiting_room.h"

#include <algorithm>

#include "models/common/multinomial.h"
#include "pmf/accumulator.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace hulvo {

std::vector<double> logFactorials(std::int64_t upTo) {
  std::vector<double> f(static_cast<std::size_t>(upTo) + 1, 0.0);
  for (std::int64_t i = 1; i <= upTo; ++i) f[i] = std::lgamma(static_cast<double>(i) + 1);
  return f;
}

double checkedAbandonment(double p) {
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(p >= 0 && p <= 1)) fail(msg::invalidProbability);
  return p;
}

WaitingThinning::WaitingThinning(HObject* h, double p) : h_(h), p_(p), sums_(1, 0.0) {}

const double* WaitingThinning::binomial(std::int64_t w) {
  const auto at = static_cast<std::size_t>(w);
  if (at >= kept_.size()) kept_.resize(at + 1, nullptr);
  if (kept_[at] != nullptr) return kept_[at];
  // The log-factorials as far as the counts met, made as they are needed.
  if (at >= logFactorial_.size())
    logFactorial_ = logFactorials(std::max<std::int64_t>(w, 2 * static_cast<std::int64_t>(logFactorial_.size())));
  pollInterrupt(64 * (w + 1));  // a power and an exponential a term
  double* b;
  const bool keep = keptEntries_ + w + 1 <= mostKeptEntries;
  if (keep) {
    b = reinterpret_cast<double*>(
        static_cast<char*>(hmalloc(h_, sizeof(Block) + 8 * static_cast<std::uint64_t>(w + 1))) +
        sizeof(Block));  // zeroed
    keptEntries_ += w + 1;
    kept_[at] = b;
  } else {
    // Past the budget of kept entries the row goes into the shared scratch_, so its pointer holds
    // only until the next call that lands here.
    scratch_.assign(at + 1, 0.0);
    b = scratch_.data();
  }
  forEachBinomialSplit(static_cast<std::int32_t>(w), p_, logFactorial_, [&](std::int32_t a, double q) { b[a] = q; });
  return b;
}

// Needs busy <= n wherever e[n] > 0, and adds to out without clearing it. With busy 2 and n 5, w
// is 3, and the mass for a = 1 goes to out[4] and sums_[1].
void WaitingThinning::thinRow(const double* e, double* out, std::int64_t lo, std::int64_t hi, std::int64_t busy) {
  for (std::int64_t n = lo; n <= hi; ++n) {
    if (!(e[n] > 0)) continue;
    const std::int64_t w = n - busy;
    if (static_cast<std::size_t>(w) >= sums_.size()) sums_.resize(static_cast<std::size_t>(w) + 1, 0.0);
    const double* b = binomial(w);
    pollInterrupt(w + 1);
    for (std::int64_t a = 0; a <= w; ++a) {
      if (!(b[a] > 0)) continue;
      const double mass = b[a] * e[n];
      out[n - a] += mass;
      sums_[a] += mass;
    }
  }
}

// lost_ starts at the smallest possible loss, that of the fewest arrivals meeting count 0: first_
// 5 and capacity 3 give lostLow_ 2, and with length_ 4 seven slots for losses 2 to 8. A negative
// capacity gets the single slot of loss 0.
Admission::Admission(Pmf* arrivals, std::int32_t capacity)
    : first_(arrivals->simple.offset),
      length_(arrivals->simple.length),
      p_(probabilities(arrivals)),
      capacity_(capacity),
      lostLow_(capacity < 0 ? 0 : std::max<std::int64_t>(0, std::int64_t{first_} - capacity)),
      lost_(static_cast<std::size_t>(capacity < 0 ? 1 : std::int64_t{first_} + length_ - lostLow_), 0.0) {}

void Admission::admitRow(const double* e, double* out, std::int64_t lo, std::int64_t hi) {
  for (std::int64_t n = lo; n <= hi; ++n) {
    if (!(e[n] > 0)) continue;
    for (std::int32_t q = 0; q < length_; ++q) {
      if (!(p_[q] > 0)) continue;
      const std::int64_t a = first_ + q;
      const std::int64_t to = admitted(n, a, capacity_);
      const double mass = p_[q] * e[n];
      out[to] += mass;
      lost_[static_cast<std::size_t>(n + a - to - lostLow_)] += mass;
    }
  }
}

Pmf* pmfOfSums(HObject* h, const std::vector<double>& sums, std::int64_t first) {
  SimpleAccumulator pmf(h);
  for (std::size_t i = 0; i < sums.size(); ++i)
    if (sums[i] > 0) pmf.putSingle(sums[i], static_cast<std::int32_t>(first + static_cast<std::int64_t>(i)));
  // Without a positive sum the result is 0 with certainty, whatever first is.
  if (pmf.isEmpty()) pmf.putSingle(1.0, 0);
  return pmf.toPmf();
}

}  // namespace hulvo
