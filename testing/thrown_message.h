// The one helper the C++ tests and the fuzzers share: the catalogue message
// of the CException a call throws. Neither GoogleTest nor libFuzzer is
// needed here, so both testing/test_support.h and testing/fuzz_support.h
// take it from this header.
#pragma once

#include "runtime/errors.h"

namespace hulvo_testing {

// The catalogue message of the CException `call` throws, or null when it returns.
template <class Call>
const char* thrownMessage(Call&& call) {
  try {
    call();
  } catch (const hulvo::CException& e) {
    return e.message;
  }
  return nullptr;
}

}  // namespace hulvo_testing
