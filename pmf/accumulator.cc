/*
 * Collects weighted samples of counts and turns them into normalised pmfs. A put hands vput a
 * cursor over the sample, from which a simple accumulator takes one value, a joint one as many as
 * its dimension, and a compound one lets its components take theirs in turn. Simple and joint
 * accumulators keep a window of consecutive values that grows when a value falls outside it; a
 * joint one holds a child per first value, nested down to simple ones. Weights stay raw until
 * toPmf trims the empty ends and divides by the sum.
 */
#include "pmf/accumulator.h"

#include <cstring>
#include <new>

#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

namespace {

struct Window {
  std::int32_t offset;
  std::int32_t length;
};

// The grown window that holds v, twice the distance from the kept end to v;
// "Out of memory" when it would not fit the 32-bit range.
Window grownWindow(std::int32_t offset, std::int32_t length, std::int32_t v) {
  std::int64_t end = static_cast<std::int64_t>(offset) + length;
  std::int64_t newLength;
  std::int64_t newOffset;
  if (v < offset) {
    // With offset 10, length 4 and v = 8, end is 14 and the new length 2 * 6 = 12, giving the
    // window from 2 to 13. The upper end stays put unless the start is cut at 0, where the full
    // length is kept and the window reaches further up.
    newLength = 2 * (end - v);
    newOffset = end - newLength;
    if (newOffset < 0) newOffset = 0;
  } else {
    newLength = 2 * (static_cast<std::int64_t>(v) - offset + 1);
    newOffset = offset;
  }
  if (newLength > INT32_MAX) fail(msg::outOfMemory);
  return {static_cast<std::int32_t>(newOffset), static_cast<std::int32_t>(newLength)};
}

// Caps a single put, not the sum at a value, which may pass 1.
inline double clampWeight(double weight) { return weight > 1.0 ? 1.0 : weight; }

// Moves the accumulator's weights into a zeroed array of the window `to`,
// which holds its window, and makes that its window.
void moveWeights(SimpleAccumulator& a, Window to) {
  auto* fresh = static_cast<double*>(obtainZeroedOrAbort(sizeof(double) * static_cast<std::size_t>(to.length)));
  std::memcpy(fresh + (a.offset - to.offset), a.weights, sizeof(double) * static_cast<std::size_t>(a.length));
  giveBack(a.weights);
  a.weights = fresh;
  a.offset = to.offset;
  a.length = to.length;
}

}  // namespace

std::int32_t SampleValues::take() {
  // A sample with fewer values than the dimensions need is an internal error, rather than a read
  // past the array.
  if (next_ >= count_) failInternal();
  return values_[next_++];
}

void* Accumulator::operator new(std::size_t size) {
  void* block = obtain(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Accumulator::operator delete(void* block) noexcept { giveBack(block); }

void Accumulator::putSingle(double, std::int32_t) { failInternal(); }

void Accumulator::putDouble(double, std::int32_t, std::int32_t) { failInternal(); }

Accumulator& Accumulator::put(double weight, const std::int32_t* values, std::int32_t count) {
  if (weight <= 0) return *this;
  SampleValues sample(values, count);
  vput(clampWeight(weight), sample);
  return *this;
}

Accumulator& Accumulator::put(double weight, std::initializer_list<std::int32_t> values) {
  return put(weight, values.begin(), static_cast<std::int32_t>(values.size()));
}

Pmf* Accumulator::toPmfAndDelete() {
  struct Deleter {
    Accumulator* self;
    // Runs on a throw from toPmf too, so the accumulator must come from new and is gone after this
    // call in either case.
    ~Deleter() { delete self; }
  } deleter{this};
  return toPmf();
}

// ---- SimpleAccumulator

SimpleAccumulator::~SimpleAccumulator() { giveBack(weights); }

bool SimpleAccumulator::isEmpty() const {
  // A reserved window of zeros counts as empty, so length alone would not tell.
  for (std::int32_t i = 0; i < length; ++i)
    if (weights[i] != 0.0) return false;
  return true;
}

// Makes room for lo to hi and returns the slot of lo for direct writing. The pointer lasts until
// the window next grows, as growth gives the old array back. It needs lo <= hi.
double* SimpleAccumulator::reserve(std::int32_t lo, std::int32_t hi) {
  if (lo < 0) fail(msg::negativeInSupport);
  if (length == 0) {
    std::int64_t n = static_cast<std::int64_t>(hi) - lo + 1;
    if (n > INT32_MAX) fail(msg::outOfMemory);
    weights = static_cast<double*>(obtainZeroedOrAbort(sizeof(double) * static_cast<std::size_t>(n)));
    offset = lo;
    length = static_cast<std::int32_t>(n);
    return weights;
  }
  Window target{offset, length};
  if (lo < target.offset) target = grownWindow(target.offset, target.length, lo);
  if (static_cast<std::int64_t>(hi) >= static_cast<std::int64_t>(target.offset) + target.length)
    target = grownWindow(target.offset, target.length, hi);
  if (target.offset != offset || target.length != length) moveWeights(*this, target);
  return weights + (lo - offset);
}

void SimpleAccumulator::putSingle(double weight, std::int32_t value) {
  if (weight <= 0) return;
  weight = clampWeight(weight);
  if (value < offset) {
    if (value < 0) fail(msg::negativeInSupport);
  }
  if (length == 0) {
    weights = static_cast<double*>(obtainZeroedOrAbort(sizeof(double)));
    weights[0] = weight;
    offset = value;
    length = 1;
    return;
  }
  if (value >= offset && value - offset < length) {
    weights[value - offset] += weight;
    return;
  }
  moveWeights(*this, grownWindow(offset, length, value));
  weights[value - offset] += weight;
}

void SimpleAccumulator::vput(double weight, SampleValues& values) { putSingle(weight, values.take()); }

Pmf* SimpleAccumulator::toPmf(double* total) {
  if (length <= 0) fail(msg::emptyPmf);
  std::int32_t first = 0;
  while (first < length && weights[first] == 0.0) ++first;
  if (first == length) fail(msg::emptyPmf);  // a reserved window that got nothing
  std::int32_t last = length - 1;
  while (last > first && weights[last] == 0.0) --last;
  // Zeros between filled values are kept: offset 5 with weights 0, 0.2, 0, 0.6, 0 becomes offset 6
  // with 0.25, 0, 0.75, and total receives 0.8.
  std::int32_t m = last - first + 1;
  Pmf* pmf = allocateSimplePmf(owner, offset + first, m);
  double* p = probabilities(pmf);
  for (std::int32_t i = 0; i < m; ++i) p[i] = weights[first + i];
  double sum = 0.0;
  for (std::int32_t i = 0; i < m; ++i) sum += p[i];
  if (total != nullptr) *total = sum;
  for (std::int32_t i = 0; i < m; ++i) p[i] /= sum;
  return pmf;
}

// ---- JointAccumulator

JointAccumulator::~JointAccumulator() {
  for (std::int32_t i = 0; i < length; ++i) delete children[i];
  giveBack(children);
}

bool JointAccumulator::isEmpty() const {
  for (std::int32_t i = 0; i < length; ++i)
    if (!children[i]->isEmpty()) return false;
  return true;
}

Accumulator* JointAccumulator::newChild() const {
  if (dimension <= 2) return new SimpleAccumulator(owner);
  return new JointAccumulator(owner, dimension - 1);
}

void JointAccumulator::include(std::int32_t value) {
  if (value < offset && value < 0) fail(msg::samplesNonnegative);
  if (length > 0 && value >= offset && value - offset < length) return;
  Window grown = length == 0 ? Window{value, 1} : grownWindow(offset, length, value);
  // Build the whole new window before touching this one, so a failure
  // leaves the accumulator as it was.
  auto* fresh =
      static_cast<Accumulator**>(obtainZeroedOrAbort(sizeof(Accumulator*) * static_cast<std::size_t>(grown.length)));
  // With offset 4 and length 2, value 3 gives a window of 6 from 0, so the old children go to
  // indices 4 and 5 and new ones are made for 0 to 3. Every slot in a window thus holds a child,
  // which isEmpty and toPmf rely on.
  std::int32_t keptFrom = length == 0 ? 0 : offset - grown.offset;
  std::int32_t keptTo = keptFrom + length;
  try {
    for (std::int32_t i = 0; i < grown.length; ++i)
      if (i < keptFrom || i >= keptTo) fresh[i] = newChild();
  } catch (...) {
    // Slots not reached are null from the zeroed array, and deleting null does nothing.
    for (std::int32_t i = 0; i < grown.length; ++i)
      if (i < keptFrom || i >= keptTo) delete fresh[i];
    giveBack(fresh);
    throw;
  }
  if (length > 0) std::memcpy(fresh + keptFrom, children, sizeof(Accumulator*) * static_cast<std::size_t>(length));
  giveBack(children);
  children = fresh;
  offset = grown.offset;
  length = grown.length;
}

void JointAccumulator::putDouble(double weight, std::int32_t first, std::int32_t second) {
  if (weight <= 0) return;
  if (dimension != 2) failInternal();
  include(first);
  child(first)->putSingle(clampWeight(weight), second);
}

void JointAccumulator::vput(double weight, SampleValues& values) {
  if (dimension < 2) failInternal();
  if (dimension == 2) {
    std::int32_t a = values.take();
    std::int32_t b = values.take();
    putDouble(weight, a, b);
    return;
  }
  Accumulator* current = this;
  // Goes down one level per value: for dimension 3 it takes two values through joint accumulators
  // and puts the weight into the simple one under them.
  for (std::int32_t k = 0; k < dimension - 1; ++k) {
    auto* joint = static_cast<JointAccumulator*>(current);
    std::int32_t v = values.take();
    joint->include(v);
    current = joint->child(v);
  }
  current->putSingle(weight, values.take());
}

Pmf* JointAccumulator::toPmf(double* total) {
  if (length == 0) fail(msg::emptyPmf);
  std::int32_t lo = 0;
  while (lo < length && children[lo]->isEmpty()) ++lo;
  if (lo == length) return allocateEmptyJointPmf(owner, dimension);
  std::int32_t hi = length - 1;
  while (hi > lo && children[hi]->isEmpty()) --hi;
  std::int32_t m = hi - lo + 1;
  Pmf* marginal = allocateSimplePmf(owner, offset + lo, m);
  Pmf* pmf = allocateJointPmf(owner, marginal, dimension);
  double* p = probabilities(marginal);
  for (std::int32_t i = 0; i < m; ++i) {
    Accumulator* c = children[lo + i];
    // Converting an empty child could fail, so a gap between filled values is skipped and gets no
    // conditional here.
    if (c->isEmpty()) continue;
    double weight = 0.0;
    // A child with weights 0.1 and 0.3 gives the conditional 0.25 and 0.75, and its sum 0.4
    // becomes the marginal weight.
    conditionals(pmf)[i] = c->toPmf(&weight);
    p[i] = weight;
  }
  double sum = 0.0;
  for (std::int32_t i = 0; i < m; ++i) sum += p[i];
  if (total != nullptr) *total = sum;
  for (std::int32_t i = 0; i < m; ++i) p[i] /= sum;
  return pmf;
}

// ---- CompoundAccumulator

CompoundAccumulator::CompoundAccumulator(HObject* owner, PmfConfig* config) : Accumulator(owner), config(config) {
  std::int32_t count = config->dimensionOrCount;
  if (count <= 0) return;
  components = static_cast<Accumulator**>(obtainZeroedOrAbort(sizeof(Accumulator*) * static_cast<std::size_t>(count)));
  try {
    for (std::int32_t i = 0; i < count; ++i) {
      std::int32_t d = componentDimensions(config)[i];
      components[i] = d == 1 ? static_cast<Accumulator*>(new SimpleAccumulator(owner))
                             : static_cast<Accumulator*>(new JointAccumulator(owner, d));
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the components made so far are
    // released here.
    for (std::int32_t i = 0; i < count; ++i) delete components[i];
    giveBack(components);
    throw;
  }
}

CompoundAccumulator::~CompoundAccumulator() {
  if (components == nullptr) return;
  // The count is read from config again, so config must outlive the accumulator.
  for (std::int32_t i = 0; i < config->dimensionOrCount; ++i) delete components[i];
  giveBack(components);
}

// A put reaches every component, so the first one speaks for all.
bool CompoundAccumulator::isEmpty() const { return components == nullptr || components[0]->isEmpty(); }

void CompoundAccumulator::vput(double weight, SampleValues& values) {
  // The components share one cursor: dimensions 1 and 2 with values 3, 4, 5 put 3 in the first and
  // 4, 5 in the second.
  for (std::int32_t i = 0; i < config->dimensionOrCount; ++i) components[i]->vput(weight, values);
}

Pmf* CompoundAccumulator::toPmf(double* total) {
  if (isEmpty()) fail(msg::emptyPmf);
  std::int32_t count = config->dimensionOrCount;
  Pmf* pmf = allocateCompoundPmf(owner, count);
  // The qualified name reaches the pmf accessor, which the member of the same name would hide.
  // Each component is normalised on its own, hence the total of 1.0 below.
  for (std::int32_t i = 0; i < count; ++i) hulvo::components(pmf)[i] = components[i]->toPmf();
  if (total != nullptr) *total = 1.0;
  return pmf;
}

}  // namespace hulvo
