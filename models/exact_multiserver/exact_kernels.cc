#include "models/exact_multiserver/exact_kernels.h"

#include <algorithm>
#include <cstring>

#include "runtime/compiler.h"

namespace hulvo {

namespace {

// A tile's eight counts of one row, as one vector (split by the compiler
// where the processor's vectors are narrower).
typedef double Lanes __attribute__((vector_size(tileLanes * sizeof(double))));
#define HULVO_LOAD_LANES(v, p) std::memcpy(&(v), (p), sizeof(Lanes))
#define HULVO_STORE_LANES(p, v) std::memcpy((p), &(v), sizeof(Lanes))

// y[t] += sum over j of A[j] * b[t - j], t < 8: the arrivals that bring one
// row's counts to the tile's counts (b at the count that arrives at the
// tile's first count with no arrival).
inline __attribute__((always_inline)) void arrivalsOfRow(double* __restrict y, const double* __restrict b,
                                                         const double* __restrict A, std::int32_t arrivalsLength) {
  // Four partial sums, so that the additions do not wait on each other.
  Lanes sum[4] = {};
  std::int32_t j = 0;
  for (; j + 4 <= arrivalsLength; j += 4)
    for (std::int32_t q = 0; q < 4; ++q) {
      Lanes v;
      HULVO_LOAD_LANES(v, b - (j + q));
      sum[q] += A[j + q] * v;
    }
  for (; j < arrivalsLength; ++j) {
    Lanes v;
    HULVO_LOAD_LANES(v, b - j);
    sum[0] += A[j] * v;
  }
  Lanes old;
  HULVO_LOAD_LANES(old, y);
  old += (sum[0] + sum[1]) + (sum[2] + sum[3]);
  HULVO_STORE_LANES(y, old);
}

// Where the counts a row needs leave the group's range, the row is read
// through a zero-padded copy.
HULVO_TARGET_CLONES("avx512f", "avx2", "default") void arrivalsOfRunKernel(
    double* tile, const std::int32_t* to, const double* e, std::int64_t stride, std::int64_t rows,
    std::int64_t firstCount, std::int64_t lastCount, std::int64_t origin, const double* A,
    std::int32_t arrivalsLength, double* padded) {
  const std::int64_t lowest = origin - (arrivalsLength - 1);
  const std::int64_t highest = origin + (tileLanes - 1);
  if (lowest >= firstCount && highest <= lastCount) {
    const double* b = e + (origin - firstCount);
    // The rows lie a whole range of counts apart: fetch a few rows ahead.
    const std::int64_t ahead = 16 * stride;
    const std::int64_t lead = -(arrivalsLength - 1);
    for (std::int64_t r = 0; r < rows; ++r, b += stride) {
      __builtin_prefetch(b + ahead + lead);
      __builtin_prefetch(b + ahead + lead + 8);
      __builtin_prefetch(b + ahead + lead + 16);
      arrivalsOfRow(tile + (to ? to[r] : r) * tileLanes, b, A, arrivalsLength);
    }
    return;
  }
  // A chunk of rows is copied before any of them is read, so that the
  // vector loads never wait on the scalar stores of the copy.
  const std::int64_t from = std::max(lowest, firstCount);
  const std::int64_t upto = std::min(highest, lastCount);
  const std::int64_t width = arrivalsLength + tileLanes - 1;
  // Only the padding is zeroed: the copies write the same part of every row.
  for (std::int64_t r = 0; r < std::min(paddedRows, rows); ++r) {
    double* copy = padded + r * width;
    for (std::int64_t q = 0; q < from - lowest; ++q) copy[q] = 0;
    for (std::int64_t q = upto - lowest + 1; q < width; ++q) copy[q] = 0;
  }
  for (std::int64_t chunkStart = 0; chunkStart < rows; chunkStart += paddedRows) {
    const std::int64_t chunk = std::min<std::int64_t>(paddedRows, rows - chunkStart);
    for (std::int64_t r = 0; r < chunk; ++r) {
      const double* row = e + (chunkStart + r) * stride;
      double* copy = padded + r * width;
      for (std::int64_t n = from; n <= upto; ++n) copy[n - lowest] = row[n - firstCount];
    }
    for (std::int64_t r = 0; r < chunk; ++r)
      arrivalsOfRow(tile + (to ? to[chunkStart + r] : chunkStart + r) * tileLanes,
                    padded + r * width + (arrivalsLength - 1), A, arrivalsLength);
  }
}

HULVO_TARGET_CLONES("avx512f", "avx2", "default") void startOneMoreInTileKernel(
    const double* __restrict from, double* __restrict to, std::int64_t rows, const std::int32_t* next,
    const std::int32_t* positive, std::int32_t positives, const double* coefficient) {
  // Value by value: the rows of k + 1 clocks are then met in ascending order.
  for (std::int32_t q = 0; q < positives; ++q) {
    const std::int32_t j = positive[q];
    const std::int32_t* column = next + j * rows;
    Lanes c;
    HULVO_LOAD_LANES(c, coefficient + j * tileLanes);
    const double* x = from;
    for (std::int64_t r = 0; r < rows; ++r, x += tileLanes) {
      double* y = to + static_cast<std::int64_t>(column[r]) * tileLanes;
      Lanes v;
      Lanes old;
      HULVO_LOAD_LANES(v, x);
      HULVO_LOAD_LANES(old, y);
      old += c * v;
      HULVO_STORE_LANES(y, old);
    }
  }
}

HULVO_TARGET_CLONES("avx512f", "avx2", "default") void copyScaledKernel(
    double* __restrict y, std::int64_t ystride, const double* __restrict x, std::int64_t xstride, std::int64_t rows,
    std::int64_t span, double scale) {
  // The rows lie a whole range of counts apart: claim their lines ahead.
  const std::int64_t ahead = 16 * ystride;
  for (std::int64_t r = 0; r < rows; ++r, x += xstride, y += ystride) {
    __builtin_prefetch(y + ahead, 1);
    __builtin_prefetch(y + ahead + span - 1, 1);
    for (std::int64_t n = 0; n < span; ++n) y[n] = x[n] * scale;
  }
}

HULVO_TARGET_CLONES("avx512f", "avx2", "default") void addRowsKernel(double* __restrict w,
                                                                    const double* __restrict e, std::int64_t stride,
                                                                    std::int64_t rows) {
  for (std::int64_t r = 0; r < rows; ++r, e += stride)
    for (std::int64_t c = 0; c < stride; ++c) w[c] += e[c];
}

}  // namespace

// The instruction-set clones are static (runtime/compiler.h): these are the
// entry points.
void addRows(double* w, const double* e, std::int64_t stride, std::int64_t rows) { addRowsKernel(w, e, stride, rows); }

void arrivalsOfRun(double* tile, const std::int32_t* to, const double* e, std::int64_t stride, std::int64_t rows,
                   std::int64_t firstCount, std::int64_t lastCount, std::int64_t origin, const double* arrivals,
                   std::int32_t arrivalsLength, double* padded) {
  arrivalsOfRunKernel(tile, to, e, stride, rows, firstCount, lastCount, origin, arrivals, arrivalsLength, padded);
}

void startOneMoreInTile(const double* from, double* to, std::int64_t rows, const std::int32_t* next,
                        const std::int32_t* positive, std::int32_t positives, const double* coefficient) {
  startOneMoreInTileKernel(from, to, rows, next, positive, positives, coefficient);
}

void copyScaled(double* y, std::int64_t ystride, const double* x, std::int64_t xstride, std::int64_t rows,
                std::int64_t span, double scale) {
  copyScaledKernel(y, ystride, x, xstride, rows, span, scale);
}

void arrivalsOfRunNarrow(double* tile, std::int32_t width, std::int32_t span, const std::int32_t* to, const double* e,
                         std::int64_t stride, std::int64_t rows, std::int64_t firstCount, std::int64_t lastCount,
                         std::int64_t origin, const double* arrivals, std::int32_t arrivalsLength) {
  for (std::int64_t r = 0; r < rows; ++r, e += stride) {
    double* y = tile + (to ? to[r] : r) * width;
    for (std::int32_t t = 0; t < span; ++t) {
      // The counts n that reach the tile's count t with j arrivals.
      double sum = 0;
      std::int64_t n = origin + t;
      for (std::int32_t j = 0; j < arrivalsLength; ++j, --n) {
        if (n > lastCount) continue;
        if (n < firstCount) break;
        sum += arrivals[j] * e[n - firstCount];
      }
      y[t] += sum;
    }
  }
}

void startOneMoreNarrow(const double* from, double* to, std::int64_t rows, const std::int32_t* next,
                        const double* service, std::int32_t values, const double* active, std::int32_t width) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const double* x = from + r * width;
    bool any = false;
    for (std::int32_t t = 0; t < width; ++t) any |= x[t] != 0.0;
    if (!any) continue;
    for (std::int32_t j = 0; j < values; ++j) {
      if (!(service[j] > 0)) continue;
      double* y = to + static_cast<std::int64_t>(next[j * rows + r]) * width;
      for (std::int32_t t = 0; t < width; ++t) y[t] += (service[j] * active[t]) * x[t];
    }
  }
}

}  // namespace hulvo
