#include "runtime/errors.h"

namespace hulvo {

const char* const catalogue[] = {
    msg::internalError,
    msg::invalidValue,
    msg::divideByZero,
    msg::outOfMemory,
    msg::invalidArraySize,
    msg::invalidArrayDimensions,
    msg::invalidMatrixDimensions,
    msg::lookupOutOfRange,
    msg::conditionOnZero,
    msg::negativeInSupport,
    msg::emptyPmf,
    msg::samplesNonnegative,
    msg::sqrtOfNegative,
    msg::logOfNegative,
    msg::invalidPow,
    msg::leftTailNeedsSimple,
    msg::rightTailNeedsSimple,
    msg::invalidMultinomial,
    msg::invalidHypergeometric,
    msg::invalidMultivariateHypergeometric,
    msg::emptyDictionary,
    msg::expected0,
    msg::invalidServers,
    msg::invalidServiceDuration,
    msg::expected2,
    msg::expected1,
    msg::expected0Getter,
    msg::invalidEntities,
    msg::invalidNodes,
    msg::invalidRouting,
    msg::expected3,
    msg::expected1Getter,
    msg::expected2Getter,
    msg::invalidProbability,
    msg::stateLimitExceeded,
};
const int catalogueSize = sizeof(catalogue) / sizeof(catalogue[0]);

void fail(const char* message) { throw CException{message}; }

void failInternal() { fail(msg::internalError); }

void failImport() { fail(msg::invalidValue); }

void checkDenominator(double x) {
  if (x == 0.0) fail(msg::divideByZero);
}

}  // namespace hulvo
