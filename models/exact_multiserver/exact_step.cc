// One time unit of the exact station, and the state of a reset. In a step:
// every busy server whose remaining time is 1 finishes and its entity
// leaves; a batch arrives; free servers take waiting entities; each new
// service draws its duration from the service pmf and every continuing one
// has a step less to go. Then the tail rule cuts the pmf of N and the kept
// states are renormalised.
//
// The step runs in five phases:
// (1) departure runs: the states of k clocks with exactly d ones are one run
//     of rows (clocks.h), which leaves as the rows of k - d clocks; the mass
//     of each run at each count;
// (2) the pmf of the next count, from the runs' masses and the arrivals, and
//     the tail rule on it;
// (3) the new state's layout: each kept next count's final number of clocks,
//     checked against the state limit;
// (4) the tables of the step, for the numbers of clocks it reaches: where
//     one more clock takes each row (StartTables) and, read the other way,
//     the rows each row gathers its new services from (StartSources), both
//     kept for the next step of the same shape (StepScratch); where the rows
//     of shorter clocks lie among the new state's (WiderRows);
// (5) number of clocks by number of clocks, ascending, row by row over the
//     kept counts (all of them at once unless the rows kept are many):
//     - departures and arrivals: the rows of the runs that leave k clocks,
//       each count shifted by its departures and spread over the arrival
//       numbers (the runs' rows are met in order, as the rows they make);
//     - new services: at the counts where more than k - 1 servers are busy
//       after the step, the rows of k - 1 clocks that one more clock of each
//       service value makes this row from (the start tables read the other
//       way), each times that value's probability (value by value, or row
//       by row of k - 1 clocks where the rows are many: StepTables);
//     - the row, divided by the kept mass, into the new state where k is its
//       counts' final number of clocks, whole; kept where more servers
//       start, for k + 1.
//     Each entry's sums keep one order: arrivals run by run, then new
//     services.
// So a step reads the old state once more after (1), writes the new one
// once, and holds the tables and the rows of two numbers of clocks.
#include <algorithm>
#include <cstring>

#include "models/common/scratch.h"
#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_kernels.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"
#include "runtime/memory.h"

namespace hulvo {

namespace {

std::int32_t busyAfter(std::int32_t servers, std::int64_t n) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(servers, n));
}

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

void layOutRows(RowBlock& block, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t maxClock) {
  block.firstClocks = firstClocks;
  block.lastClocks = lastClocks;
  block.maxClock = maxClock;
  block.starts.reset(static_cast<std::size_t>(lastClocks - firstClocks + 2));
  std::uint64_t total = 0;
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    block.starts[static_cast<std::size_t>(k - firstClocks)] = static_cast<std::int64_t>(total);
    total += multisetCount(k, maxClock);
    if (total >= saturatedCount) fail(msg::outOfMemory);
  }
  block.starts[static_cast<std::size_t>(lastClocks - firstClocks + 1)] = static_cast<std::int64_t>(total);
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

// A simple pmf's window of positive and zero probabilities.
struct Window {
  std::int32_t first;
  std::int32_t length;
  const double* p;
};

Window windowOf(Pmf* pmf) { return {pmf->simple.offset, pmf->simple.length, probabilities(pmf)}; }

// For each number of clocks k of a row block and each value of the service
// pmf's window, the row of k + 1 clocks that one more clock of that value
// makes of each row of k clocks: for k, value by value, row by row.
struct StartTables {
  RowBlock from;
  std::int32_t values = 0;          // the service window's length
  ScratchArray<std::int32_t> next;  // values x rows of `from`

  const std::int32_t* of(std::int32_t k) const { return next.get() + from.start(k) * values; }
};

// Each number of clocks starts from the tuple of all ones, whose terms are
// all 0, and puts back only the positions its later tuples changed: a group
// of one row costs no more than that row, whatever its number of clocks.
void buildStartTables(StartTables& tables, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t maxClock,
                      const Window& service, const RankTerms& terms) {
  layOutRows(tables.from, firstClocks, lastClocks, maxClock);
  checkRowNumbers(multisetCount(static_cast<std::int64_t>(lastClocks) + 1, maxClock));
  tables.values = service.length;
  tables.next.reset(static_cast<std::size_t>(tables.from.total() * tables.values));
  const std::size_t room = static_cast<std::size_t>(lastClocks) + 2;
  ScratchArray<std::int32_t> clocks(room);  // the tuple of the row
  for (std::size_t q = 0; q < room; ++q) clocks[q] = 1;
  // For a tuple of k clocks and a value v inserted after the clocks not
  // above it, at position p: the rank of the k + 1 clocks is the terms
  // before p (each with one more later position), the term of v, the term
  // of clocks[p] after v, and the tuple's own terms after p.
  ScratchArray<std::int64_t> before(room);  // before[p]: terms of positions < p, one more later position
  // The tuple's own terms of positions < p: those of positions >= p are the
  // row's number less these.
  ScratchArray<std::int64_t> within(room);
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    std::int32_t* out = tables.next.get() + tables.from.start(k) * tables.values;
    const std::int64_t rows = tables.from.rows(k);
    std::int32_t changedFrom = k;  // positions changedFrom..k-1 of the tuple, changedFrom+1..k of the terms
    for (std::int64_t row = 0;; ++row) {
      // A group may hold millions of rows: polled every 64 of them.
      if (row % 64 == 0) pollInterrupt(64 * tables.values);
      std::int32_t p = 0;
      for (std::int32_t j = 0; j < tables.values; ++j) {
        const std::int32_t value = service.first + j;
        // The clocks not above the value (the tuple is sorted): all of them
        // at once where the largest is not, as with clocks of one value.
        if (k == 0 || clocks[k - 1] <= value)
          p = k;
        else
          while (clocks[p] <= value) ++p;
        std::int64_t rank = before[p] + terms.step(k - p, p == 0 ? 1 : clocks[p - 1], value);
        if (p < k) rank += terms.step(k - p - 1, value, clocks[p]) + (row - within[p + 1]);
        out[j * rows + row] = static_cast<std::int32_t>(rank);
      }
      // The last tuple (all maxClock) would be searched through to its start.
      if (row + 1 == rows) break;
      // The next tuple changes position i and sets the later ones equal to
      // it, whose terms are then 0.
      std::int32_t i = k - 1;
      while (clocks[i] >= maxClock) --i;
      changedFrom = std::min(changedFrom, i);
      const std::int32_t value = clocks[i] + 1;
      for (std::int32_t q = i; q < k; ++q) clocks[q] = value;
      const std::int32_t previous = i == 0 ? 1 : clocks[i - 1];
      const std::int64_t beforeLater = before[i] + terms.step(k - i, previous, value);
      const std::int64_t withinLater = within[i] + terms.step(k - i - 1, previous, value);
      for (std::int32_t q = i + 1; q <= k; ++q) {
        before[q] = beforeLater;
        within[q] = withinLater;
      }
    }
    for (std::int32_t q = changedFrom; q < k; ++q) clocks[q] = 1;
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

// As buildStartTables: from all ones, and only the changed positions put back.
void buildWiderRows(WiderRows& wider, std::int32_t firstClocks, std::int32_t lastClocks, std::int32_t m,
                    std::int32_t maxClock, const RankTerms& terms) {
  wider.identity = m == maxClock;
  if (wider.identity) return;
  layOutRows(wider.from, firstClocks, lastClocks, m < 1 ? 1 : m);
  checkRowNumbers(multisetCount(lastClocks, maxClock));
  wider.row.reset(static_cast<std::size_t>(wider.from.total()));
  const std::size_t room = static_cast<std::size_t>(lastClocks) + 1;
  ScratchArray<std::int32_t> clocks(room);
  for (std::size_t q = 0; q < room; ++q) clocks[q] = 1;
  ScratchArray<std::int64_t> before(room + 1);  // before[q]: the rank's terms of positions < q
  for (std::int32_t k = firstClocks; k <= lastClocks; ++k) {
    if (multisetCount(k, m) == 0) continue;
    std::int32_t* out = wider.row.get() + wider.from.start(k);
    std::int32_t changedFrom = k;
    *out++ = 0;
    // The next tuple changes position i and sets the later ones equal to
    // it, whose terms are then 0: its rank is before[i] plus one term.
    for (std::int64_t row = 1; row < wider.from.rows(k); ++row) {
      if (row % 64 == 0) pollInterrupt(64);
      std::int32_t i = k - 1;
      while (clocks[i] >= m) --i;
      changedFrom = std::min(changedFrom, i);
      const std::int32_t value = clocks[i] + 1;
      for (std::int32_t q = i; q < k; ++q) clocks[q] = value;
      const std::int64_t rank = before[i] + terms.step(k - i - 1, i == 0 ? 1 : clocks[i - 1], value);
      for (std::int32_t q = i + 1; q <= k; ++q) before[q] = rank;
      *out++ = static_cast<std::int32_t>(rank);
    }
    for (std::int32_t q = changedFrom; q < k; ++q) clocks[q] = 1;
    for (std::int32_t q = changedFrom + 1; q <= k; ++q) before[q] = 0;
  }
}

// ---- (1) Departure runs

// The rows of a group with d clocks at 1, which finish this step, and the
// counts where they hold mass.
struct DepartureRun {
  const ClockGroup* group;
  std::int32_t clocks;      // k, the group's number of clocks
  std::int32_t departures;  // d
  std::int64_t firstRow;    // the run's rows in its group
  std::int64_t rows;
  const double* entries;     // its first row in the state
  const double* mass;        // the run's mass at each of the group's counts
  std::int32_t firstColumn;  // the first and last of those with positive mass
  std::int32_t lastColumn;
  std::int64_t lowestReached;  // the next counts it reaches with the arrivals
  std::int64_t highestReached;

  std::int32_t clocksLeft() const { return clocks - departures; }
  // The count after departures of the group's column c.
  std::int64_t countLeft(std::int64_t column) const {
    return static_cast<std::int64_t>(group->firstCount) + column - departures;
  }
};

struct DepartureRuns {
  ScratchArray<DepartureRun> runs;  // those with mass, group by group, by departures within a group
  std::int64_t count = 0;
  ScratchArray<double> masses;
  std::int64_t lowestLeft = INT64_MAX;  // the counts after departures with mass
  std::int64_t highestLeft = INT64_MIN;
  std::int32_t fewestClocksLeft = INT32_MAX;  // and their numbers of clocks
  std::int32_t mostClocksLeft = 0;
  std::int32_t mostClocks = 0;  // the old state's
};

// Every run of the state with mass. A group of k clocks has the runs of d =
// 0..k departures, each of C(k - d + m - 2, k - d) rows for clocks up to m;
// with clocks of value 1 alone, only the run of k.
void findDepartureRuns(DepartureRuns& found, ClockState* s, const Window& arrivals) {
  const std::int32_t maxClock = s->maxClock;
  const ClockGroup* groups = groupsOf(s);
  const double* entries = entriesOf(s);
  std::int64_t runs = 0;
  std::int64_t masses = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    if (groups[i].counts == 0) continue;
    const std::int32_t k = s->firstClocks + i;
    found.mostClocks = std::max(found.mostClocks, k);
    const std::int64_t runsOfGroup = maxClock > 1 ? static_cast<std::int64_t>(k) + 1 : 1;
    runs += runsOfGroup;
    masses += runsOfGroup * groups[i].counts;
  }
  found.masses.reset(static_cast<std::size_t>(masses));
  found.runs.reset(static_cast<std::size_t>(runs));
  double* mass = found.masses.get();
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groups[i];
    if (g.counts == 0) continue;
    const std::int32_t k = s->firstClocks + i;
    for (std::int32_t d = maxClock > 1 ? 0 : k; d <= k; ++d) {
      DepartureRun& run = found.runs[static_cast<std::size_t>(found.count)];
      run.group = &g;
      run.clocks = k;
      run.departures = d;
      run.firstRow = static_cast<std::int64_t>(departureRunStart(k, d, maxClock));
      run.rows = static_cast<std::int64_t>(multisetCount(k - d, maxClock - 1));
      run.entries = entries + g.start + run.firstRow * g.counts;
      run.mass = mass;
      pollInterrupt(run.rows * g.counts);
      addRows(mass, run.entries, g.counts, run.rows);
      run.firstColumn = 0;
      run.lastColumn = g.counts - 1;
      while (run.firstColumn <= run.lastColumn && !(mass[run.firstColumn] > 0)) ++run.firstColumn;
      while (run.lastColumn >= run.firstColumn && !(mass[run.lastColumn] > 0)) --run.lastColumn;
      if (run.firstColumn > run.lastColumn) {  // the next run sums into the same place
        std::fill(mass, mass + g.counts, 0.0);
        continue;
      }
      run.lowestReached = run.countLeft(run.firstColumn) + arrivals.first;
      run.highestReached = run.countLeft(run.lastColumn) + arrivals.first + (arrivals.length - 1);
      mass += g.counts;
      ++found.count;
      found.fewestClocksLeft = std::min(found.fewestClocksLeft, run.clocksLeft());
      found.mostClocksLeft = std::max(found.mostClocksLeft, run.clocksLeft());
      found.lowestLeft = std::min(found.lowestLeft, run.countLeft(run.firstColumn));
      found.highestLeft = std::max(found.highestLeft, run.countLeft(run.lastColumn));
    }
  }
}

// Calls visit(run) for every departure run with mass, group by group and by
// departures within a group; before each, polls for an interrupt with
// work(run), the units the visit is about to do.
template <class Work, class Visit>
void forEachDepartureRun(const DepartureRuns& found, Work&& work, Visit&& visit) {
  for (std::int64_t i = 0; i < found.count; ++i) {
    const DepartureRun& run = found.runs[static_cast<std::size_t>(i)];
    pollInterrupt(work(run));
    visit(run);
  }
}

// ---- (2) The pmf of the next count and the tail rule

struct KeptCounts {
  std::int32_t low;
  std::int32_t high;
  double mass;  // the pmf's total over low..high
};

KeptCounts keptCounts(HObject* h, const DepartureRuns& found, const Window& arrivals) {
  if (found.count == 0) fail(msg::emptyPmf);
  const std::int64_t lowest = found.lowestLeft + arrivals.first;
  const std::int64_t highest = found.highestLeft + arrivals.first + (arrivals.length - 1);
  if (highest > INT32_MAX) fail(msg::outOfMemory);  // no window holds such a count
  SimpleAccumulator partialSums(h);
  double* next = partialSums.reserve(static_cast<std::int32_t>(lowest), static_cast<std::int32_t>(highest));
  forEachDepartureRun(
      found,
      [&](const DepartureRun& run) {
        return static_cast<std::int64_t>(run.lastColumn - run.firstColumn + 1) * arrivals.length;
      },
      [&](const DepartureRun& run) {
        for (std::int32_t c = run.firstColumn; c <= run.lastColumn; ++c) {
          const double w = run.mass[c];
          if (!(w > 0)) continue;
          double* t = next + (run.countLeft(c) + arrivals.first - lowest);
          for (std::int32_t j = 0; j < arrivals.length; ++j)
            if (arrivals.p[j] > 0) t[j] += arrivals.p[j] * w;
        }
      });
  Pmf* partial = partialSums.toPmf();
  KeptCounts kept{computeLeftTail(partial, tailThreshold), computeRightTail(partial, tailThreshold), 0.0};
  for (std::int64_t n = kept.low; n <= kept.high; ++n) kept.mass += next[n - lowest];
  return kept;
}

// ---- (3) The new state's layout

struct NextLayout {
  ClockLayout layout;
  std::uint64_t states = 0;
  // The fewest and most clocks left by a run that reaches the kept counts,
  // and the new state's most.
  std::int32_t fewestClocksLeft = INT32_MAX;
  std::int32_t mostClocksLeft = 0;
  std::int32_t mostClocks = 0;
};

// Each kept next count's final number of clocks: those its runs leave, or
// the servers busy after the step where more are; "State limit exceeded
// ..." beyond the limit. The groups lie between the fewest clocks a run
// leaves and the most that are busy after the step.
void layOutNextState(NextLayout& next, const DepartureRuns& found, const KeptCounts& kept, std::int32_t servers,
                     std::int32_t maxClock, std::int64_t stateLimit) {
  ClockLayout& layout = next.layout;
  startLayout(layout, maxClock, found.fewestClocksLeft, std::max(found.mostClocksLeft, busyAfter(servers, kept.high)));
  auto reachedKept = [&](const DepartureRun& run, std::int64_t& from, std::int64_t& to) {
    from = std::max<std::int64_t>(kept.low, run.lowestReached);
    to = std::min<std::int64_t>(kept.high, run.highestReached);
    return from <= to;
  };
  forEachDepartureRun(
      found,
      [&](const DepartureRun& run) {
        std::int64_t from, to;
        return reachedKept(run, from, to) ? to - from + 1 : 0;
      },
      [&](const DepartureRun& run) {
        std::int64_t from, to;
        if (!reachedKept(run, from, to)) return;
        next.fewestClocksLeft = std::min(next.fewestClocksLeft, run.clocksLeft());
        next.mostClocksLeft = std::max(next.mostClocksLeft, run.clocksLeft());
        for (std::int64_t n = from; n <= to; ++n)
          includeCount(layout, std::max(run.clocksLeft(), busyAfter(servers, n)), static_cast<std::int32_t>(n));
      });
  trimLayout(layout);
  next.states = layoutStates(layout);
  if (stateLimit < 0 || next.states > static_cast<std::uint64_t>(stateLimit))
    stateLimitExceeded("the step would make", next.states, stateLimit, "StandardMultiserver keeps one clock per count");
  next.mostClocks = layout.firstClocks + layout.groupCount - 1;
  // Every row the tables name is one of at most the largest group's.
  checkRowNumbers(multisetCount(next.mostClocks, maxClock));
}

// ---- (4) The tables of the step

// For each row of k + 1 clocks, the rows of k clocks that one more clock
// makes it from, by service value ascending (at most one a value): the start
// tables read the other way, so that each row gathers its new services in
// the order the tables list them. Every number of clocks the starts reach,
// one after the other.
struct StartSources {
  ScratchArray<std::int64_t> first;   // per number of clocks k + 1: its first slot
  ScratchArray<std::int32_t> slots;   // per number of clocks k + 1: slots a row
  ScratchArray<std::int32_t> value;   // per slot: the service window's index
  ScratchArray<std::int32_t> row;     // per slot: the row of k clocks
  ScratchArray<std::int32_t> filled;  // per row of k + 1 clocks (`rows` numbering): slots used
};

// Of the rows `rows` (from the fewest clocks on), those up to startsUpTo
// clocks.
void buildStartSources(StartSources& sources, const RowBlock& rows, const StartTables& starts, std::int32_t startsUpTo,
                       const Window& service) {
  const std::int32_t levels = startsUpTo - rows.firstClocks + 1;
  std::int32_t positives = 0;
  for (std::int32_t j = 0; j < service.length; ++j) positives += service.p[j] > 0;
  sources.first.reset(static_cast<std::size_t>(levels) + 1);
  sources.slots.reset(static_cast<std::size_t>(levels));
  std::int64_t total = 0;
  for (std::int32_t k = rows.firstClocks + 1; k <= startsUpTo; ++k) {
    const std::size_t level = static_cast<std::size_t>(k - rows.firstClocks);
    sources.first[level] = total;
    sources.slots[level] = std::min(k, positives);
    total += rows.rows(k) * sources.slots[level];
  }
  sources.value.reset(static_cast<std::size_t>(total));
  sources.row.reset(static_cast<std::size_t>(total));
  sources.filled.reset(static_cast<std::size_t>(rows.start(startsUpTo + 1)));
  for (std::int32_t k = rows.firstClocks; k < startsUpTo; ++k) {
    const std::size_t level = static_cast<std::size_t>(k + 1 - rows.firstClocks);
    const std::int64_t slots = sources.slots[level];
    const std::int64_t from = rows.rows(k);
    const std::int32_t* next = starts.of(k);
    std::int32_t* filled = sources.filled.get() + rows.start(k + 1);
    std::int32_t* value = sources.value.get() + sources.first[level];
    std::int32_t* row = sources.row.get() + sources.first[level];
    for (std::int32_t j = 0; j < service.length; ++j) {
      if (!(service.p[j] > 0)) continue;
      pollInterrupt(from);
      for (std::int64_t r = 0; r < from; ++r) {
        const std::int64_t to = next[j * from + r];
        const std::int64_t slot = to * slots + filled[to]++;
        value[slot] = j;
        row[slot] = static_cast<std::int32_t>(r);
      }
    }
  }
}

// What a step leaves to the next on its thread: the start tables and their
// sources, which depend only on the fewest clocks, the clocks servers start
// up to, the largest clock, the service pmf's window and which of its values
// have positive probability (a step of the shape of the last one, as a model
// stepped on takes, does not build them again), and the row buffers of the
// last phase, which every row writes before it is read.
struct StepScratch {
  bool valid = false;
  std::int32_t fewest = 0;
  std::int32_t startsUpTo = 0;
  std::int32_t maxClock = 0;
  std::int32_t serviceFirst = 0;
  ScratchArray<unsigned char> positive;  // per value of the service window
  StartTables starts;
  StartSources sources;
  ReusedArray<double> below;   // the rows of one clock less
  ReusedArray<double> kept;    // the rows kept for one clock more
  ReusedArray<double> work;    // a row not kept
  ReusedArray<double> padded;  // the runs' rows padded with zeros

  bool matches(std::int32_t f, std::int32_t upTo, std::int32_t m, const Window& service) const {
    if (!valid || f != fewest || upTo != startsUpTo || m != maxClock || service.first != serviceFirst ||
        static_cast<std::size_t>(service.length) != positive.size())
      return false;
    for (std::int32_t j = 0; j < service.length; ++j)
      if ((service.p[j] > 0) != (positive[static_cast<std::size_t>(j)] != 0)) return false;
    return true;
  }

  std::size_t bytes() const {
    return positive.size() + 8 * starts.from.starts.size() + 4 * starts.next.size() + 8 * sources.first.size() +
           4 * (sources.slots.size() + sources.value.size() + sources.row.size() + sources.filled.size()) +
           below.bytes() + kept.bytes() + work.bytes() + padded.bytes();
  }
};

// Scratch above this size is given back when its step ends.
inline constexpr std::size_t keptScratchBytes = std::size_t{8} << 20;

using StepScratchLease = ThreadScratchLease<StepScratch, keptScratchBytes>;

struct StepTables {
  RowBlock levelRows;  // the rows of every number of clocks: fewest clocks left .. the new state's most
  // The order of each entry's sums: over the arrival numbers in four
  // partial sums (arrivalsOfRow), new services by value ascending; else
  // arrivals in order and new services by value descending (by the rows of
  // one clock less they come from).
  bool fourSums = true;
  std::int32_t startsUpTo = 0;          // servers start until this many clocks
  const StartTables* starts = nullptr;  // those of the step's StepScratch
  const StartSources* sources = nullptr;
  WiderRows wider;
};

// The rows of the numbers of clocks from the fewest left to the most busy
// that decide the order of the sums (StepTables::fourSums): the first
// order up to this many.
inline constexpr std::uint64_t fourSumsRows = std::uint64_t{1} << 15;

void buildStepTables(StepTables& tables, StepScratch& scratch, const NextLayout& next, const DepartureRuns& found,
                     const KeptCounts& kept, const Window& service, std::int32_t servers, std::int32_t oldMaxClock) {
  const std::int32_t maxClock = next.layout.maxClock;
  const std::int32_t fewest = next.fewestClocksLeft;
  tables.startsUpTo = std::min(busyAfter(servers, kept.high), next.mostClocks);
  // Counted up to the old state's most clocks: the order of each count's
  // sums stays what it was when the step ran on blocks of counts this
  // decided.
  const std::uint64_t widthRows =
      rowsOfClockCounts(fewest, std::max(found.mostClocks, busyAfter(servers, kept.high)), maxClock);
  tables.fourSums = widthRows <= fourSumsRows;
  // The scratch bound: blocks of 8 counts, fewer where the rows are many
  // (2^18 doubles a block).
  std::uint64_t width = 8;
  while (width > 1 && widthRows > (std::uint64_t{1} << 18) / width) width /= 2;
  const std::uint64_t levelRows = rowsOfClockCounts(fewest, next.mostClocks, maxClock);
  const std::uint64_t startRows =
      tables.startsUpTo > fewest ? rowsOfClockCounts(fewest, tables.startsUpTo - 1, maxClock) : 0;
  const std::uint64_t widerRows =
      oldMaxClock - 1 == maxClock ? 0 : rowsOfClockCounts(fewest, next.mostClocksLeft, std::max(oldMaxClock - 1, 1));
  const std::uint64_t stateBytes = clockStateHeader +
                                   sizeof(ClockGroup) * static_cast<std::uint64_t>(next.layout.groupCount) +
                                   bytesOf(next.states, 8);
  checkScratchBytes(bytesOf(levelRows, 8 * width) + bytesOf(startRows, 4 * static_cast<std::uint64_t>(service.length)) +
                    bytesOf(widerRows, 4) + stateBytes);
  RankTerms terms(next.mostClocks + 1, maxClock);
  buildWiderRows(tables.wider, fewest, next.mostClocksLeft, oldMaxClock - 1, maxClock, terms);
  layOutRows(tables.levelRows, fewest, next.mostClocks, maxClock);
  tables.starts = &scratch.starts;
  tables.sources = &scratch.sources;
  if (tables.startsUpTo <= fewest || scratch.matches(fewest, tables.startsUpTo, maxClock, service)) return;
  scratch.valid = false;  // until every table is built
  buildStartTables(scratch.starts, fewest, tables.startsUpTo - 1, maxClock, service, terms);
  buildStartSources(scratch.sources, tables.levelRows, scratch.starts, tables.startsUpTo, service);
  scratch.positive.reset(static_cast<std::size_t>(service.length));
  for (std::int32_t j = 0; j < service.length; ++j) scratch.positive[static_cast<std::size_t>(j)] = service.p[j] > 0;
  scratch.fewest = fewest;
  scratch.startsUpTo = tables.startsUpTo;
  scratch.maxClock = maxClock;
  scratch.serviceFirst = service.first;
  scratch.valid = true;
}

// ---- (5) Level by level, row by row

// The counts first .. first + span - 1 of every number of clocks, row by
// row: each row in a buffer of `stride` doubles (span rounded up to the
// kernels' vectors), the rows of the numbers of clocks where more servers
// start kept for the next one.
struct CountRange {
  std::int64_t first;
  std::int64_t span;
  std::int64_t stride;
};

// Stored rows of one number of clocks over a range of counts, beside those of
// one clock less: at most this many doubles both (larger ranges are split).
inline constexpr std::int64_t storedBudget = std::int64_t{1} << 18;

// Every run that reaches the kept counts, by its number of clocks left, in
// the visitor's order within each.
struct LevelRuns {
  ScratchArray<std::int64_t> start;  // per number of clocks left, into `run`
  ScratchArray<const DepartureRun*> run;
  ScratchArray<std::int64_t> cursor;   // per run: its next row
  ScratchArray<ArrivalWindow> window;  // per run: its sums over the range of counts
  std::int64_t mostRuns = 0;           // of a number of clocks
};

void sortRunsByLevel(LevelRuns& levels, const DepartureRuns& found, const KeptCounts& kept, const RowBlock& rows) {
  const std::int32_t count = rows.lastClocks - rows.firstClocks + 1;
  levels.start.reset(static_cast<std::size_t>(count) + 1);
  levels.run.reset(static_cast<std::size_t>(found.count));
  levels.cursor.reset(static_cast<std::size_t>(found.count));
  levels.window.reset(static_cast<std::size_t>(found.count));
  auto levelOf = [&](const DepartureRun& run) -> std::int64_t {
    if (run.highestReached < kept.low || run.lowestReached > kept.high) return -1;
    return run.clocksLeft() - rows.firstClocks;
  };
  forEachDepartureRun(
      found, [](const DepartureRun&) { return 1; },
      [&](const DepartureRun& run) {
        const std::int64_t level = levelOf(run);
        if (level >= 0) ++levels.start[static_cast<std::size_t>(level) + 1];
      });
  for (std::int32_t level = 0; level < count; ++level) {
    levels.mostRuns = std::max(levels.mostRuns, levels.start[static_cast<std::size_t>(level) + 1]);
    levels.start[static_cast<std::size_t>(level) + 1] += levels.start[static_cast<std::size_t>(level)];
  }
  ScratchArray<std::int64_t> placed(static_cast<std::size_t>(count));
  forEachDepartureRun(
      found, [](const DepartureRun&) { return 1; },
      [&](const DepartureRun& run) {
        const std::int64_t level = levelOf(run);
        if (level < 0) return;
        const std::size_t at = static_cast<std::size_t>(levels.start[static_cast<std::size_t>(level)] +
                                                        placed[static_cast<std::size_t>(level)]++);
        levels.run[at] = &run;
      });
}

// One number of clocks k over a range of counts, row by row: each row sums
// its departures and arrivals (run by run), then its new services (value by
// value, from the rows of k - 1 clocks), then goes whole into the new state
// divided by the kept mass where k is its counts' final number of clocks,
// and is kept where more servers start.
void fillLevel(std::int32_t k, const CountRange& range, ClockState* result, LevelRuns& levels, const StepTables& tables,
               const Window& arrivals, const Window& service, std::int32_t servers, double scale, const double* below,
               double* keep, double* work, double* padded) {
  const RowBlock& rows = tables.levelRows;
  const std::size_t level = static_cast<std::size_t>(k - rows.firstClocks);
  // New services at the counts where more than k - 1 servers are busy.
  std::int64_t startsFrom = range.span;
  if (k > rows.firstClocks && k <= tables.startsUpTo)
    for (std::int64_t t = 0; t < range.span; ++t)
      if (busyAfter(servers, range.first + t) > k - 1) {
        startsFrom = t;
        break;
      }
  // The new state's counts of k clocks in the range.
  std::int64_t writeFrom = 0, writeTo = -1;
  const ClockGroup* group = nullptr;
  if (k >= result->firstClocks && k < result->firstClocks + result->groupCount) {
    const ClockGroup& g = groupsOf(result)[k - result->firstClocks];
    writeFrom = std::max<std::int64_t>(range.first, g.firstCount);
    writeTo =
        std::min<std::int64_t>(range.first + range.span - 1, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
    if (g.counts > 0 && writeFrom <= writeTo) group = &g;
  }
  if (keep == nullptr && group == nullptr) return;
  const std::int64_t firstRun = levels.start[level];
  const std::int64_t lastRun = levels.start[level + 1];
  for (std::int64_t i = firstRun; i < lastRun; ++i) levels.cursor[static_cast<std::size_t>(i)] = 0;
  // Only the numbers of clocks that runs leave have wider rows.
  const std::int32_t* widerRow = firstRun < lastRun ? tables.wider.of(k) : nullptr;
  const StartSources& sources = *tables.sources;
  const std::int64_t slots = startsFrom < range.span ? sources.slots[level] : 0;
  const std::int32_t* value = slots ? sources.value.get() + sources.first[level] : nullptr;
  const std::int32_t* from = slots ? sources.row.get() + sources.first[level] : nullptr;
  const std::int32_t* filled = slots ? sources.filled.get() + rows.start(k) : nullptr;
  double* out = group ? entriesOf(result) + group->start + (writeFrom - group->firstCount) : nullptr;
  const std::int64_t rowWork = range.stride * ((lastRun - firstRun) * arrivals.length + slots + 1);
  // Each run's window over the range, its padding in a scratch of its own.
  const std::int64_t paddedRoom = range.stride + arrivals.length + 2 * rowLanes;
  for (std::int64_t i = firstRun; i < lastRun; ++i) {
    const DepartureRun& run = *levels.run[static_cast<std::size_t>(i)];
    const ClockGroup& g = *run.group;
    ArrivalWindow& w = levels.window[static_cast<std::size_t>(i)];
    if (run.highestReached >= range.first && run.lowestReached <= range.first + range.span - 1)
      w = arrivalWindow(range.span, g.firstCount, static_cast<std::int64_t>(g.firstCount) + g.counts - 1,
                        range.first + run.departures - arrivals.first, arrivals.length,
                        padded + (i - firstRun) * paddedRoom);
    else
      w = ArrivalWindow{};
  }
  for (std::int64_t r = 0; r < rows.rows(k); ++r) {
    pollInterrupt(rowWork);  // each row: one row may be seconds of work (thousands of arrival values)
    double* y = keep ? keep + r * range.stride : work;
    for (std::int64_t t = 0; t < range.stride; ++t) y[t] = 0;
    for (std::int64_t i = firstRun; i < lastRun; ++i) {
      std::int64_t& cursor = levels.cursor[static_cast<std::size_t>(i)];
      const DepartureRun& run = *levels.run[static_cast<std::size_t>(i)];
      if (cursor >= run.rows || (widerRow ? widerRow[cursor] : cursor) != r) continue;
      arrivalsOfRow(y, levels.window[static_cast<std::size_t>(i)], run.entries + cursor * run.group->counts, arrivals.p,
                    arrivals.length, tables.fourSums);
      ++cursor;
    }
    if (slots)
      addScaledRows(y, below, range.stride, startsFrom, range.span, from + r * slots, value + r * slots, filled[r],
                    !tables.fourSums, service.p);
    if (out) copyScaledRow(out + r * group->counts, y + (writeFrom - range.first), writeTo - writeFrom + 1, scale);
  }
}

void fillRows(ClockState* result, const DepartureRuns& found, const KeptCounts& kept, const StepTables& tables,
              StepScratch& scratch, const Window& arrivals, const Window& service, std::int32_t servers) {
  const RowBlock& rows = tables.levelRows;
  LevelRuns levels;
  sortRunsByLevel(levels, found, kept, rows);
  // The count range is as wide as the stored rows of two numbers of clocks
  // allow: all the kept counts where they are few.
  std::int64_t storedRows = 0;
  for (std::int32_t k = rows.firstClocks; k < tables.startsUpTo; ++k) storedRows = std::max(storedRows, rows.rows(k));
  const std::int64_t counts = static_cast<std::int64_t>(kept.high) - kept.low + 1;
  std::int64_t span = counts;
  if (storedRows > 0) span = std::max<std::int64_t>(1, std::min(counts, storedBudget / (2 * storedRows)));
  CountRange range{kept.low, span, (span + rowLanes - 1) / rowLanes * rowLanes};
  // Each row starts on a cache line (ReusedArray and the stride).
  const std::size_t storedDoubles = static_cast<std::size_t>(storedRows * range.stride);
  double* below = scratch.below.room(storedDoubles);
  double* keptRows = scratch.kept.room(storedDoubles);
  double* work = scratch.work.room(static_cast<std::size_t>(range.stride));
  double* padded =
      scratch.padded.room(static_cast<std::size_t>(levels.mostRuns * (range.stride + arrivals.length + 2 * rowLanes)));
  const double scale = 1.0 / kept.mass;
  for (; range.first <= kept.high; range.first += span) {
    range.span = std::min<std::int64_t>(span, kept.high - range.first + 1);
    for (std::int32_t k = rows.firstClocks; k <= rows.lastClocks; ++k) {
      const bool stored = k < tables.startsUpTo;
      fillLevel(k, range, result, levels, tables, arrivals, service, servers, scale, below, stored ? keptRows : nullptr,
                work, padded);
      if (stored) std::swap(below, keptRows);
    }
  }
}

}  // namespace

ClockState* stepClocks(HObject* h, ClockState* s, Pmf* arrivalsPmf, Pmf* servicePmf, std::int32_t servers,
                       std::int64_t stateLimit) {
  const Window arrivals = windowOf(arrivalsPmf);
  const Window service = windowOf(servicePmf);
  // Clocks that go on have a step less; new ones take the service's values.
  const std::int32_t oldMaxClock = s->maxClock;
  const std::int32_t maxClock = std::max(std::max(oldMaxClock - 1, service.first + (service.length - 1)), 1);
  DepartureRuns found;
  findDepartureRuns(found, s, arrivals);
  const KeptCounts kept = keptCounts(h, found, arrivals);
  NextLayout next;
  layOutNextState(next, found, kept, servers, maxClock, stateLimit);
  StepTables tables;
  StepScratchLease scratch;
  buildStepTables(tables, *scratch, next, found, kept, service, servers, oldMaxClock);
  // Every entry is written whole, row by row, in phase (5).
  ClockState* result = allocateUnfilledClockState(h, next.layout);
  fillRows(result, found, kept, tables, *scratch, arrivals, service, servers);
  return result;
}

void releaseStepScratch() { StepScratchLease::release(); }

ClockState* freshClocks(HObject* h, Pmf* servicePmf, std::int32_t servers, std::int32_t k, std::int64_t stateLimit) {
  const Window service = windowOf(servicePmf);
  const std::int32_t busy = busyAfter(servers, k);
  ClockLayout layout;
  startLayout(layout, service.first + (service.length - 1), busy, busy);
  includeCount(layout, busy, k);
  std::uint64_t states = layoutStates(layout);
  if (stateLimit < 0 || states > static_cast<std::uint64_t>(stateLimit))
    stateLimitExceeded("the reset would make", states, stateLimit, "StandardMultiserver keeps one clock per count");
  const std::int32_t maxClock = layout.maxClock;
  checkRowNumbers(states);
  // The busy servers start one at a time, through every number of clocks.
  const std::uint64_t columnRows = rowsOfClockCounts(0, busy, maxClock);
  checkScratchBytes(bytesOf(columnRows, 8 + 4 * static_cast<std::uint64_t>(service.length)) + clockStateHeader +
                    sizeof(ClockGroup) + bytesOf(states, 8));
  RankTerms terms(busy + 1, maxClock);
  StartTables tables;
  if (busy > 0) buildStartTables(tables, 0, busy - 1, maxClock, service, terms);
  RowBlock rows;
  layOutRows(rows, 0, busy, maxClock);
  ScratchArray<double> column(static_cast<std::size_t>(rows.total()));
  column[0] = 1.0;
  const double active[1] = {1.0};
  for (std::int32_t c = 0; c < busy; ++c) {
    pollInterrupt(rows.rows(c) * service.length);
    startOneMoreNarrow(column.get() + rows.start(c), column.get() + rows.start(c + 1), rows.rows(c), tables.of(c),
                       service.p, service.length, active, 1);
  }
  ClockState* result = allocateClockState(h, layout);
  const double* x = column.get() + rows.start(busy);
  double* y = entriesOf(result);
  for (std::int64_t r = 0; r < rows.rows(busy); ++r) y[r] = x[r];
  return result;
}

}  // namespace hulvo
