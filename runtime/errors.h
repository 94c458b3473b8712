// The one way a failure leaves the numeric core: a CException carrying a
// constant text of the message catalogue. The host bridge turns it into
// hulvo.error; nothing here formats, logs or returns error codes.
#pragma once

// The message catalogue, in catalogue order: X(name, text) for each message.
// Scripts see exactly these texts (tests/model_views.py holds the same list).
#define HULVO_MESSAGES(X) \
  X(internalError, "HULVO internal error") \
  X(invalidValue, "Invalid value") \
  X(divideByZero, "Divide by zero") \
  X(outOfMemory, "Out of memory") \
  X(invalidArraySize, "Invalid array size") \
  X(invalidArrayDimensions, "Invalid array dimensions") \
  X(invalidMatrixDimensions, "Invalid matrix dimensions") \
  X(lookupOutOfRange, "Lookup index out of range") \
  X(conditionOnZero, "Attempt to condition on a value of probability zero") \
  X(negativeInSupport, "Negative integer in pmf support") \
  X(emptyPmf, "Empty pmf") \
  X(samplesNonnegative, "Samples must be nonnegative integers") \
  X(sqrtOfNegative, "Attempt to take square root of negative number") \
  X(logOfNegative, "Attempt to take log of negative number") \
  X(invalidPow, "Invalid pow operation") \
  X(leftTailNeedsSimple, "computeLeftTail requires simple pmf") \
  X(rightTailNeedsSimple, "computeRightTail requires simple pmf") \
  X(invalidMultinomial, "Invalid multinomial parameters") \
  X(invalidHypergeometric, "Invalid hypergeometric parameters") \
  X(invalidMultivariateHypergeometric, "Invalid multivariateHypergeometric parameters") \
  X(emptyDictionary, "Empty dictionary") \
  X(expected0, "Expected 0 parameters") \
  X(invalidServers, "Invalid number of servers. The number of servers must be nonnegative.") \
  X(invalidServiceDuration, "Invalid service duration pmf. Service durations must be strictly positive.") \
  X(expected2, "Expected 2 parameters") \
  X(expected1, "Expected 1 parameters") \
  X(expected0Getter, "Expected 0 parameter(s)") \
  X(invalidEntities, "Invalid number of entities. The number of entities must be nonnegative.") \
  X(invalidNodes, "Invalid number of nodes. The number of nodes must be strictly positive.") \
  X(invalidRouting, "Invalid routing probabilities. Sum of destination probabilities exceeds 1.") \
  X(expected3, "Expected 3 parameters") \
  X(expected1Getter, "Expected 1 parameter(s)") \
  X(expected2Getter, "Expected 2 parameter(s)") \
  X(invalidProbability, "Invalid probability. Probabilities must be between 0 and 1.") \
  X(stateLimitExceeded, "State limit exceeded. The state would hold more states than state_limit.")

#include <cstdint>
#include <string>

namespace hulvo {

struct CException {
  const char* message;
};

// A refusal with its catalogue text and a note (PEP 678) saying what was
// wrong, which the host adds to the error; the text alone is what callers
// compare.
struct NotedError : CException {
  std::string note;
};

// msg::name is the text of message `name`.
namespace msg {
#define HULVO_MESSAGE_TEXT(name, text) inline constexpr const char* name = text;
HULVO_MESSAGES(HULVO_MESSAGE_TEXT)
#undef HULVO_MESSAGE_TEXT
}  // namespace msg

// Every catalogue text, in catalogue order (tests compare script errors with it).
extern const char* const catalogue[];
extern const int catalogueSize;

[[noreturn]] void fail(const char* message);
[[noreturn]] void fail(const char* message, std::string note);

// "State limit exceeded", noted "the step would make 352,716 states;
// state_limit is 200,000" (`making` is "the step would make" or the like),
// with " (hint)" after it where a hint is given.
[[noreturn]] void stateLimitExceeded(const char* making, std::uint64_t states, std::int64_t limit,
                                     const char* hint = nullptr);
[[noreturn]] void failInternal();
[[noreturn]] void failImport();
void checkDenominator(double x);

}  // namespace hulvo
