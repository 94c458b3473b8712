#include "models/common/row_kernel.h"

#include <utility>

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

// Portable: the same operations one double at a time (the compiler may
// vectorise them; the bits cannot change).
template <std::int32_t V>
void chunkPortable(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t at, double* out) {
  double acc[4 * V] = {};
  for (std::int32_t t = 0; t < count; ++t) {
    const RowTerm& term = terms[t];
    if (term.kind & freshTerm)
      for (std::int32_t i = 0; i < 4 * V; ++i) {
        double v = service[at + i] * term.fresh;
        acc[i] += v < 1.0 ? v : 1.0;
      }
    if (term.kind & goingTerm)
      for (std::int32_t i = 0; i < 4 * V; ++i) {
        double v = term.going[at + i] * term.goingWeight;
        acc[i] += v < 1.0 ? v : 1.0;
      }
  }
  for (std::int32_t i = 0; i < 4 * V; ++i) out[at + i] = acc[i];
}

template <std::int32_t... V>
void sumPortable(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, double* out,
                 std::integer_sequence<std::int32_t, V...>) {
  using Chunk = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, double*);
  static constexpr Chunk chunks[] = {chunkPortable<V + 1>...};
  for (std::int32_t at = 0; at < vectors; at += chunkVectors) {
    std::int32_t v = vectors - at < chunkVectors ? vectors - at : chunkVectors;
    chunks[v - 1](terms, count, service, 4 * at, out);
  }
}

// Adds min(1, x(r) w) for each remaining time to the row chunk.
template <std::int32_t V>
inline void addPortable(double* acc, const double* x, double w) {
  for (std::int32_t i = 0; i < 4 * V; ++i) {
    double v = x[i] * w;
    acc[i] += v < 1.0 ? v : 1.0;
  }
}

template <std::int32_t V>
void stemsPortable(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                   std::int32_t alength, const RowShare* shares, const double* service, double* out) {
  double acc[4 * V] = {};
  for (std::int32_t u = 0; u < count; ++u)
    for (const RowStem* stem = runs[u].stems; stem != runs[u].stems + runs[u].count; ++stem) {
      auto a = static_cast<std::uint64_t>(arrivalsBase - stem->base);
      if (a >= static_cast<std::uint64_t>(alength)) continue;
      double z = A[a] * stem->weight;
      const RowShare& share = shares[stem->share];
      if (share.kind & freshTerm) addPortable<V>(acc, service, share.fresh * z);
      if (share.kind & goingTerm) addPortable<V>(acc, stem->going, share.going * z);
    }
  for (std::int32_t i = 0; i < 4 * V; ++i) out[i] = acc[i];
}

void scaledRunPortable(double* __restrict t, const double* __restrict w, double x, std::int32_t count) {
  for (std::int32_t j = 0; j < count; ++j) {
    double v = x * w[j];
    t[j] += v < 1.0 ? v : 1.0;
  }
}

template <std::int32_t... V>
void stemsPortableAll(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                      std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors, double* out,
                      std::integer_sequence<std::int32_t, V...>) {
  using Rows = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*, const double*,
                        double*);
  static constexpr Rows rows[] = {stemsPortable<V + 1>...};
  rows[vectors - 1](runs, count, arrivalsBase, A, alength, shares, service, out);
}

void stemRowPortable(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                     std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors, double* out) {
  stemsPortableAll(runs, count, arrivalsBase, A, alength, shares, service, vectors, out,
                   std::make_integer_sequence<std::int32_t, stemRowVectors>{});
}

void portable(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, double* out) {
  sumPortable(terms, count, service, vectors, out, std::make_integer_sequence<std::int32_t, chunkVectors>{});
}

#ifdef HULVO_HAVE_AVX2_KERNEL
// AVX2: one multiply, one min and one add per 4 doubles (no fused
// multiply-add: the product is rounded before the min, as in the portable
// code). _mm256_min_pd(v, 1) is v < 1 ? v : 1.
template <std::int32_t V>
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
        acc[i] = _mm256_add_pd(acc[i], _mm256_min_pd(_mm256_mul_pd(_mm256_loadu_pd(service + at + 4 * i), w), one));
    }
    if (term.kind & goingTerm) {
      const __m256d w = _mm256_set1_pd(term.goingWeight);
      const double* g = term.going + at;
      for (std::int32_t i = 0; i < V; ++i)
        acc[i] = _mm256_add_pd(acc[i], _mm256_min_pd(_mm256_mul_pd(_mm256_loadu_pd(g + 4 * i), w), one));
    }
  }
  for (std::int32_t i = 0; i < V; ++i) _mm256_storeu_pd(out + at + 4 * i, acc[i]);
}

template <std::int32_t V>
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
          acc[i] = _mm256_add_pd(acc[i], _mm256_min_pd(_mm256_mul_pd(s[i], w), one));
      }
      if (share.kind & goingTerm) {
        const __m256d w = _mm256_set1_pd(share.going * z);
        for (std::int32_t i = 0; i < V; ++i)
          acc[i] = _mm256_add_pd(acc[i], _mm256_min_pd(_mm256_mul_pd(_mm256_loadu_pd(stem->going + 4 * i), w), one));
      }
    }
  for (std::int32_t i = 0; i < V; ++i) _mm256_storeu_pd(out + 4 * i, acc[i]);
}

template <std::int32_t... V>
__attribute__((target("avx2"))) void stemsAvx2All(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase,
                                                  const double* A, std::int32_t alength, const RowShare* shares, const double* service,
                                                  std::int32_t vectors, double* out,
                                                  std::integer_sequence<std::int32_t, V...>) {
  using Rows = void (*)(const StemRun*, std::int32_t, std::int64_t, const double*, std::int32_t, const RowShare*, const double*,
                        double*);
  static constexpr Rows rows[] = {stemsAvx2<V + 1>...};
  rows[vectors - 1](runs, count, arrivalsBase, A, alength, shares, service, out);
}

__attribute__((target("avx2"))) void stemRowAvx2(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase,
                                                 const double* A, std::int32_t alength, const RowShare* shares, const double* service,
                                                 std::int32_t vectors, double* out) {
  stemsAvx2All(runs, count, arrivalsBase, A, alength, shares, service, vectors, out,
               std::make_integer_sequence<std::int32_t, stemRowVectors>{});
}

template <std::int32_t... V>
__attribute__((target("avx2"))) void sumAvx2(const RowTerm* terms, std::int32_t count, const double* service,
                                             std::int32_t vectors, double* out,
                                             std::integer_sequence<std::int32_t, V...>) {
  using Chunk = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, double*);
  static constexpr Chunk chunks[] = {chunkAvx2<V + 1>...};
  for (std::int32_t at = 0; at < vectors; at += chunkVectors) {
    std::int32_t v = vectors - at < chunkVectors ? vectors - at : chunkVectors;
    chunks[v - 1](terms, count, service, 4 * at, out);
  }
}

__attribute__((target("avx2"))) void avx2(const RowTerm* terms, std::int32_t count, const double* service,
                                          std::int32_t vectors, double* out) {
  sumAvx2(terms, count, service, vectors, out, std::make_integer_sequence<std::int32_t, chunkVectors>{});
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

using Kernel = void (*)(const RowTerm*, std::int32_t, const double*, std::int32_t, double*);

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
                        std::int32_t, double*);

StemRow widestStemRow() {
#ifdef HULVO_HAVE_AVX2_KERNEL
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return stemRowAvx2;
#endif
  return stemRowPortable;
}

Kernel selected = widest();
ScaledRun selectedRun = widestRun();
StemRow selectedStemRow = widestStemRow();

}  // namespace

void addScaledRun(double* __restrict t, const double* __restrict w, double x, std::int32_t count) {
  selectedRun(t, w, x, count);
}

void sumRowStems(const StemRun* runs, std::int32_t count, std::int64_t arrivalsBase, const double* A,
                 std::int32_t alength, const RowShare* shares, const double* service, std::int32_t vectors, double* out) {
  selectedStemRow(runs, count, arrivalsBase, A, alength, shares, service, vectors, out);
}

void sumRowTerms(const RowTerm* terms, std::int32_t count, const double* service, std::int32_t vectors, double* out) {
  selected(terms, count, service, vectors, out);
}

void selectRowKernel(RowKernel kernel) {
  selected = kernel == RowKernel::widest ? widest() : portable;
  selectedRun = kernel == RowKernel::widest ? widestRun() : scaledRunPortable;
  selectedStemRow = kernel == RowKernel::widest ? widestStemRow() : stemRowPortable;
}

}  // namespace hulvo
