/*
 * Tests the random words of the simulation and the alias tables that turn them into values. The
 * Philox tests start from fixed vectors for the single-block function, then use that function as
 * the reference for the stream, the lanes and the vector kernels. The alias tests feed chosen
 * words to the tables rather than random ones, so their outcomes are repeatable.
 */
#include "models/simulation/alias.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "models/simulation/philox.h"
#include "testing/test_support.h"

namespace hulvo::simulation {
namespace {

// The known-answer vectors of the generator's authors (Random123's kat_vectors).
TEST(Philox, MatchesThePublishedVectors) {
  EXPECT_EQ(philox4x32_10({0, 0, 0, 0}, {0, 0}), (PhiloxBlock{0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}));
  EXPECT_EQ(philox4x32_10({0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, {0xffffffffu, 0xffffffffu}),
            (PhiloxBlock{0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}));
  EXPECT_EQ(philox4x32_10({0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u}, {0xa4093822u, 0x299f31d0u}),
            (PhiloxBlock{0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}));
}

TEST(Philox, StreamsAreTheCountersOfSeedAndReplication) {
  // The seed becomes the key and the replication the counter's upper two words, each with its low
  // 32 bits first: 0x299f31d0a4093822 gives {0xa4093822, 0x299f31d0}.
  ReplicationStream stream(0x299f31d0a4093822ull, 0x0370734413198a2eull);
  // Block 0 of that replication is the third vector's counter with its low half zero.
  const PhiloxBlock out = philox4x32_10({0, 0, 0x13198a2eu, 0x03707344u}, {0xa4093822u, 0x299f31d0u});
  EXPECT_EQ(stream.next(), std::uint64_t{out[0]} | (std::uint64_t{out[1]} << 32));
  EXPECT_EQ(stream.next(), std::uint64_t{out[2]} | (std::uint64_t{out[3]} << 32));
  // Refills compute several blocks side by side: every word is still its block's.
  for (std::uint32_t block = 1; block < 3 * ReplicationStream::wordCount / 2; ++block) {
    const PhiloxBlock expected = philox4x32_10({block, 0, 0x13198a2eu, 0x03707344u}, {0xa4093822u, 0x299f31d0u});
    EXPECT_EQ(stream.next(), std::uint64_t{expected[0]} | (std::uint64_t{expected[1]} << 32)) << block;
    EXPECT_EQ(stream.next(), std::uint64_t{expected[2]} | (std::uint64_t{expected[3]} << 32)) << block;
  }
}

TEST(Philox, PeekedWordsAreTheNextOnesAndSkipTakesThem) {
  ReplicationStream taken(5, 9), peeked(5, 9);
  std::uint64_t k = 0;
  while (k < 3 * ReplicationStream::wordCount) {
    // With no room left nothing may be peeked; both streams take one word here so that they stay
    // aligned.
    if (peeked.room() == 0) {
      peeked.next();  // refills, as next() does
      taken.next();
      ++k;
      continue;
    }
    // Looks 1, 2 or 3 words ahead depending on k, but not past the room: k = 4 asks for 2.
    const int ahead = std::min(peeked.room(), 1 + static_cast<int>(k % 3));
    for (int i = 0; i < ahead; ++i) EXPECT_EQ(peeked.peek(i), taken.next()) << k + static_cast<std::uint64_t>(i);
    peeked.skip(ahead);
    k += static_cast<std::uint64_t>(ahead);
  }
  // Shows that the last skip left both streams at the same word.
  EXPECT_EQ(peeked.next(), taken.next());
}

TEST(Philox, LanesCarryIntoTheCountersHighWord) {
  std::uint32_t out[4][philoxLanes];
  // Three below 2^32: lanes 0 to 2 have high word 0, and at l = 3 the low word wraps to 0 and the
  // high word becomes 1.
  const std::uint64_t first = 0xfffffffdull;
  philoxLanesFrom(first, 7, 9, {1, 2}, out);
  for (int l = 0; l < philoxLanes; ++l) {
    const std::uint64_t c = first + static_cast<std::uint64_t>(l);
    const PhiloxBlock expected =
        philox4x32_10({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c >> 32), 7, 9}, {1, 2});
    EXPECT_EQ((PhiloxBlock{out[0][l], out[1][l], out[2][l], out[3][l]}), expected) << l;
  }
}

TEST(Philox, EveryKernelGivesThePortableWords) {
  // Counters across the high word, the key's carries and odd words; every
  // kernel this processor runs.
  const auto widest = static_cast<int>(widestInstructionSet());
  // From 0xfffffffb the carry into the high word comes at the sixth block; from 2^64 - 4 the whole
  // counter wraps to 0 at the fifth, which unsigned arithmetic defines.
  for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{0xfffffffbull}, ~std::uint64_t{0} - 3}) {
    std::uint64_t portable[2 * philoxBlocks];
    philoxWordsBy(InstructionSet::portable, first, 0x13198a2eu, 0xffffffffu, {0xffffffffu, 0x299f31d0u}, portable);
    for (int w = 0; w < 2 * philoxBlocks; ++w) {
      const std::uint64_t c = first + static_cast<std::uint64_t>(w / 2);
      const PhiloxBlock block =
          philox4x32_10({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c >> 32), 0x13198a2eu, 0xffffffffu},
                        {0xffffffffu, 0x299f31d0u});
      // Each block fills two words: w = 5 is the second word of block 2, made of its elements 2
      // and 3.
      const std::size_t half = 2 * static_cast<std::size_t>(w % 2);
      EXPECT_EQ(portable[w], std::uint64_t{block[half]} | (std::uint64_t{block[half + 1]} << 32)) << w;
    }
    // Set 0 is the portable one, already checked above; going past widest could run instructions
    // this processor does not have.
    for (int set = 1; set <= widest; ++set) {
      std::uint64_t wide[2 * philoxBlocks];
      philoxWordsBy(static_cast<InstructionSet>(set), first, 0x13198a2eu, 0xffffffffu, {0xffffffffu, 0x299f31d0u},
                    wide);
      for (int w = 0; w < 2 * philoxBlocks; ++w)
        EXPECT_EQ(wide[w], portable[w]) << first << " set " << set << " word " << w;
    }
    std::uint64_t selected[2 * philoxBlocks];
    // The kernel chosen at start-up must agree too, since this is the entry point without an
    // explicit set.
    philoxWords(first, 0x13198a2eu, 0xffffffffu, {0xffffffffu, 0x299f31d0u}, selected);
    for (int w = 0; w < 2 * philoxBlocks; ++w) EXPECT_EQ(selected[w], portable[w]) << first << " word " << w;
  }
}

// The share of the words that draw each value, over an even grid of 2^16 words.
std::map<std::int64_t, double> shares(const AliasTable& table) {
  constexpr int grid = 1 << 16;
  std::map<std::int64_t, double> out;
  // Each word is the middle of one of 65536 equal cells, i * 2^48 + 2^47, so the grid is symmetric
  // and covers the full 64-bit range.
  for (std::uint64_t i = 0; i < grid; ++i) out[table.draw((i << 48) + (std::uint64_t{1} << 47))] += 1.0 / grid;
  return out;
}

TEST(AliasTable, DrawsEachValueWithItsProbability) {
  struct Case {
    std::int64_t offset;
    std::vector<double> weights;
  };
  for (const Case& c : {Case{0, {1.0, 1.0, 2.0}}, Case{3, {0.1, 0.0, 0.6, 0.3}}, Case{1, {0.05, 0.05, 0.05, 0.85}},
                        Case{0, {0.0, 0.0, 0.25, 0.75, 0.0}}}) {
    const AliasTable table(c.offset, c.weights);
    double total = 0.0;
    for (double w : c.weights) total += w;
    const std::map<std::int64_t, double> got = shares(table);
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      const auto v = c.offset + static_cast<std::int64_t>(i);
      // A value that was never drawn has no entry in the map and counts as share 0.
      const double share = got.count(v) != 0 ? got.at(v) : 0.0;
      // The grid resolves shares only in steps of 1 / 65536, so a difference of two steps, about
      // 0.00003, is allowed.
      EXPECT_NEAR(share, c.weights[i] / total, 2.0 / (1 << 16)) << "value " << v;
      // A weight of 0 between others keeps a bucket, but with threshold 0: no coin is below it and
      // the alias is drawn. In the second case value 4 must therefore be absent altogether, not
      // just rare.
      if (c.weights[i] == 0.0) {
        EXPECT_EQ(got.count(v), 0u) << "value " << v;
      }
    }
  }
}

TEST(AliasTable, PointMassNeedsNoWordAndZeroEndsAreDropped) {
  const AliasTable point(2, {0.0, 0.0, 5.0, 0.0});
  EXPECT_TRUE(point.certain());
  EXPECT_EQ(point.smallest(), 4);
  EXPECT_EQ(point.largest(), 4);
  // With one bucket the coin is the word itself. The largest word is not below even the largest
  // threshold, so the alias is taken, and it must be the bucket's own value.
  EXPECT_EQ(point.draw(~std::uint64_t{0}), 4);
  // Only the outer zeros go: values 1 to 3 keep three buckets, the middle one with weight 0. Word
  // 0 falls in the first bucket with coin 0 and draws 1.
  const AliasTable two(0, {0.0, 1.0, 0.0, 1.0, 0.0});
  EXPECT_FALSE(two.certain());
  EXPECT_EQ(two.smallest(), 1);
  EXPECT_EQ(two.largest(), 3);
  EXPECT_EQ(two.draw(0), 1);
}

TEST(AliasTable, RefusesWeightsThatAreNoPmf) {
  const double inf = std::numeric_limits<double>::infinity();
  // The empty and all-zero lists fail on their total, the next three on a single weight. In the
  // last each weight is finite, but the sum 2e308 overflows to infinity.
  for (const std::vector<double>& w : std::vector<std::vector<double>>{
           {}, {0.0, 0.0}, {-0.1, 1.0}, {std::numeric_limits<double>::quiet_NaN()}, {1.0, inf}, {1e308, 1e308}}) {
    EXPECT_HULVO_ERROR(AliasTable(0, w), msg::invalidValue);
  }
}

}  // namespace
}  // namespace hulvo::simulation
