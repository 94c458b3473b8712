// Walker's alias tables (in Vose's construction): a draw from a pmf of L
// values takes one 64-bit word and no search. The word's product with L
// gives the bucket (its high half) and the coin (its low half), compared
// with the bucket's threshold, all in integers, so the draws are the same
// on every platform; the tables are built in doubles in a fixed order of
// operations (and without fused multiply-adds, as the whole build).
#pragma once

#include <cstdint>
#include <vector>

namespace hulvo::simulation {

class AliasTable {
  struct Bucket {
    std::uint64_t threshold;  // the bucket keeps its own value when the coin is below it
    std::int64_t alias;       // the other value, relative to the offset
  };

 public:
  // What a draw reads, in one record: a hot loop keeps it in registers
  // rather than going through the vector at every draw.
  class View {
   public:
    // The value drawn with the word x.
    std::int64_t draw(std::uint64_t x) const {
      const unsigned __int128 product = static_cast<unsigned __int128>(x) * size_;
      const auto bucket = static_cast<std::size_t>(product >> 64);
      // Both read before the select, which is then a conditional move and
      // not a branch: the coin goes either way.
      const std::uint64_t threshold = buckets_[bucket].threshold;
      const std::int64_t alias = buckets_[bucket].alias;
      return offset_ + (static_cast<std::uint64_t>(product) < threshold ? static_cast<std::int64_t>(bucket) : alias);
    }
    // One value of probability 1: draws need no word.
    bool certain() const { return size_ == 1; }
    std::int64_t smallest() const { return offset_; }

   private:
    friend class AliasTable;
    const Bucket* buckets_ = nullptr;
    std::uint64_t size_ = 0;
    std::int64_t offset_ = 0;
  };

  AliasTable() = default;
  // weights[i] is the weight of offset + i; they need not sum to 1. Fails
  // with "Invalid value" unless every weight is finite and >= 0 and one is > 0.
  AliasTable(std::int64_t offset, const std::vector<double>& weights);

  // Valid while the table lives and is not assigned to.
  View view() const {
    View v;
    v.buckets_ = buckets_.data();
    v.size_ = buckets_.size();
    v.offset_ = offset_;
    return v;
  }

  // The value drawn with the word x.
  std::int64_t draw(std::uint64_t x) const { return view().draw(x); }

  // One value of probability 1: draws need no word.
  bool certain() const { return buckets_.size() == 1; }
  std::int64_t smallest() const { return offset_; }
  // The largest value of positive weight.
  std::int64_t largest() const { return largest_; }

 private:
  std::int64_t offset_ = 0;
  std::int64_t largest_ = 0;
  std::vector<Bucket> buckets_;
};

}  // namespace hulvo::simulation
