#include "runtime/arena.h"

#include <cstddef>

#include "runtime/memory.h"
#include "testing/test_support.h"

namespace hulvo {
namespace {

using hulvo_test::ArenaTest;

TEST_F(ArenaTest, ChargesLinksAndSweeps) {
  void* a = hmalloc(&h, 40);
  void* b = hmalloc(&h, 48);
  void* c = hmalloc(&h, 100);
  EXPECT_EQ(h.dirty, 1);
  EXPECT_EQ(h.currentMemoryUse, 188u);
  EXPECT_EQ(h.peakMemoryUse, 188u);
  EXPECT_EQ(h.head, static_cast<Block*>(c));
  EXPECT_EQ(static_cast<Block*>(c)->next, static_cast<Block*>(b));
  const auto* bytes = static_cast<const unsigned char*>(c) + sizeof(Block);
  for (int i = 0; i < 100 - 24; ++i) ASSERT_EQ(bytes[i], 0) << "block not zero-filled";
  _flag(a);
  _flag(c);
  _flag(nullptr);
  release(&h);
  EXPECT_EQ(h.dirty, 0);
  EXPECT_EQ(h.currentMemoryUse, 140u);
  EXPECT_EQ(h.peakMemoryUse, 188u);
  int blocks = 0;
  for (Block* k = h.head; k != nullptr; k = k->next, ++blocks) EXPECT_EQ(k->marked, 0);
  EXPECT_EQ(blocks, 2);
  release(&h);  // nothing marked outside a release function: everything goes
  EXPECT_EQ(h.head, nullptr);
  EXPECT_EQ(h.currentMemoryUse, 0u);
  EXPECT_EQ(h.peakMemoryUse, 188u);
}

TEST_F(ArenaTest, FailedAllocationChargesNothing) {
  hulvo_test::CountingMemory memory(1);  // the second request is refused
  hmalloc(&h, 48);
  EXPECT_HULVO_ERROR(hmalloc(&h, 1000), "Out of memory");
  EXPECT_EQ(h.currentMemoryUse, 48u);
  EXPECT_EQ(h.peakMemoryUse, 48u);
  EXPECT_EQ(h.head->size, 48u);
  EXPECT_HULVO_ERROR(ScratchArray<double>(static_cast<std::size_t>(-1) / 4), "Out of memory");
}

// Kept blocks serve the same instance's next blocks of their size, zeroed
// when asked, without a request to the primitive and charged again; another
// instance's sweep and the owner's end give them all back.
TEST_F(ArenaTest, KeptBlocksServeTheirOwnerOnly) {
  hulvo_test::CountingMemory memory;
  if (!keepFreedBlocks(true)) GTEST_SKIP() << "this build keeps no blocks";
  HObject other{};
  auto* first = static_cast<unsigned char*>(hmalloc(&h, 64));
  hmalloc(&h, 2048);  // too large to keep
  for (int i = 24; i < 64; ++i) first[i] = 0xab;
  release(&h);
  EXPECT_EQ(h.currentMemoryUse, 0u);
  EXPECT_EQ(memory.live(), 1);  // the 64 bytes, kept
  const long calls = memory.calls();
  hmalloc(&other, 64);
  EXPECT_EQ(memory.calls(), calls + 1) << "another instance took a kept block";
  auto* again = static_cast<unsigned char*>(hmalloc(&h, 64));
  EXPECT_EQ(again, first);
  EXPECT_EQ(memory.calls(), calls + 1);
  for (int i = 24; i < 64; ++i) ASSERT_EQ(again[i], 0) << "kept block not zero-filled";
  EXPECT_EQ(h.currentMemoryUse, 64u);
  EXPECT_EQ(h.peakMemoryUse, 2112u);
  release(&h);  // kept again
  EXPECT_EQ(memory.live(), 2);
  release(&other);  // takes the kept blocks over: h's go back, other's is kept
  EXPECT_EQ(memory.live(), 1);
  EXPECT_EQ(other.currentMemoryUse, 0u);
  releaseAll(&other);
  EXPECT_EQ(memory.live(), 0);
  keepFreedBlocks(false);
}

}  // namespace
}  // namespace hulvo
