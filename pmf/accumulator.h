// Accumulators collect weighted samples in growing windows and turn them into
// normalised pmfs in the owner's arena. They are heap objects local to one
// operation; nothing they own lives in the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "pmf/pmf.h"

namespace hulvo {

// The values of one sample, taken in order by vput.
class SampleValues {
 public:
  SampleValues(const std::int32_t* values, std::int32_t count) : values_(values), count_(count) {}
  std::int32_t take();  // "HULVO internal error" when the sample has no value left

 private:
  const std::int32_t* values_;
  std::int32_t count_;
  std::int32_t next_ = 0;
};

class Accumulator {
 public:
  explicit Accumulator(HObject* owner) : owner(owner) {}
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;
  virtual ~Accumulator() = default;

  virtual bool isEmpty() const = 0;
  virtual void putSingle(double weight, std::int32_t value);
  virtual void putDouble(double weight, std::int32_t first, std::int32_t second);
  Accumulator& put(double weight, std::initializer_list<std::int32_t> values);
  Accumulator& put(double weight, const std::int32_t* values, std::int32_t count);
  virtual void vput(double weight, SampleValues& values) = 0;
  // The normalised pmf of all samples so far; `total`, when given, receives
  // the total weight before normalisation.
  virtual Pmf* toPmf(double* total) = 0;
  Pmf* toPmf() { return toPmf(nullptr); }
  Pmf* toPmfAndDelete();

  // Heap objects from the memory primitive; failure throws std::bad_alloc.
  static void* operator new(std::size_t size);
  static void operator delete(void* block) noexcept;

  HObject* owner;
};

class SimpleAccumulator final : public Accumulator {
 public:
  explicit SimpleAccumulator(HObject* owner) : Accumulator(owner) {}
  ~SimpleAccumulator() override;

  // No positive weight received. (Through puts alone that is "no weight
  // array yet"; a window made by `reserve` may still hold only zeros.)
  bool isEmpty() const override;
  void putSingle(double weight, std::int32_t value) override;
  void vput(double weight, SampleValues& values) override;
  Pmf* toPmf(double* total) override;
  using Accumulator::toPmf;

  // Bulk access for the time-step maps: grows the window to cover the
  // values lo..hi (0 <= lo <= hi) and returns the address of the weight of lo;
  // the weights of lo..hi follow it. The caller adds min(1, w) for positive w
  // only, which is exactly what putSingle would do.
  double* reserve(std::int32_t lo, std::int32_t hi);

  std::int32_t offset = 0;
  std::int32_t length = 0;
  double* weights = nullptr;
};

class JointAccumulator final : public Accumulator {
 public:
  JointAccumulator(HObject* owner, std::int32_t dimension) : Accumulator(owner), dimension(dimension) {}
  ~JointAccumulator() override;

  // No child holds weight. (A refused sample may leave children behind
  // that never received any, at every level below this one.)
  bool isEmpty() const override;
  void putDouble(double weight, std::int32_t first, std::int32_t second) override;
  void vput(double weight, SampleValues& values) override;
  Pmf* toPmf(double* total) override;
  using Accumulator::toPmf;

  // Makes sure the window holds `value` and its child exists.
  void include(std::int32_t value);
  Accumulator* child(std::int32_t value) const { return children[value - offset]; }

  std::int32_t dimension;
  std::int32_t offset = 0;
  std::int32_t length = 0;
  Accumulator** children = nullptr;

 private:
  Accumulator* newChild() const;
};

class CompoundAccumulator final : public Accumulator {
 public:
  CompoundAccumulator(HObject* owner, PmfConfig* config);
  ~CompoundAccumulator() override;

  bool isEmpty() const override;
  void vput(double weight, SampleValues& values) override;
  Pmf* toPmf(double* total) override;
  using Accumulator::toPmf;

  PmfConfig* config;
  Accumulator** components = nullptr;
};

}  // namespace hulvo
