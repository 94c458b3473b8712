#include "models/simulation/philox.h"

#ifdef HULVO_X86_VECTOR_KERNELS
#include <immintrin.h>
#endif

namespace hulvo::simulation {

namespace {

constexpr std::uint32_t multiplier0 = 0xD2511F53u, multiplier1 = 0xCD9E8D57u;
constexpr std::uint32_t weyl0 = 0x9E3779B9u, weyl1 = 0xBB67AE85u;

void portableWords(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key, std::uint64_t* words) {
  for (int at = 0; at < philoxBlocks; at += philoxLanes) {
    std::uint32_t out[4][philoxLanes];
    philoxLanesFrom(first + static_cast<std::uint64_t>(at), c2, c3, key, out);
    for (int l = 0; l < philoxLanes; ++l) {
      words[2 * (at + l)] = std::uint64_t{out[0][l]} | (std::uint64_t{out[1][l]} << 32);
      words[2 * (at + l) + 1] = std::uint64_t{out[2][l]} | (std::uint64_t{out[3][l]} << 32);
    }
  }
}

#ifdef HULVO_X86_VECTOR_KERNELS
// The AVX2 kernel holds each of a block's four words in a 64-bit lane, of
// which only the low half counts: the 32 x 32 -> 64-bit product of the low
// halves is then one instruction, its high half a shift, and its low half
// needs nothing (the next product reads the low half alone). Each round is
// two products, two shifts and the exclusive ors of the SSE2 kernel's
// rounds, so the words are the same. Four blocks per vector, held in lanes
// 0, 2, 1, 3: the 64-bit interleaves of the two words of every block then
// come out in block order.
__attribute__((target("avx2"))) void avx2Words(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key,
                                               std::uint64_t* words) {
  constexpr int vectors = 2;  // eight blocks at a time: sixteen registers hold them and the constants
  const __m256i m0 = _mm256_set1_epi64x(multiplier0), m1 = _mm256_set1_epi64x(multiplier1);
  const __m256i order = _mm256_set_epi64x(3, 1, 2, 0);
  for (int at = 0; at < philoxBlocks; at += 4 * vectors) {
    __m256i x0[vectors], x1[vectors], x2[vectors], x3[vectors];
    for (int i = 0; i < vectors; ++i) {
      const auto base = static_cast<long long>(first + static_cast<std::uint64_t>(at + 4 * i));
      const __m256i counter = _mm256_add_epi64(_mm256_set1_epi64x(base), order);
      x0[i] = counter;
      x1[i] = _mm256_srli_epi64(counter, 32);
      x2[i] = _mm256_set1_epi64x(c2);
      x3[i] = _mm256_set1_epi64x(c3);
    }
    std::uint32_t k0 = key[0], k1 = key[1];
#pragma GCC unroll 10
    for (int round = 0; round < 10; ++round) {
      const __m256i key0 = _mm256_set1_epi64x(k0), key1 = _mm256_set1_epi64x(k1);
      for (int i = 0; i < vectors; ++i) {
        // The keys join the other words while the products are formed: the
        // round's chain is a product, a shift and one exclusive or.
        const __m256i product0 = _mm256_mul_epu32(x0[i], m0), product1 = _mm256_mul_epu32(x2[i], m1);
        x0[i] = _mm256_xor_si256(_mm256_srli_epi64(product1, 32), _mm256_xor_si256(x1[i], key0));
        x1[i] = product1;
        x2[i] = _mm256_xor_si256(_mm256_srli_epi64(product0, 32), _mm256_xor_si256(x3[i], key1));
        x3[i] = product0;
      }
      k0 += weyl0;
      k1 += weyl1;
    }
    for (int i = 0; i < vectors; ++i) {
      const __m256i low = _mm256_blend_epi32(x0[i], _mm256_slli_epi64(x1[i], 32), 0xAA);    // x0 | x1 << 32
      const __m256i high = _mm256_blend_epi32(x2[i], _mm256_slli_epi64(x3[i], 32), 0xAA);  // x2 | x3 << 32
      auto* to = reinterpret_cast<__m256i*>(words + 2 * (at + 4 * i));
      _mm256_storeu_si256(to, _mm256_unpacklo_epi64(low, high));      // blocks 0, 1 of the four
      _mm256_storeu_si256(to + 1, _mm256_unpackhi_epi64(low, high));  // blocks 2, 3
    }
  }
}
#endif

using Words = void (*)(std::uint64_t, std::uint32_t, std::uint32_t, PhiloxKey, std::uint64_t*);

// The kernel of each instruction set, in the order of InstructionSet.
// AVX-512 takes AVX2's: a kernel of eight blocks per 512-bit vector (half the
// instructions) ran the simulation slower on a Skylake-SP Xeon (a quarter at
// one station), whose 512-bit products can lower the core's clock for all
// the step's work.
#ifdef HULVO_X86_VECTOR_KERNELS
constexpr Words table[] = {portableWords, avx2Words, avx2Words};
#else
constexpr Words table[] = {portableWords, portableWords, portableWords};
#endif

const Words selected = table[static_cast<int>(widestInstructionSet())];

}  // namespace

void philoxWords(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key, std::uint64_t* words) {
  selected(first, c2, c3, key, words);
}

void philoxWordsBy(InstructionSet set, std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key,
                   std::uint64_t* words) {
  table[static_cast<int>(set)](first, c2, c3, key, words);
}

}  // namespace hulvo::simulation
