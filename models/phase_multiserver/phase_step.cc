// One time unit of the phase-type station, and the state of a reset. A step
// goes through four grids of the same shape as the state (a group per number
// of busy servers j, a row per phase vector of total j, a range of counts),
// each count's rows side by side (phase_kernels.h):
// (1) departures and phase moves: every busy server in phase i finishes with
//     t_i or moves to phase j with T_ij, independently. The moves depend only
//     on the phase vector, so they are computed once per vector (the
//     convolution of one multinomial per phase) and applied to all its counts;
// (2) abandonment: the entities that were waiting are thinned binomially;
// (3) arrivals, those beyond the capacity lost;
// (4) free servers take waiting entities, each new service starting in
//     phase j with alpha_j (a multinomial per number of starts).
// Then the tail rule cuts the pmf of N and the kept states are renormalised.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "models/common/multinomial.h"
#include "models/common/waiting_room.h"
#include "models/exact_multiserver/clocks.h"
#include "models/phase_multiserver/phase_kernels.h"
#include "models/phase_multiserver/phase_multiserver.h"
#include "pmf/accumulator.h"
#include "pmf/tail.h"
#include "runtime/errors.h"
#include "runtime/interrupt.h"

namespace hulvo {

namespace {

// The phase vectors (k_1..k_m) of total 0..most, numbered within each total
// in the state record's order: that of the sorted tuples of phases.
class PhaseVectors {
 public:
  PhaseVectors(std::int32_t m, std::int32_t most) : m_(m) {
    counts_.reset(static_cast<std::size_t>((most + 1) * (m + 1)));
    for (std::int32_t t = 0; t <= most; ++t)
      for (std::int32_t v = 0; v <= m; ++v) {
        const std::uint64_t c = v == 0 ? (t == 0 ? 1 : 0) : multisetCount(t, v);
        if (c >= saturatedCount) fail(msg::stateLimitExceeded);
        counts_[static_cast<std::size_t>(t * (m + 1) + v)] = static_cast<std::int64_t>(c);
      }
  }
  std::int32_t phases() const { return m_; }
  // Vectors of total t with phases among the last v.
  std::int64_t count(std::int32_t t, std::int32_t v) const {
    return counts_[static_cast<std::size_t>(t * (m_ + 1) + v)];
  }
  std::int64_t rows(std::int32_t t) const { return count(t, m_); }
  // The row of vector x (total t): the vectors with more in the first phase
  // come first, then the rest is numbered among the later phases.
  std::int64_t rank(const std::int32_t* x, std::int32_t t) const {
    std::int64_t r = 0;
    for (std::int32_t i = 0; i + 1 < m_ && t > 0; ++i) {
      if (x[i] < t) r += count(t - x[i] - 1, m_ - i);
      t -= x[i];
    }
    return r;
  }

 private:
  std::int32_t m_;
  ScratchArray<std::int64_t> counts_;
};

// Walks every vector of total t in row order, as counts per phase.
template <class Visit>
void forEachVector(std::int32_t m, std::int32_t t, Visit&& visit) {
  ScratchArray<std::int32_t> r(static_cast<std::size_t>(t) + 1);
  ScratchArray<std::int32_t> x(static_cast<std::size_t>(m));
  firstMultiset(r.get(), t);
  std::int64_t row = 0;
  do {
    for (std::int32_t i = 0; i < m; ++i) x[i] = 0;
    for (std::int32_t q = 0; q < t; ++q) ++x[r[q] - 1];
    visit(row++, x.get());
  } while (nextMultiset(r.get(), t, m));
}

// A grid: group j (0..last) holds rows(j) rows over counts lo..hi, count by
// count: the column of count n is rows(j) entries, then zeros up to
// stride(j). A column of eight rows or more starts on a cache line and takes
// a multiple of eight entries, so that the kernels' vectors never straddle
// two lines.
struct Grid {
  std::int32_t last = -1;
  std::vector<std::int64_t> lo, hi, start, rows, stride;
  ScratchArray<double> memory;
  double* data = nullptr;

  void open(std::int32_t groups) {
    last = groups - 1;
    lo.assign(static_cast<std::size_t>(groups), INT64_MAX);
    hi.assign(static_cast<std::size_t>(groups), INT64_MIN);
  }
  void include(std::int32_t j, std::int64_t from, std::int64_t to) {
    lo[j] = std::min(lo[j], from);
    hi[j] = std::max(hi[j], to);
  }
  bool empty(std::int32_t j) const { return lo[j] > hi[j]; }
  std::int64_t width(std::int32_t j) const { return empty(j) ? 0 : hi[j] - lo[j] + 1; }
  void allocate(const PhaseVectors& v) {
    constexpr std::int64_t line = 8;
    start.assign(static_cast<std::size_t>(last) + 2, 0);
    rows.assign(static_cast<std::size_t>(last) + 1, 0);
    stride.assign(static_cast<std::size_t>(last) + 1, 0);
    std::int64_t total = 0;
    for (std::int32_t j = 0; j <= last; ++j) {
      rows[j] = v.rows(j);
      const bool lined = rows[j] >= line;
      stride[j] = lined ? (rows[j] + line - 1) / line * line : rows[j];
      if (lined) total = (total + line - 1) / line * line;
      start[j] = total;
      total += stride[j] * width(j);
      if (static_cast<std::uint64_t>(total) > physicalMemoryBytes() / 32) fail(msg::outOfMemory);
    }
    start[static_cast<std::size_t>(last) + 1] = total;
    memory.reset(static_cast<std::size_t>(total + line - 1));  // zeroed
    const auto at = (reinterpret_cast<std::uintptr_t>(memory.get()) + 8 * line - 1) & ~std::uintptr_t{8 * line - 1};
    data = reinterpret_cast<double*>(at);
  }
  double* column(std::int32_t j, std::int64_t n) { return data + (start[j] + (n - lo[j]) * stride[j]); }
};

// Where each phase vector goes in one step: (busy servers left, row, p).
struct Move {
  std::int32_t left;
  std::int64_t row;
  double p;
};

void movesOf(const std::int32_t* x, std::int32_t k, const PhaseLaw* law, const PhaseVectors& v,
             const std::vector<double>& logFactorial, std::vector<Move>& out) {
  const std::int32_t m = law->phases;
  // The distribution over vectors of total <= k, total by total.
  std::vector<std::int64_t> start(static_cast<std::size_t>(k) + 2, 0);
  for (std::int32_t t = 0; t <= k; ++t) start[t + 1] = start[t] + v.rows(t);
  std::vector<double> D(static_cast<std::size_t>(start[k + 1]), 0.0);
  std::vector<double> E(D.size(), 0.0);
  std::vector<std::int32_t> vectors(D.size() * static_cast<std::size_t>(m));
  for (std::int32_t t = 0; t <= k; ++t)
    forEachVector(m, t, [&](std::int64_t row, const std::int32_t* y) {
      std::copy(y, y + m, vectors.begin() + (start[t] + row) * m);
    });
  D[0] = 1.0;
  std::int32_t reached = 0;  // the largest total with mass
  std::vector<double> p(static_cast<std::size_t>(m) + 1);
  std::vector<std::int32_t> sum(static_cast<std::size_t>(m));
  for (std::int32_t i = 0; i < m; ++i) {
    if (x[i] == 0) continue;
    // Categories: phases 1..m, then the exit.
    for (std::int32_t j = 0; j < m; ++j) p[j] = movesOf(law)[i * m + j];
    p[m] = exitsOf(law)[i];
    std::fill(E.begin(), E.begin() + start[std::min(k, reached + x[i]) + 1], 0.0);
    for (std::int32_t t = 0; t <= reached; ++t)
      for (std::int64_t r = 0; r < v.rows(t); ++r) {
        const double d = D[start[t] + r];
        if (!(d > 0)) continue;
        const std::int32_t* from = vectors.data() + (start[t] + r) * m;
        pollInterrupt(v.count(x[i], m + 1));
        forEachSplit(x[i], m + 1, p.data(), logFactorial, [&](const std::int32_t* y, double w) {
          std::int32_t total = 0;
          for (std::int32_t j = 0; j < m; ++j) {
            sum[j] = from[j] + y[j];
            total += sum[j];
          }
          E[start[total] + v.rank(sum.data(), total)] += d * w;
        });
      }
    reached = std::min(k, reached + x[i]);
    std::swap(D, E);
  }
  out.clear();
  for (std::int32_t t = 0; t <= reached; ++t)
    for (std::int64_t r = 0; r < v.rows(t); ++r)
      if (D[start[t] + r] > 0) out.push_back({t, r, D[start[t] + r]});
}

// The moves of many vectors, sharing the work: the vectors come in the
// lexicographic order of their counts, and level p holds the distribution
// that the current vector's first p + 1 phases (the later ones empty) move
// to, over the vectors of total <= most: for each total, the rows from the
// first that may hold mass to the last (outside them, nothing that is read).
// The next vector redoes the levels from the first phase where it differs,
// one server at a time: each server is a convolution with its phase's m + 1
// outcomes, gathered: vector g of the new level sums what comes from g - e_j
// for j = m - 1 down to 0 (the order of those vectors' rows), then from g
// itself by the exit. The vectors g - e_j of consecutive g mostly follow each
// other too: each j's sources are runs of rows, and no run crosses a total.
class MoveTree {
 public:
  // Whether the levels of this many vectors fit in a few tens of megabytes;
  // beyond, each vector's moves are computed on their own (movesOf).
  static bool fits(const PhaseVectors& v, std::int32_t most) {
    std::int64_t n = 0;
    for (std::int32_t t = 0; t <= most; ++t) n += v.rows(t);
    return n * (v.phases() + 2) <= (std::int64_t{1} << 22);
  }

  MoveTree(const PhaseLaw* law, const PhaseVectors& v, std::int32_t most)
      : law_(law), m_(v.phases()), most_(most), start_(static_cast<std::size_t>(most) + 2, 0) {
    for (std::int32_t t = 0; t <= most; ++t) start_[t + 1] = start_[t] + v.rows(t);
    const std::int64_t n = start_[static_cast<std::size_t>(most) + 1];
    n_ = n;
    // Two buffers a level: a server is added from one into the other.
    levels_.reset(static_cast<std::size_t>(2 * n * m_));
    // minus[j * n + g]: the row of g - e_j, or -1; plus_[j * n + f]: that of
    // f + e_j (below the last total).
    ScratchArray<std::int64_t> minus(static_cast<std::size_t>(n * m_));
    plus_.reset(static_cast<std::size_t>(n * m_));
    for (std::int64_t g = 0; g < n * m_; ++g) minus[g] = -1;
    std::vector<std::int32_t> y(static_cast<std::size_t>(m_));
    for (std::int32_t t = 0; t < most; ++t)
      forEachVector(m_, t, [&](std::int64_t r, const std::int32_t* x) {
        std::copy(x, x + m_, y.begin());
        for (std::int32_t j = 0; j < m_; ++j) {
          ++y[j];
          const std::int64_t g = start_[t + 1] + v.rank(y.data(), t + 1);
          minus[j * n + g] = start_[t] + r;
          plus_[j * n + start_[t] + r] = static_cast<std::int32_t>(g);
          --y[j];
        }
      });
    runs_.resize(static_cast<std::size_t>(m_));
    firstRun_.assign(static_cast<std::size_t>(m_ * (most + 2)), 0);
    for (std::int32_t j = 0; j < m_; ++j) {
      std::vector<Run>& runs = runs_[j];
      std::int32_t t = 0;
      for (std::int64_t g = 0; g < n; ++g) {
        while (g >= start_[t + 1]) firstRun_[j * (most + 2) + ++t] = static_cast<std::int32_t>(runs.size());
        const std::int64_t f = minus[j * n + g];
        if (f < 0) continue;
        if (!runs.empty() && g != start_[t] && runs.back().to + runs.back().length == g &&
            runs.back().from + runs.back().length == f) {
          ++runs.back().length;
        } else {
          runs.push_back({static_cast<std::int32_t>(g), static_cast<std::int32_t>(f), 1});
        }
      }
      while (t <= most) firstRun_[j * (most + 2) + ++t] = static_cast<std::int32_t>(runs.size());
    }
    buffer_.assign(static_cast<std::size_t>(m_), 0);
    low_.assign(static_cast<std::size_t>(m_ * (most + 1)), 0);
    high_.assign(static_cast<std::size_t>(m_ * (most + 1)), -1);
    current_.assign(static_cast<std::size_t>(m_), 0);
    totals_.assign(static_cast<std::size_t>(m_), 0);
  }

  std::int64_t start(std::int32_t t) const { return start_[t]; }
  // The rows of total t in the last distribution that may hold mass (none
  // when the first is past the last).
  std::int64_t firstRow(std::int32_t t) const { return low_[(m_ - 1) * (most_ + 1) + t]; }
  std::int64_t lastRow(std::int32_t t) const { return high_[(m_ - 1) * (most_ + 1) + t]; }

  // The distribution that vector x moves to.
  const double* advance(const std::int32_t* x) {
    std::int32_t p = 0;
    if (ready_) {
      while (p < m_ && x[p] == current_[p]) ++p;
      if (p == m_) return level(m_ - 1);
    }
    for (std::int32_t q = p; q < m_; ++q) {
      std::int32_t have;  // servers of phase q already in level q
      if (q == p && ready_) {
        have = current_[q];
      } else {
        // Level q starts as level q - 1 (or no server at all).
        const std::int32_t below = q == 0 ? 0 : totals_[q - 1];
        double* to = level(q);
        std::int64_t* low = &low_[q * (most_ + 1)];
        std::int64_t* high = &high_[q * (most_ + 1)];
        if (q == 0) {
          to[0] = 1.0;
          low[0] = 0;
          high[0] = 0;
        } else {
          const double* from = level(q - 1);
          for (std::int32_t t = 0; t <= below; ++t) {
            low[t] = low_[(q - 1) * (most_ + 1) + t];
            high[t] = high_[(q - 1) * (most_ + 1) + t];
            if (low[t] <= high[t])
              std::copy(from + start_[t] + low[t], from + start_[t] + high[t] + 1, to + start_[t] + low[t]);
          }
        }
        totals_[q] = below;
        have = 0;
      }
      for (; have < x[q]; ++have) addServer(q);
      current_[q] = x[q];
    }
    ready_ = true;
    return level(m_ - 1);
  }

 private:
  double* level(std::int32_t p) { return buffer(p, buffer_[p]); }
  double* buffer(std::int32_t p, std::int32_t which) { return levels_.get() + (2 * p + which) * n_; }

  // Level q gains one server in phase q.
  void addServer(std::int32_t q) {
    const double* at = level(q);
    double* y = buffer(q, 1 - buffer_[q]);
    const std::int32_t t = totals_[q];
    std::int64_t* low = &low_[q * (most_ + 1)];
    std::int64_t* high = &high_[q * (most_ + 1)];
    pollInterrupt(start_[t + 2] * (m_ + 1));
    const double exit = exitsOf(law_)[q];
    const double* T = movesOf(law_) + q * m_;
    // From the last total down, so that each total's old rows are still at
    // hand for the one above. The pieces are gathered first and added in one
    // call: most are a few entries long. With two phases or one, the row of
    // a vector is its count in the last phase, so a move to phase j takes
    // row r of total u - 1 to row r + j of total u: one run, found without
    // the tables.
    const bool few = m_ <= 2;
    pieces_.clear();
    for (std::int32_t u = t + 1; u >= 0; --u) {
      std::int64_t first = INT64_MAX;
      std::int64_t last = INT64_MIN;
      const bool kept = u <= t && exit > 0 && low[u] <= high[u];
      if (kept) {
        first = low[u];
        last = high[u];
      }
      const bool below = u > 0 && low[u - 1] <= high[u - 1];
      if (below && few) {
        for (std::int32_t j = 0; j < m_; ++j)
          if (T[j] > 0) {
            first = std::min(first, low[u - 1] + j);
            last = std::max(last, high[u - 1] + j);
          }
      } else if (below) {
        for (std::int32_t j = 0; j < m_; ++j)
          if (T[j] > 0) {
            first = std::min(first, plus_[j * n_ + start_[u - 1] + low[u - 1]] - start_[u]);
            last = std::max(last, plus_[j * n_ + start_[u - 1] + high[u - 1]] - start_[u]);
          }
      }
      if (first > last) {
        low[u] = 0;
        high[u] = -1;
        continue;
      }
      double* out = y + start_[u];
      pieces_.push_back({out + first, nullptr, 0.0, last - first + 1});
      if (below && few) {
        const std::int64_t from = start_[u - 1] + low[u - 1];
        for (std::int32_t j = m_ - 1; j >= 0; --j)
          if (T[j] > 0) pieces_.push_back({out + low[u - 1] + j, at + from, T[j], high[u - 1] - low[u - 1] + 1});
      } else if (below) {
        const std::int64_t from = start_[u - 1] + low[u - 1];
        const std::int64_t to = start_[u - 1] + high[u - 1];
        for (std::int32_t j = m_ - 1; j >= 0; --j) {
          if (!(T[j] > 0)) continue;
          const Run* runs = runs_[j].data();
          for (std::int32_t i = firstRun_[j * (most_ + 2) + u]; i < firstRun_[j * (most_ + 2) + u + 1]; ++i) {
            const std::int64_t a = std::max<std::int64_t>(runs[i].from, from);
            const std::int64_t b = std::min<std::int64_t>(runs[i].from + runs[i].length - 1, to);
            if (a <= b) pieces_.push_back({y + runs[i].to + (a - runs[i].from), at + a, T[j], b - a + 1});
          }
        }
      }
      if (kept) pieces_.push_back({out + low[u], at + start_[u] + low[u], exit, high[u] - low[u] + 1});
      low[u] = first;
      high[u] = last;
    }
    addPieces(pieces_.data(), static_cast<std::int64_t>(pieces_.size()));
    buffer_[q] = 1 - buffer_[q];
    totals_[q] = t + 1;
  }

  const PhaseLaw* law_;
  std::int32_t m_;
  std::int32_t most_;
  std::int64_t n_ = 0;
  bool ready_ = false;
  std::vector<std::int64_t> start_;
  ScratchArray<double> levels_;
  ScratchArray<std::int32_t> plus_;
  // Rows to, to + 1, ... of a level take from rows from, from + 1, ...
  struct Run {
    std::int32_t to;
    std::int32_t from;
    std::int32_t length;
  };
  std::vector<std::vector<Run>> runs_;    // by phase j, in the order of `to`
  std::vector<std::int32_t> firstRun_;    // [j * (most + 2) + t]: j's first run into total t
  std::vector<std::int32_t> buffer_;      // the buffer that holds level q
  std::vector<std::int64_t> low_, high_;  // [q * (most + 1) + t]: level q's rows of total t
  std::vector<std::int32_t> current_;
  std::vector<std::int32_t> totals_;  // servers in level q
  std::vector<LevelPiece> pieces_;    // of the server being added
};

// The new services of x starts: (row of the added vector among total x, p).
struct Starts {
  std::vector<std::vector<std::pair<std::vector<std::int32_t>, double>>> of;
  const std::vector<std::pair<std::vector<std::int32_t>, double>>& get(std::int32_t x, const PhaseLaw* law,
                                                                       const std::vector<double>& logFactorial) {
    if (static_cast<std::size_t>(x) >= of.size()) of.resize(static_cast<std::size_t>(x) + 1);
    auto& list = of[x];
    if (list.empty()) {
      const std::int32_t m = law->phases;
      forEachSplit(x, m, startOf(law), logFactorial,
                   [&](const std::int32_t* y, double w) { list.emplace_back(std::vector<std::int32_t>(y, y + m), w); });
    }
    return list;
  }
};

// The normalised pmf of a step's masses summed by value in the window of
// `sums` (from `reserve`): each sum is the weight one put of it gives, and
// no mass at all is the value 0.
Pmf* pmfOfSums(SimpleAccumulator& sums) {
  for (std::int32_t i = 0; i < sums.length; ++i)
    if (sums.weights[i] > 1.0) sums.weights[i] = 1.0;
  if (sums.isEmpty()) sums.putSingle(1.0, 0);
  return sums.toPmf();
}

std::int32_t busyAfter(std::int32_t servers, std::int64_t n) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(servers, n));
}

// Step (4) and the copy into a state: g = max(j, busy after) for every count.
// `low`..`high` the counts kept, each entry divided by `kept`.
ClockState* startServices(HObject* h, Grid& s3, const PhaseVectors& v, const PhaseStation& st, std::int64_t low,
                          std::int64_t high, double kept, const std::vector<double>& logFactorial) {
  const std::int32_t m = v.phases();
  std::int32_t last = s3.last;
  for (std::int32_t j = 0; j <= s3.last; ++j)
    if (!s3.empty(j)) last = std::max(last, busyAfter(st.servers, std::min(high, s3.hi[j])));
  ClockLayout layout;
  startLayout(layout, m, 0, last);
  for (std::int32_t j = 0; j <= s3.last; ++j) {
    if (s3.empty(j)) continue;
    for (std::int64_t n = std::max(low, s3.lo[j]); n <= std::min(high, s3.hi[j]); ++n)
      includeCount(layout, std::max(j, busyAfter(st.servers, n)), static_cast<std::int32_t>(n));
  }
  trimLayout(layout);
  const std::uint64_t states = layoutStates(layout);
  if (st.stateLimit < 0 || states > static_cast<std::uint64_t>(st.stateLimit))
    stateLimitExceeded("the step would make", states, st.stateLimit);
  // The new state is summed count by count in a grid of its shape, then
  // laid out row by row.
  Grid next;
  next.open(layout.groupCount == 0 ? 0 : layout.firstClocks + layout.groupCount);
  for (std::int32_t i = 0; i < layout.groupCount; ++i) {
    const ClockGroup& g = layout.groups[static_cast<std::size_t>(i)];
    if (g.counts > 0) next.include(layout.firstClocks + i, g.firstCount, std::int64_t{g.firstCount} + g.counts - 1);
  }
  next.allocate(v);
  ClockState* result = allocateUnfilledClockState(h, layout);
  Starts starts;
  std::vector<std::int32_t> sum(static_cast<std::size_t>(m));
  std::vector<std::int32_t> vectors;
  std::vector<std::int64_t> offsets;
  const double scale = 1.0 / kept;
  for (std::int32_t j = 0; j <= s3.last; ++j) {
    if (s3.empty(j)) continue;
    const std::int64_t from = std::max(low, s3.lo[j]);
    const std::int64_t to = std::min(high, s3.hi[j]);
    if (from > to) continue;
    const std::int64_t rows = v.rows(j);
    pollInterrupt(rows * (to - from + 1));
    // The vectors of total j (row r at r * m). With two phases or fewer, a
    // split w takes row r to row rank(u_0 + w) + r; with more, each row's
    // target is ranked.
    vectors.resize(static_cast<std::size_t>(rows * m));
    forEachVector(m, j, [&](std::int64_t r, const std::int32_t* u) { std::copy(u, u + m, vectors.begin() + r * m); });
    // The counts that reach the same number of busy servers g share the
    // rows the new services lead to: every count from the servers on, and
    // each count below on its own.
    for (std::int64_t n = from; n <= to;) {
      const std::int32_t g = std::max(j, busyAfter(st.servers, n));
      std::int64_t until = n;
      if (g == j || g == st.servers) {
        while (until < to && std::max(j, busyAfter(st.servers, until + 1)) == g) ++until;
      }
      for (const auto& [w, p] : starts.get(g - j, st.law, logFactorial)) {
        if (m <= 2) {
          for (std::int32_t i = 0; i < m; ++i) sum[i] = vectors[i] + w[i];
          const std::int64_t first = v.rank(sum.data(), g);
          addStarts(next.column(g, n) + first, next.stride[g], s3.column(j, n), s3.stride[j], rows, until - n + 1, p,
                    scale);
        } else {
          offsets.resize(static_cast<std::size_t>(rows));
          for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int32_t i = 0; i < m; ++i) sum[i] = vectors[r * m + i] + w[i];
            offsets[r] = v.rank(sum.data(), g);
          }
          for (std::int64_t c = n; c <= until; ++c)
            addStartsAt(next.column(g, c), offsets.data(), s3.column(j, c), rows, p, scale);
        }
      }
      n = until + 1;
    }
  }
  for (std::int32_t i = 0; i < result->groupCount; ++i) {
    const ClockGroup& out = groupsOf(result)[i];
    if (out.counts == 0) continue;
    const std::int32_t g = result->firstClocks + i;
    transposeColumns(entriesOf(result) + out.start, next.column(g, out.firstCount), next.rows[g], next.stride[g],
                     out.counts);
  }
  return result;
}

}  // namespace

ClockState* stepPhases(HObject* h, ClockState* s, const PhaseStation& st, Pmf** lost, Pmf** abandoned) {
  const std::int32_t m = st.law->phases;
  const ClockGroup* groups = groupsOf(s);
  std::int32_t mostBusy = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i)
    if (groups[i].counts > 0) mostBusy = std::max(mostBusy, s->firstClocks + i);
  // A state of more phases than the law's may only hold its extra phases
  // empty: the law says nothing of how they move.
  const std::int32_t sm = s->maxClock;
  const std::int32_t lastBusy = std::max(mostBusy, st.servers);
  const PhaseVectors v(m, lastBusy);
  // Trials: the busy servers of a vector and the starts (the thinning of the
  // waiting makes its own).
  const std::vector<double> logFactorial = logFactorials(lastBusy + 1);

  // (1) Departures and phase moves.
  Grid s1;
  s1.open(mostBusy + 1);
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groups[i];
    if (g.counts == 0) continue;
    const std::int32_t k = s->firstClocks + i;
    for (std::int32_t j = 0; j <= k; ++j)
      s1.include(j, static_cast<std::int64_t>(g.firstCount) - (k - j),
                 static_cast<std::int64_t>(g.firstCount) + g.counts - 1 - (k - j));
  }
  s1.allocate(v);
  // The vectors with mass, in the lexicographic order of their counts.
  struct Source {
    std::int32_t group;
    std::int64_t row;
  };
  std::vector<std::int32_t> vectors;
  std::vector<Source> sources;
  for (std::int32_t i = 0; i < s->groupCount; ++i) {
    const ClockGroup& g = groups[i];
    if (g.counts == 0) continue;
    forEachVector(sm, s->firstClocks + i, [&](std::int64_t r, const std::int32_t* y) {
      const double* e = entriesOf(s) + g.start + r * g.counts;
      bool any = false;
      for (std::int32_t c = 0; c < g.counts; ++c) any |= e[c] > 0;
      if (!any) return;
      for (std::int32_t q = 0; q < std::max(sm, m); ++q) {
        const std::int32_t value = q < sm ? y[q] : 0;
        if (q >= m && value > 0) fail(msg::invalidValue);
        if (q < m) vectors.push_back(value);
      }
      sources.push_back({i, r});
    });
  }
  std::vector<std::size_t> order(sources.size());
  for (std::size_t q = 0; q < order.size(); ++q) order[q] = q;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(vectors.begin() + a * m, vectors.begin() + (a + 1) * m, vectors.begin() + b * m,
                                        vectors.begin() + (b + 1) * m);
  });
  // Each vector's moves, applied to every count of its row: the vectors of
  // t busy servers it moves to, from the first with mass to the last, into
  // the columns of its counts less the departures.
  const bool tree = MoveTree::fits(v, mostBusy);
  std::optional<MoveTree> moveTree;
  if (tree) moveTree.emplace(st.law, v, mostBusy);
  std::vector<Move> moves;
  std::vector<MoveRun> runs;
  for (std::size_t q : order) {
    const ClockGroup& g = groups[sources[q].group];
    const std::int32_t k = s->firstClocks + sources[q].group;
    const double* e = entriesOf(s) + g.start + sources[q].row * g.counts;
    if (tree) {
      const double* D = moveTree->advance(vectors.data() + q * m);
      pollInterrupt(moveTree->start(k + 1) * g.counts);
      runs.clear();
      for (std::int32_t t = 0; t <= k; ++t) {
        const double* Dt = D + moveTree->start(t);
        // Only the vectors that may have mass (the zeros change no sum).
        const std::int64_t first = moveTree->firstRow(t);
        const std::int64_t last = moveTree->lastRow(t);
        if (first > last) continue;
        runs.push_back({s1.column(t, g.firstCount - (k - t)) + first, s1.stride[t], Dt + first, last - first + 1});
      }
      addMovesToCounts(runs.data(), static_cast<std::int64_t>(runs.size()), e, g.counts);
    } else {
      movesOf(vectors.data() + q * m, k, st.law, v, logFactorial, moves);
      pollInterrupt(static_cast<std::int64_t>(moves.size()) * g.counts);
      for (const Move& mv : moves) {
        double* out = s1.column(mv.left, g.firstCount - (k - mv.left)) + mv.row;
        for (std::int32_t c = 0; c < g.counts; ++c)
          if (e[c] > 0) out[c * s1.stride[mv.left]] += mv.p * e[c];
      }
    }
  }

  // (2) Abandonment of the entities that were waiting (n - k of them, n - d
  // present after d departures and j = k - d busy: n' - j). The abandoned
  // mass is summed by number abandoned in the order of the rows and their
  // counts.
  SimpleAccumulator abandonedSums(h);
  Grid s2;
  Grid* afterAbandonment = &s1;
  if (st.abandonment > 0) {
    s2.open(s1.last + 1);
    std::int64_t mostWaiting = 0;
    for (std::int32_t j = 0; j <= s1.last; ++j)
      if (!s1.empty(j)) {
        s2.include(j, std::min<std::int64_t>(j, s1.lo[j]), s1.hi[j]);
        mostWaiting = std::max(mostWaiting, s1.hi[j] - j);
      }
    s2.allocate(v);
    double* sums = abandonedSums.reserve(0, static_cast<std::int32_t>(mostWaiting));
    WaitingThinning thinning(h, st.abandonment);
    for (std::int32_t j = 0; j <= s1.last; ++j) {
      if (s1.empty(j)) continue;
      const std::int64_t rows = s1.rows[j];
      for (std::int64_t n = s1.lo[j]; n <= s1.hi[j]; ++n) {
        const std::int64_t w = n - j;
        const double* b = thinning.binomial(w);
        const double* e = s1.column(j, n);
        pollInterrupt((w + 1) * rows);
        for (std::int64_t a = 0; a <= w; ++a)
          if (b[a] > 0) addMultiple(s2.column(j, n - a), e, b[a], s1.stride[j]);
      }
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t n = s1.lo[j]; n <= s1.hi[j]; ++n) {
          const double e = s1.column(j, n)[r];
          if (e > 0) addMultiple(sums, thinning.binomial(n - j), e, n - j + 1);
        }
    }
    afterAbandonment = &s2;
  }

  // (3) Arrivals, those that find the station full lost. The lost mass is
  // summed by number lost, count by count: each batch's share of a column
  // first (phase_kernels.h), then into the sum of its number.
  Grid& from = *afterAbandonment;
  const std::int32_t ao = st.arrivals->simple.offset;
  const std::int32_t al = st.arrivals->simple.length;
  const double* A = probabilities(st.arrivals);
  // Nothing is lost without a capacity; with one, a batch of a loses at
  // least a - capacity and at most a: the sums span only that range, not
  // every count from 0 (a batch near 2**31 would take gigabytes).
  const std::int64_t lostLow = st.capacity < 0 ? 0 : std::max<std::int64_t>(0, std::int64_t{ao} - st.capacity);
  const std::int64_t lostHigh = st.capacity < 0 ? 0 : std::int64_t{ao} + al - 1;
  SimpleAccumulator lostSums(h);
  double* lostAt = lostSums.reserve(static_cast<std::int32_t>(lostLow), static_cast<std::int32_t>(lostHigh));
  Grid s3;
  s3.open(from.last + 1);
  for (std::int32_t j = 0; j <= from.last; ++j)
    if (!from.empty(j))
      s3.include(j, admitted(from.lo[j], ao, st.capacity),
                 admitted(from.hi[j], std::int64_t{ao} + al - 1, st.capacity));
  for (std::int32_t j = 0; j <= from.last; ++j)
    if (!s3.empty(j) && s3.hi[j] > INT32_MAX) fail(msg::outOfMemory);
  s3.allocate(v);
  std::vector<std::int64_t> offsets(static_cast<std::size_t>(al));
  std::vector<std::int32_t> lostOf(static_cast<std::size_t>(al));
  std::vector<double> weights(static_cast<std::size_t>(al));
  std::vector<double> shares(static_cast<std::size_t>(al));
  for (std::int32_t j = 0; j <= from.last; ++j) {
    if (from.empty(j)) continue;
    const std::int64_t rows = from.stride[j];  // the zeros after a column's rows add zeros
    pollInterrupt(rows * from.width(j) * al);
    double* out = s3.column(j, s3.lo[j]);
    for (std::int64_t n = from.lo[j]; n <= from.hi[j]; ++n) {
      std::int32_t count = 0;
      for (std::int32_t q = 0; q < al; ++q) {
        if (!(A[q] > 0)) continue;
        const std::int64_t a = ao + q;
        const std::int64_t to = admitted(n, a, st.capacity);
        offsets[count] = (to - s3.lo[j]) * rows;
        lostOf[count] = static_cast<std::int32_t>(n + a - to - lostLow);
        weights[count] = A[q];
        ++count;
      }
      addArrivals(out, offsets.data(), weights.data(), count, from.column(j, n), rows, shares.data());
      for (std::int32_t k = 0; k < count; ++k) lostAt[lostOf[k]] += shares[k];
    }
  }

  // The pmf of the next count and the tail rule.
  std::int64_t lowest = INT64_MAX;
  std::int64_t highest = INT64_MIN;
  for (std::int32_t j = 0; j <= s3.last; ++j)
    if (!s3.empty(j)) {
      lowest = std::min(lowest, s3.lo[j]);
      highest = std::max(highest, s3.hi[j]);
    }
  if (lowest > highest) fail(msg::emptyPmf);
  SimpleAccumulator partialSums(h);
  double* next = partialSums.reserve(static_cast<std::int32_t>(lowest), static_cast<std::int32_t>(highest));
  // Each count's sum in the order of the rows.
  for (std::int32_t j = 0; j <= s3.last; ++j) {
    if (s3.empty(j)) continue;
    for (std::int64_t n = s3.lo[j]; n <= s3.hi[j]; ++n) {
      const double* e = s3.column(j, n);
      double sum = next[n - lowest];
      for (std::int64_t r = 0; r < s3.rows[j]; ++r) sum += e[r];
      next[n - lowest] = sum;
    }
  }
  Pmf* partial = partialSums.toPmf();
  const std::int32_t low = computeLeftTail(partial, tailThreshold);
  const std::int32_t high = computeRightTail(partial, tailThreshold);
  double kept = 0;
  for (std::int64_t n = low; n <= high; ++n) kept += next[n - lowest];

  // (4) New services, into the new state.
  ClockState* result = startServices(h, s3, v, st, low, high, kept, logFactorial);
  *lost = pmfOfSums(lostSums);
  *abandoned = pmfOfSums(abandonedSums);
  return result;
}

ClockState* freshPhases(HObject* h, const PhaseStation& st, std::int32_t k) {
  const PhaseVectors v(st.law->phases, busyAfter(st.servers, k));
  Grid s3;
  s3.open(1);
  s3.include(0, k, k);
  s3.allocate(v);
  s3.column(0, k)[0] = 1.0;
  return startServices(h, s3, v, st, k, k, 1.0, logFactorials(busyAfter(st.servers, k) + 1));
}

}  // namespace hulvo
