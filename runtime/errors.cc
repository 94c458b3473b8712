#include "runtime/errors.h"

namespace hulvo {

const char* const catalogue[] = {
#define HULVO_MESSAGE_ENTRY(name, text) msg::name,
    HULVO_MESSAGES(HULVO_MESSAGE_ENTRY)
#undef HULVO_MESSAGE_ENTRY
};
const int catalogueSize = sizeof(catalogue) / sizeof(catalogue[0]);

void fail(const char* message) { throw CException{message}; }

void failInternal() { fail(msg::internalError); }

void failImport() { fail(msg::invalidValue); }

void checkDenominator(double x) {
  if (x == 0.0) fail(msg::divideByZero);
}

}  // namespace hulvo
