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

// At most this many 4-double vectors of one row are summed at a time: with
// the broadcast weight, a product and the constant 1 they fill the 16
// vector registers without spilling.
constexpr std::int32_t chunkVectors = 8;

// x w with or without the clamp at 1 (without it when every factor lies in
// [0, 1], where the clamp changes no bit).
template <bool Clamp>
inline double termOf(double x, double w) {
  double v = x * w;
  if constexpr (Clamp) return v < 1.0 ? v : 1.0;
  return v;
}

// Portable: the same operations one double at a time (the compiler may
// vectorise them; the bits cannot change).
template <std::int32_t V, bool Clamp>
void chunkPortable(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t at, double* out) {
  double acc[4 * V] = {};
  for (std::int32_t t = 0; t < count; ++t) {
    const RowTerm& term = terms[t];
    if (term.kind & freshTerm)
      for (std::int32_t i = 0; i < 4 * V; ++i) acc[i] += termOf<Clamp>(service[at + i], term.fresh);
    if (term.kind & goingTerm)
      for (std::int32_t i = 0; i < 4 * V; ++i) acc[i] += termOf<Clamp>(term.going[at + i], term.goingWeight);
  }
  for (std::int32_t i = 0; i < 4 * V; ++i) out[at + i] = acc[i];
}

template <std::int32_t... V>
void sumPortable(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, bool clamped,
                 double* out, std::integer_sequence<std::int32_t, V...>) {
  using Chunk = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, double*);
  static constexpr Chunk chunks[2][chunkVectors] = {{chunkPortable<V + 1, false>...}, {chunkPortable<V + 1, true>...}};
  for (std::int32_t at = 0; at < vectors; at += chunkVectors) {
    std::int32_t v = vectors - at < chunkVectors ? vectors - at : chunkVectors;
    chunks[clamped ? 1 : 0][v - 1](terms, count, service, 4 * at, out);
  }
}

// Adds min(1, x(r) w), or x(r) w, for each remaining time to the row chunk.
template <std::int32_t V, bool Clamp>
inline void addPortableAs(double* acc, const double* x, double w) {
  for (std::int32_t i = 0; i < 4 * V; ++i) acc[i] += termOf<Clamp>(x[i], w);
}

template <std::int32_t V, bool Clamp>
void stemsPortable(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                   std::int32_t alength, const RowShare* shares, const double* service, double* out) {
  double acc[4 * V] = {};
  for (std::int32_t u = 0; u < count; ++u)
    for (const RowStem* stem = runs[u].stems; stem != runs[u].stems + runs[u].count; ++stem) {
      auto a = static_cast<std::uint64_t>(arrivalsBase - stem->base);
      if (a >= static_cast<std::uint64_t>(alength)) continue;
      double z = A[a] * stem->weight;
      const RowShare& share = shares[stem->share];
      if (share.kind & freshTerm) addPortableAs<V, Clamp>(acc, service, share.fresh * z);
      if (share.kind & goingTerm) addPortableAs<V, Clamp>(acc, stem->going, share.going * z);
    }
  for (std::int32_t i = 0; i < 4 * V; ++i) out[i] = acc[i];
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

// Double vectors of GCC's and Clang's vector extensions (loaded and stored
// with memcpy, which allows any alignment). Their operations are the IEEE ones
// lane by lane, so a kernel written on them gives the same bits at any
// width; it is inlined into one function per instruction set.
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

// Rows n2 and n2 + 1 over V vectors of Vec each.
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
        // x - Vec{} is x in every lane: x - (+0.0) is x for every x.
        const Vec w0 = w.fresh0 - Vec{};
        const Vec w1 = w.fresh1 - Vec{};
        for (std::int32_t i = 0; i < V; ++i) {
          Vec x;
          __builtin_memcpy(&x, service + L * i, sizeof x);
          acc0[i] += x * w0;
          acc1[i] += x * w1;
        }
      }
      if (w.kind & goingTerm) {
        const Vec w0 = w.going0 - Vec{};
        const Vec w1 = w.going1 - Vec{};
        for (std::int32_t i = 0; i < V; ++i) {
          Vec x;
          __builtin_memcpy(&x, stem->going + L * i, sizeof x);
          acc0[i] += x * w0;
          acc1[i] += x * w1;
        }
      }
    }
  for (std::int32_t i = 0; i < V; ++i) {
    __builtin_memcpy(out + L * i, &acc0[i], sizeof acc0[i]);
    __builtin_memcpy(out + L * V + L * i, &acc1[i], sizeof acc1[i]);
  }
}

template <std::int32_t V>
void pairPortable(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, std::int32_t alength,
                  const RowShare* first, const RowShare* second, const double* service, double* out) {
  pairInLanes<Lanes4, V>(runs, count, arrivalsBase, A, alength, first, second, service, out);
}

using PairRow = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*, const RowShare*,
                         const double*, double*);
// By number of the kernel's vectors, up to the most any kernel takes.
constexpr std::int32_t widestPairVectors = 12;
using PairTable = PairRow[widestPairVectors];

// The pair kernels of one instruction set: vectors of `lanes` doubles, rows
// of up to `most` such vectors.
struct PairKernels {
  std::int32_t lanes;
  std::int32_t most;
  PairTable rows;
};

constexpr PairKernels portablePairs = {4, 6, {pairPortable<1>, pairPortable<2>, pairPortable<3>, pairPortable<4>,
                                             pairPortable<5>, pairPortable<6>}};

void scaledRunPortable(double* __restrict t, const double* __restrict w, double x, std::int32_t count) {
  for (std::int32_t j = 0; j < count; ++j) {
    double v = x * w[j];
    t[j] += v < 1.0 ? v : 1.0;
  }
}

template <std::int32_t... V>
void stemsPortableAll(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                      std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors,
                      bool clamped, double* out, std::integer_sequence<std::int32_t, V...>) {
  using Rows = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*, const double*,
                        double*);
  static constexpr Rows rows[2][stemRowVectors] = {{stemsPortable<V + 1, false>...}, {stemsPortable<V + 1, true>...}};
  rows[clamped ? 1 : 0][vectors - 1](runs, count, arrivalsBase, A, alength, shares, service, out);
}

void stemRowPortable(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                     std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors,
                     bool clamped, double* out) {
  stemsPortableAll(runs, count, arrivalsBase, A, alength, shares, service, vectors, clamped, out,
                   std::make_integer_sequence<std::int32_t, stemRowVectors>{});
}

void portable(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, bool clamped,
              double* out) {
  sumPortable(terms, count, service, vectors, clamped, out, std::make_integer_sequence<std::int32_t, chunkVectors>{});
}

#ifdef HULVO_HAVE_AVX2_KERNEL
// AVX2: one multiply, one min and one add per 4 doubles (no fused
// multiply-add: the product is rounded before the min, as in the portable
// code). _mm256_min_pd(v, 1) is v < 1 ? v : 1.
template <bool Clamp>
__attribute__((target("avx2"))) inline __m256d termAvx2(__m256d x, __m256d w, __m256d one) {
  if constexpr (Clamp) return _mm256_min_pd(_mm256_mul_pd(x, w), one);
  return _mm256_mul_pd(x, w);
}

template <std::int32_t V, bool Clamp>
__attribute__((target("avx2"))) void chunkAvx2(const RowTerm* terms, std::int32_t count, const double* service,
                                               std::int32_t at, double* out) {
  __m256d acc[V];
  for (std::int32_t i = 0; i < V; ++i) acc[i] = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  for (std::int32_t t = 0; t < count; ++t) {
    const RowTerm& term = terms[t];
    if (term.kind & freshTerm) {
      const __m256d w = _mm256_set1_pd(term.fresh);
      for (std::int32_t i = 0; i < V; ++i)
        acc[i] = _mm256_add_pd(acc[i], termAvx2<Clamp>(_mm256_loadu_pd(service + at + 4 * i), w, one));
    }
    if (term.kind & goingTerm) {
      const __m256d w = _mm256_set1_pd(term.goingWeight);
      const double* g = term.going + at;
      for (std::int32_t i = 0; i < V; ++i)
        acc[i] = _mm256_add_pd(acc[i], termAvx2<Clamp>(_mm256_loadu_pd(g + 4 * i), w, one));
    }
  }
  for (std::int32_t i = 0; i < V; ++i) _mm256_storeu_pd(out + at + 4 * i, acc[i]);
}

template <std::int32_t V, bool Clamp>
__attribute__((target("avx2"))) void stemsAvx2(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase,
                                               const double* A, std::int32_t alength, const RowShare* shares, const double* service,
                                               double* out) {
  __m256d acc[V];
  __m256d s[V];
  for (std::int32_t i = 0; i < V; ++i) {
    acc[i] = _mm256_setzero_pd();
    s[i] = _mm256_loadu_pd(service + 4 * i);
  }
  const __m256d one = _mm256_set1_pd(1.0);
  for (std::int32_t u = 0; u < count; ++u)
    for (const RowStem* stem = runs[u].stems; stem != runs[u].stems + runs[u].count; ++stem) {
      auto a = static_cast<std::uint64_t>(arrivalsBase - stem->base);
      if (a >= static_cast<std::uint64_t>(alength)) continue;
      double z = A[a] * stem->weight;
      const RowShare& share = shares[stem->share];
      if (share.kind & freshTerm) {
        const __m256d w = _mm256_set1_pd(share.fresh * z);
        for (std::int32_t i = 0; i < V; ++i)
          acc[i] = _mm256_add_pd(acc[i], termAvx2<Clamp>(s[i], w, one));
      }
      if (share.kind & goingTerm) {
        const __m256d w = _mm256_set1_pd(share.going * z);
        for (std::int32_t i = 0; i < V; ++i)
          acc[i] = _mm256_add_pd(acc[i], termAvx2<Clamp>(_mm256_loadu_pd(stem->going + 4 * i), w, one));
      }
    }
  for (std::int32_t i = 0; i < V; ++i) _mm256_storeu_pd(out + 4 * i, acc[i]);
}

template <std::int32_t... V>
__attribute__((target("avx2"))) void stemsAvx2All(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase,
                                                  const double* A, std::int32_t alength, const RowShare* shares, const double* service,
                                                  std::int32_t vectors, bool clamped, double* out,
                                                  std::integer_sequence<std::int32_t, V...>) {
  using Rows = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*, const double*,
                        double*);
  static constexpr Rows rows[2][stemRowVectors] = {{stemsAvx2<V + 1, false>...}, {stemsAvx2<V + 1, true>...}};
  rows[clamped ? 1 : 0][vectors - 1](runs, count, arrivalsBase, A, alength, shares, service, out);
}

__attribute__((target("avx2"))) void stemRowAvx2(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase,
                                                 const double* A, std::int32_t alength, const RowShare* shares, const double* service,
                                                 std::int32_t vectors, bool clamped, double* out) {
  stemsAvx2All(runs, count, arrivalsBase, A, alength, shares, service, vectors, clamped, out,
               std::make_integer_sequence<std::int32_t, stemRowVectors>{});
}

// Two rows' accumulators: 2 V of the 16 (AVX2, V <= 6) or 32 (AVX-512,
// V <= 12) vector registers; the service is read from the cache instead of
// held.
template <std::int32_t V>
__attribute__((target("avx2"))) void pairAvx2(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                                              std::int32_t alength, const RowShare* first, const RowShare* second,
                                              const double* service, double* out) {
  pairInLanes<Lanes4, V>(runs, count, arrivalsBase, A, alength, first, second, service, out);
}

template <std::int32_t V>
__attribute__((target("avx512f"))) void pairAvx512(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                                                   std::int32_t alength, const RowShare* first, const RowShare* second,
                                                   const double* service, double* out) {
  pairInLanes<Lanes8, V>(runs, count, arrivalsBase, A, alength, first, second, service, out);
}

constexpr PairKernels avx2Pairs = {
    4, 6, {pairAvx2<1>, pairAvx2<2>, pairAvx2<3>, pairAvx2<4>, pairAvx2<5>, pairAvx2<6>}};
constexpr PairKernels avx512Pairs = {
    8, 12, {pairAvx512<1>, pairAvx512<2>, pairAvx512<3>, pairAvx512<4>, pairAvx512<5>, pairAvx512<6>, pairAvx512<7>,
            pairAvx512<8>, pairAvx512<9>, pairAvx512<10>, pairAvx512<11>, pairAvx512<12>}};

template <std::int32_t... V>
__attribute__((target("avx2"))) void sumAvx2(const RowTerm* terms, std::int32_t count, const double* service,
                                             std::int32_t vectors, bool clamped, double* out,
                                             std::integer_sequence<std::int32_t, V...>) {
  using Chunk = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, double*);
  static constexpr Chunk chunks[2][chunkVectors] = {{chunkAvx2<V + 1, false>...}, {chunkAvx2<V + 1, true>...}};
  for (std::int32_t at = 0; at < vectors; at += chunkVectors) {
    std::int32_t v = vectors - at < chunkVectors ? vectors - at : chunkVectors;
    chunks[clamped ? 1 : 0][v - 1](terms, count, service, 4 * at, out);
  }
}

__attribute__((target("avx2"))) void avx2(const RowTerm* terms, std::int32_t count, const double* service,
                                          std::int32_t vectors, bool clamped, double* out) {
  sumAvx2(terms, count, service, vectors, clamped, out, std::make_integer_sequence<std::int32_t, chunkVectors>{});
}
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

using Kernel = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, bool, double*);

Kernel widest() {
#ifdef HULVO_HAVE_AVX2_KERNEL
  __builtin_cpu_init();  // may run before the constructors that would call it
  if (__builtin_cpu_supports("avx2")) return avx2;
#endif
  return portable;
}

using ScaledRun = void (*)(double* __restrict, const double* __restrict, double, std::int32_t);

ScaledRun widestRun() {
#ifdef HULVO_HAVE_AVX2_KERNEL
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return scaledRunAvx2;
#endif
  return scaledRunPortable;
}

using StemRow = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*, const double*,
                        std::int32_t, bool, double*);

StemRow widestStemRow() {
#ifdef HULVO_HAVE_AVX2_KERNEL
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return stemRowAvx2;
#endif
  return stemRowPortable;
}

const PairKernels* widestPairs() {
#ifdef HULVO_HAVE_AVX2_KERNEL
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &avx512Pairs;
  if (__builtin_cpu_supports("avx2")) return &avx2Pairs;
#endif
  return &portablePairs;
}

Kernel selected = widest();
ScaledRun selectedRun = widestRun();
StemRow selectedStemRow = widestStemRow();
const PairKernels* selectedPairs = widestPairs();

}  // namespace

void addScaledRun(double* __restrict t, const double* __restrict w, double x, std::int32_t count) {
  selectedRun(t, w, x, count);
}

void sumRowStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                 std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors, bool clamped,
                 double* out) {
  selectedStemRow(runs, count, arrivalsBase, A, alength, shares, service, vectors, clamped, out);
}

void sumRowPairStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A, std::int32_t alength,
                     const RowShare* first, const RowShare* second, const double* service, std::int32_t vectors,
                     double* out) {
  // vectors counts 4 doubles; the rows are a whole number of the kernel's
  // vectors long.
  selectedPairs->rows[vectors * 4 / selectedPairs->lanes - 1](runs, count, arrivalsBase, A, alength, first, second, service, out);
}

void sumRowTerms(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, bool clamped,
                 double* out) {
  selected(terms, count, service, vectors, clamped, out);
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

HULVO_TARGET_CLONES("avx512f", "avx2", "default")
void divideRun(double* out, const double* p, std::int32_t count, double by) {
  for (std::int32_t i = 0; i < count; ++i) out[i] = p[i] / by;
}

std::int32_t pairRowLanes() { return selectedPairs->lanes; }

std::int32_t pairRowEntries() { return selectedPairs->lanes * selectedPairs->most; }

void selectRowKernel(RowKernel kernel) {
  selected = kernel == RowKernel::widest ? widest() : portable;
  selectedRun = kernel == RowKernel::widest ? widestRun() : scaledRunPortable;
  selectedStemRow = kernel == RowKernel::widest ? widestStemRow() : stemRowPortable;
  selectedPairs = kernel == RowKernel::widest ? widestPairs() : &portablePairs;
}

}  // namespace hulvo
