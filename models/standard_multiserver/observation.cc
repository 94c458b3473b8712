// Conditioning the station's state on an observed count, and resetting it to
// a known count with every busy server just starting.
#include "models/standard_multiserver/standard_multiserver.h"
#include "pmf/accumulator.h"
#include "runtime/errors.h"

namespace hulvo {

Pmf* _StandardMultiserver_observationMapRange(StandardMultiserver* station, std::int64_t low, std::int64_t high) {
  Pmf* state = station->internalState;
  Pmf* marginal = lookupMarginalPmf(state);
  const double* p = probabilities(marginal);
  JointAccumulator accumulator(owner(station), 2);
  for (std::int32_t i = 0; i < marginal->simple.length; ++i) {
    if (p[i] <= 0) continue;
    std::int32_t n = marginal->simple.offset + i;
    if (n < low || n >= high) continue;
    Pmf* Q = conditionals(state)[i];
    const double* q = probabilities(Q);
    for (std::int32_t k = 0; k < Q->simple.length; ++k) {
      if (q[k] <= 0) continue;
      double w = q[k] * p[i];
      if (w > 0) accumulator.putDouble(w, n, Q->simple.offset + k);
    }
  }
  return accumulator.toPmf();
}

void _StandardMultiserver_applyObservationRange(StandardMultiserver* station, std::int32_t low, std::int32_t high) {
  station->internalState = _StandardMultiserver_observationMapRange(station, low, high);
}

void _StandardMultiserver_applyObservationValue(StandardMultiserver* station, std::int32_t value) {
  station->internalState =
      _StandardMultiserver_observationMapRange(station, value, static_cast<std::int64_t>(value) + 1);
}

Pmf* _StandardMultiserver_resetMap(StandardMultiserver* station, std::int32_t k) {
  Pmf* S = station->serviceDurationPmf;
  const double* s = probabilities(S);
  JointAccumulator accumulator(owner(station), 2);
  for (std::int32_t j = 0; j < S->simple.length; ++j) {
    if (s[j] <= 0) continue;
    accumulator.putDouble(s[j], k, S->simple.offset + j);
  }
  return accumulator.toPmf();
}

void _StandardMultiserver_resetWithNumberOfEntitiesInSystem(StandardMultiserver* station, std::int32_t k) {
  if (k < 0) abort(msg::invalidEntities);
  if (station->serviceDurationPmf->simple.offset == 0) abort(msg::invalidServiceDuration);
  station->internalState = _StandardMultiserver_resetMap(station, k);
}

}  // namespace hulvo
