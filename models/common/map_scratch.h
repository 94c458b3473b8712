// Scratch memory of the time-step maps that outlives one step: buffers that
// are grown when a step needs more and otherwise reused, so that a step of a
// small model allocates nothing on the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/common/departures.h"
#include "models/common/row_kernel.h"
#include "models/common/scratch.h"
#include "pmf/pmf.h"

namespace hulvo {

// A count's relabelled pmf in the full map: its window and numbers.
struct RelabelledPmf {
  std::int32_t offset;
  std::int32_t length;
  std::int64_t start;     // position in MapScratch::relabelled
  const double* numbers;  // once every one is made
  double total;           // of its weights, which `numbers` hold divided by it
};

struct MapScratch {
  ReusedArray<double> logs;  // log(i) for i = 0..logCount
  std::int32_t logCount = -1;
  ReusedArray<double> binomial;         // one binomial pmf before it is cut
  DepartureStorage departures;          // the station's departure tables
  ReusedArray<std::int64_t> index;      // positions while a table is built; each count's first stem
  ReusedArray<double> weights;          // the partial map's weights, a flow's weights
  ReusedArray<std::int32_t> positives;  // running count of positive arrival numbers
  ReusedArray<std::int32_t> relabelOf;  // per count: its relabelled pmf, or -1
  ReusedArray<RelabelledPmf> relabels;
  ReusedArray<double> relabelled;
  ReusedArray<double> padded;            // service and relabelled pmfs over the rows' span
  ReusedArray<RowStem> stems;            // every combination's part of the rows it reaches
  ReusedArray<RowShare> shares;          // shares of new and going-on services by going-on servers
  ReusedArray<StemRun> runs;             // one row's stems, count by count
  ReusedArray<RowTerm> terms;            // one row's terms
  ReusedArray<double> row;               // one row's weights
  ReusedArray<double> totals;            // every row's total weight
  ReusedArray<const double*> runStarts;  // runs whose totals are summed side by side
  ReusedArray<std::int32_t> runLengths;
  ReusedArray<double> runTotals;
  ReusedArray<Pmf*> rows;  // every row's record

  // Every buffer above, each once: the walks over the scratch go through
  // this one list, so a new buffer is one more line here (the C++ test
  // checks that the list covers the record).
  template <class Visit>
  void forEachBuffer(Visit&& visit) {
    visit(logs);
    visit(binomial);
    visit(departures.counts);
    visit(departures.numbers);
    visit(index);
    visit(weights);
    visit(positives);
    visit(relabelOf);
    visit(relabels);
    visit(relabelled);
    visit(padded);
    visit(stems);
    visit(shares);
    visit(runs);
    visit(terms);
    visit(row);
    visit(totals);
    visit(runStarts);
    visit(runLengths);
    visit(runTotals);
    visit(rows);
  }

  // log(i) for i = 0..n (entry 0 unused), the very values std::log returns.
  const double* logsMadeUpTo(std::int32_t n);
  // The heap memory the buffers hold.
  std::size_t bytes();
};

// Sets above this size are given back when their step ends.
inline constexpr std::size_t mapScratchKeptBytes = std::size_t{8} << 20;

using ScratchLease = ThreadScratchLease<MapScratch, mapScratchKeptBytes>;

}  // namespace hulvo
