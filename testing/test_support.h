// Shared helpers of the C++ tests of every layer: an arena fixture that
// leaves nothing behind, a message-checking EXPECT for CException, and a
// counting (and failing) memory primitive. Helpers that read pmfs are in
// testing/pmf_test_support.h.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "runtime/arena.h"
#include "runtime/errors.h"
#include "runtime/memory.h"
#include "testing/thrown_message.h"

// Runs `statement` and expects a CException whose message is the catalogue
// text `expected` (compared as text).
#define EXPECT_HULVO_ERROR(statement, expected) \
  do { \
    bool hulvoThrown_ = false; \
    try { \
      statement; \
    } catch (const ::hulvo::CException& hulvoError_) { \
      hulvoThrown_ = true; \
      EXPECT_STREQ(hulvoError_.message, (expected)) << "from: " #statement; \
    } \
    if (!hulvoThrown_) ADD_FAILURE() << "no CException from: " #statement; \
  } while (0)

namespace hulvo_test {

// A fixture owning one arena; TearDown releases it and checks that the
// counters come back to 0 (nothing is marked outside a release function).
class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { hulvo::initializeArena(&h, 0, nullptr, nullptr, nullptr); }
  void TearDown() override {
    hulvo::release(&h);
    EXPECT_EQ(h.head, nullptr);
    EXPECT_EQ(h.currentMemoryUse, 0u);
  }

  // The arena's blocks in allocation order (the list is newest first).
  std::vector<hulvo::Block*> blocksInAllocationOrder() const {
    std::vector<hulvo::Block*> blocks;
    for (hulvo::Block* b = h.head; b != nullptr; b = b->next) blocks.insert(blocks.begin(), b);
    return blocks;
  }
  std::size_t blockCount() const {
    std::size_t n = 0;
    for (hulvo::Block* b = h.head; b != nullptr; b = b->next) ++n;
    return n;
  }
  static std::ptrdiff_t positionOf(const std::vector<hulvo::Block*>& blocks, const void* record) {
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i] == record) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }

  hulvo::HObject h{};
};

// ---- a counting memory primitive that can refuse one request

struct CountingState {
  long calls = 0;    // requests so far (refused ones included)
  long live = 0;     // blocks obtained and not given back
  long failAt = -1;  // index of the request to refuse; -1: none
};
inline CountingState countingState;

inline bool countingRefuses() {
  long index = countingState.calls++;
  return countingState.failAt >= 0 && index == countingState.failAt;
}
inline void* countingObtainZeroed(std::size_t count, std::size_t size) {
  if (countingRefuses()) return nullptr;
  void* block = std::calloc(count, size);
  if (block != nullptr) ++countingState.live;
  return block;
}
inline void* countingObtain(std::size_t size) {
  if (countingRefuses()) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) ++countingState.live;
  return block;
}
inline void countingGiveBack(void* block) {
  --countingState.live;
  std::free(block);
}

// Installs the counting primitive for its lifetime, then puts the C
// library's back (the default of runtime/memory.cc).
class CountingMemory {
 public:
  explicit CountingMemory(long failAt = -1) {
    countingState = CountingState{};
    countingState.failAt = failAt;
    hulvo::setMemoryPrimitive({countingObtainZeroed, countingObtain, countingGiveBack});
  }
  CountingMemory(const CountingMemory&) = delete;
  CountingMemory& operator=(const CountingMemory&) = delete;
  ~CountingMemory() { hulvo::setMemoryPrimitive({std::calloc, std::malloc, std::free}); }
  long live() const { return countingState.live; }
  long calls() const { return countingState.calls; }
};

// Runs `operation` once with each single memory request refused in turn,
// until it succeeds: every run must either succeed or fail with
// "Out of memory", and after the arena's release nothing may be left on the
// heap. Returns the number of runs that failed.
inline long sweepOutOfMemory(hulvo::HObject* owner, const std::function<void()>& operation) {
  long failures = 0;
  for (long k = 0; k < 1000000; ++k) {
    bool succeeded = false;
    {
      CountingMemory memory(k);
      try {
        operation();
        succeeded = true;
      } catch (const hulvo::CException& e) {
        EXPECT_STREQ(e.message, hulvo::msg::outOfMemory) << "request " << k;
        ++failures;
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "std::bad_alloc escaped at request " << k;
        ++failures;
      }
      hulvo::release(owner);
      EXPECT_EQ(owner->currentMemoryUse, 0u) << "request " << k;
      EXPECT_EQ(memory.live(), 0) << "heap blocks left after request " << k << " was refused";
    }
    if (succeeded) return failures;
  }
  ADD_FAILURE() << "operation never succeeded";
  return failures;
}

using hulvo_testing::thrownMessage;

}  // namespace hulvo_test
