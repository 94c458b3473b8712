/*
 * Checks the error catalogue with its throwing helpers, and the arena's bookkeeping. Blocks are
 * linked newest first and charged at their requested size; release frees those that were not
 * flagged and leaves the peak alone. A refused allocation must change neither the totals nor the
 * list.
 */
#include <cmath>

#include "cpp_tests/test_support.h"
#include "runtime/memory.h"

namespace hulvo {
namespace {

using hulvo_test::ArenaTest;

TEST(Errors, CatalogueHoldsDistinctTexts) {
  EXPECT_EQ(catalogueSize, 35);
  for (int i = 0; i < catalogueSize; ++i)
    for (int j = i + 1; j < catalogueSize; ++j) EXPECT_STRNE(catalogue[i], catalogue[j]);
  EXPECT_STREQ(catalogue[0], "HULVO internal error");
  EXPECT_STREQ(catalogue[catalogueSize - 1], "State limit exceeded. The state would hold more states than state_limit.");
}

TEST(Errors, ThrowingHelpers) {
  EXPECT_HULVO_ERROR(fail(msg::emptyPmf), "Empty pmf");
  EXPECT_HULVO_ERROR(failInternal(), "HULVO internal error");
  EXPECT_HULVO_ERROR(failImport(), "Invalid value");
  EXPECT_HULVO_ERROR(checkDenominator(0.0), "Divide by zero");
  // -0.0 compares equal to 0.0, so it is refused too, while NaN passes because it equals nothing.
  EXPECT_HULVO_ERROR(checkDenominator(-0.0), "Divide by zero");
  for (double x : {double(NAN), 1e-300, -2.0, double(INFINITY)}) EXPECT_NO_THROW(checkDenominator(x));
}

TEST_F(ArenaTest, ChargesLinksAndSweeps) {
  void* a = hmalloc(&h, 40);
  void* b = hmalloc(&h, 48);
  void* c = hmalloc(&h, 100);
  EXPECT_EQ(h.dirty, 1);
  // 40 + 48 + 100 = 188. Dropping the unflagged 48 later leaves 140.
  EXPECT_EQ(h.currentMemoryUse, 188u);
  EXPECT_EQ(h.peakMemoryUse, 188u);
  EXPECT_EQ(h.head, static_cast<Block*>(c));
  EXPECT_EQ(static_cast<Block*>(c)->next, static_cast<Block*>(b));
  const auto* bytes = static_cast<const unsigned char*>(c) + sizeof(Block);
  // The count takes the header as 24 bytes, leaving 76 to inspect.
  for (int i = 0; i < 100 - 24; ++i) ASSERT_EQ(bytes[i], 0) << "block not zero-filled";
  _flag(a);
  _flag(c);
  _flag(nullptr);
  release(&h);
  EXPECT_EQ(h.dirty, 0);
  EXPECT_EQ(h.currentMemoryUse, 140u);
  EXPECT_EQ(h.peakMemoryUse, 188u);
  int blocks = 0;
  // Marks are cleared by the sweep, so a block must be flagged again to survive the next one.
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
  // The size in bytes of this many doubles exceeds size_t, and must be refused rather than wrap to
  // a smaller request.
  EXPECT_HULVO_ERROR(ScratchArray<double>(static_cast<std::size_t>(-1) / 4), "Out of memory");
}

}  // namespace
}  // namespace hulvo
