/*
 * Walks the support depth first: the constructor seeds path[0] with the root and probability 1,
 * then run() recurses once per dimension, extending `path` until recordSample() sees a whole
 * point.
 */
#include "pmf/sample_enumerator.h"

#include "runtime/errors.h"

namespace hulvo {

namespace {
std::int32_t depthOf(Pmf* pmf) {
  if (pmf->kind == compoundKind) failInternal();
  return pmf->kind == jointKind ? pmf->joint.dimension : 1;
}
}  // namespace

// `depth` is declared before `path`, so it is set by the time it sizes the array.
SampleEnumerator::SampleEnumerator(Pmf* pmf) : depth(depthOf(pmf)), path(static_cast<std::size_t>(depth) + 1) {
  path[0] = PathEntry{0, 1.0, pmf};
}

void SampleEnumerator::run() {
  if (level == depth) {
    recordSample();
    return;
  }
  Pmf* owner = path[level].pmf;
  Pmf* q = owner;
  if (q->kind == compoundKind) failInternal();
  if (q->kind == jointKind) q = q->joint.marginal;
  ++level;
  const double* p = probabilities(q);
  for (std::int32_t i = 0; i < q->simple.length; ++i) {
    double x = p[i];
    if (x <= 0) continue;
    PathEntry& entry = path[level];
    entry.value = q->simple.offset + i;
    entry.probability = x * path[level - 1].probability;
    entry.pmf = owner->kind == jointKind ? conditionals(owner)[i] : nullptr;
    run();
  }
  // Restores `level` so that the caller's loop continues correctly and run() can be repeated.
  --level;
}

}  // namespace hulvo
