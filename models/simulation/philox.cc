#include "models/simulation/philox.h"

#include "models/common/instruction_sets.h"

#ifdef HULVO_X86_VECTOR_KERNELS
#include <immintrin.h>
#endif

namespace hulvo::simulation {

namespace {

void interleave(const std::uint32_t (&out)[4][philoxLanes], std::uint64_t* words) {
  for (int l = 0; l < philoxLanes; ++l) {
    words[2 * l] = std::uint64_t{out[0][l]} | (std::uint64_t{out[1][l]} << 32);
    words[2 * l + 1] = std::uint64_t{out[2][l]} | (std::uint64_t{out[3][l]} << 32);
  }
}

void portableWords(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key, std::uint64_t* words) {
  std::uint32_t out[4][philoxLanes];
  philoxLanesFrom(first, c2, c3, key, out);
  interleave(out, words);
}

#ifdef HULVO_X86_VECTOR_KERNELS
static_assert(philoxLanes == 8, "one AVX2 vector of lanes");

// High and low 32 bits of the eight products m * a, as the SSE2 kernel forms them.
__attribute__((target("avx2"))) inline void multiplyAvx2(__m256i a, __m256i m, __m256i& high, __m256i& low) {
  const __m256i lowHalves = _mm256_set1_epi64x(0xffffffffll);
  const __m256i even = _mm256_mul_epu32(a, m), odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
  high = _mm256_or_si256(_mm256_srli_epi64(even, 32), _mm256_andnot_si256(lowHalves, odd));
  low = _mm256_or_si256(_mm256_and_si256(even, lowHalves), _mm256_slli_epi64(odd, 32));
}

// All eight lanes in one vector per word: half the instructions of SSE2's two.
__attribute__((target("avx2"))) void avx2Words(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key,
                                               std::uint64_t* words) {
  constexpr std::uint32_t multiplier0 = 0xD2511F53u, multiplier1 = 0xCD9E8D57u;
  constexpr std::uint32_t weyl0 = 0x9E3779B9u, weyl1 = 0xBB67AE85u;
  alignas(32) std::uint32_t x[2][philoxLanes];
  laneCounters(first, x[0], x[1]);
  __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(x[0]));
  __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(x[1]));
  __m256i v2 = _mm256_set1_epi32(static_cast<int>(c2)), v3 = _mm256_set1_epi32(static_cast<int>(c3));
  const __m256i m0 = _mm256_set1_epi32(static_cast<int>(multiplier0));
  const __m256i m1 = _mm256_set1_epi32(static_cast<int>(multiplier1));
#pragma GCC unroll 10
  for (int round = 0; round < 10; ++round) {
    const __m256i k0 = _mm256_set1_epi32(static_cast<int>(key[0])), k1 = _mm256_set1_epi32(static_cast<int>(key[1]));
    __m256i high0, low0, high1, low1;
    multiplyAvx2(v0, m0, high0, low0);
    multiplyAvx2(v2, m1, high1, low1);
    v0 = _mm256_xor_si256(_mm256_xor_si256(high1, v1), k0);
    v1 = low1;
    v2 = _mm256_xor_si256(_mm256_xor_si256(high0, v3), k1);
    v3 = low0;
    key[0] += weyl0;
    key[1] += weyl1;
  }
  // Words (x0, x1) and (x2, x3) of each lane, lane after lane: the 64-bit
  // interleaves of the word pairs, whose 128-bit halves hold lanes 0-1, 4-5
  // (low) and 2-3, 6-7 (high).
  const __m256i a = _mm256_unpacklo_epi32(v0, v1), b = _mm256_unpackhi_epi32(v0, v1);  // (x0, x1) words
  const __m256i c = _mm256_unpacklo_epi32(v2, v3), d = _mm256_unpackhi_epi32(v2, v3);  // (x2, x3) words
  // a: lanes 0, 1 | 4, 5; b: lanes 2, 3 | 6, 7; likewise c, d.
  const __m256i ac0 = _mm256_unpacklo_epi64(a, c), ac1 = _mm256_unpackhi_epi64(a, c);  // lanes 0 | 4, 1 | 5
  const __m256i bd0 = _mm256_unpacklo_epi64(b, d), bd1 = _mm256_unpackhi_epi64(b, d);  // lanes 2 | 6, 3 | 7
  auto* to = reinterpret_cast<__m128i*>(words);
  _mm_storeu_si128(to + 0, _mm256_castsi256_si128(ac0));
  _mm_storeu_si128(to + 1, _mm256_castsi256_si128(ac1));
  _mm_storeu_si128(to + 2, _mm256_castsi256_si128(bd0));
  _mm_storeu_si128(to + 3, _mm256_castsi256_si128(bd1));
  _mm_storeu_si128(to + 4, _mm256_extracti128_si256(ac0, 1));
  _mm_storeu_si128(to + 5, _mm256_extracti128_si256(ac1, 1));
  _mm_storeu_si128(to + 6, _mm256_extracti128_si256(bd0, 1));
  _mm_storeu_si128(to + 7, _mm256_extracti128_si256(bd1, 1));
}
#endif

using Words = void (*)(std::uint64_t, std::uint32_t, std::uint32_t, PhiloxKey, std::uint64_t*);

// The kernel of each instruction set, in the order of InstructionSet: the
// generator's eight lanes fill one AVX2 vector, so AVX-512 takes AVX2's.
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

void philoxWordsPortable(std::uint64_t first, std::uint32_t c2, std::uint32_t c3, PhiloxKey key, std::uint64_t* words) {
  portableWords(first, c2, c3, key, words);
}

}  // namespace hulvo::simulation
