// One time unit of the exact station, and the state of a reset. In a step:
// (1) every busy server whose remaining time is 1 finishes and its entity
// leaves; (2) a batch arrives; (3) free servers take waiting entities; (4)
// each new service draws its duration from the service pmf and every
// continuing one has a step less to go. Then the tail rule cuts the pmf of N
// and the kept states are renormalised.
//
// The work is done a tile of next counts at a time, in a scratch block that
// holds, for those counts, the states of every number of clocks:
// - departures and arrivals: the states of k clocks with exactly d ones are
//   one run of rows (clocks.h), which leaves as the rows of k - d clocks,
//   each count column shifted by d and spread over the arrival numbers;
// - new services, server by server: the rows of k clocks at the counts where
//   more than k servers are busy after the step take one more clock, drawn
//   from the service pmf, into the rows of k + 1 clocks (a monotone map
//   from tables built for the step);
// - the rows of each count's final number of clocks are copied into the new
//   state, divided by the kept mass.
// So a step holds the old and the new state, the tables and one tile.
#include <algorithm>
#include <cstring>

#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "runtime/compiler.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace hulvo {

namespace {

// Rows of every number of clocks from firstClocks to lastClocks over values
// 1..maxClock, one after the other.
struct RowBlock {
  std::int32_t firstClocks = 0;
  std::int32_t lastClocks = -1;
  std::int32_t maxClock = 1;
  ScratchArray<std::int64_t> starts;  // lastClocks - firstClocks + 2 entries
  std::int64_t start(std::int32_t k) const { return starts[static_cast<std::size_t>(k - firstClocks)]; }
  std::int64_t rows(std::int32_t k) const { return start(k + 1) - start(k); }
  std::int64_t total() const { return start(lastClocks + 1); }
};

void layOutRows(RowBlock& b, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t maxClock) {
  b.firstClocks = firstClocks;
  b.lastClocks = lastClocks;
  b.maxClock = maxClock;
  b.starts.reset(static_cast<std::size_t>(lastClocks - firstClocks + 2));
  std::uint64_t total = 0;
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    b.starts[static_cast<std::size_t>(k - firstClocks)] = static_cast<std::int64_t>(total);
    total += multisetCount(k, maxClock);
    if (total >= saturatedCount) fail(msg::outOfMemory);
  }
  b.starts[static_cast<std::size_t>(lastClocks - firstClocks + 1)] = static_cast<std::int64_t>(total);
}

// The rows of every number of clocks from `first` to `last` over values
// 1..m (m >= 1), saturating: the sum of C(k + m - 1, k) over k is
// C(last + m, last) - C(first - 1 + m, first - 1).
std::uint64_t rowsOfClockCounts(std::int32_t first, std::int32_t last, std::int32_t m) {
  if (first > last) return 0;
  const std::uint64_t upToLast = multisetCount(last, static_cast<std::int64_t>(m) + 1);
  if (upToLast >= saturatedCount) return saturatedCount;
  return upToLast - (first > 0 ? multisetCount(first - 1, static_cast<std::int64_t>(m) + 1) : 0);
}

// The tables keep row numbers in 32 bits: a group of more rows holds more
// states than any limit can allow.
void checkRowNumbers(std::uint64_t rows) {
  if (rows > (std::uint64_t{1} << 31)) fail(msg::stateLimitExceeded);
}

// Scratch beyond what the machine can give would be handed out by the
// kernel's overcommit and end the process when filled: refuse it first. A
// step holds two states besides.
void checkScratchBytes(std::uint64_t bytes) {
  if (bytes > physicalMemoryBytes() / 2) fail(msg::outOfMemory);
}

// bytes = count * size, saturating.
std::uint64_t bytesOf(std::uint64_t count, std::uint64_t size) {
  return count > saturatedCount / size ? saturatedCount : count * size;
}

// For each number of clocks k of a row block and each value of the service
// pmf's window, the row of k + 1 clocks that one more clock of that value
// makes of each row of k clocks: for k, value by value, row by row.
struct StartTables {
  RowBlock from;
  std::int32_t values = 0;  // the service window's length
  ScratchArray<std::int32_t> next;  // values x rows of `from`

  const std::int32_t* of(std::int32_t k) const { return next.get() + from.start(k) * values; }
};

void buildStartTables(StartTables& t, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t maxClock,
                      const Pmf* service, const RankTerms& terms) {
  layOutRows(t.from, firstClocks, lastClocks, maxClock);
  checkRowNumbers(multisetCount(static_cast<std::int64_t>(lastClocks) + 1, maxClock));
  t.values = service->simple.length;
  t.next.reset(static_cast<std::size_t>(t.from.total() * t.values));
  const std::size_t room = static_cast<std::size_t>(lastClocks) + 2;
  // Each number of clocks starts from all ones with every term 0, and puts
  // back only the positions its tuples changed: a group of one row costs
  // no more than its row, whatever its number of clocks.
  ScratchArray<std::int32_t> r(room);
  for (std::size_t q = 0; q < room; ++q) r[q] = 1;
  // For a tuple r of k clocks and a value v inserted after the clocks not
  // above it, at position p: the rank of the k + 1 clocks is the terms
  // before p (each with one more later position), the term of v, the term
  // of r[p] after v, and r's own terms after p.
  ScratchArray<std::int64_t> before(room);  // before[p]: terms of positions < p, one more later position
  // r's own terms of positions < p: those of positions >= p are the row's
  // number less these.
  ScratchArray<std::int64_t> within(room);
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    std::int32_t* out = t.next.get() + t.from.start(k) * t.values;
    const std::int64_t rows = t.from.rows(k);
    pollInterrupt(rows * t.values);
    std::int32_t changedFrom = k;  // positions changedFrom..k-1 of r, changedFrom+1..k of the terms
    for (std::int64_t row = 0;; ++row) {
      std::int32_t p = 0;
      for (std::int32_t j = 0; j < t.values; ++j) {
        const std::int32_t v = service->simple.offset + j;
        // The clocks not above v: r is sorted.
        p = static_cast<std::int32_t>(std::upper_bound(r.get() + p, r.get() + k, v) - r.get());
        std::int64_t rank = before[p] + terms.step(k - p, p == 0 ? 1 : r[p - 1], v);
        if (p < k) rank += terms.step(k - p - 1, v, r[p]) + (row - within[p + 1]);
        out[j * rows + row] = static_cast<std::int32_t>(rank);
      }
      // The next tuple changes position i and sets the later ones equal to
      // it, whose terms are then 0.
      // The last tuple (all maxClock) would be searched through to its start.
      if (row + 1 == rows) break;
      std::int32_t i = k - 1;
      while (r[i] >= maxClock) --i;
      changedFrom = std::min(changedFrom, i);
      const std::int32_t v = r[i] + 1;
      for (std::int32_t q = i; q < k; ++q) r[q] = v;
      const std::int32_t previous = i == 0 ? 1 : r[i - 1];
      const std::int64_t b = before[i] + terms.step(k - i, previous, v);
      const std::int64_t w = within[i] + terms.step(k - i - 1, previous, v);
      for (std::int32_t q = i + 1; q <= k; ++q) {
        before[q] = b;
        within[q] = w;
      }
    }
    for (std::int32_t q = changedFrom; q < k; ++q) r[q] = 1;
    for (std::int32_t q = changedFrom + 1; q <= k; ++q) before[q] = within[q] = 0;
  }
}

// The row of each multiset of k clocks with values 1..m among those with
// values 1..maxClock (maxClock >= m), for k from firstClocks to lastClocks;
// null (the identity) when m equals maxClock.
struct WiderRows {
  bool identity = true;
  RowBlock from;
  ScratchArray<std::int32_t> row;
  const std::int32_t* of(std::int32_t k) const { return identity ? nullptr : row.get() + from.start(k); }
};

void buildWiderRows(WiderRows& w, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t m,
                    std::int32_t maxClock, const RankTerms& terms) {
  w.identity = m == maxClock;
  if (w.identity) return;
  layOutRows(w.from, firstClocks, lastClocks, m < 1 ? 1 : m);
  checkRowNumbers(multisetCount(lastClocks, maxClock));
  w.row.reset(static_cast<std::size_t>(w.from.total()));
  const std::size_t room = static_cast<std::size_t>(lastClocks) + 1;
  // As in buildStartTables: all ones, and only the changed positions put back.
  ScratchArray<std::int32_t> r(room);
  for (std::size_t q = 0; q < room; ++q) r[q] = 1;
  ScratchArray<std::int64_t> before(room + 1);  // before[q]: the rank's terms of positions < q
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    if (multisetCount(k, m) == 0) continue;
    std::int32_t* out = w.row.get() + w.from.start(k);
    pollInterrupt(w.from.rows(k));
    std::int32_t changedFrom = k;
    *out++ = 0;
    // The next tuple changes position i and sets the later ones equal to
    // it, whose terms are then 0: its rank is before[i] plus one term.
    for (std::int64_t row = 1; row < w.from.rows(k); ++row) {
      std::int32_t i = k - 1;
      while (r[i] >= m) --i;
      changedFrom = std::min(changedFrom, i);
      std::int32_t v = r[i] + 1;
      for (std::int32_t q = i; q < k; ++q) r[q] = v;
      std::int64_t rank = before[i] + terms.step(k - i - 1, i == 0 ? 1 : r[i - 1], v);
      for (std::int32_t q = i + 1; q <= k; ++q) before[q] = rank;
      *out++ = static_cast<std::int32_t>(rank);
    }
    for (std::int32_t q = changedFrom; q < k; ++q) r[q] = 1;
    for (std::int32_t q = changedFrom + 1; q <= k; ++q) before[q] = 0;
  }
}

// The counts of a group with positive mass in one departure run.
struct RunMass {
  std::int32_t group;       // its group's index in the state
  std::int32_t departures;  // d: the run's clocks of value 1
  std::int64_t offset;    // into the masses
  std::int64_t firstRow;  // the run's rows in its group
  std::int64_t rows;
  std::int32_t first;     // first and last count with positive mass; first > last when none
  std::int32_t last;
};

// One pass of new services over the rows of k clocks of a tile: at the
// columns where `active`, every row gives each service value's share to the
// row of k + 1 clocks the tables name.
void startOneMore(double* tile, const RowBlock& rows, std::int32_t k, const StartTables& tables, const Pmf* service,
                  const double* active, std::int32_t width) {
  const double* S = probabilities(const_cast<Pmf*>(service));
  const std::int32_t* next = tables.of(k);
  const std::int64_t count = rows.rows(k);
  const double* from = tile + rows.start(k) * width;
  double* to = tile + rows.start(k + 1) * width;
  const std::int32_t values = tables.values;
  for (std::int64_t r = 0; r < count; ++r) {
    const double* x = from + r * width;
    bool any = false;
    for (std::int32_t t = 0; t < width; ++t) any |= x[t] != 0.0;
    if (!any) continue;
    for (std::int32_t j = 0; j < values; ++j) {
      if (!(S[j] > 0)) continue;
      double* y = to + static_cast<std::int64_t>(next[j * count + r]) * width;
      for (std::int32_t t = 0; t < width; ++t) y[t] += (S[j] * active[t]) * x[t];
    }
  }
}

// y[r * ystride + n] = x[r * xstride + n] * scale for n < span: rows of a
// tile into the new state.
HULVO_TARGET_CLONES("avx512f", "avx2", "default") void copyScaled(
    double* __restrict y, std::int64_t ystride, const double* __restrict x, std::int64_t xstride, std::int64_t rows,
    std::int64_t span, double scale) {
  // The rows lie a whole range of counts apart: claim their lines ahead.
  const std::int64_t ahead = 16 * ystride;
  for (std::int64_t r = 0; r < rows; ++r, x += xstride, y += ystride) {
    __builtin_prefetch(y + ahead, 1);
    __builtin_prefetch(y + ahead + span - 1, 1);
    for (std::int64_t n = 0; n < span; ++n) y[n] = x[n] * scale;
  }
}

// w[c] += e[r * stride + c] for every row r < rows and c < stride.
HULVO_TARGET_CLONES("avx512f", "avx2", "default") void addRows(double* __restrict w,
                                                                         const double* __restrict e,
                                                                         std::int64_t stride, std::int64_t rows) {
  for (std::int64_t r = 0; r < rows; ++r, e += stride)
    for (std::int64_t c = 0; c < stride; ++c) w[c] += e[c];
}

std::int32_t busyAfter(std::int32_t servers, std::int64_t n) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(servers, n));
}

// The tile width of the vector kernels: eight counts side by side.
constexpr std::int32_t lanes = 8;

// A tile's eight counts of one row, as one vector (split by the compiler
// where the processor's vectors are narrower).
typedef double Lanes __attribute__((vector_size(lanes * sizeof(double))));
#define HULVO_LOAD_LANES(v, p) std::memcpy(&(v), (p), sizeof(Lanes))
#define HULVO_STORE_LANES(p, v) std::memcpy((p), &(v), sizeof(Lanes))

// y[t] += sum over j of A[j] * b[t - j], t < lanes: the arrivals that bring
// one row's counts to the tile's counts (b at the count that arrives at the
// tile's first count with no arrival).
inline __attribute__((always_inline)) void arrivalsOfRow(double* __restrict y, const double* __restrict b,
                                                         const double* __restrict A, std::int32_t al) {
  // Four partial sums, so that the additions do not wait on each other.
  Lanes sum[4] = {};
  std::int32_t j = 0;
  for (; j + 4 <= al; j += 4)
    for (std::int32_t q = 0; q < 4; ++q) {
      Lanes v;
      HULVO_LOAD_LANES(v, b - (j + q));
      sum[q] += A[j + q] * v;
    }
  for (; j < al; ++j) {
    Lanes v;
    HULVO_LOAD_LANES(v, b - j);
    sum[0] += A[j] * v;
  }
  Lanes old;
  HULVO_LOAD_LANES(old, y);
  old += (sum[0] + sum[1]) + (sum[2] + sum[3]);
  HULVO_STORE_LANES(y, old);
}

// Rows copied at a time where a departure run's rows need zero padding.
constexpr std::int64_t paddedRows = 64;

// One departure run into a tile: row r of the run (entries e + r * stride,
// its counts from `first` to `last`) goes to tile row to[r] (r when to is
// null). `origin` is the count that reaches the tile's first count with no
// arrival; where the counts a row needs leave the group's range, the row is
// read through a zero-padded copy.
HULVO_TARGET_CLONES("avx512f", "avx2", "default") void arrivalsOfRun(
    double* tile, const std::int32_t* to, const double* e, std::int64_t stride, std::int64_t count,
    std::int64_t first, std::int64_t last, std::int64_t origin, const double* A, std::int32_t al, double* padded) {
  const std::int64_t lowest = origin - (al - 1);
  const std::int64_t highest = origin + (lanes - 1);
  if (lowest >= first && highest <= last) {
    const double* b = e + (origin - first);
    // The rows lie a whole range of counts apart: fetch a few rows ahead.
    const std::int64_t ahead = 16 * stride;
    const std::int64_t lead = -(al - 1);
    for (std::int64_t r = 0; r < count; ++r, b += stride) {
      __builtin_prefetch(b + ahead + lead);
      __builtin_prefetch(b + ahead + lead + 8);
      __builtin_prefetch(b + ahead + lead + 16);
      arrivalsOfRow(tile + (to ? to[r] : r) * lanes, b, A, al);
    }
    return;
  }
  // A chunk of rows is copied before any of them is read, so that the
  // vector loads never wait on the scalar stores of the copy.
  const std::int64_t from = std::max(lowest, first);
  const std::int64_t upto = std::min(highest, last);
  const std::int64_t width = al + lanes - 1;
  // Only the padding is zeroed: the copies write the same part of every row.
  for (std::int64_t r = 0; r < std::min(paddedRows, count); ++r) {
    double* copy = padded + r * width;
    for (std::int64_t q = 0; q < from - lowest; ++q) copy[q] = 0;
    for (std::int64_t q = upto - lowest + 1; q < width; ++q) copy[q] = 0;
  }
  for (std::int64_t r0 = 0; r0 < count; r0 += paddedRows) {
    const std::int64_t chunk = std::min<std::int64_t>(paddedRows, count - r0);
    for (std::int64_t r = 0; r < chunk; ++r) {
      const double* row = e + (r0 + r) * stride;
      double* copy = padded + r * width;
      for (std::int64_t n = from; n <= upto; ++n) copy[n - lowest] = row[n - first];
    }
    for (std::int64_t r = 0; r < chunk; ++r)
      arrivalsOfRow(tile + (to ? to[r0 + r] : r0 + r) * lanes, padded + r * width + (al - 1), A, al);
  }
}

// startOneMore on a tile of full width: coefficient[j * lanes + t] is the
// service pmf's j-th entry where column t takes one more clock, else 0;
// `positive` lists the entries above 0.
HULVO_TARGET_CLONES("avx512f", "avx2", "default") void startOneMoreInTile(
    const double* __restrict from, double* __restrict to, std::int64_t count, const std::int32_t* next,
    const std::int32_t* positive, std::int32_t positives, const double* coefficient) {
  // Value by value: the rows of k + 1 clocks are then met in ascending order.
  for (std::int32_t q = 0; q < positives; ++q) {
    const std::int32_t j = positive[q];
    const std::int32_t* column = next + j * count;
    Lanes c;
    HULVO_LOAD_LANES(c, coefficient + j * lanes);
    const double* x = from;
    for (std::int64_t r = 0; r < count; ++r, x += lanes) {
      double* y = to + static_cast<std::int64_t>(column[r]) * lanes;
      Lanes v;
      Lanes old;
      HULVO_LOAD_LANES(v, x);
      HULVO_LOAD_LANES(old, y);
      old += c * v;
      HULVO_STORE_LANES(y, old);
    }
  }
}

}  // namespace

ClockState* stepClocks(HObject* h, ClockState* s, Pmf* arrivals, Pmf* service, std::int32_t servers,
                       std::int64_t stateLimit) {
  const std::int32_t M = s->maxClock;
  const std::int32_t smax = service->simple.offset + (service->simple.length - 1);
  const std::int32_t Mp = std::max(std::max(M - 1, smax), 1);
  const std::int32_t ao = arrivals->simple.offset;
  const std::int32_t al = arrivals->simple.length;
  const double* A = probabilities(arrivals);
  const ClockGroup* groups = groupsOf(s);
  const double* entries = entriesOf(s);

  // (1) The mass of every count in every departure run. Only runs with rows
  // are kept: with clocks of value 1 alone, a group has one run.
  std::int64_t runCount = 0;
  std::int64_t runsTotal = 0;
  std::int32_t maxClocks = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    if (groups[i].counts == 0) continue;
    std::int32_t k = s->firstClocks + i;
    maxClocks = std::max(maxClocks, k);
    const std::int64_t runsOfGroup = M > 1 ? static_cast<std::int64_t>(k) + 1 : 1;
    runCount += runsOfGroup;
    runsTotal += runsOfGroup * groups[i].counts;
  }
  ScratchArray<double> masses(static_cast<std::size_t>(runsTotal));
  ScratchArray<RunMass> runs(static_cast<std::size_t>(runCount));
  std::int64_t runsWithMass = 0;
  std::int64_t lowest = INT64_MAX;
  std::int64_t highest = INT64_MIN;
  std::int32_t minLeft = INT32_MAX;  // the fewest and most clocks left by a run with mass
  std::int32_t maxLeft = 0;
  {
    std::int64_t offset = 0;
    for (std::int32_t i = 0; i < s->groupCount; ++i) {
      const ClockGroup& g = groups[i];
      if (g.counts == 0) continue;
      std::int32_t k = s->firstClocks + i;
      for (std::int32_t d = M > 1 ? 0 : k; d <= k; ++d) {
        RunMass& run = runs[static_cast<std::size_t>(runsWithMass)];
        run.group = i;
        run.departures = d;
        run.offset = offset;
        double* w = masses.get() + offset;
        run.firstRow = static_cast<std::int64_t>(departureRunStart(k, d, M));
        run.rows = static_cast<std::int64_t>(multisetCount(k - d, M - 1));
        pollInterrupt(run.rows * g.counts);
        addRows(w, entries + g.start + run.firstRow * g.counts, g.counts, run.rows);
        run.first = 0;
        run.last = g.counts - 1;
        while (run.first <= run.last && !(w[run.first] > 0)) ++run.first;
        while (run.last >= run.first && !(w[run.last] > 0)) --run.last;
        if (run.first > run.last) {  // the next run sums into the same place
          std::fill(w, w + g.counts, 0.0);
          continue;
        }
        offset += g.counts;
        ++runsWithMass;
        minLeft = std::min(minLeft, k - d);
        maxLeft = std::max(maxLeft, k - d);
        lowest = std::min<std::int64_t>(lowest, static_cast<std::int64_t>(g.firstCount) + run.first - d);
        highest = std::max<std::int64_t>(highest, static_cast<std::int64_t>(g.firstCount) + run.last - d);
      }
    }
  }
  if (lowest > highest) fail(msg::emptyPmf);
  lowest += ao;
  highest += static_cast<std::int64_t>(ao) + (al - 1);
  if (highest > INT32_MAX) fail(msg::outOfMemory);  // no window holds such a count

  // (2) The pmf of the next count and the tail rule.
  SimpleAccumulator partialSums(h);
  double* next = partialSums.reserve(static_cast<std::int32_t>(lowest), static_cast<std::int32_t>(highest));
  for (std::int64_t q = 0; q < runsWithMass; ++q) {
    const RunMass& run = runs[static_cast<std::size_t>(q)];
    const ClockGroup& g = groups[run.group];
    const std::int32_t d = run.departures;
    const double* w = masses.get() + run.offset;
    pollInterrupt(static_cast<std::int64_t>(run.last - run.first + 1) * al);
    for (std::int32_t c = run.first; c <= run.last; ++c) {
      if (!(w[c] > 0)) continue;
      double* t = next + (static_cast<std::int64_t>(g.firstCount) + c - d + ao - lowest);
      for (std::int32_t j = 0; j < al; ++j)
        if (A[j] > 0) t[j] += A[j] * w[c];
    }
  }
  Pmf* partial = partialSums.toPmf();
  const std::int32_t low = computeLeftTail(partial, tailThreshold);
  const std::int32_t high = computeRightTail(partial, tailThreshold);
  double kept = 0;
  for (std::int64_t n = low; n <= high; ++n) kept += next[n - lowest];

  // (3) The new state's layout: each next count's final number of clocks.
  // Its groups lie between the fewest clocks a run leaves and the most that
  // are busy after the step.
  ClockLayout layout;
  startLayout(layout, Mp, minLeft, std::max(maxLeft, busyAfter(servers, high)));
  std::int32_t fewestLeft = INT32_MAX;  // the fewest and most clocks left by a run that reaches the kept counts
  std::int32_t mostLeft = 0;
  for (std::int64_t q = 0; q < runsWithMass; ++q) {
    const RunMass& run = runs[static_cast<std::size_t>(q)];
    const ClockGroup& g = groups[run.group];
    const std::int32_t k = s->firstClocks + run.group;
    const std::int32_t d = run.departures;
    std::int64_t from = std::max<std::int64_t>(low, static_cast<std::int64_t>(g.firstCount) + run.first - d + ao);
    std::int64_t to =
        std::min<std::int64_t>(high, static_cast<std::int64_t>(g.firstCount) + run.last - d + ao + (al - 1));
    if (from > to) continue;
    fewestLeft = std::min(fewestLeft, k - d);
    mostLeft = std::max(mostLeft, k - d);
    pollInterrupt(to - from + 1);
    for (std::int64_t n = from; n <= to; ++n)
      includeCount(layout, std::max(k - d, busyAfter(servers, n)), static_cast<std::int32_t>(n));
  }
  trimLayout(layout);
  std::uint64_t states = layoutStates(layout);
  if (stateLimit < 0 || states > static_cast<std::uint64_t>(stateLimit)) fail(msg::stateLimitExceeded);
  const std::int32_t lastGroup = layout.firstClocks + layout.groupCount - 1;
  // Every row the tables name is one of at most the largest group's.
  checkRowNumbers(multisetCount(lastGroup, Mp));

  // (4) Tables of the step, for the numbers of clocks it reaches: from the
  // fewest left after departures to the new state's most.
  const std::int32_t startsUpTo = std::min(busyAfter(servers, high), lastGroup);
  // The tile's width is chosen as when the tile held every number of clocks
  // up to the old state's most: the width orders each count's sums, and so
  // the results stay what they were.
  const std::uint64_t widthRows =
      rowsOfClockCounts(fewestLeft, std::max(maxClocks, busyAfter(servers, high)), Mp);
  std::int32_t width = lanes;
  while (width > 1 && widthRows > (std::uint64_t{1} << 18) / static_cast<std::uint64_t>(width)) width /= 2;
  const std::uint64_t tileRows = rowsOfClockCounts(fewestLeft, lastGroup, Mp);
  const std::uint64_t tableRows = startsUpTo > fewestLeft ? rowsOfClockCounts(fewestLeft, startsUpTo - 1, Mp) : 0;
  const std::uint64_t widerRows = M - 1 == Mp ? 0 : rowsOfClockCounts(fewestLeft, mostLeft, std::max(M - 1, 1));
  const std::uint64_t stateBytes =
      clockStateHeader + sizeof(ClockGroup) * static_cast<std::uint64_t>(layout.groupCount) + bytesOf(states, 8);
  checkScratchBytes(bytesOf(tileRows, 8 * static_cast<std::uint64_t>(width)) +
                    bytesOf(tableRows, 4 * static_cast<std::uint64_t>(service->simple.length)) +
                    bytesOf(widerRows, 4) + stateBytes);
  RankTerms b(lastGroup + 1, Mp);
  WiderRows wider;
  buildWiderRows(wider, fewestLeft, mostLeft, M - 1, Mp, b);
  StartTables tables;
  if (startsUpTo > fewestLeft) buildStartTables(tables, fewestLeft, startsUpTo - 1, Mp, service, b);
  RowBlock rows;
  layOutRows(rows, fewestLeft, lastGroup, Mp);
  // Every entry is written by the copy at the end of its count's tile.
  ClockState* result = allocateUnfilledClockState(h, layout);

  // (5) Tile by tile.
  // Rows of a tile start on cache lines.
  ScratchArray<double> tileBlock(static_cast<std::size_t>(rows.total() * width) + lanes);
  double* const tile = reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(tileBlock.get()) + 63) &
                                                 ~static_cast<std::uintptr_t>(63));
  const double scale = 1.0 / kept;
  const ClockGroup* out = groupsOf(result);
  double* outEntries = entriesOf(result);
  double active[lanes];
  const double* S = probabilities(service);
  ScratchArray<double> coefficient(static_cast<std::size_t>(service->simple.length) * lanes);
  ScratchArray<std::int32_t> positive(static_cast<std::size_t>(service->simple.length));
  std::int32_t positives = 0;
  for (std::int32_t j = 0; j < service->simple.length; ++j)
    if (S[j] > 0) positive[static_cast<std::size_t>(positives++)] = j;
  ScratchArray<double> padded(static_cast<std::size_t>(paddedRows * (al + lanes)));
  for (std::int64_t t0 = low; t0 <= high; t0 += width) {
    const std::int32_t w = static_cast<std::int32_t>(std::min<std::int64_t>(width, high - t0 + 1));
    pollInterrupt(rows.total() * width);
    std::memset(tile, 0, sizeof(double) * static_cast<std::size_t>(rows.total() * width));
    // Departures and arrivals.
    for (std::int64_t q = 0; q < runsWithMass; ++q) {
      const RunMass& run = runs[static_cast<std::size_t>(q)];
      const ClockGroup& g = groups[run.group];
      const std::int32_t k = s->firstClocks + run.group;
      const std::int32_t d = run.departures;
      const std::int64_t lastCount = static_cast<std::int64_t>(g.firstCount) + g.counts - 1;
      std::int64_t reachLow = static_cast<std::int64_t>(g.firstCount) + run.first - d + ao;
      std::int64_t reachHigh = static_cast<std::int64_t>(g.firstCount) + run.last - d + ao + (al - 1);
      if (reachHigh < t0 || reachLow > t0 + w - 1) continue;
      const std::int32_t left = k - d;
      const std::int64_t first = run.firstRow;
      const std::int64_t count = run.rows;
      pollInterrupt(count * al * width);
      const std::int32_t* widerRow = wider.of(left);
      double* into = tile + rows.start(left) * width;
      const double* e = entries + g.start + first * g.counts;
      if (width == lanes) {
        arrivalsOfRun(into, widerRow, e, g.counts, count, g.firstCount, lastCount, t0 + d - ao, A, al,
                      padded.get());
        continue;
      }
      for (std::int64_t r = 0; r < count; ++r, e += g.counts) {
        double* y = into + (widerRow ? widerRow[r] : r) * width;
        for (std::int32_t t = 0; t < w; ++t) {
          // Counts n with n - d + a = t0 + t for the arrival numbers a.
          double sum = 0;
          std::int64_t n = t0 + t + d - ao;
          for (std::int32_t j = 0; j < al; ++j, --n) {
            if (n > lastCount) continue;
            if (n < g.firstCount) break;
            sum += A[j] * e[n - g.firstCount];
          }
          y[t] += sum;
        }
      }
    }
    // New services, one more server at a time.
    for (std::int32_t k = fewestLeft; k < startsUpTo; ++k) {
      bool any = false;
      for (std::int32_t t = 0; t < width; ++t) {
        active[t] = t < w && busyAfter(servers, t0 + t) > k ? 1.0 : 0.0;
        any |= active[t] != 0.0;
      }
      if (!any) continue;
      pollInterrupt(rows.rows(k) * positives * width);
      if (width != lanes) {
        startOneMore(tile, rows, k, tables, service, active, width);
        continue;
      }
      for (std::int32_t j = 0; j < service->simple.length; ++j)
        for (std::int32_t t = 0; t < lanes; ++t) coefficient[j * lanes + t] = S[j] * active[t];
      startOneMoreInTile(tile + rows.start(k) * lanes, tile + rows.start(k + 1) * lanes, rows.rows(k),
                         tables.of(k), positive.get(), positives, coefficient.get());
    }
    // Each count's final rows into the new state.
    for (std::int32_t gi = 0; gi < result->groupCount; ++gi) {
      const ClockGroup& g = out[gi];
      if (g.counts == 0) continue;
      std::int32_t k = result->firstClocks + gi;
      std::int64_t from = std::max<std::int64_t>(t0, g.firstCount);
      std::int64_t to = std::min<std::int64_t>(t0 + w - 1, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
      // Only counts where no more servers start keep these rows (those that
      // do start more come after them).
      while (to >= from && k < busyAfter(servers, to)) --to;
      if (from > to) continue;
      pollInterrupt(rows.rows(k) * (to - from + 1));
      copyScaled(outEntries + g.start + (from - g.firstCount), g.counts,
                 tile + rows.start(k) * width + (from - t0), width, rows.rows(k), to - from + 1, scale);
    }
  }
  return result;
}

ClockState* freshClocks(HObject* h, Pmf* service, std::int32_t servers, std::int32_t k, std::int64_t stateLimit) {
  const std::int32_t smax = service->simple.offset + (service->simple.length - 1);
  const std::int32_t busy = busyAfter(servers, k);
  ClockLayout layout;
  startLayout(layout, smax, busy, busy);
  includeCount(layout, busy, k);
  std::uint64_t states = layoutStates(layout);
  if (stateLimit < 0 || states > static_cast<std::uint64_t>(stateLimit)) fail(msg::stateLimitExceeded);
  const std::int32_t Mp = layout.maxClock;
  checkRowNumbers(states);
  // The busy servers start one at a time, through every number of clocks.
  const std::uint64_t columnRows = rowsOfClockCounts(0, busy, Mp);
  checkScratchBytes(bytesOf(columnRows, 8 + 4 * static_cast<std::uint64_t>(service->simple.length)) +
                    clockStateHeader + sizeof(ClockGroup) + bytesOf(states, 8));
  RankTerms b(busy + 1, Mp);
  StartTables tables;
  if (busy > 0) buildStartTables(tables, 0, busy - 1, Mp, service, b);
  RowBlock rows;
  layOutRows(rows, 0, busy, Mp);
  ScratchArray<double> column(static_cast<std::size_t>(rows.total()));
  column[0] = 1.0;
  double active[1] = {1.0};
  for (std::int32_t c = 0; c < busy; ++c) {
    pollInterrupt(rows.rows(c) * service->simple.length);
    startOneMore(column.get(), rows, c, tables, service, active, 1);
  }
  ClockState* result = allocateClockState(h, layout);
  const double* x = column.get() + rows.start(busy);
  double* y = entriesOf(result);
  for (std::int64_t r = 0; r < rows.rows(busy); ++r) y[r] = x[r];
  return result;
}

}  // namespace hulvo
