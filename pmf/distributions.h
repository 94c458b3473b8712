// Standard discrete distributions, built entry by entry from their closed
// formulas in the owner's arena; nothing is renormalised or trimmed.
#pragma once

#include <cstdint>

#include "pmf/pmf.h"
#include "runtime/memory.h"

namespace hulvo {

Pmf* bernoulli(HObject* owner, double p);
Pmf* binomial(HObject* owner, std::int32_t n, double p);

// The binomial entries for 0..n into `out` (n + 1 doubles), by the same
// recurrence as `binomial` when 0 < p < 1, for the maps, which need the
// numbers of each count without an arena record. `logs`, when given, holds
// log(i) for i = 0..n (entry 0 unused), the very values std::log returns.
void binomialProbabilities(std::int32_t n, double p, const double* logs, double* out);
// The same entries for k = 0..m-1 only, where the returned m leaves out a
// tail of entries that are all exactly 0 (out needs room for n + 1).
std::int32_t binomialProbabilitiesToZeroTail(std::int32_t n, double p, const double* logs, double* out);

// The table of log(i) for i = 0..n (entry 0 unused) that binomialProbabilities
// takes.
ScratchArray<double> logsOfIntegers(std::int32_t n);

Pmf* multinomial(HObject* owner, std::int32_t n, std::int32_t k, Pmf* categories);
Pmf* multinomialLayer(HObject* owner, std::int32_t n, std::int32_t d, const double* conditionalProbabilities);

// log(i!) for i = 0..N, as a heap array the caller gives back with giveBack().
double* createLogFactorialArrayForHypergeometric(std::int32_t N);

// That table, given back on every path out of the scope that made it.
class LogFactorialTable {
 public:
  explicit LogFactorialTable(std::int32_t N) : table_(createLogFactorialArrayForHypergeometric(N)) {}
  LogFactorialTable(const LogFactorialTable&) = delete;
  LogFactorialTable& operator=(const LogFactorialTable&) = delete;
  ~LogFactorialTable() { giveBack(table_); }
  const double* get() const { return table_; }

 private:
  double* table_;
};

Pmf* hypergeometric(HObject* owner, std::int32_t N, std::int32_t K, std::int32_t n);
Pmf* hypergeometricHelper(HObject* owner, std::int32_t N, std::int32_t K, std::int32_t n, const double* logFactorials);
// The checked form with the counts in an IntArray is in containers/array_pmfs.h.
Pmf* multivariateHypergeometricLayer(HObject* owner, std::int32_t N, std::int32_t n, std::int32_t d,
                                     const std::int32_t* counts, const double* logFactorials);

}  // namespace hulvo
