#include "models/phase_multiserver/phase_kernels.h"

#include <cstring>

#include "runtime/compiler.h"

namespace hulvo {

namespace {

typedef double Lanes __attribute__((vector_size(sumLanes * sizeof(double))));
#define HULVO_LOAD_LANES(v, p) std::memcpy(&(v), (p), sizeof(Lanes))
#define HULVO_STORE_LANES(p, v) std::memcpy((p), &(v), sizeof(Lanes))

HULVO_TARGET_CLONES("avx512f", "avx2", "default") void addMovesToCountsKernel(
    double* __restrict out, std::int64_t stride, const double* __restrict x, std::int64_t length,
    const double* __restrict s, std::int64_t count) {
  for (std::int64_t c = 0; c < count; ++c) {
    const double e = s[c];
    if (!(e > 0)) continue;
    double* __restrict y = out + c * stride;
    for (std::int64_t i = 0; i < length; ++i) y[i] += x[i] * e;
  }
}

HULVO_TARGET_CLONES("avx512f", "avx2", "default") void addMultipleKernel(double* __restrict y,
                                                                        const double* __restrict x, double a,
                                                                        std::int64_t length) {
  for (std::int64_t i = 0; i < length; ++i) y[i] += a * x[i];
}

HULVO_TARGET_CLONES("avx512f", "avx2", "default") void addArrivalsKernel(
    double* __restrict out, const std::int64_t* offsets, const double* w, std::int32_t count,
    const double* __restrict x, std::int64_t length, double* __restrict sums) {
  const std::int64_t whole = length - length % sumLanes;
  for (std::int32_t k = 0; k < count; ++k) {
    double* __restrict y = out + offsets[k];
    const double a = w[k];
    Lanes lanes = {};
    for (std::int64_t i = 0; i < whole; i += sumLanes) {
      Lanes v;
      Lanes old;
      HULVO_LOAD_LANES(v, x + i);
      HULVO_LOAD_LANES(old, y + i);
      v = a * v;
      old += v;
      lanes += v;
      HULVO_STORE_LANES(y + i, old);
    }
    double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (std::int64_t i = whole; i < length; ++i) {
      const double v = a * x[i];
      y[i] += v;
      sum += v;
    }
    sums[k] = sum;
  }
}

HULVO_TARGET_CLONES("avx512f", "avx2", "default") void addStartsKernel(double* __restrict y,
                                                                      const double* __restrict x,
                                                                      std::int64_t length, double p, double scale) {
  for (std::int64_t i = 0; i < length; ++i) y[i] += x[i] > 0 ? (p * x[i]) * scale : 0.0;
}

}  // namespace

void addMovesToCounts(double* out, std::int64_t stride, const double* x, std::int64_t length, const double* s,
                      std::int64_t count) {
  addMovesToCountsKernel(out, stride, x, length, s, count);
}

void addMultiple(double* y, const double* x, double a, std::int64_t length) { addMultipleKernel(y, x, a, length); }

void addArrivals(double* out, const std::int64_t* offsets, const double* w, std::int32_t count, const double* x,
                 std::int64_t length, double* sums) {
  addArrivalsKernel(out, offsets, w, count, x, length, sums);
}

void addStarts(double* y, const double* x, std::int64_t length, double p, double scale) {
  addStartsKernel(y, x, length, p, scale);
}

void addStartsAt(double* y, const std::int64_t* offsets, const double* x, std::int64_t length, double p,
                 double scale) {
  for (std::int64_t i = 0; i < length; ++i)
    if (x[i] > 0) y[offsets[i]] += (p * x[i]) * scale;
}

void transposeColumns(double* y, const double* x, std::int64_t rows, std::int64_t stride, std::int64_t counts) {
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < counts; ++c) y[r * counts + c] = x[c * stride + r];
}

}  // namespace hulvo
