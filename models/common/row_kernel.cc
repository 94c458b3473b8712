#include "models/common/row_kernel.h"

#include <algorithm>
#include <utility>

#include "runtime/compiler.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HULVO_HAVE_AVX2_KERNEL 1
#endif

namespace hulvo {

namespace {

// Double vectors of GCC's and Clang's vector extensions (loaded and stored
// with memcpy, which allows any alignment). Their operations are the IEEE ones
// lane by lane, so a kernel written on them gives the same bits at any
// width; each is inlined into one function per instruction set below. A
// scalar x - Vec{} is x in every lane: x - (+0.0) is x for every x.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

template <class Vec>
[[gnu::always_inline]] inline void loadLanes(Vec& v, const double* from) {
  __builtin_memcpy(&v, from, sizeof v);
}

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
  for (std::int32_t i = 0; i < V; ++i) __builtin_memcpy(out + at + L * i, &acc[i], sizeof acc[i]);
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
  for (std::int32_t i = 0; i < V; ++i) __builtin_memcpy(out + L * i, &acc[i], sizeof acc[i]);
}

// A block of countBlock next counts of the partial map over V vectors.
template <class Vec, std::int32_t V>
[[gnu::always_inline]] inline void countsInLanes(const RowStem* stems, std::int64_t count, std::int64_t at,
                                                 const double* A, double* out) {
  constexpr std::int32_t L = sizeof(Vec) / sizeof(double);
  static_assert(L * V == countBlock);
  Vec acc[V];
  for (std::int32_t i = 0; i < V; ++i) acc[i] = Vec{};
  for (const RowStem* stem = stems; stem != stems + count; ++stem) {
    const double* x = A + (at - stem->base);
    const Vec w = stem->weight - Vec{};
    for (std::int32_t i = 0; i < V; ++i) {
      Vec a;
      loadLanes(a, x + L * i);
      addTerm<Vec, false>(acc[i], w, a);
    }
  }
  for (std::int32_t i = 0; i < V; ++i) __builtin_memcpy(out + L * i, &acc[i], sizeof acc[i]);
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

inline bool pairWeights(const RowStem& stem, std::int64_t arrivalsBase, const double* A, std::int32_t alength,
                        const RowShare* first, const RowShare* second, PairWeights& w) {
  auto a = static_cast<std::uint64_t>(arrivalsBase - stem.base);
  const bool in0 = a < static_cast<std::uint64_t>(alength);
  const bool in1 = a + 1 < static_cast<std::uint64_t>(alength);
  if (!in0 && !in1) return false;
  const double z0 = in0 ? A[a] * stem.weight : 0.0;
  const double z1 = in1 ? A[a + 1] * stem.weight : 0.0;
  const RowShare& s0 = first[stem.share];
  const RowShare& s1 = second[stem.share];
  w = {s0.fresh * z0, s1.fresh * z1, s0.going * z0, s1.going * z1, (in0 ? s0.kind : 0) | (in1 ? s1.kind : 0)};
  return true;
}

// Rows n2 and n2 + 1 over V vectors of Vec each (no clamp).
template <class Vec, std::int32_t V>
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
      if (!pairWeights(*stem, arrivalsBase, A, alength, first, second, w)) continue;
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
    __builtin_memcpy(out + L * i, &acc0[i], sizeof acc0[i]);
    __builtin_memcpy(out + L * V + L * i, &acc1[i], sizeof acc1[i]);
  }
}

void scaledRunPortable(double* __restrict t, const double* __restrict w, double x, std::int32_t count) {
  for (std::int32_t j = 0; j < count; ++j) {
    double v = x * w[j];
    t[j] += v < 1.0 ? v : 1.0;
  }
}

#ifdef HULVO_HAVE_AVX2_KERNEL
// Written on intrinsics for its one min: GCC makes a compare and a blend of
// the vector types' select.
__attribute__((target("avx2"))) void scaledRunAvx2(double* __restrict t, const double* __restrict w, double x,
                                                   std::int32_t count) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d scale = _mm256_set1_pd(x);
  std::int32_t j = 0;
  for (; j + 4 <= count; j += 4) {
    __m256d v = _mm256_min_pd(_mm256_mul_pd(scale, _mm256_loadu_pd(w + j)), one);
    _mm256_storeu_pd(t + j, _mm256_add_pd(_mm256_loadu_pd(t + j), v));
  }
  scaledRunPortable(t + j, w + j, x, count - j);
}
#endif

// The kernels of one instruction set, over vectors of Vec: each member is
// one of the templates above inlined into a function compiled for that set.
#define HULVO_ROW_KERNELS(NAME, TARGET, VEC)                                                                         \
  struct NAME {                                                                                                   \
    template <std::int32_t V, bool Clamp>                                                                         \
    TARGET static void chunk(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t at,    \
                             double* out) {                                                                       \
      chunkInLanes<VEC, V, Clamp>(terms, count, service, at, out);                                                \
    }                                                                                                             \
    template <std::int32_t V, bool Clamp>                                                                         \
    TARGET static void stems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, \
                             std::int32_t alength, const RowShare* shares, const double* service, double* out) {  \
      stemsInLanes<VEC, V, Clamp>(runs, count, arrivalsBase, A, alength, shares, service, out);                   \
    }                                                                                                             \
    template <std::int32_t V>                                                                                     \
    TARGET static void pair(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,  \
                            std::int32_t alength, const RowShare* first, const RowShare* second,                  \
                            const double* service, double* out) {                                                 \
      pairInLanes<VEC, V>(runs, count, arrivalsBase, A, alength, first, second, service, out);                    \
    }                                                                                                             \
    TARGET static void counts(const RowStem* stems, std::int64_t count, std::int64_t at, const double* A,         \
                              double* out) {                                                                      \
      countsInLanes<Lanes4, countBlock / 4>(stems, count, at, A, out);                                            \
    }                                                                                                             \
  };

HULVO_ROW_KERNELS(Portable, , Lanes4)
#ifdef HULVO_HAVE_AVX2_KERNEL
HULVO_ROW_KERNELS(Avx2, __attribute__((target("avx2"))), Lanes4)
HULVO_ROW_KERNELS(Avx512, __attribute__((target("avx512f"))), Lanes8)
#endif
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
void stemsRow(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
              std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors, bool clamped,
              double* out) {
  stemsOf<K>(runs, count, arrivalsBase, A, alength, shares, service, vectors, clamped, out,
             std::make_integer_sequence<std::int32_t, stemRowVectors>{});
}

using PairRow = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*,
                         const RowShare*, const double*, double*);
// By number of the kernel's vectors, up to the most any kernel takes.
constexpr std::int32_t widestPairVectors = 12;
using PairTable = PairRow[widestPairVectors];

// The pair kernels of one instruction set: vectors of `lanes` doubles, rows
// of up to `most` such vectors (2 most of the 16 or 32 vector registers
// hold the two rows; the service is read from the cache instead of held).
struct PairKernels {
  std::int32_t lanes;
  std::int32_t most;
  PairTable rows;
};

template <class K, std::int32_t Lanes, std::int32_t... V>
constexpr PairKernels pairsOf(std::integer_sequence<std::int32_t, V...>) {
  return {Lanes, sizeof...(V), {&K::template pair<V + 1>...}};
}

using TermRow = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, bool, double*);
using ScaledRun = void (*)(double* __restrict, const double* __restrict, double, std::int32_t);
using StemRow = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*,
                         const double*, std::int32_t, bool, double*);
using CountRow = void (*)(const RowStem*, std::int64_t, std::int64_t, const double*, double*);

// What one processor runs: every kernel in its widest version.
struct RowKernels {
  TermRow terms;
  ScaledRun scaledRun;
  StemRow stems;
  PairKernels pairs;
  CountRow counts;
};

constexpr RowKernels portableKernels = {termsRow<Portable>, scaledRunPortable, stemsRow<Portable>,
                                        pairsOf<Portable, 4>(std::make_integer_sequence<std::int32_t, 6>{}),
                                        Portable::counts};

#ifdef HULVO_HAVE_AVX2_KERNEL
constexpr RowKernels avx2Kernels = {termsRow<Avx2>, scaledRunAvx2, stemsRow<Avx2>,
                                    pairsOf<Avx2, 4>(std::make_integer_sequence<std::int32_t, 6>{}), Avx2::counts};
// Only the pairs have an AVX-512 version; the other kernels run their AVX2
// one there.
constexpr RowKernels avx512Kernels = {
    termsRow<Avx2>, scaledRunAvx2, stemsRow<Avx2>,
    pairsOf<Avx512, 8>(std::make_integer_sequence<std::int32_t, widestPairVectors>{}), Avx2::counts};
#endif

const RowKernels* widest() {
#ifdef HULVO_HAVE_AVX2_KERNEL
  __builtin_cpu_init();  // may run before the constructors that would call it
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2")) return &avx512Kernels;
  if (__builtin_cpu_supports("avx2")) return &avx2Kernels;
#endif
  return &portableKernels;
}

// A copy, so that a call reads its kernel with one load.
RowKernels selected = *widest();

}  // namespace

void addScaledRun(double* __restrict t, const double* __restrict w, double x, std::int32_t count) {
  selected.scaledRun(t, w, x, count);
}

void sumRowStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                 std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors, bool clamped,
                 double* out) {
  selected.stems(runs, count, arrivalsBase, A, alength, shares, service, vectors, clamped, out);
}

void sumRowPairStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, std::int32_t alength,
                     const RowShare* first, const RowShare* second, const double* service, std::int32_t vectors,
                     double* out) {
  // vectors counts 4 doubles; the rows are a whole number of the kernel's
  // vectors long.
  const PairKernels& pairs = selected.pairs;
  pairs.rows[vectors * 4 / pairs.lanes - 1](runs, count, arrivalsBase, A, alength, first, second, service, out);
}

void sumCountBlock(const RowStem* stems, std::int64_t count, std::int64_t at, const double* A, double* out) {
  selected.counts(stems, count, at, A, out);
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

// The clones are static (see HULVO_TARGET_CLONES); divideRun is declared
// in the header.
HULVO_TARGET_CLONES("avx512f", "avx2", "default")
void quotients(double* out, const double* p, std::int32_t count, double by) {
  for (std::int32_t i = 0; i < count; ++i) out[i] = p[i] / by;
}

void divideRun(double* out, const double* p, std::int32_t count, double by) { quotients(out, p, count, by); }

std::int32_t pairRowLanes() { return selected.pairs.lanes; }

std::int32_t pairRowEntries() { return selected.pairs.lanes * selected.pairs.most; }

void selectRowKernel(RowKernel kernel) { selected = kernel == RowKernel::widest ? *widest() : portableKernels; }

}  // namespace hulvo
