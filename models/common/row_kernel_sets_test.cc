// Every instruction set's table of the row kernels gives the portable
// table's bits, and each pair row is the row sumRowStems makes. The kernel
// file is compiled into this test (and the library's copy of it is left
// out), so that the test can put each table in `selected` and call the
// file's own entry points; the maps' tests run only the widest and the
// portable tables.
#include "models/common/row_kernel.cc"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "testing/kernel_sets_support.h"

namespace hulvo {
namespace {

// The table of the set into the entry points, as the module's load does.
void use(std::int32_t set) { selected = tables[set]; }

const auto widest = static_cast<std::int32_t>(widestInstructionSet());

void expectPortableBits(const char* what, const std::function<std::vector<double>()>& outputs) {
  hulvo_test::expectPortableBits(what, widest, use, outputs);
}

// Rows of up to this many doubles: the widest pair rows.
constexpr std::int32_t rowRoom = 4 * 24;

// Numbers in [0, 1] (many of them 0) as a map's rows hold, or, with `beyond`,
// also the numbers above 1 the clamps meet, negatives and -0.0.
std::vector<double> numbers(std::mt19937_64& random, std::int64_t n, bool beyond) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) {
    const double roll = u(random);
    if (roll < 0.2)
      x = 0.0;
    else if (beyond && roll < 0.3)
      x = roll < 0.25 ? 3.0 + roll : (roll < 0.27 ? -roll : -0.0);
    else
      x = u(random);
  }
  return v;
}

// Stems of a few counts, in runs, over rows of rowRoom doubles: every share
// kind, arrival numbers inside and outside the arrivals and bases far apart.
struct Stems {
  std::vector<std::vector<double>> going;
  std::vector<RowStem> stems;
  std::vector<StemRun> runs;
  std::vector<RowShare> first;
  std::vector<RowShare> second;
  std::vector<double> service;
  std::vector<double> A;
  std::int64_t arrivalsBase = 40;

  Stems(std::mt19937_64& random, bool beyond) {
    std::uniform_int_distribution<std::int32_t> shareOf(0, 3);
    std::uniform_int_distribution<std::int64_t> baseOf(arrivalsBase - 8, arrivalsBase + 1);
    service = numbers(random, rowRoom, beyond);
    A = numbers(random, 6, beyond);
    const std::vector<double> weights = numbers(random, 24, beyond);
    for (std::size_t i = 0; i < weights.size(); ++i) going.push_back(numbers(random, rowRoom, beyond));
    for (std::size_t i = 0; i < weights.size(); ++i)
      stems.push_back({going[i].data(), baseOf(random), weights[i], shareOf(random), 0});
    for (std::size_t at = 0; at < stems.size(); at += 5)
      runs.push_back({stems.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(5, stems.size() - at))});
    // Share 0: a new service only; the last: going on only; between: both.
    for (std::vector<RowShare>* shares : {&first, &second}) {
      const double beta = numbers(random, 1, false)[0];
      *shares = {{1.0, 0.0, freshTerm},
                 {1.0 - beta, beta, freshTerm | goingTerm},
                 {beta, 1.0 - beta, freshTerm | goingTerm},
                 {0.0, 1.0, goingTerm}};
    }
  }
};

TEST(RowKernelSets, RowStemsAndTerms) {
  std::mt19937_64 random(1);
  for (bool clamped : {false, true}) {
    Stems s(random, clamped);
    for (std::int32_t vectors = 1; vectors <= stemRowVectors; ++vectors)
      expectPortableBits("sumRowStems", [&] {
        std::vector<double> out(rowRoom, -1.0);
        sumRowStems(s.runs.data(), static_cast<std::int32_t>(s.runs.size()), s.arrivalsBase, s.A.data(),
                    static_cast<std::int32_t>(s.A.size()), s.first.data(), s.service.data(), vectors, clamped,
                    out.data());
        return out;
      });
    std::vector<RowTerm> terms;
    for (const RowStem& stem : s.stems)
      terms.push_back({stem.going, stem.weight, s.A[stem.base % 6], 1 + stem.share % 3, 0});
    for (std::int32_t vectors : {1, 3, 8, 9, 17, 24})
      expectPortableBits("sumRowTerms", [&] {
        std::vector<double> out(rowRoom, -1.0);
        sumRowTerms(terms.data(), static_cast<std::int32_t>(terms.size()), s.service.data(), vectors, clamped,
                    out.data());
        return out;
      });
  }
}

// A pair row of each table is, row by row, what the portable sumRowStems
// makes (over eight vectors at a time), so the sets agree with each other.
TEST(RowKernelSets, PairRowsAreTheStemsRows) {
  std::mt19937_64 random(2);
  Stems s(random, false);
  const auto runs = static_cast<std::int32_t>(s.runs.size());
  const auto alength = static_cast<std::int32_t>(s.A.size());
  for (std::int32_t set = 0; set <= widest; ++set) {
    use(set);
    const std::int32_t lanes = pairRowLanes();
    for (std::int32_t vectors = lanes / 4; 4 * vectors <= pairRowEntries(); vectors += lanes / 4) {
      SCOPED_TRACE(::testing::Message() << "instruction set " << set << ", " << vectors << " vectors");
      use(set);
      std::vector<double> pair(2 * 4 * static_cast<std::size_t>(vectors), -1.0);
      sumRowPairStems(s.runs.data(), runs, s.arrivalsBase, s.A.data(), alength, s.first.data(), s.second.data(),
                      s.service.data(), vectors, true, pair.data());
      use(0);
      std::vector<double> rows(pair.size(), -1.0);
      for (std::int32_t row = 0; row < 2; ++row)
        for (std::int32_t at = 0; at < vectors; at += stemRowVectors) {
          // The stems and the service from vector `at` on.
          std::vector<RowStem> shifted = s.stems;
          for (RowStem& stem : shifted) stem.going += 4 * at;
          std::vector<StemRun> shiftedRuns = s.runs;
          for (StemRun& run : shiftedRuns) run.stems = shifted.data() + (run.stems - s.stems.data());
          sumRowStems(shiftedRuns.data(), runs, s.arrivalsBase + row, s.A.data(), alength,
                      row == 0 ? s.first.data() : s.second.data(), s.service.data() + 4 * at,
                      std::min(stemRowVectors, vectors - at), false, rows.data() + 4 * (row * vectors + at));
        }
      EXPECT_EQ(0, std::memcmp(pair.data(), rows.data(), pair.size() * sizeof(double)));
    }
  }
  use(widest);
}

TEST(RowKernelSets, CountBlocksAndRuns) {
  std::mt19937_64 random(3);
  Stems s(random, false);
  // Arrivals padded with zeros wherever a stem's block reads.
  std::vector<double> A(128, 0.0);
  const std::vector<double> inside = numbers(random, 40, false);
  std::copy(inside.begin(), inside.end(), A.begin() + 44);
  for (RowStem& stem : s.stems) stem.base = 40 + stem.base % 8;
  // The stems as one run, and cut in two as a count's runs are.
  const auto all = static_cast<std::int32_t>(s.stems.size());
  const std::vector<std::vector<StemRun>> cuts = {
      {{s.stems.data(), all}}, {{s.stems.data(), all / 2}, {s.stems.data() + all / 2, all - all / 2}}};
  for (const std::vector<StemRun>& runs : cuts)
    for (std::int64_t at : {48, 53, 80})
      expectPortableBits("sumCountBlock", [&] {
        std::vector<double> out(countBlock, -1.0);
        sumCountBlock(runs.data(), static_cast<std::int32_t>(runs.size()), at, A.data(), out.data());
        return out;
      });
  for (std::int32_t count : {0, 1, 3, 4, 5, 8, 13, 31}) {
    const std::vector<double> w = numbers(random, count + 1, true);
    const std::vector<double> t = numbers(random, count + 1, false);
    for (double x : {0.4, 7.5, -0.0})
      expectPortableBits("addScaledRun", [&] {
        std::vector<double> out = t;
        addScaledRun(out.data() + 1, w.data() + 1, x, count);
        return out;
      });
    expectPortableBits("divideRun", [&] {
      std::vector<double> out = w;
      divideRun(out.data() + 1, w.data() + 1, count, 3.0);
      return out;
    });
    expectPortableBits("positiveAtMostOne", [&] {
      std::vector<double> out = t;
      positiveAtMostOne(out.data() + 1, w.data() + 1, count);
      return out;
    });
  }
}

}  // namespace
}  // namespace hulvo
