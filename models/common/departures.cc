#include "models/common/departures.h"

#include <algorithm>

#include "models/common/map_scratch.h"
#include "models/common/row_kernel.h"

#include "pmf/distributions.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

// Appends the entries of positive probability of binomial(n, q), 0 < q < 1,
// to numbers[used..]; returns their window (length 0 when every entry
// underflowed).
Window appendPositiveBinomial(std::int32_t n, double q, MapScratch& scratch, ReusedArray<double>& numbers,
                              std::size_t used) {
  double* all = scratch.binomial.room(static_cast<std::size_t>(n) + 1);
  std::int32_t m = binomialProbabilitiesToZeroTail(n, q, scratch.logsMadeUpTo(n), all);
  std::int32_t first = 0;
  while (first < m && !(all[first] > 0)) ++first;
  if (first == m) return {0, 0};
  std::int32_t last = m - 1;
  while (!(all[last] > 0)) --last;
  std::int32_t length = last - first + 1;
  double* out = numbers.extend(used + static_cast<std::size_t>(length), used);
  std::copy(all + first, all + last + 1, out + used);
  return {first, length};
}

// Appends the point mass's number.
Window appendPointMass(std::int32_t at, ReusedArray<double>& numbers, std::size_t used) {
  numbers.extend(used + 1, used)[used] = 1.0;
  return {at, 1};
}

}  // namespace

StateDepartures::StateDepartures(const Pmf* state, std::int32_t servers, DepartureStorage& storage,
                                 MapScratch& scratch) {
  Pmf* marginal = state->joint.marginal;
  const double* p = probabilities(marginal);
  std::int32_t length = marginal->simple.length;
  std::int32_t positive = 0;
  for (std::int32_t i = 0; i < length; ++i)
    if (p[i] > 0) ++positive;
  CountDepartures* counts = storage.counts.room(static_cast<std::size_t>(positive));
  // The numbers of all counts follow each other in one buffer that may move
  // while it grows: positions first, addresses once it is complete.
  std::int64_t* starts = scratch.index.room(static_cast<std::size_t>(positive));
  std::size_t used = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    if (p[i] <= 0) continue;
    CountDepartures& c = counts[count_];
    c.n = marginal->simple.offset + i;
    c.probability = p[i];
    c.conditional = conditionals(state)[i];
    c.busy = std::max(0, std::min(servers, c.n));
    double q = lookupProbability(c.conditional, 1);
    pollInterrupt(c.busy);
    Window d = q <= 0   ? appendPointMass(0, storage.numbers, used)
               : q >= 1 ? appendPointMass(c.busy, storage.numbers, used)
                        : appendPositiveBinomial(c.busy, q, scratch, storage.numbers, used);
    c.offset = d.offset;
    c.length = d.length;
    if (d.length > 0) {
      minDepartures_ = std::min(minDepartures_, d.offset);
      maxDepartures_ = std::max(maxDepartures_, d.offset + d.length - 1);
    }
    starts[count_++] = static_cast<std::int64_t>(used);
    used += static_cast<std::size_t>(d.length);
  }
  for (std::int32_t e = 0; e < count_; ++e) counts[e].departures = storage.numbers.get() + starts[e];
  if (maxDepartures_ < 0) minDepartures_ = 0;
  counts_ = counts;
}

Thinning::Thinning(double r, std::int32_t first, std::int32_t last, MapScratch& scratch)
    : r_(r), first_(first), last_(last) {
  if (r <= 0 || r >= 1 || first > last) return;
  rows_.reset(static_cast<std::size_t>(last - first) + 1);
  ScratchArray<std::size_t> starts(static_cast<std::size_t>(last - first) + 1);
  std::size_t used = 0;
  for (std::int32_t j = first; j <= last; ++j) {
    pollInterrupt(j);
    Window w = appendPositiveBinomial(j, r, scratch, numbers_, used);
    rows_[j - first] = {w.offset, w.length, nullptr};
    starts[j - first] = used;
    used += static_cast<std::size_t>(w.length);
  }
  for (std::int32_t j = first; j <= last; ++j) rows_[j - first].p = numbers_.get() + starts[j - first];
}

namespace {

// The first and last index of Q's window that the relabelling keeps (values
// of positive probability other than R = 1), with its checks.
struct KeptRun {
  std::int32_t first;
  std::int32_t last;
};

KeptRun keptRun(const Pmf* conditional) {
  const double* q = probabilities(conditional);
  const std::int64_t offset = conditional->simple.offset;
  auto kept = [&](std::int32_t i) { return q[i] > 0 && offset + i != 1; };
  std::int32_t first = 0;
  std::int32_t last = conditional->simple.length - 1;
  while (first <= last && !kept(first)) ++first;
  if (first > last) fail(msg::emptyPmf);
  while (!kept(last)) --last;
  if (offset + first - 1 < 0) fail(msg::negativeInSupport);
  return {first, last};
}

}  // namespace

void checkRelabelling(const Pmf* conditional) { keptRun(conditional); }

Window relabelledWeights(const Pmf* conditional, double* out) {
  const double* q = probabilities(conditional);
  const std::int64_t offset = conditional->simple.offset;
  const auto [first, last] = keptRun(conditional);
  std::int64_t low = offset + first - 1;
  // One put of each kept value: its weight min(1, Q(v)) on a zero window,
  // whose ends are kept values; R = 1, never an end, is zeroed after.
  std::int32_t length = last - first + 1;
  positiveAtMostOne(out, q + first, length);
  const std::int64_t one = 1 - offset - first;  // where R = 1 would be
  if (one >= 0 && one < length) out[one] = 0.0;
  return {static_cast<std::int32_t>(low), length};
}

Window relabelledNumbers(const Pmf* conditional, double* out) {
  Window w = relabelledWeights(conditional, out);
  double sum = 0.0;
  for (std::int32_t i = 0; i < w.length; ++i) sum += out[i];
  divideRun(out, out, w.length, sum);
  return w;
}

namespace {

// The window of w[0..length-1] between its first and last non-zero weight.
// "Empty pmf" when every weight is 0.
Window nonZeroWindow(std::int64_t offset, const double* w, std::int32_t length) {
  std::int32_t first = 0;
  while (first < length && w[first] == 0.0) ++first;
  if (first == length) fail(msg::emptyPmf);
  std::int32_t last = length - 1;
  while (w[last] == 0.0) --last;
  if (offset + last > INT32_MAX) fail(msg::outOfMemory);
  if (offset + first < 0) fail(msg::negativeInSupport);
  return {first, last - first + 1};
}

Pmf* dividedPmf(HObject* owner, std::int64_t offset, const double* w, Window kept, double sum) {
  Pmf* pmf = allocateUnfilledSimplePmf(owner, static_cast<std::int32_t>(offset + kept.offset), kept.length);
  divideRun(probabilities(pmf), w + kept.offset, kept.length, sum);
  return pmf;
}

}  // namespace

Pmf* pmfOfWeights(HObject* owner, std::int64_t offset, const double* w, std::int32_t length, double* total) {
  Window kept = nonZeroWindow(offset, w, length);
  double sum = 0.0;
  for (std::int32_t i = 0; i < kept.length; ++i) sum += w[kept.offset + i];
  if (total != nullptr) *total = sum;
  return dividedPmf(owner, offset, w, kept, sum);
}

Pmf* pmfOfSummedWeights(HObject* owner, std::int64_t offset, const double* w, std::int32_t length, double sum) {
  return dividedPmf(owner, offset, w, nonZeroWindow(offset, w, length), sum);
}

}  // namespace hulvo
