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
//     one more clock takes each row (StartTables), where the rows of shorter
//     clocks lie among the new state's (WiderRows);
// (5) tile by tile of next counts, in a scratch block that holds, for those
//     counts, the rows of every number of clocks from the fewest left after
//     departures to the new state's most (exact_kernels.h):
//     - departures and arrivals: each run's rows into the rows of k - d
//       clocks, each count column shifted by d and spread over the arrival
//       numbers;
//     - new services, server by server: the rows of k clocks at the counts
//       where more than k servers are busy after the step take one more
//       clock, drawn from the service pmf, into the rows of k + 1 clocks;
//     - the rows of each count's final number of clocks into the new state,
//       divided by the kept mass.
// So a step holds the old and the new state, the tables and one tile.
#include <algorithm>
#include <cstring>

#include "models/exact_multiserver/clocks.h"
#include "models/exact_multiserver/exact_kernels.h"
#include "models/exact_multiserver/exact_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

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
  std::int32_t values = 0;  // the service window's length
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
  const double* entries;    // its first row in the state
  const double* mass;       // the run's mass at each of the group's counts
  std::int32_t firstColumn; // the first and last of those with positive mass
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
void layOutNextState(NextLayout& next, const DepartureRuns& found, const KeptCounts& kept,
                     std::int32_t servers, std::int32_t maxClock, std::int64_t stateLimit) {
  ClockLayout& layout = next.layout;
  startLayout(layout, maxClock, found.fewestClocksLeft,
              std::max(found.mostClocksLeft, busyAfter(servers, kept.high)));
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

struct StepTables {
  RowBlock tileRows;       // the rows of a tile: fewest clocks left .. the new state's most
  std::int32_t width = tileLanes;  // counts a tile
  std::int32_t startsUpTo = 0;     // servers start until this many clocks
  StartTables starts;
  WiderRows wider;
};

void buildStepTables(StepTables& tables, const NextLayout& next, const DepartureRuns& found, const KeptCounts& kept,
                     const Window& service, std::int32_t servers, std::int32_t oldMaxClock) {
  const std::int32_t maxClock = next.layout.maxClock;
  const std::int32_t fewest = next.fewestClocksLeft;
  tables.startsUpTo = std::min(busyAfter(servers, kept.high), next.mostClocks);
  // The tile's width is chosen as when the tile held every number of clocks
  // up to the old state's most: the width orders each count's sums, and so
  // the results stay what they were.
  const std::uint64_t widthRows =
      rowsOfClockCounts(fewest, std::max(found.mostClocks, busyAfter(servers, kept.high)), maxClock);
  while (tables.width > 1 && widthRows > (std::uint64_t{1} << 18) / static_cast<std::uint64_t>(tables.width))
    tables.width /= 2;
  const std::uint64_t tileRows = rowsOfClockCounts(fewest, next.mostClocks, maxClock);
  const std::uint64_t startRows =
      tables.startsUpTo > fewest ? rowsOfClockCounts(fewest, tables.startsUpTo - 1, maxClock) : 0;
  const std::uint64_t widerRows =
      oldMaxClock - 1 == maxClock ? 0 : rowsOfClockCounts(fewest, next.mostClocksLeft, std::max(oldMaxClock - 1, 1));
  const std::uint64_t stateBytes = clockStateHeader +
                                   sizeof(ClockGroup) * static_cast<std::uint64_t>(next.layout.groupCount) +
                                   bytesOf(next.states, 8);
  checkScratchBytes(bytesOf(tileRows, 8 * static_cast<std::uint64_t>(tables.width)) +
                    bytesOf(startRows, 4 * static_cast<std::uint64_t>(service.length)) + bytesOf(widerRows, 4) +
                    stateBytes);
  RankTerms terms(next.mostClocks + 1, maxClock);
  buildWiderRows(tables.wider, fewest, next.mostClocksLeft, oldMaxClock - 1, maxClock, terms);
  if (tables.startsUpTo > fewest) buildStartTables(tables.starts, fewest, tables.startsUpTo - 1, maxClock, service, terms);
  layOutRows(tables.tileRows, fewest, next.mostClocks, maxClock);
}

// ---- (5) Tile by tile

// The tile of next counts first .. first + span - 1, `width` wide.
struct Tile {
  double* entries;
  std::int32_t width;
  std::int64_t first;
  std::int32_t span;
};

// Departures and arrivals: every run that reaches the tile's counts.
void addArrivals(const Tile& tile, const DepartureRuns& found, const StepTables& tables, const Window& arrivals,
                 double* padded) {
  auto reaches = [&](const DepartureRun& run) {
    return run.highestReached >= tile.first && run.lowestReached <= tile.first + tile.span - 1;
  };
  forEachDepartureRun(
      found, [&](const DepartureRun& run) { return reaches(run) ? run.rows * arrivals.length * tile.width : 0; },
      [&](const DepartureRun& run) {
        if (!reaches(run)) return;
        const ClockGroup& g = *run.group;
        const std::int64_t lastCount = static_cast<std::int64_t>(g.firstCount) + g.counts - 1;
        const std::int32_t* widerRow = tables.wider.of(run.clocksLeft());
        double* into = tile.entries + tables.tileRows.start(run.clocksLeft()) * tile.width;
        const std::int64_t origin = tile.first + run.departures - arrivals.first;
        if (tile.width == tileLanes)
          arrivalsOfRun(into, widerRow, run.entries, g.counts, run.rows, g.firstCount, lastCount, origin, arrivals.p,
                        arrivals.length, padded);
        else
          arrivalsOfRunNarrow(into, tile.width, tile.span, widerRow, run.entries, g.counts, run.rows, g.firstCount,
                              lastCount, origin, arrivals.p, arrivals.length);
      });
}

// The service pmf's entries above 0, and room for their coefficients in a
// full tile.
struct ServiceLanes {
  explicit ServiceLanes(const Window& service)
      : coefficient(static_cast<std::size_t>(service.length) * tileLanes),
        positive(static_cast<std::size_t>(service.length)) {
    for (std::int32_t j = 0; j < service.length; ++j)
      if (service.p[j] > 0) positive[static_cast<std::size_t>(positives++)] = j;
  }
  ScratchArray<double> coefficient;
  ScratchArray<std::int32_t> positive;
  std::int32_t positives = 0;
};

// New services, one more server at a time, at the tile's counts where more
// servers are busy after the step than the rows have clocks.
void startServers(const Tile& tile, const StepTables& tables, const Window& service, std::int32_t servers,
                  ServiceLanes& lanes) {
  const RowBlock& rows = tables.tileRows;
  double active[tileLanes];
  for (std::int32_t k = rows.firstClocks; k < tables.startsUpTo; ++k) {
    bool any = false;
    for (std::int32_t t = 0; t < tile.width; ++t) {
      active[t] = t < tile.span && busyAfter(servers, tile.first + t) > k ? 1.0 : 0.0;
      any |= active[t] != 0.0;
    }
    if (!any) continue;
    pollInterrupt(rows.rows(k) * lanes.positives * tile.width);
    const double* from = tile.entries + rows.start(k) * tile.width;
    double* to = tile.entries + rows.start(k + 1) * tile.width;
    if (tile.width != tileLanes) {
      startOneMoreNarrow(from, to, rows.rows(k), tables.starts.of(k), service.p, service.length, active, tile.width);
      continue;
    }
    for (std::int32_t j = 0; j < service.length; ++j)
      for (std::int32_t t = 0; t < tileLanes; ++t) lanes.coefficient[j * tileLanes + t] = service.p[j] * active[t];
    startOneMoreInTile(from, to, rows.rows(k), tables.starts.of(k), lanes.positive.get(), lanes.positives,
                       lanes.coefficient.get());
  }
}

// Each of the tile's counts' final rows into the new state, divided by the
// kept mass.
void copyFinalRows(const Tile& tile, ClockState* result, const StepTables& tables, std::int32_t servers,
                   double scale) {
  const RowBlock& rows = tables.tileRows;
  for (std::int32_t i = 0; i < result->groupCount; ++i) {
    const ClockGroup& g = groupsOf(result)[i];
    if (g.counts == 0) continue;
    const std::int32_t k = result->firstClocks + i;
    const std::int64_t from = std::max<std::int64_t>(tile.first, g.firstCount);
    std::int64_t to =
        std::min<std::int64_t>(tile.first + tile.span - 1, static_cast<std::int64_t>(g.firstCount) + g.counts - 1);
    // Only counts where no more servers start keep these rows (those that
    // do start more come after them).
    while (to >= from && k < busyAfter(servers, to)) --to;
    if (from > to) continue;
    pollInterrupt(rows.rows(k) * (to - from + 1));
    copyScaled(entriesOf(result) + g.start + (from - g.firstCount), g.counts,
               tile.entries + rows.start(k) * tile.width + (from - tile.first), tile.width, rows.rows(k),
               to - from + 1, scale);
  }
}

void fillTiles(ClockState* result, const DepartureRuns& found, const KeptCounts& kept, const StepTables& tables,
               const Window& arrivals, const Window& service, std::int32_t servers) {
  const std::int64_t tileEntries = tables.tileRows.total() * tables.width;
  // Rows of a tile start on cache lines.
  ScratchArray<double> block(static_cast<std::size_t>(tileEntries) + tileLanes);
  Tile tile{reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(block.get()) + 63) &
                                      ~static_cast<std::uintptr_t>(63)),
            tables.width, 0, 0};
  ServiceLanes lanes(service);
  ScratchArray<double> padded(static_cast<std::size_t>(paddedRows * (arrivals.length + tileLanes)));
  const double scale = 1.0 / kept.mass;
  for (tile.first = kept.low; tile.first <= kept.high; tile.first += tables.width) {
    tile.span = static_cast<std::int32_t>(std::min<std::int64_t>(tables.width, kept.high - tile.first + 1));
    pollInterrupt(tileEntries);
    std::memset(tile.entries, 0, sizeof(double) * static_cast<std::size_t>(tileEntries));
    addArrivals(tile, found, tables, arrivals, padded.get());
    startServers(tile, tables, service, servers, lanes);
    copyFinalRows(tile, result, tables, servers, scale);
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
  buildStepTables(tables, next, found, kept, service, servers, oldMaxClock);
  // Every entry is written by the copy at the end of its count's tile.
  ClockState* result = allocateUnfilledClockState(h, next.layout);
  fillTiles(result, found, kept, tables, arrivals, service, servers);
  return result;
}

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
