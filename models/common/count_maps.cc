#include "models/common/count_maps.h"

#include <algorithm>
#include <span>

#include "pmf/tail.h"
#include "runtime/errors.h"

namespace hulvo {

namespace {

bool withinOne(const double* x, std::int64_t count) {
  return std::all_of(x, x + count, [](double v) { return v >= 0.0 && v <= 1.0; });
}

bool stemsWithinOne(const RowStem* stems, std::int64_t count) {
  return std::all_of(stems, stems + count, [](const RowStem& t) { return t.weight >= 0.0 && t.weight <= 1.0; });
}

// From this many stems a count on average (departure numbers, without
// returns), the maps cut each count's run of stems to the ones that reach a
// block of next counts or a pair of rows: below it one run of them all, with
// its stems that reach nothing, costs less than a cut per count.
constexpr std::int64_t cutFromStems = 4;

// Index of a count in its table (the visitors hand out references into it).
std::int32_t indexOf(const StateDepartures& counts, const CountDepartures& c) {
  return static_cast<std::int32_t>(&c - &counts[0]);
}

// The relabelled pmfs of the counts given one (relabelOf), in ascending
// order of count, as relabelledNumbers makes each: their totals are summed
// side by side. The divisions by the totals are left to the rows' layout,
// which writes the quotients where the kernels read them.
void relabelCounts(const StateDepartures& counts, std::int32_t made, MapScratch& scratch) {
  RelabelledPmf* relabels = scratch.relabels.get();
  const std::int32_t* relabelOf = scratch.relabelOf.get();
  for (std::int32_t e = 0, i = 0; i < made; ++e) {
    if (relabelOf[e] < 0) continue;
    Window f = relabelledWeights(counts[e].conditional, scratch.relabelled.get() + relabels[i].start);
    relabels[i].offset = f.offset;
    relabels[i].length = f.length;
    ++i;
  }
  const double** runs = scratch.runStarts.room(static_cast<std::size_t>(made));
  std::int32_t* lengths = scratch.runLengths.room(static_cast<std::size_t>(made));
  double* sums = scratch.runTotals.room(static_cast<std::size_t>(made));
  for (std::int32_t i = 0; i < made; ++i) {
    relabels[i].numbers = scratch.relabelled.get() + relabels[i].start;
    runs[i] = relabels[i].numbers;
    lengths[i] = relabels[i].length;
  }
  sumRuns(runs, lengths, made, sums);
  for (std::int32_t i = 0; i < made; ++i) relabels[i].total = sums[i];
}

// Every combination of count, departures and self-returns of positive
// probability, in the order of the loops, as a stem of the rows it reaches;
// the counts whose busy servers may go on in a kept combination (one of
// positive arrival probability reaching [first, last]) get their relabelled
// pmf. Returns whether there is any kept combination at all.
bool layOutStems(const MapInputs& in, std::int64_t first, std::int64_t last, MapScratch& scratch) {
  const double* A = probabilities(in.arrivals);
  const std::int32_t alength = in.arrivals->simple.length;
  const std::int64_t aoffset = in.arrivals->simple.offset;
  std::int32_t* positives = scratch.positives.room(static_cast<std::size_t>(alength) + 1);
  positives[0] = 0;
  for (std::int32_t a = 0; a < alength; ++a) positives[a + 1] = positives[a] + (A[a] > 0 ? 1 : 0);
  const std::int32_t size = in.counts.size();
  std::int32_t* relabelOf = scratch.relabelOf.room(static_cast<std::size_t>(size));
  std::fill(relabelOf, relabelOf + size, -1);
  std::int64_t* stemStart = scratch.index.room(static_cast<std::size_t>(size) + 1);
  stemStart[0] = 0;
  bool any = false;
  std::int32_t made = 0;
  std::size_t used = 0;
  std::size_t stems = 0;
  std::int32_t previous = 0;
  forEachDepartureAndReturn(
      in.counts, in.returns, [&](const CountDepartures& c, std::int32_t j, std::int32_t k, double w) {
        std::int32_t e = indexOf(in.counts, c);
        for (; previous < e; ++previous) stemStart[previous + 1] = static_cast<std::int64_t>(stems);
        std::int64_t base = static_cast<std::int64_t>(c.n) - j + k;
        std::int32_t goingOn = c.busy - j;
        RowStem stem{nullptr, base, w, std::max(0, goingOn), e};
        scratch.stems.extend(stems + 1, stems)[stems] = stem;
        ++stems;
        std::int64_t from = std::max<std::int64_t>(0, first - (base + aoffset));
        std::int64_t to = std::min<std::int64_t>(alength - 1, last - (base + aoffset));
        if (from > to || positives[to + 1] == positives[from]) return;
        any = true;
        if (goingOn <= 0 || relabelOf[e] >= 0) return;
        // A stem whose every product with an arrival probability underflows to 0
        // adds only zeros: its count's going-on pmf must not widen the rows. Its
        // busy servers still go on in a kept combination, so the relabelling's
        // refusals (a remaining time 0) stand as for any weight.
        bool adds = false;
        for (std::int64_t a = from; a <= to && !adds; ++a) adds = A[a] * w > 0;
        if (!adds) return checkRelabelling(c.conditional);
        // Room for the whole conditional; the numbers are made below.
        scratch.relabelled.extend(used + static_cast<std::size_t>(c.conditional->simple.length), used);
        scratch.relabels.extend(static_cast<std::size_t>(made) + 1, static_cast<std::size_t>(made))[made] = {
            0, 0, static_cast<std::int64_t>(used), nullptr, 0.0};
        relabelOf[e] = made++;
        used += static_cast<std::size_t>(c.conditional->simple.length);
      });
  for (; previous < size; ++previous) stemStart[previous + 1] = static_cast<std::int64_t>(stems);
  relabelCounts(in.counts, made, scratch);
  scratch.relabels.extend(static_cast<std::size_t>(made) + 1, static_cast<std::size_t>(made))[made].length = -1;
  return any;
}

// The remaining times that rows can receive weight at: the service's and
// every relabelled pmf's.
struct Span {
  std::int64_t low;
  std::int64_t high;
  std::int64_t entries() const { return high - low + 1; }
};

Span rowSpan(const MapInputs& in, const MapScratch& scratch) {
  Span span{in.service->simple.offset,
            static_cast<std::int64_t>(in.service->simple.offset) + in.service->simple.length - 1};
  for (const RelabelledPmf* f = scratch.relabels.get(); f->length >= 0; ++f) {
    span.low = std::min<std::int64_t>(span.low, f->offset);
    span.high = std::max<std::int64_t>(span.high, static_cast<std::int64_t>(f->offset) + f->length - 1);
  }
  return span;
}

// One row at a time, in ascending order of next count: its terms taken in
// the map's order, summed, and written into its record.
class RowBuilder {
 public:
  RowBuilder(HObject* owner, const MapInputs& in, Span span, std::int32_t registerEntries, MapScratch& scratch)
      : owner_(owner), in_(in), span_(span), scratch_(scratch) {
    const std::int64_t entries = span.entries();
    inRegisters_ = entries <= registerEntries;
    // Rows in registers are padded with zeros to whole vectors of the pair
    // kernel (4 or 8 doubles); vectors_ counts 4 doubles.
    const std::int64_t lanes = pairRowLanes();
    width_ = inRegisters_ ? static_cast<std::int32_t>((entries + lanes - 1) / lanes * lanes)
                          : static_cast<std::int32_t>(entries);
    vectors_ = (width_ + 3) / 4;
    A_ = probabilities(in.arrivals);
    aoffset_ = in.arrivals->simple.offset;
    alength_ = in.arrivals->simple.length;
    dense_ = in.returns.probability() <= 0;
    std::int64_t stems = scratch.index.get()[in.counts.size()];
    runPerCount_ = dense_ && stems > static_cast<std::int64_t>(alength_) * in.counts.size();
    pairsPerCount_ = dense_ && stems >= cutFromStems * static_cast<std::int64_t>(in.counts.size());
    for (std::int32_t e = 0; e < in.counts.size(); ++e) maxShare_ = std::max(maxShare_, in.counts[e].busy);
    scratch.shares.room(3 * (static_cast<std::size_t>(maxShare_) + 1));
    layOutRelabelled();
    clamped_ = !factorsWithinOne();
  }

  // Rows made together: their totals are summed side by side. Wide rows go
  // one at a time, so that their scratch stays one row.
  std::int32_t block() const { return inRegisters_ ? rowBlock : 1; }

  // The records of rows n2 .. n2 + k - 1 (k <= block()), null where a row
  // received no weight, and their total weights.
  void build(std::int64_t n2, std::int32_t k, Pmf** records, double* totals) {
    double* rows = scratch_.row.room(static_cast<std::size_t>(block()) * static_cast<std::size_t>(width_));
    std::int32_t i = 0;
    if (inPairs())
      for (; i + 1 < k; i += 2) sumPair(n2 + i, rows + static_cast<std::ptrdiff_t>(i) * width_);
    for (; i < k; ++i) sumRow(n2 + i, rows + static_cast<std::ptrdiff_t>(i) * width_);
    recordsOf(rows, k, records, totals);
  }

 private:
  static constexpr std::int32_t rowBlock = 8;

  // Row n2's weights into row[0 .. width_ - 1].
  void sumRow(std::int64_t n2, double* row) {
    const bool stems = inRegisters_ && vectors_ <= stemRowVectors;
    // The terms are gathered from runs cut to the stems that reach the row.
    std::int32_t runs = stemRuns(n2, 1, stems ? runPerCount_ : dense_);
    const RowShare* shares = sharesOf(n2, 1);
    if (stems) {
      sumRowStems(scratch_.runs.get(), runs, n2 - aoffset_, A_, alength_, shares, service_, vectors_, clamped_, row);
    } else {
      std::int32_t terms = gather(runs, n2, shares);
      if (inRegisters_) {
        sumRowTerms(scratch_.terms.get(), terms, service_, vectors_, clamped_, row);
      } else {
        sumRunByRun(terms, row);
      }
    }
  }

  // Whether rows go two at a time (sumPair): narrow rows whose factors
  // need no clamp.
  bool inPairs() const { return inRegisters_ && width_ <= pairRowEntries() && !clamped_; }

  // Rows n2 and n2 + 1, as two calls of sumRow would make them, into rows
  // and rows + width_. Counts with several stems each have their runs cut to
  // the pair, and the kernel then tests no stem's range (it reads the
  // arrivals padded with a zero on each side).
  void sumPair(std::int64_t n2, double* rows) {
    std::int32_t runs = stemRuns(n2, 2, pairsPerCount_);
    const RowShare* first = sharesOf(n2, 1);
    const RowShare* second = sharesOf(n2 + 1, 2);
    const bool checked = !everyRunCut_;
    sumRowPairStems(scratch_.runs.get(), runs, n2 - aoffset_, checked ? A_ : paddedA_, alength_, first, second,
                    service_, vectors_, checked, rows);
  }

  // The records of k summed rows, in order, or null for a row without
  // weight; the totals of all their weights.
  void recordsOf(const double* rows, std::int32_t k, Pmf** records, double* totals) {
    const auto entries = static_cast<std::int32_t>(span_.entries());
    const double* starts[rowBlock];
    std::int32_t lengths[rowBlock];
    for (std::int32_t i = 0; i < k; ++i) {
      starts[i] = rows + static_cast<std::ptrdiff_t>(i) * width_;
      lengths[i] = entries;
    }
    sumRuns(starts, lengths, k, totals);
    for (std::int32_t i = 0; i < k; ++i) {
      const double* row = starts[i];
      records[i] = std::all_of(row, row + entries, [](double w) { return w == 0.0; })
                       ? nullptr
                       : pmfOfSummedWeights(owner_, span_.low, row, entries, totals[i]);
    }
  }

  // The service pmf and every relabelled pmf (its weights divided by their
  // total) over the span, zero outside; each stem points at its count's (or
  // at zeros).
  void layOutRelabelled() {
    std::int32_t made = 0;
    while (scratch_.relabels.get()[made].length >= 0) ++made;
    const double* zeros = nullptr;
    if (inRegisters_) {
      // The service, zeros, each relabelled pmf, and the arrivals with a zero
      // on each side.
      const std::size_t rows = static_cast<std::size_t>(width_) * (static_cast<std::size_t>(made) + 2);
      double* padded = scratch_.padded.zeroed(rows + static_cast<std::size_t>(alength_) + 2);
      std::copy(A_, A_ + alength_, padded + rows + 1);
      paddedA_ = padded + rows + 1;
      const Pmf* S = in_.service;
      std::copy(probabilities(S), probabilities(S) + S->simple.length, padded + (S->simple.offset - span_.low));
      service_ = padded;
      zeros = padded + width_;
      for (std::int32_t i = 0; i < made; ++i) {
        RelabelledPmf& f = scratch_.relabels.get()[i];
        double* at = padded + static_cast<std::size_t>(width_) * (static_cast<std::size_t>(i) + 2);
        divideRun(at + (f.offset - span_.low), f.numbers, f.length, f.total);
        f.numbers = at;  // from now on the padded numbers
      }
    } else {
      for (std::int32_t i = 0; i < made; ++i) {
        RelabelledPmf& f = scratch_.relabels.get()[i];
        double* numbers = scratch_.relabelled.get() + f.start;
        divideRun(numbers, numbers, f.length, f.total);
      }
    }
    const std::int32_t* relabelOf = scratch_.relabelOf.get();
    RowStem* stems = scratch_.stems.get();
    const std::int64_t count = scratch_.index.get()[in_.counts.size()];
    for (std::int64_t t = 0; t < count; ++t) {
      std::int32_t f = relabelOf[stems[t].count];
      stems[t].going = f >= 0 ? scratch_.relabels.get()[f].numbers : zeros;
    }
  }

  // Whether every factor of the rows' terms lies in [0, 1]: the arrival
  // probabilities, the stems' weights and the service's numbers. The shares
  // do by construction, and so do the relabelled numbers: weights of 0 or
  // more divided by their total, which is at least each of them. Their
  // products then do too, and the clamp at 1 changes no bit.
  bool factorsWithinOne() const {
    const Pmf* S = in_.service;
    return withinOne(A_, alength_) && withinOne(probabilities(S), S->simple.length) &&
           stemsWithinOne(scratch_.stems.get(), scratch_.index.get()[in_.counts.size()]);
  }

  // Only counts n with n - maxJ <= n2 - aoffset and n + alength - 1 >=
  // n2 - aoffset can reach n2 (0 <= k <= j <= maxJ); both bounds rise with
  // n2, so the window of such counts slides along the ascending counts.
  void slideCounts(std::int64_t n2) {
    const StateDepartures& counts = in_.counts;
    while (from_ < counts.size() && counts[from_].n + aoffset_ + alength_ - 1 < n2) ++from_;
    if (to_ < from_) to_ = from_;
    while (to_ < counts.size() && counts[to_].n + aoffset_ - counts.maxDepartures() <= n2) ++to_;
  }

  // The stems of the counts that may reach n2 (or, with rows 2, n2 or
  // n2 + 1), as runs per count if `perCount`, else as one run. A count
  // without self-returns has one stem per departure number j (dense) and
  // reaches n2 only with n - n2 + aoffset <= j <= that + alength - 1: its
  // run is cut to those.
  std::int32_t stemRuns(std::int64_t n2, std::int32_t rows, bool perCount) {
    slideCounts(n2);
    const std::int32_t from = from_;
    if (rows == 2) slideCounts(n2 + 1);
    const std::int64_t* start = scratch_.index.get();
    StemRun* runs = scratch_.runs.room(static_cast<std::size_t>(to_ - from));
    std::int32_t made = 0;
    std::int64_t stems = 0;
    everyRunCut_ = perCount && dense_;
    if (!perCount) {
      // Few stems per count: most of them reach the rows, and one run costs
      // less than cutting one per count.
      runs[made++] = {scratch_.stems.get() + start[from], static_cast<std::int32_t>(start[to_] - start[from])};
      pollInterrupt(rows * (start[to_] - start[from]) * width_);
      return made;
    }
    const std::int64_t last = n2 + rows - 1;
    for (std::int32_t e = from; e < to_; ++e) {
      std::int64_t begin = start[e];
      std::int64_t end = start[e + 1];
      const CountDepartures& c = in_.counts[e];
      if (dense_ && end - begin == c.length) {
        std::int64_t low = c.n - last + aoffset_;
        begin += std::max<std::int64_t>(0, low - c.offset);
        end = std::min<std::int64_t>(end, start[e] + (low + alength_ + rows - 1 - c.offset));
        if (begin >= end) continue;
      } else {
        everyRunCut_ = false;
      }
      runs[made++] = {scratch_.stems.get() + begin, static_cast<std::int32_t>(end - begin)};
      stems += end - begin;
    }
    pollInterrupt(rows * stems * width_);
    return made;
  }

  // The shares of row n2 by number of going-on servers g (at most the
  // largest number of busy servers): beta = g / min(servers, n2). One table
  // serves every row in which all servers are busy; the others get their own
  // (slot 1 or 2, one per row of a pair).
  const RowShare* sharesOf(std::int64_t n2, std::int32_t slot) {
    bool allBusy = n2 >= in_.servers;
    if (allBusy && fullShares_) return scratch_.shares.get();
    RowShare* shares = scratch_.shares.get() + (allBusy ? 0 : slot * (maxShare_ + 1));
    // n2 = 0 has no going-on server (beta 0); otherwise 0 < g / busy < 1
    // exactly for 0 < g < busy, and g / busy >= 1 from g = busy on: only
    // those g need the division.
    const std::int32_t busy = n2 == 0 ? maxShare_ + 1 : static_cast<std::int32_t>(allBusy ? in_.servers : n2);
    const std::int32_t divided = std::min(maxShare_ + 1, busy);
    shares[0] = {1.0, 0.0, freshTerm};
    for (std::int32_t g = 1; g < divided; ++g) {
      const double beta = n2 == 0 ? 0.0 : static_cast<double>(g) / static_cast<double>(busy);
      shares[g] = n2 == 0 ? RowShare{1.0, 0.0, freshTerm} : RowShare{1 - beta, beta, freshTerm | goingTerm};
    }
    for (std::int32_t g = std::max(1, divided); g <= maxShare_; ++g) shares[g] = {0.0, 1.0, goingTerm};
    fullShares_ = fullShares_ || allBusy;
    return shares;
  }

  // The terms of a row, one per stem that reaches it with positive arrival
  // probability. Without branches on the stems: each writes its term at the
  // next place, which only a kept one takes (the runs of dense counts are
  // cut to the row already, so their range test always holds).
  std::int32_t gather(std::int32_t runs, std::int64_t n2, const RowShare* shares) {
    std::size_t count = 0;
    for (std::int32_t u = 0; u < runs; ++u) count += static_cast<std::size_t>(scratch_.runs.get()[u].count);
    RowTerm* terms = scratch_.terms.room(count);
    std::int32_t made = 0;
    const auto alength = static_cast<std::uint64_t>(alength_);
    for (std::int32_t u = 0; u < runs; ++u)
      for (const RowStem& stem :
           std::span(scratch_.runs.get()[u].stems, static_cast<std::size_t>(scratch_.runs.get()[u].count))) {
        const auto a = static_cast<std::uint64_t>(n2 - aoffset_ - stem.base);
        const bool in = a < alength;
        const double Aa = A_[in ? a : 0];
        const double z = Aa * stem.weight;
        const RowShare& share = shares[stem.share];
        terms[made] = {stem.going, share.fresh * z, share.going * z, share.kind, stem.count};
        // A zero z gives terms of +0.0, and its count may have no going-on pmf laid out.
        made += static_cast<std::int32_t>(in & (Aa > 0) & (z != 0.0));
      }
    return made;
  }

  // Rows too wide for the registers: each term added run by run.
  void sumRunByRun(std::int32_t count, double* row) {
    std::fill(row, row + width_, 0.0);
    const Pmf* S = in_.service;
    const double* s = probabilities(S);
    for (std::int32_t t = 0; t < count; ++t) {
      const RowTerm& term = scratch_.terms.get()[t];
      if (term.kind & freshTerm) addScaledRun(row + (S->simple.offset - span_.low), s, term.fresh, S->simple.length);
      if (term.kind & goingTerm) {
        const RelabelledPmf& f = scratch_.relabels.get()[scratch_.relabelOf.get()[term.count]];
        addScaledRun(row + (f.offset - span_.low), f.numbers, term.goingWeight, f.length);
      }
    }
  }

  HObject* owner_;
  const MapInputs& in_;
  Span span_;
  MapScratch& scratch_;
  bool inRegisters_;
  std::int32_t vectors_;
  std::int32_t width_;
  const double* A_;
  std::int64_t aoffset_;
  std::int32_t alength_;
  const double* service_ = nullptr;
  const double* paddedA_ = nullptr;  // the arrivals, A[-1] and A[alength] zero (rows in registers)
  bool everyRunCut_ = false;         // the last runs made are cut to their rows, count by count
  bool dense_;           // no self-returns: a count's stems are its departure numbers
  bool runPerCount_;     // cut each count's stems to those that reach the row
  bool pairsPerCount_;   // the same for a pair of rows
  bool clamped_ = true;  // the kernels clamp each term at 1 (some factor lies outside [0, 1])
  std::int32_t maxShare_ = 0;
  bool fullShares_ = false;  // the table of the rows with every server busy is made
  std::int32_t from_ = 0;    // the counts that may reach the current row
  std::int32_t to_ = 0;
};

// The joint pmf of the rows first.. (records or null, with their totals),
// as a joint accumulator makes it from its children.
Pmf* jointOfRows(HObject* owner, std::int64_t first, Pmf* const* rows, const double* totals, std::int64_t count) {
  std::int64_t lo = 0;
  while (lo < count && rows[lo] == nullptr) ++lo;
  if (lo == count) return allocateEmptyJointPmf(owner, 2);
  std::int64_t hi = count - 1;
  while (rows[hi] == nullptr) --hi;
  auto m = static_cast<std::int32_t>(hi - lo + 1);
  Pmf* marginal = allocateSimplePmf(owner, static_cast<std::int32_t>(first + lo), m);
  Pmf* pmf = allocateJointPmf(owner, marginal, 2);
  double* p = probabilities(marginal);
  for (std::int32_t i = 0; i < m; ++i) {
    if (rows[lo + i] == nullptr) continue;
    conditionals(pmf)[i] = rows[lo + i];
    p[i] = totals[lo + i];
  }
  double sum = 0.0;
  for (std::int32_t i = 0; i < m; ++i) sum += p[i];
  divideRun(p, p, m, sum);
  return pmf;
}

}  // namespace

CountRange reachableCounts(const MapInputs& in) {
  CountRange range{INT64_MAX, INT64_MIN};
  if (in.returns.probability() <= 0) {
    // Without returns every departure number of a count's table is visited
    // (the table keeps no zero ends): j = offset .. offset + length - 1
    // reaches base n - j.
    for (std::int32_t e = 0; e < in.counts.size(); ++e) {
      const CountDepartures& c = in.counts[e];
      if (c.length <= 0) continue;
      range.low = std::min<std::int64_t>(range.low, static_cast<std::int64_t>(c.n) - (c.offset + c.length - 1));
      range.high = std::max<std::int64_t>(range.high, static_cast<std::int64_t>(c.n) - c.offset);
    }
  } else {
    forEachDepartureAndReturn(in.counts, in.returns,
                              [&](const CountDepartures& c, std::int32_t j, std::int32_t k, double) {
                                std::int64_t base = static_cast<std::int64_t>(c.n) - j + k;
                                range.low = std::min(range.low, base);
                                range.high = std::max(range.high, base);
                              });
  }
  if (range.low > range.high) return {1, 0};
  range.low += in.arrivals->simple.offset;
  range.high += static_cast<std::int64_t>(in.arrivals->simple.offset) + (in.arrivals->simple.length - 1);
  return range;
}

Pmf* partialMap(HObject* owner, const MapInputs& in, CountRange reach, MapScratch& scratch) {
  if (reach.low > reach.high) fail(msg::emptyPmf);  // nothing to put
  if (reach.high > INT32_MAX) fail(msg::outOfMemory);
  const std::int64_t width = reach.high - reach.low + 1;
  const double* A = probabilities(in.arrivals);
  const std::int32_t alength = in.arrivals->simple.length;
  const std::int64_t start = in.arrivals->simple.offset - reach.low;
  // Every combination as a stem at the position of its arrival number 0,
  // in the order of the loops, with each count's first stem.
  const std::int32_t size = in.counts.size();
  std::int64_t* first = scratch.index.room(static_cast<std::size_t>(size) + 1);
  std::size_t stems = 0;
  std::int32_t previous = 0;
  forEachDepartureAndReturn(in.counts, in.returns,
                            [&](const CountDepartures& c, std::int32_t j, std::int32_t k, double w) {
                              for (std::int32_t e = indexOf(in.counts, c); previous <= e; ++previous)
                                first[previous] = static_cast<std::int64_t>(stems);
                              scratch.stems.extend(stems + 1, stems)[stems] = {nullptr, start + c.n - j + k, w, 0, 0};
                              ++stems;
                            });
  for (; previous <= size; ++previous) first[previous] = static_cast<std::int64_t>(stems);
  const RowStem* stem = scratch.stems.get();
  if (!withinOne(A, alength) || !stemsWithinOne(stem, static_cast<std::int64_t>(stems))) {
    // The arrivals of one combination land on consecutive next counts.
    double* weights = scratch.weights.zeroed(static_cast<std::size_t>(width));
    for (std::size_t t = 0; t < stems; ++t) {
      pollInterrupt(alength);
      addScaledRun(weights + stem[t].base, A, stem[t].weight, alength);
    }
    return pmfOfWeights(owner, reach.low, weights, static_cast<std::int32_t>(width), nullptr);
  }
  // Without the clamp, countBlock next counts at a time in registers, each
  // summed over the stems in their order, as the runs above add them. The
  // stems of the counts that may reach a block slide along the ascending
  // counts: a count n's stems lie at n - maxJ .. n (0 <= k <= j <= maxJ).
  // Around the arrivals, zeros for every position a stem of those counts
  // reads.
  const std::int64_t maxJ = std::max(0, in.counts.maxDepartures());
  const std::int64_t pad = maxJ + countBlock;
  double* padded = scratch.padded.zeroed(static_cast<std::size_t>(alength + 2 * pad));
  std::copy(A, A + alength, padded + pad);
  const std::int64_t blocks = (width + countBlock - 1) / countBlock;
  double* weights = scratch.weights.room(static_cast<std::size_t>(blocks * countBlock));
  // Without returns a count's stems are its departure numbers j in order
  // (base n - j): with enough of them, each count's run is cut to the stems
  // that reach the block, the others adding only +0.0 there.
  const bool perCount = in.returns.probability() <= 0 && static_cast<std::int64_t>(stems) >= cutFromStems * size;
  StemRun* runs = scratch.runs.room(perCount ? static_cast<std::size_t>(size) : 1);
  std::int32_t from = 0;
  std::int32_t to = 0;
  for (std::int64_t at = 0; at < blocks * countBlock; at += countBlock) {
    while (from < size && start + in.counts[from].n + alength - 1 < at) ++from;
    if (to < from) to = from;
    while (to < size && start + in.counts[to].n - maxJ <= at + countBlock - 1) ++to;
    std::int32_t made = 0;
    std::int64_t count = 0;
    if (!perCount) {
      runs[made++] = {stem + first[from], static_cast<std::int32_t>(first[to] - first[from])};
      count = first[to] - first[from];
    }
    for (std::int32_t e = perCount ? from : to; e < to; ++e) {
      std::int64_t begin = first[e];
      std::int64_t end = first[e + 1];
      const CountDepartures& c = in.counts[e];
      if (end - begin == c.length) {
        // Base start + n - j reaches the block for at - alength + 1 <= base <= at + countBlock - 1.
        const std::int64_t low = start + c.n - at - (countBlock - 1);
        begin += std::max<std::int64_t>(0, low - c.offset);
        end = std::min<std::int64_t>(end, first[e] + (low + countBlock - 1 + alength - c.offset));
        if (begin >= end) continue;
      }
      runs[made++] = {stem + begin, static_cast<std::int32_t>(end - begin)};
      count += end - begin;
    }
    pollInterrupt(count * countBlock);
    sumCountBlock(runs, made, at, padded + pad, weights + at);
  }
  return pmfOfWeights(owner, reach.low, weights, static_cast<std::int32_t>(width), nullptr);
}

Pmf* fullMap(HObject* owner, const MapInputs& in, CountRange reach, std::int64_t low, std::int64_t high,
             MapScratch& scratch, std::int32_t registerEntries) {
  std::int64_t first = std::max(low, reach.low);
  std::int64_t last = std::min(high, reach.high);
  if (first > last || !layOutStems(in, first, last, scratch)) fail(msg::emptyPmf);
  RowBuilder rows(owner, in, rowSpan(in, scratch), registerEntries, scratch);
  const std::int64_t count = last - first + 1;
  Pmf** records = scratch.rows.room(static_cast<std::size_t>(count));
  double* totals = scratch.totals.room(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; i += rows.block()) {
    const auto k = static_cast<std::int32_t>(std::min<std::int64_t>(rows.block(), count - i));
    rows.build(first + i, k, records + i, totals + i);
  }
  return jointOfRows(owner, first, records, totals, count);
}

Pmf* nextState(HObject* owner, const MapInputs& in, MapScratch& scratch) {
  CountRange reach = reachableCounts(in);
  Pmf* partial = partialMap(owner, in, reach, scratch);
  std::int32_t low = computeLeftTail(partial, tailThreshold);
  std::int32_t high = computeRightTail(partial, tailThreshold);
  return fullMap(owner, in, reach, low, high, scratch);
}

}  // namespace hulvo
