// Shared by the C++ tests: an arena owner that frees everything at the end,
// and a check of the catalogue message a call throws.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "pmf/pmf.h"
#include "runtime/arena.h"
#include "runtime/errors.h"

namespace hulvo::testing {

class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { initializeArena(&h, 0, nullptr, nullptr, nullptr); }
  void TearDown() override {
    release(&h);
    EXPECT_EQ(h.currentMemoryUse, 0u);
  }
  HObject h{};
};

// The message of the CException `call` throws, or null when it returns.
template <class F>
const char* thrownMessage(F&& call) {
  try {
    call();
  } catch (const CException& e) {
    return e.message;
  }
  return nullptr;
}

#define EXPECT_CATALOGUE_THROW(call, expected)                                   \
  do {                                                                           \
    const char* message_ = ::hulvo::testing::thrownMessage([&] { (void)(call); }); \
    ASSERT_NE(message_, nullptr) << "no exception from " #call;                  \
    EXPECT_STREQ(message_, expected);                                            \
  } while (0)

inline std::vector<double> entries(Pmf* pmf) {
  const double* p = probabilities(pmf);
  return std::vector<double>(p, p + pmf->simple.length);
}

}  // namespace hulvo::testing
