// Philox4x32-10 (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as
// easy as 1, 2, 3", SC 2011): a counter-based generator. The output of a
// counter is a fixed function of the counter and the key, computed with
// 32-bit integer products alone, so a seed gives the same numbers with every
// compiler and on every platform, and any stretch of a stream can be reached
// without running through what comes before it.
#pragma once

#include <array>
#include <cstdint>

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

// The stream of one replication: key = the seed, counter = (block number,
// replication number), each block giving two 64-bit words. Replication r
// draws the same words whichever run, block or process it is simulated in.
class ReplicationStream {
 public:
  ReplicationStream(std::uint64_t seed, std::uint64_t replication)
      : key_{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)},
        replicationLow_(static_cast<std::uint32_t>(replication)),
        replicationHigh_(static_cast<std::uint32_t>(replication >> 32)) {}

  std::uint64_t next() {
    if (left_ == 0) refill();
    return words_[2 - left_--];
  }

 private:
  [[gnu::noinline]] void refill() {
    const PhiloxBlock out = philox4x32_10(
        {static_cast<std::uint32_t>(block_), static_cast<std::uint32_t>(block_ >> 32), replicationLow_, replicationHigh_},
        key_);
    ++block_;
    words_[0] = std::uint64_t{out[0]} | (std::uint64_t{out[1]} << 32);
    words_[1] = std::uint64_t{out[2]} | (std::uint64_t{out[3]} << 32);
    left_ = 2;
  }

  PhiloxKey key_;
  std::uint32_t replicationLow_, replicationHigh_;
  std::uint64_t block_ = 0;
  std::uint64_t words_[2] = {0, 0};
  int left_ = 0;
};

}  // namespace hulvo::simulation
