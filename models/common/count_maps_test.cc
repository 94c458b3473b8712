// Every path of the laid-out maps against a put-by-put transcription of the
// maps' definition (accumulators, binomial and Bernoulli pmfs, the loops in
// their order), on the same states: every double must be equal.
#include "models/common/count_maps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "models/common/row_kernel.h"
#include "pmf/accumulator.h"
#include "pmf/distributions.h"
#include "testing/pmf_test_support.h"

namespace {

using namespace hulvo;

struct Model {
  std::int32_t servers;
  double selfRouting;
  Pmf* arrivals;
  Pmf* service;
  Pmf* state;
};

// ---- the definition, put by put

struct Combination {
  std::int32_t n, j, busy;
  std::int64_t next;
  Pmf* conditional;
  double weight;  // A(l) (K(k) (D(j) p_n))
};

// Visits every (n, j, k, l) of positive probability in the loops' order.
template <class Visit>
void eachCombination(HObject* h, const Model& m, Visit visit) {
  Pmf* marginal = lookupMarginalPmf(m.state);
  const double* p = probabilities(marginal);
  const double* A = probabilities(m.arrivals);
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    if (p[i] <= 0) continue;
    std::int32_t n = marginal->simple.offset + i;
    Pmf* Q = conditionals(m.state)[i];
    double q = lookupProbability(Q, 1);
    std::int32_t busy = std::min(m.servers, n);
    Pmf* D = binomial(h, busy, q);
    for (std::int32_t jj = 0; jj < D->simple.length; ++jj) {
      if (probabilities(D)[jj] <= 0) continue;
      std::int32_t j = D->simple.offset + jj;
      double w1 = probabilities(D)[jj] * p[i];
      Pmf* K = binomial(h, j, m.selfRouting);
      for (std::int32_t kk = 0; kk < K->simple.length; ++kk) {
        if (probabilities(K)[kk] <= 0) continue;
        double w2 = probabilities(K)[kk] * w1;
        for (std::int32_t l = 0; l < m.arrivals->simple.length; ++l) {
          if (A[l] <= 0) continue;
          std::int64_t next = static_cast<std::int64_t>(n) - j + K->simple.offset + kk + m.arrivals->simple.offset + l;
          visit(Combination{n, j, busy, next, Q, A[l] * w2});
        }
      }
    }
  }
}

Pmf* referencePartial(HObject* h, const Model& m) {
  SimpleAccumulator accumulator(h);
  eachCombination(h, m, [&](const Combination& c) {
    if (c.weight > 0) accumulator.putSingle(c.weight, static_cast<std::int32_t>(c.next));
  });
  return accumulator.toPmf();
}

Pmf* referenceRelabel(HObject* h, Pmf* Q) {
  SimpleAccumulator accumulator(h);
  for (std::int32_t i = 0; i < Q->simple.length; ++i) {
    std::int32_t v = Q->simple.offset + i;
    if (probabilities(Q)[i] > 0 && v != 1) accumulator.putSingle(probabilities(Q)[i], v - 1);
  }
  return accumulator.toPmf();
}

void putEach(JointAccumulator& accumulator, std::int32_t n2, Pmf* x, double w) {
  for (std::int32_t i = 0; i < x->simple.length; ++i) {
    double v = probabilities(x)[i] * w;
    if (v > 0) accumulator.putDouble(v, n2, x->simple.offset + i);
  }
}

Pmf* referenceFull(HObject* h, const Model& m, std::int64_t low, std::int64_t high) {
  JointAccumulator accumulator(h, 2);
  eachCombination(h, m, [&](const Combination& c) {
    if (c.next < low || c.next > high) return;
    auto n2 = static_cast<std::int32_t>(c.next);
    if (n2 != 0 && m.servers != 0) {
      double beta = static_cast<double>(c.busy - c.j) / static_cast<double>(std::min(m.servers, n2));
      Pmf* B = bernoulli(h, beta);
      for (std::int32_t bb = 0; bb < B->simple.length; ++bb) {
        if (probabilities(B)[bb] <= 0) continue;
        double V = probabilities(B)[bb] * c.weight;
        if (B->simple.offset + bb == 1) {
          putEach(accumulator, n2, referenceRelabel(h, c.conditional), V);
        } else {
          putEach(accumulator, n2, m.service, V);
        }
      }
    } else {
      putEach(accumulator, n2, m.service, c.weight);
    }
  });
  return accumulator.toPmf();
}

// ---- the maps under test

Pmf* laidOut(HObject* h, const Model& m, bool full, std::int64_t low, std::int64_t high, std::int32_t registers) {
  ScratchLease scratch;
  StateDepartures counts(m.state, m.servers, scratch->departures, *scratch);
  Thinning returns(m.selfRouting, counts.minDepartures(), counts.maxDepartures(), *scratch);
  MapInputs in{counts, returns, m.arrivals, m.service, m.servers};
  CountRange reach = reachableCounts(in);
  if (!full) return partialMap(h, in, reach, *scratch);
  return fullMap(h, in, reach, low, high, *scratch, registers);
}

void expectSameSimple(Pmf* a, Pmf* b, const char* what) {
  ASSERT_EQ(a->kind, simpleKind) << what;
  ASSERT_EQ(b->kind, simpleKind) << what;
  EXPECT_EQ(a->simple.offset, b->simple.offset) << what;
  ASSERT_EQ(a->simple.length, b->simple.length) << what;
  for (std::int32_t i = 0; i < a->simple.length; ++i)
    EXPECT_EQ(probabilities(a)[i], probabilities(b)[i]) << what << " at index " << i;
}

void expectSameJoint(Pmf* a, Pmf* b) {
  ASSERT_EQ(a->kind, jointKind);
  ASSERT_EQ(b->kind, jointKind);
  expectSameSimple(a->joint.marginal, b->joint.marginal, "marginal");
  for (std::int32_t i = 0; i < a->joint.marginal->simple.length; ++i) {
    Pmf* x = conditionals(a)[i];
    Pmf* y = conditionals(b)[i];
    ASSERT_EQ(x == nullptr, y == nullptr) << "conditional " << i;
    if (x != nullptr) expectSameSimple(x, y, "conditional");
  }
}

// ---- the states

// A small deterministic generator, so that failures can be replayed.
struct Numbers {
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  std::int32_t below(std::int32_t n) { return static_cast<std::int32_t>(next() * n); }
};

// Weights over first..last with some interior zeros.
Pmf* randomSimple(HObject* h, Numbers& r, std::int32_t first, std::int32_t last) {
  SimpleAccumulator accumulator(h);
  for (std::int32_t v = first; v <= last; ++v)
    if (v == first || v == last || r.next() < 0.8) accumulator.putSingle(0.05 + r.next(), v);
  return accumulator.toPmf();
}

// Counts lo..hi, each with a remaining-time pmf: over 1..span, over 2..span
// (nobody finishes), or only 1 (everybody finishes).
Pmf* randomState(HObject* h, Numbers& r, std::int32_t lo, std::int32_t hi, std::int32_t span) {
  JointAccumulator accumulator(h, 2);
  for (std::int32_t n = lo; n <= hi; ++n) {
    if (n != lo && n != hi && r.next() < 0.15) continue;
    double pn = 0.01 + r.next();
    double kind = r.next();
    std::int32_t from = kind < 0.15 ? 2 : 1;
    std::int32_t to = kind > 0.9 ? 1 : std::max(from, 1 + r.below(span));
    for (std::int32_t v = from; v <= to; ++v)
      if (v == from || v == to || r.next() < 0.7) accumulator.putDouble(pn * (0.1 + r.next()), n, v);
  }
  return accumulator.toPmf();
}

struct Case {
  const char* name;
  std::int32_t servers;
  double selfRouting;
  std::int32_t arrivalsLast;
  std::int32_t serviceFirst, serviceLast;
  std::int32_t countsLow, countsHigh;
  std::uint64_t seed;
  double serviceScale = 1.0;  // above 1: service numbers beyond 1, whose terms the clamp cuts
  double arrivalScale = 1.0;  // above 1: arrival numbers beyond 1, whose puts in the partial map the clamp cuts
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Service spans of 5 (rows in registers straight from the combinations), 20
// and 50 (term by term in chunks of registers), and rows under and above the
// number of servers.
const Case cases[] = {
    {"no servers", 0, 0.0, 3, 1, 4, 0, 6, 1},
    {"one server, short services", 1, 0.0, 4, 1, 5, 0, 30, 2},
    {"eight servers", 8, 0.0, 6, 1, 20, 0, 40, 3},
    {"eight servers, few entities", 8, 0.0, 2, 1, 20, 0, 6, 4},
    {"sixteen servers, long services", 16, 0.0, 8, 1, 50, 10, 40, 5},
    {"services from 3 on", 3, 0.0, 5, 3, 9, 0, 25, 6},
    {"self-returns", 3, 0.35, 4, 1, 12, 0, 20, 7},
    {"every departure returns", 2, 1.0, 3, 1, 6, 0, 15, 8},
    {"self-returns, long services", 5, 0.6, 3, 2, 45, 0, 18, 9},
    {"service numbers beyond 1", 4, 0.0, 5, 1, 8, 0, 25, 10, 1e4},
    {"service numbers beyond 1, long services", 4, 0.0, 5, 1, 40, 0, 25, 11, 1e4},
    {"arrival numbers beyond 1", 4, 0.0, 5, 1, 8, 0, 25, 12, 1.0, 1e4},
    // Next counts over several blocks of the partial map, each reached by
    // arrivals wider than a block and by many departure numbers per count.
    {"sixty-four servers, wide arrivals", 64, 0.0, 40, 1, 6, 0, 100, 13},
    {"self-returns, wide arrivals", 20, 0.5, 35, 1, 5, 30, 70, 14},
};

class CountMapsTable : public hulvo_test::ArenaTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    selectRowKernel(RowKernel::widest);
    ArenaTest::TearDown();
  }
  Model model(const Case& c) {
    Numbers r{c.seed};
    Model m{c.servers, c.selfRouting, randomSimple(&h, r, 0, c.arrivalsLast),
            randomSimple(&h, r, c.serviceFirst, c.serviceLast), nullptr};
    m.state = randomState(&h, r, c.countsLow, c.countsHigh, c.serviceLast + 3);
    for (std::int32_t i = 0; i < m.service->simple.length; ++i) probabilities(m.service)[i] *= c.serviceScale;
    for (std::int32_t i = 0; i < m.arrivals->simple.length; ++i) probabilities(m.arrivals)[i] *= c.arrivalScale;
    return m;
  }
};

TEST_P(CountMapsTable, EveryPathGivesTheDefinitionsNumbers) {
  const Case& c = GetParam();
  Model m = model(c);
  Pmf* partial = referencePartial(&h, m);
  std::int64_t o = partial->simple.offset;
  std::int64_t end = o + partial->simple.length - 1;
  // The whole range, a range cut inside, one count, and a range no
  // combination reaches.
  const std::pair<std::int64_t, std::int64_t> ranges[] = {{o, end}, {o + 2, end - 3}, {end - 1, end - 1}, {0, o - 1}};
  for (RowKernel kernel : {RowKernel::widest, RowKernel::portable}) {
    selectRowKernel(kernel);
    expectSameSimple(laidOut(&h, m, false, 0, 0, 0), partial, "partial map");
    for (auto [low, high] : ranges) {
      for (std::int32_t registers : {registerRowEntries, 0}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", range " << low << ".." << high << ", "
                                          << (kernel == RowKernel::widest ? "widest" : "portable") << " kernel, "
                                          << (registers ? "rows in registers" : "rows run by run"));
        if (low > high || high < o) {
          EXPECT_HULVO_ERROR(laidOut(&h, m, true, low, high, registers), msg::emptyPmf);
          EXPECT_HULVO_ERROR(referenceFull(&h, m, low, high), msg::emptyPmf);
          continue;
        }
        expectSameJoint(laidOut(&h, m, true, low, high, registers), referenceFull(&h, m, low, high));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, CountMapsTable, ::testing::ValuesIn(cases));

// The step keeps the records the definition keeps: the same charges.
TEST_F(CountMapsTable, TheRowsCostWhatTheAccumulatorsRecordsCost) {
  Model m = model(cases[2]);
  auto keepInputs = [&] {
    flag(m.arrivals);
    flag(m.service);
    flag(m.state);
  };
  // What the pmf's records add to the inputs' once everything else is swept.
  auto charge = [&](Pmf* pmf) {
    keepInputs();
    flag(pmf);
    release(&h);
    std::uint64_t kept = h.currentMemoryUse;
    keepInputs();
    release(&h);
    return kept - h.currentMemoryUse;
  };
  Pmf* partial = referencePartial(&h, m);
  std::int64_t low = partial->simple.offset + 1;
  std::int64_t high = partial->simple.offset + partial->simple.length - 2;
  std::uint64_t reference = charge(referenceFull(&h, m, low, high));
  EXPECT_EQ(charge(laidOut(&h, m, true, low, high, registerRowEntries)), reference);
  EXPECT_EQ(charge(laidOut(&h, m, true, low, high, 0)), reference);
}

TEST_F(CountMapsTable, ABusyServerWithNoRemainingTimeIsRefused) {
  Numbers r{11};
  Model m{1, 0.0, randomSimple(&h, r, 0, 2), randomSimple(&h, r, 1, 3), nullptr};
  JointAccumulator state(&h, 2);
  state.putDouble(0.5, 1, 0);
  state.putDouble(0.5, 1, 2);
  m.state = state.toPmf();
  EXPECT_HULVO_ERROR(laidOut(&h, m, true, 0, 10, registerRowEntries), msg::negativeInSupport);
  EXPECT_HULVO_ERROR(referenceFull(&h, m, 0, 10), msg::negativeInSupport);
}

// bytes() walks the buffer list: a buffer left out of it would never be
// given back. Besides the buffers the record holds only logCount (and its
// padding).
TEST(MapScratch, BytesWalkEveryBufferAndTheThreadKeepsOnlySmallSets) {
  {
    MapScratch scratch;
    std::size_t walked = 0;
    scratch.forEachBuffer([&walked](const auto& buffer) { walked += sizeof(buffer); });
    EXPECT_LT(sizeof(MapScratch) - walked, sizeof(ReusedArray<char>));
  }
  ScratchLease::release();
  {
    ScratchLease scratch;
    EXPECT_EQ(scratch->bytes(), 0u);
    scratch->index.room(16);
    scratch->logsMadeUpTo(4);
    EXPECT_EQ(scratch->bytes(), (16 + 5) * sizeof(double));
  }
  {
    ScratchLease scratch;  // small sets are kept
    EXPECT_EQ(scratch->index.bytes(), 16 * sizeof(std::int64_t));
    EXPECT_EQ(scratch->logCount, 4);
    scratch->rows.room(mapScratchKeptBytes / sizeof(Pmf*) + 1);
  }
  {
    ScratchLease scratch;  // a large one went back
    EXPECT_EQ(scratch->bytes(), 0u);
    EXPECT_EQ(scratch->logCount, -1);
    scratch->index.room(16);
    ScratchLease inner;  // taken while the thread's set is out: one of its own
    EXPECT_NE(&*inner, &*scratch);
    EXPECT_EQ(inner->bytes(), 0u);
  }
  ScratchLease::release();
}

}  // namespace
