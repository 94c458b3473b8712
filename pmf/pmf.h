// Pmf records (simple, joint, compound) and their shape descriptors. Records
// are arena blocks, read-only once complete, and freely shared.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/arena.h"

namespace hulvo {

enum PmfKind : std::int32_t { simpleKind = 0, jointKind = 1, compoundKind = 2 };

// Deepest nesting accepted anywhere (joint dimension, compound nesting): far
// above any real model, far below what would put the C stack at risk.
inline constexpr std::int32_t maxPmfDepth = 256;

struct Pmf {
  Block block;
  std::int32_t kind;
  union {
    struct {
      std::int32_t offset;
      std::int32_t length;
    } simple;
    struct {
      std::int32_t dimension;
      Pmf* marginal;
    } joint;
    struct {
      std::int32_t count;
    } compound;
  };
};
static_assert(sizeof(Pmf) == 48);

// Where the trailing array of each kind starts; the charges follow from these.
inline constexpr std::uint64_t simplePmfHeader = 40;
inline constexpr std::uint64_t jointPmfHeader = 48;
inline constexpr std::uint64_t compoundPmfHeader = 40;

inline double* probabilities(Pmf* pmf) {
  return reinterpret_cast<double*>(reinterpret_cast<char*>(pmf) + simplePmfHeader);
}
inline Pmf** conditionals(Pmf* pmf) { return reinterpret_cast<Pmf**>(reinterpret_cast<char*>(pmf) + jointPmfHeader); }
inline Pmf** components(Pmf* pmf) { return reinterpret_cast<Pmf**>(reinterpret_cast<char*>(pmf) + compoundPmfHeader); }
// Read-only views of the same arrays. The records they point to are shared and
// stay non-const: constness of a record covers its own fields, not its parts.
inline const double* probabilities(const Pmf* pmf) {
  return reinterpret_cast<const double*>(reinterpret_cast<const char*>(pmf) + simplePmfHeader);
}
inline Pmf* const* conditionals(const Pmf* pmf) {
  return reinterpret_cast<Pmf* const*>(reinterpret_cast<const char*>(pmf) + jointPmfHeader);
}
inline Pmf* const* components(const Pmf* pmf) {
  return reinterpret_cast<Pmf* const*>(reinterpret_cast<const char*>(pmf) + compoundPmfHeader);
}

struct PmfConfig {
  Block block;
  std::int32_t kind;
  std::int32_t dimensionOrCount;  // dimension (joint) or count (compound)
};
inline std::int32_t* componentDimensions(PmfConfig* config) {
  return reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(config) + 32);
}

Pmf* allocateSimplePmf(HObject* owner, std::int32_t offset, std::int32_t length);
// The same record with its probabilities left unwritten, for a caller that
// writes every one of them before the record is read.
Pmf* allocateUnfilledSimplePmf(HObject* owner, std::int32_t offset, std::int32_t length);
Pmf* allocateJointPmf(HObject* owner, Pmf* marginal, std::int32_t dimension);
Pmf* allocateEmptyJointPmf(HObject* owner, std::int32_t dimension);
Pmf* allocateCompoundPmf(HObject* owner, std::int32_t count);

PmfConfig* createSimplePmfConfig(HObject* owner);
PmfConfig* createJointPmfConfig(HObject* owner, std::int32_t dimension);
PmfConfig* createCompoundPmfConfig(HObject* owner, std::initializer_list<std::int32_t> dimensions);
PmfConfig* createCompoundPmfConfig(HObject* owner, std::int32_t count, const std::int32_t* dimensions);
Pmf* createCompoundPmf(HObject* owner, std::initializer_list<Pmf*> parts);
Pmf* createCompoundPmf(HObject* owner, std::int32_t count, Pmf* const* parts);
Pmf* createAtomicSimplePmf(HObject* owner, std::int32_t value);

Pmf* defaultPmf(HObject* owner, PmfConfig* config);
Pmf* defaultJointPmf(HObject* owner, std::int32_t dimension);

inline double lookupProbability(const Pmf* pmf, std::int64_t value) {
  std::int64_t index = value - pmf->simple.offset;
  if (index < 0 || index >= pmf->simple.length) return 0.0;
  return probabilities(pmf)[index];
}
inline Pmf* lookupMarginalPmf(Pmf* pmf) { return pmf->joint.marginal; }
Pmf* lookupConditionalPmf(Pmf* pmf, std::int32_t count, const std::int32_t* values);
Pmf* lookupConditionalPmf(Pmf* pmf, std::initializer_list<std::int32_t> values);
inline Pmf* lookupCompoundPmf(Pmf* pmf, std::int32_t index) { return components(pmf)[index]; }
inline bool isSamePmfInstance(const Pmf* a, const Pmf* b) { return a == b; }

// Marks the record and everything it reaches; null is ignored.
void flag(Pmf* pmf);
inline void flag(PmfConfig* config) { _flag(config); }

}  // namespace hulvo
