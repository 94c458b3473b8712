// libFuzzer target: random puts, reserved windows and pmf requests on simple
// and joint accumulators, checked against a plain reference (a sorted map of
// weights per sample, summed in put order). Windows must follow the growth
// rule, refused puts must leave the accumulator as it was, and every pmf must
// equal, to the last bit, the reference normalised the way toPmf defines it:
// entries summed in increasing order of value, then divided by that sum.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "pmf/accumulator.h"
#include "testing/fuzz_support.h"

using namespace hulvo;
using hulvo_fuzz::expect;

namespace {

// Values near 0 and near the top of the 32-bit range, where windows stop
// growing; a top value is refused before anything is allocated.
std::int32_t value(FuzzedDataProvider& in) {
  static const std::int32_t edge[] = {-1, -2, INT_MIN, INT32_MAX, INT32_MAX - 3, (1 << 30) + 1};
  std::uint8_t pick = in.ConsumeIntegral<std::uint8_t>();
  if (pick < sizeof(edge) / sizeof(edge[0])) return edge[pick];
  return pick % 64;
}

// The reference: per sample point, the weights added in put order.
using Point = std::vector<std::int32_t>;
using Weights = std::map<Point, double>;

// The window growth rule: twice the distance from the kept end to v.
void grow(std::int64_t& offset, std::int64_t& length, std::int64_t v) {
  if (length == 0) {
    offset = v;
    length = 1;
  } else if (v < offset) {
    std::int64_t end = offset + length;
    length = 2 * (end - v);
    offset = std::max<std::int64_t>(0, end - length);
  } else if (v >= offset + length) {
    length = 2 * (v - offset + 1);
  }
}

// What toPmf must give for the points of `weights` that start with `prefix`
// (dimension left coordinates to go), and the total it reports.
bool matches(Pmf* pmf, const Weights& weights, Point& prefix, std::int32_t dimension, double& total) {
  if (dimension == 1) {
    // The entries in put order per value, exactly as the accumulator adds them.
    std::map<std::int32_t, double> entries;
    for (const auto& [point, w] : weights)
      if (std::equal(prefix.begin(), prefix.end(), point.begin())) entries[point.back()] = w;
    if (entries.empty()) return false;
    std::int32_t first = entries.begin()->first;
    std::int32_t last = entries.rbegin()->first;
    if (pmf->kind != simpleKind || pmf->simple.offset != first || pmf->simple.length != last - first + 1) return false;
    double sum = 0.0;
    // Summed over the whole window, zeros included, as toPmf sums (values
    // as 64-bit: the last may be the top of the 32-bit range).
    for (std::int64_t v = first; v <= last; ++v) {
      auto e = entries.find(static_cast<std::int32_t>(v));
      sum += e == entries.end() ? 0.0 : e->second;
    }
    for (std::int64_t v = first; v <= last; ++v) {
      auto e = entries.find(static_cast<std::int32_t>(v));
      double expected = (e == entries.end() ? 0.0 : e->second) / sum;
      if (!(probabilities(pmf)[v - first] == expected)) return false;
    }
    total = sum;
    return true;
  }
  std::map<std::int32_t, bool> firsts;
  for (const auto& [point, w] : weights)
    if (std::equal(prefix.begin(), prefix.end(), point.begin())) firsts[point[prefix.size()]] = true;
  if (firsts.empty()) return false;
  std::int32_t lo = firsts.begin()->first;
  std::int32_t hi = firsts.rbegin()->first;
  if (pmf->kind != jointKind || pmf->joint.dimension != dimension) return false;
  Pmf* marginal = pmf->joint.marginal;
  if (marginal->simple.offset != lo || marginal->simple.length != hi - lo + 1) return false;
  std::vector<double> childTotals(static_cast<std::size_t>(hi - lo + 1), 0.0);
  for (std::int64_t v = lo; v <= hi; ++v) {
    Pmf* conditional = conditionals(pmf)[v - lo];
    if (!firsts.count(static_cast<std::int32_t>(v))) {
      if (conditional != nullptr) return false;
      continue;
    }
    prefix.push_back(static_cast<std::int32_t>(v));
    bool ok = conditional != nullptr && matches(conditional, weights, prefix, dimension - 1, childTotals[v - lo]);
    prefix.pop_back();
    if (!ok) return false;
  }
  double sum = 0.0;
  for (double t : childTotals) sum += t;
  for (std::int64_t v = lo; v <= hi; ++v)
    if (!(probabilities(marginal)[v - lo] == childTotals[v - lo] / sum)) return false;
  total = sum;
  return true;
}

void checkPmf(Accumulator& accumulator, const Weights& weights, std::int32_t dimension) {
  double total = -1.0;
  Pmf* pmf = nullptr;
  const char* error = hulvo_fuzz::thrownMessage([&] { pmf = accumulator.toPmf(&total); });
  if (weights.empty()) {
    // A joint accumulator that only saw refused samples may hold empty
    // children: it gives the empty joint pmf.
    if (dimension == 1 || error != nullptr) {
      expect(hulvo_fuzz::sameMessage(error, msg::emptyPmf), "toPmf of an empty accumulator");
    } else {
      expect(pmf->kind == jointKind && pmf->joint.marginal->simple.length == 0, "pmf of refused samples only");
    }
    return;
  }
  expect(error == nullptr, "toPmf failed on an accumulator with weight");
  Point prefix;
  double expectedTotal = 0.0;
  expect(matches(pmf, weights, prefix, dimension, expectedTotal), "pmf differs from the reference");
  expect(total == expectedTotal, "total differs from the reference");
}

void fuzzSimple(HObject* h, FuzzedDataProvider& in) {
  SimpleAccumulator accumulator(h);
  Weights weights;
  std::int64_t offset = 0, length = 0;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1: {  // one put
        double w = hulvo_fuzz::weight(in);
        std::int32_t v = value(in);
        std::int64_t o = offset, l = length;
        const char* error = hulvo_fuzz::thrownMessage([&] { accumulator.putSingle(w, v); });
        if (!(w > 0)) {
          expect(error == nullptr && accumulator.offset == o && accumulator.length == l, "a non-positive put acted");
          break;
        }
        if (v < 0 && v < offset) {
          expect(hulvo_fuzz::sameMessage(error, msg::negativeInSupport), "negative value not refused");
        } else {
          grow(o, l, v);
          if (l > INT32_MAX || static_cast<std::uint64_t>(l) * 8 > hulvo_fuzz::memoryCap) {
            expect(hulvo_fuzz::sameMessage(error, msg::outOfMemory), "window beyond 32 bits not refused");
          } else {
            expect(error == nullptr, "a put failed");
            offset = o;
            length = l;
            weights[{v}] += w > 1.0 ? 1.0 : w;
          }
        }
        expect(accumulator.offset == offset && accumulator.length == length, "window differs from the growth rule");
        break;
      }
      case 2: {  // a reserved window, weights added by the caller
        std::int32_t lo = in.ConsumeIntegralInRange<std::int32_t>(0, 80);
        std::int32_t hi = lo + in.ConsumeIntegralInRange<std::int32_t>(0, 20);
        double* slots = nullptr;
        if (hulvo_fuzz::thrownMessage([&] { slots = accumulator.reserve(lo, hi); }) != nullptr) break;
        expect(accumulator.offset <= lo && hi < static_cast<std::int64_t>(accumulator.offset) + accumulator.length,
               "reserved window does not cover lo..hi");
        offset = accumulator.offset;
        length = accumulator.length;
        for (std::int32_t v = lo; v <= hi; ++v) {
          double w = hulvo_fuzz::weight(in);
          if (!(w > 0)) continue;
          slots[v - lo] += w > 1.0 ? 1.0 : w;
          weights[{v}] += w > 1.0 ? 1.0 : w;
        }
        break;
      }
      default:
        checkPmf(accumulator, weights, 1);
    }
    // Every weight is where the window says it is.
    for (const auto& [point, w] : weights) {
      std::int64_t i = point[0] - static_cast<std::int64_t>(accumulator.offset);
      expect(i >= 0 && i < accumulator.length && accumulator.weights[i] == w, "weight lost or moved");
    }
  }
  checkPmf(accumulator, weights, 1);
}

void fuzzJoint(HObject* h, FuzzedDataProvider& in, std::int32_t dimension) {
  JointAccumulator accumulator(h, dimension);
  Weights weights;
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
      checkPmf(accumulator, weights, dimension);
      continue;
    }
    double w = hulvo_fuzz::weight(in);
    Point point;
    for (std::int32_t k = 0; k < dimension; ++k)
      point.push_back(in.ConsumeBool() ? value(in) : in.ConsumeIntegralInRange<std::int32_t>(0, 6));
    const char* error = nullptr;
    if (dimension == 2 && in.ConsumeBool()) {
      error = hulvo_fuzz::thrownMessage([&] { accumulator.putDouble(w, point[0], point[1]); });
    } else {
      error = hulvo_fuzz::thrownMessage([&] { accumulator.put(w, point.data(), dimension); });
    }
    if (!(w > 0)) {
      expect(error == nullptr, "a non-positive put failed");
      continue;
    }
    bool negative = false;
    for (std::int32_t v : point) negative = negative || v < 0;
    if (error == nullptr) {
      expect(!negative, "a negative coordinate was accepted");
      weights[point] += w > 1.0 ? 1.0 : w;
    } else {
      expect(negative || hulvo_fuzz::sameMessage(error, msg::outOfMemory), "a put failed");
    }
  }
  checkPmf(accumulator, weights, dimension);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  HObject h{};
  initializeArena(&h, 0, nullptr, nullptr, nullptr);
  std::int32_t kind = in.ConsumeIntegralInRange<std::int32_t>(1, 3);
  if (kind == 1) {
    fuzzSimple(&h, in);
  } else {
    fuzzJoint(&h, in, kind);
  }
  release(&h);
  expect(h.currentMemoryUse == 0 && h.head == nullptr, "the sweep left blocks behind");
  return 0;
}
