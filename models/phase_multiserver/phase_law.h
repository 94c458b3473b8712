// A discrete phase-type service law (alpha, T): a new service starts in phase
// j with probability alpha_j; every step a busy server in phase i moves to
// phase j with probability T_ij or finishes with t_i = 1 - (row i of T).
// P(S = k) = alpha T^(k-1) t.
#pragma once

#include <cstdint>

#include "pmf/pmf.h"
#include "runtime/arena.h"

namespace hulvo {

// One arena record: the header, then alpha (m), T (m x m, row by row) and t
// (m). `zeroMass` is the probability of a service of zero steps, which only
// a service pmf can give (the step refuses it, as it refuses such a pmf).
struct PhaseLaw {
  Block block;
  std::int32_t phases;
  std::int32_t unused;
  double zeroMass;
};

inline double* startOf(PhaseLaw* law) { return reinterpret_cast<double*>(law + 1); }
inline double* movesOf(PhaseLaw* law) { return startOf(law) + law->phases; }
inline double* exitsOf(PhaseLaw* law) { return movesOf(law) + law->phases * law->phases; }
inline const double* startOf(const PhaseLaw* law) { return reinterpret_cast<const double*>(law + 1); }
inline const double* movesOf(const PhaseLaw* law) { return startOf(law) + law->phases; }
inline const double* exitsOf(const PhaseLaw* law) { return movesOf(law) + law->phases * law->phases; }

// A law of `phases` phases, its entries unset and zeroMass 0.
PhaseLaw* allocatePhaseLaw(HObject* owner, std::int32_t phases);

// The law of alpha (m entries) and T (m x m), checked: "Invalid value" for
// m = 0, NaN, infinite or negative entries, alpha summing above 1 or a row of
// T above 1; "Invalid service duration pmf ..." for a law that can end in
// zero steps (alpha summing below 1) or from some phase never ends.
PhaseLaw* createPhaseLaw(HObject* owner, std::int32_t phases, const double* start, const double* moves);

// Whether a law read back from a saved state is one the functions here
// make: a phase or more, alpha and every row of T summing to at most 1, t
// the rest of each row exactly as computed here, and every phase ending.
bool phaseLawHolds(const PhaseLaw* law);

// The remaining-time chain of a service pmf: phase i is i steps to go.
PhaseLaw* phaseLawOfPmf(HObject* owner, Pmf* service);

// One service of one step for sure (the default).
PhaseLaw* defaultPhaseLaw(HObject* owner);

// P(S = k) = alpha T^(k-1) t from k = 1 until the mass left is below 1e-12,
// normalised.
Pmf* pmfOfPhaseLaw(HObject* owner, PhaseLaw* law);

inline void flag(PhaseLaw* law) { _flag(law); }

}  // namespace hulvo
