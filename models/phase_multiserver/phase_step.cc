// One time unit of the phase-type station, and the state of a reset. A step
// goes through four grids of the same shape as the state (a group per number
// of busy servers j, a row per phase vector of total j, a range of counts):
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
#include <vector>

#include "models/exact_multiserver/clocks.h"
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

// A grid: group j (0..last) holds rows(j) rows over counts lo..hi.
struct Grid {
  std::int32_t last = -1;
  std::vector<std::int64_t> lo, hi, start;
  ScratchArray<double> data;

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
    start.assign(static_cast<std::size_t>(last) + 2, 0);
    std::int64_t total = 0;
    for (std::int32_t j = 0; j <= last; ++j) {
      start[j] = total;
      total += v.rows(j) * width(j);
      if (static_cast<std::uint64_t>(total) > physicalMemoryBytes() / 32) fail(msg::outOfMemory);
    }
    start[static_cast<std::size_t>(last) + 1] = total;
    data.reset(static_cast<std::size_t>(total));
    for (std::int64_t i = 0; i < total; ++i) data[i] = 0;
    // Row r of group j, indexed by count: base[j] + r * widths[j].
    widths.assign(static_cast<std::size_t>(last) + 1, 0);
    base.assign(static_cast<std::size_t>(last) + 1, 0);
    for (std::int32_t j = 0; j <= last; ++j) {
      widths[j] = width(j);
      base[j] = start[j] - (empty(j) ? 0 : lo[j]);
    }
  }
  std::vector<std::int64_t> widths, base;
  double* row(std::int32_t j, std::int64_t r) { return data.get() + (base[j] + r * widths[j]); }
};

// The multinomial outcomes of q trials over `categories` probabilities p:
// visit(y, probability) for every split y (y[0] the first category).
template <class Visit>
void forEachSplit(std::int32_t q, std::int32_t categories, const double* p, const std::vector<double>& logFactorial,
                  Visit&& visit) {
  std::vector<std::int32_t> y(static_cast<std::size_t>(categories), 0);
  // Depth-first over the categories; the last takes what is left.
  auto recurse = [&](auto&& self, std::int32_t c, std::int32_t left, double weight) -> void {
    if (c == categories - 1) {
      y[c] = left;
      double w = weight;
      if (left > 0) w *= std::pow(p[c], left);
      if (w > 0) visit(y.data(), std::exp(logFactorial[q] - logFactorial[left]) * w);
      return;
    }
    for (std::int32_t a = 0; a <= left; ++a) {
      y[c] = a;
      double w = weight;
      if (a > 0) {
        if (!(p[c] > 0)) break;
        w *= std::pow(p[c], a) * std::exp(-logFactorial[a]);
      }
      self(self, c + 1, left - a, w);
    }
  };
  recurse(recurse, 0, q, 1.0);
}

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
// to, dense over the vectors of total <= most. The next vector redoes the
// levels from the first phase where it differs, one server at a time: each
// server is a convolution with its phase's m + 1 outcomes.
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
      : law_(law), m_(v.phases()), start_(static_cast<std::size_t>(most) + 2, 0) {
    for (std::int32_t t = 0; t <= most; ++t) start_[t + 1] = start_[t] + v.rows(t);
    const std::int64_t n = start_[static_cast<std::size_t>(most) + 1];
    levels_.reset(static_cast<std::size_t>(n * m_));
    scratch_.reset(static_cast<std::size_t>(n));
    plus_.reset(static_cast<std::size_t>(n * m_));
    std::vector<std::int32_t> y(static_cast<std::size_t>(m_));
    for (std::int32_t t = 0; t < most; ++t)
      forEachVector(m_, t, [&](std::int64_t r, const std::int32_t* x) {
        std::copy(x, x + m_, y.begin());
        for (std::int32_t j = 0; j < m_; ++j) {
          ++y[j];
          plus_[j * n + start_[t] + r] = start_[t + 1] + v.rank(y.data(), t + 1);
          --y[j];
        }
      });
    current_.assign(static_cast<std::size_t>(m_), 0);
    totals_.assign(static_cast<std::size_t>(m_), 0);
    n_ = n;
  }

  std::int64_t start(std::int32_t t) const { return start_[t]; }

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
        if (q == 0) {
          to[0] = 1.0;
        } else {
          std::copy(level(q - 1), level(q - 1) + start_[below + 1], to);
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
  double* level(std::int32_t p) { return levels_.get() + static_cast<std::int64_t>(p) * n_; }

  // Level q gains one server in phase q.
  void addServer(std::int32_t q) {
    double* at = level(q);
    const std::int32_t t = totals_[q];
    const std::int64_t used = start_[t + 1];
    const std::int64_t after = start_[t + 2];
    pollInterrupt(used * (m_ + 1));
    const double exit = exitsOf(law_)[q];
    const double* T = movesOf(law_) + q * m_;
    for (std::int64_t f = 0; f < after; ++f) scratch_[f] = 0;
    for (std::int64_t f = 0; f < used; ++f) {
      const double d = at[f];
      if (!(d > 0)) continue;
      scratch_[f] += d * exit;
      for (std::int32_t j = 0; j < m_; ++j)
        if (T[j] > 0) scratch_[plus_[j * n_ + f]] += d * T[j];
    }
    std::copy(scratch_.get(), scratch_.get() + after, at);
    totals_[q] = t + 1;
  }

  const PhaseLaw* law_;
  std::int32_t m_;
  std::int64_t n_ = 0;
  bool ready_ = false;
  std::vector<std::int64_t> start_;
  ScratchArray<double> levels_;
  ScratchArray<double> scratch_;
  ScratchArray<std::int64_t> plus_;
  std::vector<std::int32_t> current_;
  std::vector<std::int32_t> totals_;  // servers in level q
};

std::vector<double> logFactorials(std::int64_t upTo) {
  std::vector<double> f(static_cast<std::size_t>(upTo) + 1, 0.0);
  for (std::int64_t i = 1; i <= upTo; ++i) f[i] = std::lgamma(static_cast<double>(i) + 1);
  return f;
}

// The new services of x starts: (row of the added vector among total x, p).
struct Starts {
  std::vector<std::vector<std::pair<std::vector<std::int32_t>, double>>> of;
  const std::vector<std::pair<std::vector<std::int32_t>, double>>& get(std::int32_t x, const PhaseLaw* law,
                                                                     const std::vector<double>& logFactorial) {
    if (static_cast<std::size_t>(x) >= of.size()) of.resize(static_cast<std::size_t>(x) + 1);
    auto& list = of[x];
    if (list.empty()) {
      const std::int32_t m = law->phases;
      forEachSplit(x, m, startOf(law), logFactorial, [&](const std::int32_t* y, double w) {
        list.emplace_back(std::vector<std::int32_t>(y, y + m), w);
      });
    }
    return list;
  }
};

// The pmf of the sums of a step's masses by value, normalised.
// sums[i] is the mass at first + i.
Pmf* pmfOfSums(HObject* h, const std::vector<double>& sums, std::int64_t first = 0) {
  SimpleAccumulator pmf(h);
  for (std::size_t i = 0; i < sums.size(); ++i)
    if (sums[i] > 0) pmf.putSingle(sums[i], static_cast<std::int32_t>(first + static_cast<std::int64_t>(i)));
  if (pmf.isEmpty()) pmf.putSingle(1.0, 0);
  return pmf.toPmf();
}

std::int32_t busyAfter(std::int32_t servers, std::int64_t n) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(servers, n));
}

std::int64_t admitted(std::int64_t n, std::int64_t a, std::int32_t capacity) {
  if (capacity < 0) return n + a;
  if (n >= capacity) return n;
  return std::min<std::int64_t>(n + a, capacity);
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
  ClockState* result = allocateClockState(h, layout);
  Starts starts;
  std::vector<std::int32_t> sum(static_cast<std::size_t>(m));
  const double scale = 1.0 / kept;
  for (std::int32_t j = 0; j <= s3.last; ++j) {
    if (s3.empty(j)) continue;
    const std::int64_t from = std::max(low, s3.lo[j]);
    const std::int64_t to = std::min(high, s3.hi[j]);
    if (from > to) continue;
    pollInterrupt(v.rows(j) * (to - from + 1));
    forEachVector(m, j, [&](std::int64_t r, const std::int32_t* u) {
      const double* e = s3.row(j, r);
      // The counts that reach the same number of busy servers g share the
      // rows the new services lead to: every count from the servers on, and
      // each count below on its own.
      for (std::int64_t n = from; n <= to;) {
        const std::int32_t g = std::max(j, busyAfter(st.servers, n));
        std::int64_t until = n;
        if (g == j || g == st.servers) {
          while (until < to && std::max(j, busyAfter(st.servers, until + 1)) == g) ++until;
        }
        const ClockGroup& out = groupsOf(result)[g - result->firstClocks];
        double* y = entriesOf(result) + out.start - out.firstCount;
        for (const auto& [w, p] : starts.get(g - j, st.law, logFactorial)) {
          for (std::int32_t i = 0; i < m; ++i) sum[i] = u[i] + w[i];
          double* to_row = y + v.rank(sum.data(), g) * out.counts;
          for (std::int64_t c = n; c <= until; ++c)
            if (e[c] > 0) to_row[c] += (p * e[c]) * scale;
        }
        n = until + 1;
      }
    });
  }
  return result;
}

}  // namespace

ClockState* stepPhases(HObject* h, ClockState* s, const PhaseStation& st, Pmf** lost, Pmf** abandoned) {
  const std::int32_t m = st.law->phases;
  const ClockGroup* groups = groupsOf(s);
  std::int32_t mostBusy = 0;
  std::int64_t mostCount = 0;
  for (std::int32_t i = 0; i < s->groupCount; ++i)
    if (groups[i].counts > 0) {
      mostBusy = std::max(mostBusy, s->firstClocks + i);
      mostCount = std::max<std::int64_t>(mostCount, static_cast<std::int64_t>(groups[i].firstCount) + groups[i].counts);
    }
  // A state of more phases than the law's may only hold its extra phases
  // empty: the law says nothing of how they move.
  const std::int32_t sm = s->maxClock;
  const std::int32_t lastBusy = std::max(mostBusy, st.servers);
  const PhaseVectors v(m, lastBusy);
  // Trials: the busy servers of a vector, the waiting entities, the starts.
  const std::vector<double> logFactorial = logFactorials(std::max<std::int64_t>(mostCount, lastBusy) + 1);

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
    return std::lexicographical_compare(vectors.begin() + a * m, vectors.begin() + (a + 1) * m,
                                        vectors.begin() + b * m, vectors.begin() + (b + 1) * m);
  });
  // Each vector's moves, applied to every count of its row.
  auto apply = [&](std::size_t q, auto&& eachMove) {
    const ClockGroup& g = groups[sources[q].group];
    const std::int32_t k = s->firstClocks + sources[q].group;
    const double* e = entriesOf(s) + g.start + sources[q].row * g.counts;
    eachMove(k, [&](std::int32_t left, std::int64_t row, double p) {
      double* out = s1.row(left, row) + (g.firstCount - (k - left));
      for (std::int32_t c = 0; c < g.counts; ++c)
        if (e[c] > 0) out[c] += p * e[c];
    });
    pollInterrupt(v.rows(k) * g.counts);
  };
  if (MoveTree::fits(v, mostBusy)) {
    MoveTree tree(st.law, v, mostBusy);
    for (std::size_t q : order) {
      const double* D = tree.advance(vectors.data() + q * m);
      apply(q, [&](std::int32_t k, auto&& add) {
        for (std::int32_t t = 0; t <= k; ++t)
          for (std::int64_t r = 0; r < v.rows(t); ++r) {
            const double p = D[tree.start(t) + r];
            if (p > 0) add(t, r, p);
          }
      });
    }
  } else {
    std::vector<Move> moves;
    for (std::size_t q : order) {
      movesOf(vectors.data() + q * m, s->firstClocks + sources[q].group, st.law, v, logFactorial, moves);
      apply(q, [&](std::int32_t, auto&& add) {
        for (const Move& mv : moves) add(mv.left, mv.row, mv.p);
      });
    }
  }

  // (2) Abandonment of the entities that were waiting (n - k of them, n - d
  // present after d departures and j = k - d busy: n' - j).
  std::vector<double> abandonedSums(1, 0.0);
  Grid s2;
  Grid* afterAbandonment = &s1;
  if (st.abandonment > 0) {
    s2.open(s1.last + 1);
    for (std::int32_t j = 0; j <= s1.last; ++j)
      if (!s1.empty(j)) s2.include(j, std::min<std::int64_t>(j, s1.lo[j]), s1.hi[j]);
    s2.allocate(v);
    std::vector<std::vector<double>> thinning;
    for (std::int32_t j = 0; j <= s1.last; ++j) {
      if (s1.empty(j)) continue;
      for (std::int64_t r = 0; r < v.rows(j); ++r) {
        const double* e = s1.row(j, r);
        double* out = s2.row(j, r);
        for (std::int64_t n = s1.lo[j]; n <= s1.hi[j]; ++n) {
          if (!(e[n] > 0)) continue;
          const std::int64_t w = n - j;
          if (static_cast<std::size_t>(w) >= thinning.size()) {
            thinning.resize(static_cast<std::size_t>(w) + 1);
            abandonedSums.resize(static_cast<std::size_t>(w) + 1, 0.0);
          }
          std::vector<double>& b = thinning[w];
          if (b.empty()) {
            const double p[2] = {st.abandonment, 1 - st.abandonment};
            b.assign(static_cast<std::size_t>(w) + 1, 0.0);
            forEachSplit(static_cast<std::int32_t>(w), 2, p, logFactorial,
                         [&](const std::int32_t* y, double q) { b[y[0]] = q; });
          }
          pollInterrupt(w + 1);
          for (std::int64_t a = 0; a <= w; ++a) {
            if (!(b[a] > 0)) continue;
            const double mass = b[a] * e[n];
            out[n - a] += mass;
            abandonedSums[a] += mass;
          }
        }
      }
    }
    afterAbandonment = &s2;
  }

  // (3) Arrivals, those that find the station full lost.
  Grid& from = *afterAbandonment;
  const std::int32_t ao = st.arrivals->simple.offset;
  const std::int32_t al = st.arrivals->simple.length;
  const double* A = probabilities(st.arrivals);
  // Nothing is lost without a capacity; with one, a batch of a loses at
  // least a - capacity and at most a: the sums span only that range, not
  // every count from 0 (a batch near 2**31 would take gigabytes).
  const std::int64_t lostLow = st.capacity < 0 ? 0 : std::max<std::int64_t>(0, std::int64_t{ao} - st.capacity);
  const std::int64_t lostSpan = st.capacity < 0 ? 1 : std::int64_t{ao} + al - lostLow;
  std::vector<double> lostSums(static_cast<std::size_t>(lostSpan), 0.0);
  Grid s3;
  s3.open(from.last + 1);
  for (std::int32_t j = 0; j <= from.last; ++j)
    if (!from.empty(j))
      s3.include(j, admitted(from.lo[j], ao, st.capacity), admitted(from.hi[j], std::int64_t{ao} + al - 1, st.capacity));
  for (std::int32_t j = 0; j <= from.last; ++j)
    if (!s3.empty(j) && s3.hi[j] > INT32_MAX) fail(msg::outOfMemory);
  s3.allocate(v);
  for (std::int32_t j = 0; j <= from.last; ++j) {
    if (from.empty(j)) continue;
    pollInterrupt(v.rows(j) * from.width(j) * al);
    for (std::int64_t r = 0; r < v.rows(j); ++r) {
      const double* e = from.row(j, r);
      double* out = s3.row(j, r);
      for (std::int64_t n = from.lo[j]; n <= from.hi[j]; ++n) {
        if (!(e[n] > 0)) continue;
        for (std::int32_t q = 0; q < al; ++q) {
          if (!(A[q] > 0)) continue;
          const std::int64_t a = ao + q;
          const std::int64_t to = admitted(n, a, st.capacity);
          const double mass = A[q] * e[n];
          out[to] += mass;
          lostSums[static_cast<std::size_t>(n + a - to - lostLow)] += mass;
        }
      }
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
  for (std::int32_t j = 0; j <= s3.last; ++j) {
    if (s3.empty(j)) continue;
    for (std::int64_t r = 0; r < v.rows(j); ++r) {
      const double* e = s3.row(j, r);
      for (std::int64_t n = s3.lo[j]; n <= s3.hi[j]; ++n) next[n - lowest] += e[n];
    }
  }
  Pmf* partial = partialSums.toPmf();
  const std::int32_t low = computeLeftTail(partial, tailThreshold);
  const std::int32_t high = computeRightTail(partial, tailThreshold);
  double kept = 0;
  for (std::int64_t n = low; n <= high; ++n) kept += next[n - lowest];

  // (4) New services, into the new state.
  ClockState* result = startServices(h, s3, v, st, low, high, kept, logFactorial);
  *lost = pmfOfSums(h, lostSums, lostLow);
  *abandoned = pmfOfSums(h, abandonedSums);
  return result;
}

ClockState* freshPhases(HObject* h, const PhaseStation& st, std::int32_t k) {
  const PhaseVectors v(st.law->phases, busyAfter(st.servers, k));
  Grid s3;
  s3.open(1);
  s3.include(0, k, k);
  s3.allocate(v);
  s3.row(0, 0)[k] = 1.0;
  return startServices(h, s3, v, st, k, k, 1.0, logFactorials(busyAfter(st.servers, k) + 1));
}

}  // namespace hulvo
