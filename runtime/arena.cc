#include "runtime/arena.h"

#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

void initializeArena(HObject* owner, std::int32_t functionCount,
                     const InterfaceValue* functionPointers, const char* const* functionNames,
                     const std::int32_t* functionSignatureIndexes) {
  owner->dirty = 0;
  owner->fieldsReady = 0;
  owner->callDepth = 0;
  owner->head = nullptr;
  owner->functionCount = functionCount;
  owner->functionPointers = functionPointers;
  owner->functionNames = functionNames;
  owner->functionSignatureIndexes = functionSignatureIndexes;
  owner->currentMemoryUse = 0;
  owner->peakMemoryUse = 0;
}

namespace {

void* linkBlock(HObject* owner, std::uint64_t size, bool zeroed) {
  owner->dirty = 1;
  if (size < sizeof(Block) || size > static_cast<std::uint64_t>(SIZE_MAX)) fail(msg::outOfMemory);
  const std::size_t bytes = static_cast<std::size_t>(size);
  Block* block = static_cast<Block*>(zeroed ? obtainZeroed(bytes) : obtain(bytes));
  if (block == nullptr) fail(msg::outOfMemory);
  if (!zeroed) block->marked = 0;
  // Charged only once obtained, so the counters stay exact after a failure.
  owner->currentMemoryUse += size;
  if (owner->currentMemoryUse > owner->peakMemoryUse) owner->peakMemoryUse = owner->currentMemoryUse;
  block->next = owner->head;
  block->size = size;
  owner->head = block;
  return block;
}

}  // namespace

void* hmalloc(HObject* owner, std::uint64_t size) { return linkBlock(owner, size, true); }

void* hmallocUnfilled(HObject* owner, std::uint64_t size) { return linkBlock(owner, size, false); }

void release(HObject* owner) {
  Block* block = owner->head;
  owner->head = nullptr;
  while (block != nullptr) {
    Block* next = block->next;
    if (block->marked) {
      block->marked = 0;
      block->next = owner->head;
      owner->head = block;
    } else {
      owner->currentMemoryUse -= block->size;
      giveBack(block);
    }
    block = next;
  }
  owner->dirty = 0;
}

}  // namespace hulvo
