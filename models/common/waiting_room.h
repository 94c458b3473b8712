// A waiting room of `capacity` places in all (-1: no limit), arrivals that
// find it full being lost, and abandonment: after departures, every waiting
// entity leaves with a probability, independently. Both act on the count N of
// a row of states alone (waiting entities hold no clock or phase), so the
// clocked stations share them row by row: a row is indexed by count, the
// entries of counts lo..hi held.
#pragma once

#include <cstdint>
#include <vector>

#include "pmf/pmf.h"
#include "runtime/arena.h"

namespace hulvo {

// "Invalid probability" unless 0 <= p <= 1 (NaN refused).
double checkedAbandonment(double p);

// The count after a batch of a arrives at n: all admitted up to the
// capacity, none at or above it.
inline std::int64_t admitted(std::int64_t n, std::int64_t a, std::int32_t capacity) {
  if (capacity < 0) return n + a;
  if (n >= capacity) return n;
  return n + a < capacity ? n + a : capacity;
}

// Binomial thinning of the waiting entities: out[n - a] gets the mass of a
// of the n - busy waiting at n abandoning, and abandoned[a] the same mass.
// The binomial pmfs are kept for the waiting counts met again, up to
// `mostKeptEntries` entries in all, each in an arena record of its own, so
// that the model's counters see them (swept after the call, as the step's
// other records): a state of a hundred thousand counts would need their
// square. A pmf beyond the bound is made again whenever it is asked for.
class WaitingThinning {
 public:
  static constexpr std::int64_t mostKeptEntries = std::int64_t{1} << 22;

  WaitingThinning(HObject* h, double p);
  void thinRow(const double* e, double* out, std::int64_t lo, std::int64_t hi, std::int64_t busy);
  // The w + 1 probabilities of a of w waiting abandoning, until the next call.
  const double* binomial(std::int64_t w);
  const std::vector<double>& abandoned() const { return sums_; }

 private:
  HObject* h_;
  double p_;
  std::vector<double> logFactorial_;
  std::vector<const double*> kept_;  // by waiting count, null until made
  std::int64_t keptEntries_ = 0;
  std::vector<double> scratch_;  // the pmf beyond the bound
  std::vector<double> sums_;
};

// Arrivals into a row, those beyond the capacity lost. The sums of the lost
// span only the values they can take: nothing without a capacity, and with
// one, at least a - capacity and at most a of a batch of a (a batch near
// 2**31 would take gigabytes from 0).
class Admission {
 public:
  Admission(Pmf* arrivals, std::int32_t capacity);
  void admitRow(const double* e, double* out, std::int64_t lo, std::int64_t hi);
  std::int32_t first() const { return first_; }
  std::int32_t length() const { return length_; }
  // The largest batch, in 64 bits: first + length overflows at the top of the ints.
  std::int64_t last() const { return std::int64_t{first_} + length_ - 1; }
  const std::vector<double>& lost() const { return lost_; }
  std::int64_t lostLow() const { return lostLow_; }

 private:
  std::int32_t first_;
  std::int32_t length_;
  const double* p_;
  std::int32_t capacity_;
  std::int64_t lostLow_;
  std::vector<double> lost_;
};

// The pmf of the sums of a step's masses by value, normalised; sums[i] is
// the mass at first + i ({0: 1} when none is positive).
Pmf* pmfOfSums(HObject* h, const std::vector<double>& sums, std::int64_t first = 0);

}  // namespace hulvo
