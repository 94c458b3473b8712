/*
 * Allocates the three kinds of pmf and their configs in an HObject's arena, builds point masses
 * and defaults from them, conditions joint pmfs and marks what a pmf reaches. A simple pmf is an
 * offset and a run of probabilities. A joint pmf pairs a simple marginal for its first coordinate
 * with one row per marginal entry, and each row describes the remaining coordinates. Records may
 * be shared between pmfs, so lookups return existing records and marking stops at those already
 * marked.
 */
#include "pmf/pmf.h"

#include "runtime/errors.h"

namespace hulvo {

namespace {

Pmf* simplePmf(HObject* owner, std::int32_t offset, std::int32_t length, bool zeroed) {
  // A negative length reserves no entries, but it is still stored as given.
  const std::uint64_t size = simplePmfHeader + 8 * static_cast<std::uint64_t>(length < 0 ? 0 : length);
  auto* pmf = static_cast<Pmf*>(zeroed ? hmalloc(owner, size) : hmallocUnfilled(owner, size));
  pmf->kind = simpleKind;
  pmf->simple.offset = offset;
  pmf->simple.length = length;
  return pmf;
}

}  // namespace

Pmf* allocateSimplePmf(HObject* owner, std::int32_t offset, std::int32_t length) {
  return simplePmf(owner, offset, length, true);
}

// The entries hold no defined values until the caller has written each of them.
Pmf* allocateUnfilledSimplePmf(HObject* owner, std::int32_t offset, std::int32_t length) {
  return simplePmf(owner, offset, length, false);
}

// The marginal must be a finished simple pmf, since its length fixes the number of rows. The rows
// start out zeroed and the caller fills them in; flag() passes over a null row.
Pmf* allocateJointPmf(HObject* owner, Pmf* marginal, std::int32_t dimension) {
  std::int32_t length = marginal->simple.length;
  auto* pmf = static_cast<Pmf*>(hmalloc(owner, jointPmfHeader + 8 * static_cast<std::uint64_t>(length)));
  pmf->kind = jointKind;
  pmf->joint.dimension = dimension;
  pmf->joint.marginal = marginal;
  return pmf;
}

Pmf* allocateEmptyJointPmf(HObject* owner, std::int32_t dimension) {
  Pmf* marginal = allocateSimplePmf(owner, 0, 0);
  return allocateJointPmf(owner, marginal, dimension);
}

Pmf* allocateCompoundPmf(HObject* owner, std::int32_t count) {
  auto* pmf = static_cast<Pmf*>(hmalloc(owner, compoundPmfHeader + 8 * static_cast<std::uint64_t>(count)));
  pmf->kind = compoundKind;
  pmf->compound.count = count;
  return pmf;
}

// Leaves dimensionOrCount unwritten; defaultPmf() does not read it for this kind.
PmfConfig* createSimplePmfConfig(HObject* owner) {
  auto* config = static_cast<PmfConfig*>(hmalloc(owner, 28));
  config->kind = simpleKind;
  return config;
}

PmfConfig* createJointPmfConfig(HObject* owner, std::int32_t dimension) {
  auto* config = static_cast<PmfConfig*>(hmalloc(owner, 32));
  config->kind = jointKind;
  config->dimensionOrCount = dimension;
  return config;
}

PmfConfig* createCompoundPmfConfig(HObject* owner, std::int32_t count, const std::int32_t* dimensions) {
  auto* config = static_cast<PmfConfig*>(hmalloc(owner, 32 + 4 * static_cast<std::uint64_t>(count)));
  config->kind = compoundKind;
  config->dimensionOrCount = count;
  for (std::int32_t i = 0; i < count; ++i) componentDimensions(config)[i] = dimensions[i];
  return config;
}

PmfConfig* createCompoundPmfConfig(HObject* owner, std::initializer_list<std::int32_t> dimensions) {
  return createCompoundPmfConfig(owner, static_cast<std::int32_t>(dimensions.size()), dimensions.begin());
}

// Stores the pointers without copying the parts, so one pmf may appear as several components.
Pmf* createCompoundPmf(HObject* owner, std::int32_t count, Pmf* const* parts) {
  Pmf* pmf = allocateCompoundPmf(owner, count);
  for (std::int32_t i = 0; i < count; ++i) components(pmf)[i] = parts[i];
  return pmf;
}

Pmf* createCompoundPmf(HObject* owner, std::initializer_list<Pmf*> parts) {
  return createCompoundPmf(owner, static_cast<std::int32_t>(parts.size()), parts.begin());
}

Pmf* createAtomicSimplePmf(HObject* owner, std::int32_t value) {
  Pmf* pmf = allocateSimplePmf(owner, value, 1);
  probabilities(pmf)[0] = 1.0;
  return pmf;
}

// Builds from the last coordinate outward, with one point mass as the marginal of every layer and
// as the innermost row. Dimension 3 takes three records: the point, a layer of dimension 2 over
// it, and a layer of dimension 3 over that. A dimension of 1 or less returns the point itself.
Pmf* defaultJointPmf(HObject* owner, std::int32_t dimension) {
  Pmf* point = createAtomicSimplePmf(owner, 0);
  Pmf* level = point;
  for (std::int32_t k = 2; k <= dimension; ++k) {
    Pmf* next = allocateJointPmf(owner, point, k);
    conditionals(next)[0] = level;
    level = next;
  }
  return level;
}

Pmf* defaultPmf(HObject* owner, PmfConfig* config) {
  switch (config->kind) {
    case simpleKind:
      return createAtomicSimplePmf(owner, 0);
    case jointKind:
      return defaultJointPmf(owner, config->dimensionOrCount);
    default: {
      std::int32_t count = config->dimensionOrCount;
      Pmf* pmf = allocateCompoundPmf(owner, count);
      for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t d = componentDimensions(config)[i];
        components(pmf)[i] = d == 1 ? createAtomicSimplePmf(owner, 0) : defaultJointPmf(owner, d);
      }
      return pmf;
    }
  }
}

// Follows one row per value, so every record it conditions on must be joint: count has to stay
// below the dimension. With offset 2, the value 3 selects row 1. A count of 0 returns pmf itself.
Pmf* lookupConditionalPmf(Pmf* pmf, std::int32_t count, const std::int32_t* values) {
  Pmf* current = pmf;
  for (std::int32_t i = 0; i < count; ++i) {
    Pmf* marginal = current->joint.marginal;
    // Widened first, so that subtracting a negative offset from a large value cannot overflow.
    std::int64_t index = static_cast<std::int64_t>(values[i]) - marginal->simple.offset;
    if (index < 0 || index >= marginal->simple.length || probabilities(marginal)[index] == 0.0)
      fail(msg::conditionOnZero);
    current = conditionals(current)[index];
  }
  return current;
}

Pmf* lookupConditionalPmf(Pmf* pmf, std::initializer_list<std::int32_t> values) {
  return lookupConditionalPmf(pmf, static_cast<std::int32_t>(values.size()), values.begin());
}

void flag(Pmf* pmf) {
  // A marked pmf has had its records marked already: pmfs are marked only
  // here, the record before what it reaches, and share records without
  // cycles. Live fields and their snapshot often share a whole state.
  if (pmf == nullptr || pmf->block.marked) return;
  _flag(pmf);
  if (pmf->kind == jointKind) {
    Pmf* marginal = pmf->joint.marginal;
    flag(marginal);
    Pmf* const* rows = conditionals(pmf);
    const std::int32_t length = marginal->simple.length;
    // The rows' headers are far apart in a large arena: ask for them ahead.
    constexpr std::int32_t ahead = 8;
    // Requests the first eight headers; the main loop then asks for row i + 8 while it marks row
    // i. The argument 1 announces a write, since marking changes the header.
    for (std::int32_t i = 0; i < length && i < ahead; ++i) __builtin_prefetch(rows[i], 1);
    for (std::int32_t i = 0; i < length; ++i) {
      if (i + ahead < length) __builtin_prefetch(rows[i + ahead], 1);
      flag(rows[i]);
    }
  } else if (pmf->kind == compoundKind) {
    for (std::int32_t i = 0; i < pmf->compound.count; ++i) flag(components(pmf)[i]);
  }
}

}  // namespace hulvo
