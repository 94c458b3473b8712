/*
 * Turns each failure into a thrown CException or NotedError carrying a catalogue text. The
 * catalogue array expands the same macro list as the msg constants, so its order and texts follow
 * that list. Only the state limit refusal composes a note here.
 */
#include "runtime/errors.h"

#include <utility>

namespace hulvo {

const char* const catalogue[] = {
#define HULVO_MESSAGE_ENTRY(name, text) msg::name,
    HULVO_MESSAGES(HULVO_MESSAGE_ENTRY)
#undef HULVO_MESSAGE_ENTRY
};
const int catalogueSize = sizeof(catalogue) / sizeof(catalogue[0]);

void fail(const char* message) { throw CException{message}; }

void fail(const char* message, std::string note) { throw NotedError{{message}, std::move(note)}; }

namespace {

// 352716 as "352,716"; a negative number keeps its sign.
std::string grouped(std::int64_t value, std::uint64_t magnitude) {
  // The digits come from `magnitude`; `value` supplies only the sign.
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma precedes a digit when the digits left are a multiple of three: in 352716, at index
    // 3.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

}  // namespace

void stateLimitExceeded(const char* making, std::uint64_t states, std::int64_t limit, const char* hint) {
  // Adding 1 before negating keeps the lowest 64-bit value from overflowing; -5 becomes 4, then 5.
  const std::uint64_t limitMagnitude =
      limit < 0 ? static_cast<std::uint64_t>(-(limit + 1)) + 1 : static_cast<std::uint64_t>(limit);
  std::string note = std::string(making) + " " + grouped(0, states) + " states; state_limit is " +
                     grouped(limit, limitMagnitude);
  if (hint != nullptr) note += std::string(" (") + hint + ")";
  fail(msg::stateLimitExceeded, std::move(note));
}

void failInternal() { fail(msg::internalError); }

void failImport() { fail(msg::invalidValue); }

void checkDenominator(double x) {
  if (x == 0.0) fail(msg::divideByZero);
}

}  // namespace hulvo
