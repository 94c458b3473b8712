// The inner kernels of the maps. The full map's: one row of R' weights, a
// sum of terms taken in their fixed order, each adding min(1, x(r) w) at
// every remaining time r of a pmf x laid out over the row; the row is held
// in vector registers from the first term to the last and stored once. Each
// is written once and compiled into a table per instruction set, the widest
// the processor offers chosen when the module is loaded (instruction_sets.h):
// the same IEEE products, sums and clamps lane by lane, so the same bits.
#pragma once

#include <cstdint>

namespace hulvo {

// One contribution to a row: with bit 1 of `kind`, the service duration pmf
// with weight `fresh` (a new service); then, with bit 2, the relabelled
// pmf `going` with weight `goingWeight` (a service that goes on).
struct RowTerm {
  const double* going;
  double fresh;
  double goingWeight;
  std::int32_t kind;
  std::int32_t count;  // the term's count, for the caller
};
inline constexpr std::int32_t freshTerm = 1;
inline constexpr std::int32_t goingTerm = 2;

// What a row needs of one combination of count, departures and
// self-returns: with the arrival number a = next count - base, its weight
// is z = A(a) weight, and its terms are the row's shares of a new and of a
// going-on service for its number of going-on servers: fresh z, going z.
struct RowStem {
  const double* going;  // the count's relabelled pmf over the row (zeros when it has none)
  std::int64_t base;    // c.n - j + k
  double weight;        // K(k) (D(j) p_n)
  std::int32_t share;   // max(0, busy - j): the servers busy before that do not finish
  std::int32_t count;
};

// Of the min(servers, n2) busy servers after the step, `share` were busy
// before and did not finish: with beta = share / min(servers, n2) the
// representative one goes on, otherwise it starts a new service. Share 0:
// a new service only (fresh 1); beta 1: going on only (going 1); otherwise
// fresh 1 - beta and going beta.
struct RowShare {
  double fresh;
  double going;
  std::int32_t kind;
};

// Consecutive stems of one count.
struct StemRun {
  const RowStem* stems;
  std::int32_t count;
};

// The row of next count n2 as the sum of the terms of the stems of
// runs[0..count-1] (those whose arrival number n2 - base lies outside
// 0..alength-1 give none; a zero A(a) gives zero terms, which change no bit),
// with the row's shares by stem share. At most 8 vectors. Unless `clamped`,
// the terms are x w without the min: the caller's promise that every factor
// (arrival probabilities, stem weights, shares, service and going numbers)
// lies in [0, 1], where the product is at most 1 and the clamp changes no bit.
inline constexpr std::int32_t stemRowVectors = 8;
void sumRowStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                 std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors,
                 bool clamped, double* out);

// Rows n2 and n2 + 1 at once, each exactly as an unclamped sumRowStems makes
// it: the add chains of the two rows are independent, so the processor
// overlaps them. The runs of stems serve both (arrival numbers a and a + 1);
// a stem that reaches only one of them, or a share that one row lacks, adds
// x 0 = +0.0 to the other, which changes no bit of a sum of terms in [0, 1]
// (the same promise as an unclamped sumRowStems). Row n2 into
// out[0 .. 4 vectors - 1], n2 + 1 after it. The rows hold a multiple of
// pairRowLanes() doubles (the kernel's vectors), at most pairRowEntries().
// Unless `checked`, every stem reaches row n2 or n2 + 1 (its arrival number
// a = arrivalsBase - base lies in -1 .. alength - 1) and A[-1] and A[alength]
// are zeros: the kernel then tests no stem's range.
std::int32_t pairRowLanes();
std::int32_t pairRowEntries();
void sumRowPairStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                     std::int32_t alength, const RowShare* first, const RowShare* second, const double* service,
                     std::int32_t vectors, bool checked, double* out);

// out[0 .. 4 vectors - 1] = the sum, in order, of the terms; `service` and
// every `going` hold 4 vectors numbers (zero outside their pmf's window).
// `clamped` as for sumRowStems.
void sumRowTerms(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, bool clamped,
                 double* out);

// Adds min(1, x * w[j]) to t[j] for j < count: the put of x * w[j] (products
// of 0 or less add +0.0, which changes no weight). The inner loop of the
// maps that scatter runs of weights (the partial maps, convolutions).
void addScaledRun(double* __restrict t, const double* __restrict w, double x, std::int32_t count);

// out[i] for i < countBlock: the sum, in the order of the stems of
// runs[0 .. count - 1], of A[at + i - base] weight over the stems, the next counts at .. at +
// countBlock - 1 of a partial map held in vector registers. A is padded with
// zeros so that every index read lies in it; a stem that does not reach a
// count adds x 0 = +0.0 there. Without the clamp: the caller's promise that
// every arrival probability and stem weight lies in [0, 1], so that each
// product is one addScaledRun puts and a sum of them never meets -0.0.
inline constexpr std::int32_t countBlock = 32;
void sumCountBlock(const StemRun* runs, std::int32_t count, std::int64_t at, const double* A, double* out);

// sums[k] = the total of runs[k][0 .. lengths[k] - 1], added in order from
// +0.0, for k < count: the chains of several runs advance side by side (their
// common length first, then each alone), so their adds overlap instead of
// waiting on each other. Each total is the one a plain loop gives.
void sumRuns(const double* const* runs, const std::int32_t* lengths, std::int32_t count, double* sums);

// out[i] = p[i] / by for i < count (p and out may be the same array); each
// quotient is the correctly rounded one at any vector width.
void divideRun(double* out, const double* p, std::int32_t count, double by);

// out[i] = min(1, q[i]) where q[i] > 0, otherwise 0: the weights of a put.
void positiveAtMostOne(double* __restrict out, const double* __restrict q, std::int32_t count);

// Which table every kernel above runs from: the widest instruction set the
// processor offers, or the portable one (for tests that compare the two).
enum class RowKernel { widest, portable };
void selectRowKernel(RowKernel kernel);

}  // namespace hulvo
