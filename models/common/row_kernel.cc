#include "models/common/row_kernel.h"

#include <algorithm>
#include <utility>

#include "models/common/instruction_sets.h"
#include "models/common/lanes.h"

namespace hulvo {

namespace {

// acc += x w, or min(1, x w) as p < 1 ? p : 1, the product rounded first: no
// fused multiply-add. GCC makes the select a compare and a blend, where a
// min would give the same bits.
template <class Vec, bool Clamp>
[[gnu::always_inline]] inline void addTerm(Vec& acc, const Vec& x, const Vec& w) {
  Vec p = x * w;
  if constexpr (Clamp) {
    const Vec one = 1.0 - Vec{};
    p = p < one ? p : one;
  }
  acc += p;
}

// At most this many 4-double vectors of one row are summed at a time: with
// the broadcast weight, a product and the constant 1 they fill the 16
// vector registers without spilling.
constexpr std::int32_t chunkVectors = 8;

// out[at ..] over V vectors: the row's terms, in order.
template <class Vec, std::int32_t V, bool Clamp>
[[gnu::always_inline]] inline void chunkInLanes(const RowTerm* terms, std::int32_t count, const double* service,
                                                std::int32_t at, double* out) {
  constexpr std::int32_t L = sizeof(Vec) / sizeof(double);
  Vec acc[V];
  for (std::int32_t i = 0; i < V; ++i) acc[i] = Vec{};
  for (std::int32_t t = 0; t < count; ++t) {
    const RowTerm& term = terms[t];
    Vec x;
    if (term.kind & freshTerm) {
      const Vec w = term.fresh - Vec{};
      for (std::int32_t i = 0; i < V; ++i) {
        loadLanes(x, service + at + L * i);
        addTerm<Vec, Clamp>(acc[i], x, w);
      }
    }
    if (term.kind & goingTerm) {
      const Vec w = term.goingWeight - Vec{};
      for (std::int32_t i = 0; i < V; ++i) {
        loadLanes(x, term.going + at + L * i);
        addTerm<Vec, Clamp>(acc[i], x, w);
      }
    }
  }
  for (std::int32_t i = 0; i < V; ++i) storeLanes(out + at + L * i, acc[i]);
}

// One row from the stems of runs[0 .. count - 1] over V vectors, the service
// held in registers.
template <class Vec, std::int32_t V, bool Clamp>
[[gnu::always_inline]] inline void stemsInLanes(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase,
                                                const double* A, std::int32_t alength, const RowShare* shares,
                                                const double* service, double* out) {
  constexpr std::int32_t L = sizeof(Vec) / sizeof(double);
  Vec acc[V];
  Vec s[V];
  for (std::int32_t i = 0; i < V; ++i) {
    acc[i] = Vec{};
    loadLanes(s[i], service + L * i);
  }
  for (std::int32_t u = 0; u < count; ++u)
    for (const RowStem* stem = runs[u].stems; stem != runs[u].stems + runs[u].count; ++stem) {
      auto a = static_cast<std::uint64_t>(arrivalsBase - stem->base);
      if (a >= static_cast<std::uint64_t>(alength)) continue;
      double z = A[a] * stem->weight;
      const RowShare& share = shares[stem->share];
      if (share.kind & freshTerm) {
        const Vec w = share.fresh * z - Vec{};
        for (std::int32_t i = 0; i < V; ++i) addTerm<Vec, Clamp>(acc[i], s[i], w);
      }
      if (share.kind & goingTerm) {
        const Vec w = share.going * z - Vec{};
        Vec x;
        for (std::int32_t i = 0; i < V; ++i) {
          loadLanes(x, stem->going + L * i);
          addTerm<Vec, Clamp>(acc[i], x, w);
        }
      }
    }
  for (std::int32_t i = 0; i < V; ++i) storeLanes(out + L * i, acc[i]);
}

// A block of countBlock next counts of the partial map over V vectors.
template <class Vec, std::int32_t V>
[[gnu::always_inline]] inline void countsInLanes(const StemRun* runs, std::int32_t count, std::int64_t at,
                                                 const double* A, double* out) {
  constexpr std::int32_t L = sizeof(Vec) / sizeof(double);
  static_assert(L * V == countBlock);
  Vec acc[V];
  for (std::int32_t i = 0; i < V; ++i) acc[i] = Vec{};
  for (std::int32_t u = 0; u < count; ++u)
    for (const RowStem* stem = runs[u].stems; stem != runs[u].stems + runs[u].count; ++stem) {
      const double* x = A + (at - stem->base);
      const Vec w = stem->weight - Vec{};
      for (std::int32_t i = 0; i < V; ++i) {
        Vec a;
        loadLanes(a, x + L * i);
        addTerm<Vec, false>(acc[i], w, a);
      }
    }
  for (std::int32_t i = 0; i < V; ++i) storeLanes(out + L * i, acc[i]);
}

// One stem's weights in a pair of rows (zero in a row it does not reach):
// fresh z and going z in row n2 and in row n2 + 1.
struct PairWeights {
  double fresh0;
  double fresh1;
  double going0;
  double going1;
  std::int32_t kind;
};

// Checked: a stem may lie outside both rows (it adds nothing then, and
// false is returned) and A is read only at 0 .. alength - 1. Unchecked: the
// stem reaches row n2 or n2 + 1 (a >= -1 and a <= alength - 1) and A is
// padded with a zero on each side, so that the weights of the row it misses
// come out +0.0 without a branch.
template <bool Checked>
[[gnu::always_inline]] inline bool pairWeights(const RowStem& stem, std::int64_t arrivalsBase, const double* A,
                                               std::int32_t alength, const RowShare* first, const RowShare* second,
                                               PairWeights& w) {
  const RowShare& s0 = first[stem.share];
  const RowShare& s1 = second[stem.share];
  if constexpr (Checked) {
    auto a = static_cast<std::uint64_t>(arrivalsBase - stem.base);
    const bool in0 = a < static_cast<std::uint64_t>(alength);
    const bool in1 = a + 1 < static_cast<std::uint64_t>(alength);
    if (!in0 && !in1) return false;
    const double z0 = in0 ? A[a] * stem.weight : 0.0;
    const double z1 = in1 ? A[a + 1] * stem.weight : 0.0;
    w = {s0.fresh * z0, s1.fresh * z1, s0.going * z0, s1.going * z1, (in0 ? s0.kind : 0) | (in1 ? s1.kind : 0)};
  } else {
    const std::int64_t a = arrivalsBase - stem.base;
    const double z0 = A[a] * stem.weight;
    const double z1 = A[a + 1] * stem.weight;
    w = {s0.fresh * z0, s1.fresh * z1, s0.going * z0, s1.going * z1, s0.kind | s1.kind};
  }
  return true;
}

// Rows n2 and n2 + 1 over V vectors of Vec each (no clamp).
template <class Vec, std::int32_t V, bool Checked>
[[gnu::always_inline]] inline void pairInLanes(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase,
                                               const double* A, std::int32_t alength, const RowShare* first,
                                               const RowShare* second, const double* service, double* out) {
  constexpr std::int32_t L = sizeof(Vec) / sizeof(double);
  Vec acc0[V];
  Vec acc1[V];
  for (std::int32_t i = 0; i < V; ++i) {
    acc0[i] = Vec{};
    acc1[i] = Vec{};
  }
  for (std::int32_t u = 0; u < count; ++u)
    for (const RowStem* stem = runs[u].stems; stem != runs[u].stems + runs[u].count; ++stem) {
      PairWeights w;
      if (!pairWeights<Checked>(*stem, arrivalsBase, A, alength, first, second, w)) continue;
      if (w.kind & freshTerm) {
        const Vec w0 = w.fresh0 - Vec{};
        const Vec w1 = w.fresh1 - Vec{};
        for (std::int32_t i = 0; i < V; ++i) {
          Vec x;
          loadLanes(x, service + L * i);
          addTerm<Vec, false>(acc0[i], x, w0);
          addTerm<Vec, false>(acc1[i], x, w1);
        }
      }
      if (w.kind & goingTerm) {
        const Vec w0 = w.going0 - Vec{};
        const Vec w1 = w.going1 - Vec{};
        for (std::int32_t i = 0; i < V; ++i) {
          Vec x;
          loadLanes(x, stem->going + L * i);
          addTerm<Vec, false>(acc0[i], x, w0);
          addTerm<Vec, false>(acc1[i], x, w1);
        }
      }
    }
  for (std::int32_t i = 0; i < V; ++i) {
    storeLanes(out + L * i, acc0[i]);
    storeLanes(out + L * V + L * i, acc1[i]);
  }
}

// t[j] += min(1, x w[j]), as p < 1 ? p : 1: four at a time, then one by
// one.
template <InstructionSet S>
[[gnu::always_inline]] inline void scaledRunOf(double* __restrict t, const double* __restrict w, double x,
                                               std::int32_t count) {
  const Lanes4 one = 1.0 - Lanes4{};
  const Lanes4 scale = x - Lanes4{};
  std::int32_t j = 0;
  for (; j + 4 <= count; j += 4) {
    Lanes4 v;
    Lanes4 sum;
    loadLanes(v, w + j);
    loadLanes(sum, t + j);
    v *= scale;
    takeLesser<S>(v, one);
    storeLanes(t + j, sum + v);
  }
  for (; j < count; ++j) {
    double v = x * w[j];
    t[j] += v < 1.0 ? v : 1.0;
  }
}

// out[i] = min(1, q[i]) where q[i] > 0, otherwise 0.
[[gnu::always_inline]] inline void positiveAtMostOneOf(double* __restrict out, const double* __restrict q,
                                                       std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const double v = q[i] > 1.0 ? 1.0 : q[i];
    out[i] = q[i] > 0 ? v : 0.0;
  }
}

// Each quotient is the correctly rounded one at any vector width.
[[gnu::always_inline]] inline void quotientsOf(double* out, const double* p, std::int32_t count, double by) {
  for (std::int32_t i = 0; i < count; ++i) out[i] = p[i] / by;
}

// How each instruction set's kernels use it: pair rows of up to
// `pairVectors` vectors of `PairVec` (two such rows fill the 16 or 32 vector
// registers; the service is read from the cache instead of held), and the
// set whose row, stem, count and scaled-run kernels its table takes
// (AVX-512's are AVX2's: only the pairs gain from its width).
template <InstructionSet S>
struct RowLayout {
  using PairVec = Lanes4;
  static constexpr std::int32_t pairVectors = 6;
  static constexpr InstructionSet rowsFrom = S;
};

template <>
struct RowLayout<InstructionSet::avx512> {
  using PairVec = Lanes8;
  static constexpr std::int32_t pairVectors = 12;
  static constexpr InstructionSet rowsFrom = InstructionSet::avx2;
};

template <InstructionSet S>
struct KernelsFor;

// The kernels of one instruction set: each member is one of the templates
// above inlined into a function compiled for that set.
#define HULVO_ROW_KERNELS(NAME, SET, TARGET) \
  struct NAME { \
    static constexpr InstructionSet set = InstructionSet::SET; \
    template <std::int32_t V, bool Clamp> \
    TARGET static void chunk(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t at, \
                             double* out) { \
      chunkInLanes<Lanes4, V, Clamp>(terms, count, service, at, out); \
    } \
    template <std::int32_t V, bool Clamp> \
    TARGET static void stems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, \
                             std::int32_t alength, const RowShare* shares, const double* service, double* out) { \
      stemsInLanes<Lanes4, V, Clamp>(runs, count, arrivalsBase, A, alength, shares, service, out); \
    } \
    template <std::int32_t V, bool Checked> \
    TARGET static void pair(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, \
                            std::int32_t alength, const RowShare* first, const RowShare* second, \
                            const double* service, double* out) { \
      pairInLanes<RowLayout<set>::PairVec, V, Checked>(runs, count, arrivalsBase, A, alength, first, second, service, \
                                                       out); \
    } \
    TARGET static void counts(const StemRun* runs, std::int32_t count, std::int64_t at, const double* A, \
                              double* out) { \
      countsInLanes<Lanes4, countBlock / 4>(runs, count, at, A, out); \
    } \
    TARGET static void scaledRun(double* __restrict t, const double* __restrict w, double x, std::int32_t count) { \
      scaledRunOf<set>(t, w, x, count); \
    } \
    TARGET static void positiveAtMostOne(double* __restrict out, const double* __restrict q, std::int32_t count) { \
      positiveAtMostOneOf(out, q, count); \
    } \
    TARGET static void quotients(double* out, const double* p, std::int32_t count, double by) { \
      quotientsOf(out, p, count, by); \
    } \
  }; \
  template <> \
  struct KernelsFor<InstructionSet::SET> { \
    using Type = NAME; \
  };

HULVO_FOR_EACH_INSTRUCTION_SET(HULVO_ROW_KERNELS)
#undef HULVO_ROW_KERNELS

// sumRowTerms on the kernels K: the row chunk by chunk.
template <class K, std::int32_t... V>
void chunksOf(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, bool clamped,
              double* out, std::integer_sequence<std::int32_t, V...>) {
  using Chunk = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, double*);
  static constexpr Chunk chunks[2][chunkVectors] = {{&K::template chunk<V + 1, false>...},
                                                    {&K::template chunk<V + 1, true>...}};
  for (std::int32_t at = 0; at < vectors; at += chunkVectors) {
    std::int32_t v = vectors - at < chunkVectors ? vectors - at : chunkVectors;
    chunks[clamped ? 1 : 0][v - 1](terms, count, service, 4 * at, out);
  }
}

template <class K>
void termsRow(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, bool clamped,
              double* out) {
  chunksOf<K>(terms, count, service, vectors, clamped, out, std::make_integer_sequence<std::int32_t, chunkVectors>{});
}

// sumRowStems on the kernels K.
template <class K, std::int32_t... V>
void stemsOf(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, std::int32_t alength,
             const RowShare* shares, const double* service, std::int32_t vectors, bool clamped, double* out,
             std::integer_sequence<std::int32_t, V...>) {
  using Rows = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*,
                        const double*, double*);
  static constexpr Rows rows[2][stemRowVectors] = {{&K::template stems<V + 1, false>...},
                                                   {&K::template stems<V + 1, true>...}};
  rows[clamped ? 1 : 0][vectors - 1](runs, count, arrivalsBase, A, alength, shares, service, out);
}

template <class K>
void stemsRow(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, std::int32_t alength,
              const RowShare* shares, const double* service, std::int32_t vectors, bool clamped, double* out) {
  stemsOf<K>(runs, count, arrivalsBase, A, alength, shares, service, vectors, clamped, out,
             std::make_integer_sequence<std::int32_t, stemRowVectors>{});
}

using PairRow = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*,
                         const RowShare*, const double*, double*);
// By number of the kernel's vectors, up to the most any set takes.
constexpr std::int32_t widestPairVectors = 12;

// The pair kernels of one instruction set: vectors of `lanes` doubles, rows
// of up to `most` such vectors.
struct PairKernels {
  std::int32_t lanes;
  std::int32_t most;
  PairRow rows[2][widestPairVectors];  // [0]: unchecked, [1]: checked
};

template <class K, std::int32_t... V>
constexpr PairKernels pairsOf(std::integer_sequence<std::int32_t, V...>) {
  using Layout = RowLayout<K::set>;
  static_assert(Layout::pairVectors <= widestPairVectors);
  return {static_cast<std::int32_t>(sizeof(typename Layout::PairVec) / sizeof(double)),
          sizeof...(V),
          {{&K::template pair<V + 1, false>...}, {&K::template pair<V + 1, true>...}}};
}

// What one processor runs.
struct RowKernels {
  void (*terms)(const RowTerm*, std::int32_t, const double*, std::int32_t, bool, double*);
  void (*scaledRun)(double* __restrict, const double* __restrict, double, std::int32_t);
  void (*stems)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*, const double*,
                std::int32_t, bool, double*);
  PairKernels pairs;
  void (*counts)(const StemRun*, std::int32_t, std::int64_t, const double*, double*);
  void (*positiveAtMostOne)(double* __restrict, const double* __restrict, std::int32_t);
  void (*quotients)(double*, const double*, std::int32_t, double);
};

// The table of the set S, made from its kernel struct (and that of the set
// its row kernels come from).
template <InstructionSet S>
constexpr RowKernels tableOf() {
  using K = typename KernelsFor<S>::Type;
  using Rows = typename KernelsFor<RowLayout<S>::rowsFrom>::Type;
  return {termsRow<Rows>, Rows::scaledRun,
          stemsRow<Rows>, pairsOf<K>(std::make_integer_sequence<std::int32_t, RowLayout<S>::pairVectors>{}),
          Rows::counts,   K::positiveAtMostOne,
          K::quotients};
}

// Every set's table, in the order of InstructionSet.
#define HULVO_TABLE_OF(NAME, SET, TARGET) tableOf<InstructionSet::SET>(),
constexpr RowKernels tables[] = {HULVO_FOR_EACH_INSTRUCTION_SET(HULVO_TABLE_OF)};
#undef HULVO_TABLE_OF

// A copy, so that a call reads its kernel with one load.
RowKernels selected = tables[static_cast<int>(widestInstructionSet())];

}  // namespace

void addScaledRun(double* __restrict t, const double* __restrict w, double x, std::int32_t count) {
  selected.scaledRun(t, w, x, count);
}

void sumRowStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                 std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors,
                 bool clamped, double* out) {
  selected.stems(runs, count, arrivalsBase, A, alength, shares, service, vectors, clamped, out);
}

void sumRowPairStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                     std::int32_t alength, const RowShare* first, const RowShare* second, const double* service,
                     std::int32_t vectors, bool checked, double* out) {
  // vectors counts 4 doubles; the rows are a whole number of the kernel's
  // vectors long.
  const PairKernels& pairs = selected.pairs;
  pairs.rows[checked ? 1 : 0][vectors * 4 / pairs.lanes - 1](runs, count, arrivalsBase, A, alength, first, second,
                                                             service, out);
}

void sumCountBlock(const StemRun* runs, std::int32_t count, std::int64_t at, const double* A, double* out) {
  selected.counts(runs, count, at, A, out);
}

void sumRowTerms(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, bool clamped,
                 double* out) {
  selected.terms(terms, count, service, vectors, clamped, out);
}

namespace {

// Up to this many chains advance together: with an add's latency of about
// four cycles and two adds a cycle, eight keep the adders busy.
constexpr std::int32_t sideBySide = 8;

template <std::int32_t K>
void sumRunsTogether(const double* const* runs, std::int32_t common, double* sums) {
  double s[K] = {};
  for (std::int32_t i = 0; i < common; ++i)
    for (std::int32_t k = 0; k < K; ++k) s[k] += runs[k][i];
  for (std::int32_t k = 0; k < K; ++k) sums[k] = s[k];
}

}  // namespace

void sumRuns(const double* const* runs, const std::int32_t* lengths, std::int32_t count, double* sums) {
  using Together = void (*)(const double* const*, std::int32_t, double*);
  static constexpr Together together[sideBySide] = {sumRunsTogether<1>, sumRunsTogether<2>, sumRunsTogether<3>,
                                                    sumRunsTogether<4>, sumRunsTogether<5>, sumRunsTogether<6>,
                                                    sumRunsTogether<7>, sumRunsTogether<8>};
  for (std::int32_t at = 0; at < count; at += sideBySide) {
    const std::int32_t k = std::min(sideBySide, count - at);
    const std::int32_t common = *std::min_element(lengths + at, lengths + at + k);
    together[k - 1](runs + at, common, sums + at);
    for (std::int32_t j = at; j < at + k; ++j) {
      double s = sums[j];
      for (std::int32_t i = common; i < lengths[j]; ++i) s += runs[j][i];
      sums[j] = s;
    }
  }
}

void divideRun(double* out, const double* p, std::int32_t count, double by) { selected.quotients(out, p, count, by); }

void positiveAtMostOne(double* __restrict out, const double* __restrict q, std::int32_t count) {
  selected.positiveAtMostOne(out, q, count);
}

std::int32_t pairRowLanes() { return selected.pairs.lanes; }

std::int32_t pairRowEntries() { return selected.pairs.lanes * selected.pairs.most; }

void selectRowKernel(RowKernel kernel) {
  selected = tables[static_cast<int>(kernel == RowKernel::widest ? widestInstructionSet() : InstructionSet::portable)];
}

}  // namespace hulvo
