// Philox4x32-10 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as
// easy as 1, 2, 3", SC 2011): a counter-based generator. The output of a
// counter is a fixed function of the counter and the key, computed with
// 32-bit integer products alone, so a seed gives the same numbers with every
// compiler and on every platform, and any stretch of a stream can be reached
// without running through what comes before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "models/common/instruction_sets.h"

namespace hulvo::simulation {

using PhiloxBlock = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

inline PhiloxBlock philox4x32_10(PhiloxBlock counter, PhiloxKey key) {
  constexpr std::uint32_t multiplier0 = 0xD2511F53u, multiplier1 = 0xCD9E8D57u;
  constexpr std::uint32_t weyl0 = 0x9E3779B9u, weyl1 = 0xBB67AE85u;
  for (int round = 0; round < 10; ++round) {
    const std::uint64_t product0 = std::uint64_t{multiplier0} * counter[0];
    const std::uint64_t product1 = std::uint64_t{multiplier1} * counter[2];
    const auto high0 = static_cast<std::uint32_t>(product0 >> 32), low0 = static_cast<std::uint32_t>(product0);
    const auto high1 = static_cast<std::uint32_t>(product1 >> 32), low1 = static_cast<std::uint32_t>(product1);
    counter = {high1 ^ counter[1] ^ key[0], low1, high0 ^ counter[3] ^ key[1], low0};
    key[0] += weyl0;
    key[1] += weyl1;
  }
  return counter;
}

// Lanes of counters computed side by side: one counter's rounds are a chain of
// dependent products, so a refill runs several chains at once.
inline constexpr int philoxLanes = 8;  // a multiple of 4

// The low and high halves of the counters first + lane.
inline void laneCounters(std::uint64_t first, std::uint32_t (&low)[philoxLanes], std::uint32_t (&high)[philoxLanes]) {
  for (int l = 0; l < philoxLanes; ++l) {
    const std::uint64_t counter = first + static_cast<std::uint64_t>(l);
    low[l] = static_cast<std::uint32_t>(counter);
    high[l] = static_cast<std::uint32_t>(counter >> 32);
  }
}

// The blocks of counters (first + lane, high, c2, c3) for every lane, as
// philox4x32_10 gives them one by one, out[word][lane]. With SSE2 (every
// x86-64 processor) four lanes share each instruction; the products are the
// same 32 x 32 -> 64-bit ones, so the words are too.
inline void philoxLanesFrom(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key,
                            std::uint32_t (&out)[4][philoxLanes]) {
  constexpr std::uint32_t multiplier0 = 0xD2511F53u, multiplier1 = 0xCD9E8D57u;
  constexpr std::uint32_t weyl0 = 0x9E3779B9u, weyl1 = 0xBB67AE85u;
  alignas(16) std::uint32_t x[4][philoxLanes];
  laneCounters(first, x[0], x[1]);
  for (int l = 0; l < philoxLanes; ++l) {
    x[2][l] = c2;
    x[3][l] = c3;
  }
#if defined(__SSE2__)
  constexpr int vectors = philoxLanes / 4;
  __m128i v[4][vectors];
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < vectors; ++i) v[w][i] = _mm_load_si128(reinterpret_cast<const __m128i*>(&x[w][4 * i]));
  const __m128i m0 = _mm_set1_epi32(static_cast<int>(multiplier0)), m1 = _mm_set1_epi32(static_cast<int>(multiplier1));
  const __m128i lowHalves = _mm_set1_epi64x(0xffffffffll);
  // High and low 32 bits of the four products m * a.
  const auto multiply = [&](__m128i a, __m128i m, __m128i& high, __m128i& low) {
    const __m128i even = _mm_mul_epu32(a, m), odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), m);
    high = _mm_or_si128(_mm_srli_epi64(even, 32), _mm_andnot_si128(lowHalves, odd));
    low = _mm_or_si128(_mm_and_si128(even, lowHalves), _mm_slli_epi64(odd, 32));
  };
#pragma GCC unroll 10
  for (int round = 0; round < 10; ++round) {
    const __m128i k0 = _mm_set1_epi32(static_cast<int>(key[0])), k1 = _mm_set1_epi32(static_cast<int>(key[1]));
    for (int i = 0; i < vectors; ++i) {
      __m128i high0, low0, high1, low1;
      multiply(v[0][i], m0, high0, low0);
      multiply(v[2][i], m1, high1, low1);
      v[0][i] = _mm_xor_si128(_mm_xor_si128(high1, v[1][i]), k0);
      v[1][i] = low1;
      v[2][i] = _mm_xor_si128(_mm_xor_si128(high0, v[3][i]), k1);
      v[3][i] = low0;
    }
    key[0] += weyl0;
    key[1] += weyl1;
  }
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < vectors; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[w][4 * i]), v[w][i]);
#else
  for (int l = 0; l < philoxLanes; ++l) {
    const PhiloxBlock block = philox4x32_10({x[0][l], x[1][l], x[2][l], x[3][l]}, key);
    for (int w = 0; w < 4; ++w) out[w][l] = block[static_cast<std::size_t>(w)];
  }
#endif
}

// Blocks computed at a time: a stream's refill, enough counters side by
// side to fill a wide kernel's vectors several times over.
inline constexpr int philoxBlocks = 4 * philoxLanes;

// The words of blocks first .. first + philoxBlocks - 1 as ReplicationStream
// takes them, block after block (x0 | x1 << 32, then x2 | x3 << 32), by the
// widest kernel the processor has: the same words on every processor.
// words: 2 * philoxBlocks of them.
void philoxWords(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key, std::uint64_t* words);
// The same by the kernel of `set` (at most the widest the processor runs):
// what the kernels are tested against each other with.
void philoxWordsBy(InstructionSet set, std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key,
                   std::uint64_t* words);

// The stream of one replication: key = the seed, counter = (block number,
// replication number), each block giving two 64-bit words, (x0, x1) and
// (x2, x3), low half first. Replication r draws the same words whichever
// run, batch or process it is simulated in.
class ReplicationStream {
 public:
  ReplicationStream(std::uint64_t seed, std::uint64_t replication)
      : key_{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)},
        replicationLow_(static_cast<std::uint32_t>(replication)),
        replicationHigh_(static_cast<std::uint32_t>(replication >> 32)) {}

  std::uint64_t next() {
    if (next_ == wordCount) refill();
    return words_[next_++];
  }

  // The words computed and not yet taken: peek(i) is the one next() gives
  // after i more, for i < room(); skip(k) takes k of them (k <= room()).
  // A loop of a few draws can read its words without a branch on how many
  // it takes.
  int room() const { return wordCount - next_; }
  std::uint64_t peek(int i) const { return words_[next_ + i]; }
  void skip(int k) { next_ += k; }

  // Words computed at a time: enough that room() runs short seldom.
  static constexpr int wordCount = 2 * philoxBlocks;

 private:
  [[gnu::noinline]] void refill() {
    philoxWords(block_, replicationLow_, replicationHigh_, key_, words_);
    block_ += philoxBlocks;
    next_ = 0;
  }

  PhiloxKey key_;
  std::uint32_t replicationLow_, replicationHigh_;
  std::uint64_t block_ = 0;
  std::uint64_t words_[wordCount] = {};
  int next_ = wordCount;
};

}  // namespace hulvo::simulation
