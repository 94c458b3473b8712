// The one way a failure leaves the numeric core: a CException carrying a
// constant text of the message catalogue. The host bridge turns it into
// hulvo.error; nothing here formats, logs or returns error codes.
#pragma once

namespace hulvo {

struct CException {
  const char* message;
};

namespace msg {
inline constexpr const char* internalError = "HULVO internal error";
inline constexpr const char* invalidValue = "Invalid value";
inline constexpr const char* divideByZero = "Divide by zero";
inline constexpr const char* outOfMemory = "Out of memory";
inline constexpr const char* invalidArraySize = "Invalid array size";
inline constexpr const char* invalidArrayDimensions = "Invalid array dimensions";
inline constexpr const char* invalidMatrixDimensions = "Invalid matrix dimensions";
inline constexpr const char* lookupOutOfRange = "Lookup index out of range";
inline constexpr const char* conditionOnZero =
    "Attempt to condition on a value of probability zero";
inline constexpr const char* negativeInSupport = "Negative integer in pmf support";
inline constexpr const char* emptyPmf = "Empty pmf";
inline constexpr const char* samplesNonnegative = "Samples must be nonnegative integers";
inline constexpr const char* sqrtOfNegative = "Attempt to take square root of negative number";
inline constexpr const char* logOfNegative = "Attempt to take log of negative number";
inline constexpr const char* invalidPow = "Invalid pow operation";
inline constexpr const char* leftTailNeedsSimple = "computeLeftTail requires simple pmf";
inline constexpr const char* rightTailNeedsSimple = "computeRightTail requires simple pmf";
inline constexpr const char* invalidMultinomial = "Invalid multinomial parameters";
inline constexpr const char* invalidHypergeometric = "Invalid hypergeometric parameters";
inline constexpr const char* invalidMultivariateHypergeometric =
    "Invalid multivariateHypergeometric parameters";
inline constexpr const char* emptyDictionary = "Empty dictionary";
inline constexpr const char* expected0 = "Expected 0 parameters";
inline constexpr const char* invalidServers =
    "Invalid number of servers. The number of servers must be nonnegative.";
inline constexpr const char* invalidServiceDuration =
    "Invalid service duration pmf. Service durations must be strictly positive.";
inline constexpr const char* expected2 = "Expected 2 parameters";
inline constexpr const char* expected1 = "Expected 1 parameters";
inline constexpr const char* expected0Getter = "Expected 0 parameter(s)";
inline constexpr const char* invalidEntities =
    "Invalid number of entities. The number of entities must be nonnegative.";
inline constexpr const char* invalidNodes =
    "Invalid number of nodes. The number of nodes must be strictly positive.";
inline constexpr const char* invalidRouting =
    "Invalid routing probabilities. Sum of destination probabilities exceeds 1.";
inline constexpr const char* expected3 = "Expected 3 parameters";
inline constexpr const char* expected1Getter = "Expected 1 parameter(s)";
inline constexpr const char* expected2Getter = "Expected 2 parameter(s)";
inline constexpr const char* invalidProbability =
    "Invalid probability. Probabilities must be between 0 and 1.";
inline constexpr const char* stateLimitExceeded =
    "State limit exceeded. The state would hold more states than state_limit.";
}  // namespace msg

// Every catalogue text, in catalogue order (tests compare script errors with it).
extern const char* const catalogue[];
extern const int catalogueSize;

[[noreturn]] void fail(const char* message);
[[noreturn]] void failInternal();
[[noreturn]] void failImport();
void checkDenominator(double x);

}  // namespace hulvo
