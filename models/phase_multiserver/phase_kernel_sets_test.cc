// Every instruction set's table of the phase kernels gives the portable
// table's bits. The kernel file is compiled into this test (and the library
// that holds it is left out of it), so that the test can put each table in
// `selected` and call the file's own entry points.
#include "models/phase_multiserver/phase_kernels.cc"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "testing/kernel_sets_support.h"

namespace hulvo {
namespace {

// The table of the set into the entry points, as the module's load does.
void use(std::int32_t set) { selected = tables[set]; }

void expectPortableBits(const char* what, const std::function<std::vector<double>()>& outputs) {
  hulvo_test::expectPortableBits(what, static_cast<std::int32_t>(widestInstructionSet()), use, outputs);
}

// Entries as a step gives them (probabilities, many of them zero), with
// some of every sign and size the loops branch on or round differently:
// -0.0, negatives, subnormals, numbers above 1.
std::vector<double> entries(std::mt19937_64& random, std::int64_t n) {
  static constexpr double odd[] = {0.0, -0.0, -0.25, 4.9e-324, 2.2e-308, 3.5, 1.0};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) {
    const double roll = u(random);
    x = roll < 0.2 ? odd[static_cast<std::size_t>(roll * 35.0)] : u(random);
  }
  return v;
}

// Lengths below, at and past the lanes of every set, and the column's start
// off the vector alignment.
constexpr std::int64_t lengths[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 64, 70};
constexpr std::int64_t shift = 1;

TEST(PhaseKernelSets, AddMultiple) {
  std::mt19937_64 random(1);
  for (std::int64_t length : lengths) {
    const std::vector<double> x = entries(random, length + shift);
    const std::vector<double> y = entries(random, length + shift);
    for (double a : {0.3, 1.0, -0.0}) {
      expectPortableBits("addMultiple", [&] {
        std::vector<double> out = y;
        addMultiple(out.data() + shift, x.data() + shift, a, length);
        return out;
      });
    }
  }
}

TEST(PhaseKernelSets, AddStartsAndPieces) {
  std::mt19937_64 random(4);
  for (std::int64_t length : lengths)
    for (std::int64_t counts : {1, 3}) {
      // Each count's column lies a stride apart, in x and in y alike.
      const std::int64_t stride = length + 2;
      const std::vector<double> x = entries(random, counts * stride + shift);
      const std::vector<double> y = entries(random, counts * stride + shift);
      for (double p : {0.3, 1.0, -0.0})
        expectPortableBits("addStarts", [&] {
          std::vector<double> out = y;
          addStarts(out.data() + shift, stride, x.data() + shift, stride, length, counts, p, 0.7);
          return out;
        });
      // A level's pieces: scaled adds and zero fills (x null), one call.
      expectPortableBits("addPieces", [&] {
        std::vector<double> out = y;
        std::vector<LevelPiece> pieces;
        for (std::int64_t c = 0; c < counts; ++c)
          pieces.push_back({out.data() + shift + c * stride, c == 1 ? nullptr : x.data() + shift + c * stride,
                            0.25 + static_cast<double>(c), length});
        addPieces(pieces.data(), static_cast<std::int64_t>(pieces.size()));
        return out;
      });
    }
}

TEST(PhaseKernelSets, AddMovesToCounts) {
  std::mt19937_64 random(2);
  for (std::int64_t length : lengths)
    for (std::int64_t count : {1, 5}) {
      const std::int64_t stride = length + 3;
      const std::vector<double> x = entries(random, length + shift);
      const std::vector<double> s = entries(random, count);
      const std::vector<double> out = entries(random, count * stride + shift);
      expectPortableBits("addMovesToCounts", [&] {
        std::vector<double> y = out;
        // Two runs of one vector's moves: the whole column, and its tail into
        // the next row.
        const MoveRun runs[] = {{y.data() + shift, stride, x.data() + shift, length},
                                {y.data() + shift + 1, stride, x.data() + shift + length / 2, length - length / 2}};
        addMovesToCounts(runs, 2, s.data(), count);
        return y;
      });
    }
}

TEST(PhaseKernelSets, AddArrivals) {
  std::mt19937_64 random(3);
  for (std::int64_t length : lengths)
    for (std::int32_t count : {1, 4}) {
      // The arrival numbers' rows lie apart, in a shuffled order.
      std::vector<std::int64_t> offsets(static_cast<std::size_t>(count));
      for (std::int32_t k = 0; k < count; ++k)
        offsets[static_cast<std::size_t>(k)] = shift + ((k * 3) % count) * length;
      const std::vector<double> x = entries(random, length + shift);
      const std::vector<double> w = entries(random, count);
      const std::vector<double> out = entries(random, count * length + shift);
      expectPortableBits("addArrivals", [&] {
        std::vector<double> y = out;
        std::vector<double> sums(static_cast<std::size_t>(count), -1.0);
        addArrivals(y.data(), offsets.data(), w.data(), count, x.data() + shift, length, sums.data());
        y.insert(y.end(), sums.begin(), sums.end());
        return y;
      });
    }
}

}  // namespace
}  // namespace hulvo
