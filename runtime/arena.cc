#include "runtime/arena.h"

#include <cstring>

#include "runtime/errors.h"
#include "runtime/memory.h"

namespace hulvo {

void initializeArena(HObject* owner, std::int32_t functionCount, const InterfaceValue* functionPointers,
                     const char* const* functionNames, const std::int32_t* functionSignatureIndexes) {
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

// Small blocks that one instance's sweeps freed, kept for its next blocks
// of the same size: a step frees the records of the state it replaces and
// makes as many again, and the C library's allocator is slow at that pace.
// The blocks stay uncharged while kept. One instance (the last one swept)
// owns them at a time; another one's sweep gives them back
// first, and so does the owner's end.
class KeptBlocks {
 public:
  static constexpr std::uint64_t largest = 1024;                 // bytes, header included
  static constexpr std::uint64_t most = std::uint64_t{8} << 20;  // bytes kept at once

  ~KeptBlocks() { giveAllBack(); }

  // A kept block of exactly `size` bytes for `owner`, or null.
  Block* take(HObject* owner, std::uint64_t size) {
    if (owner != owner_ || size > largest || size % 8 != 0) return nullptr;
    Block*& list = lists_[size / 8];
    Block* block = list;
    if (block != nullptr) {
      list = block->next;
      bytes_ -= size;
    }
    return block;
  }

  // Whether `block`, freed by a sweep of `owner`, is kept.
  bool keep(HObject* owner, Block* block) {
    if (!on_ || owner != owner_) return false;
    const std::uint64_t size = block->size;
    if (size > largest || size % 8 != 0 || bytes_ + size > most) return false;
    block->next = lists_[size / 8];
    lists_[size / 8] = block;
    bytes_ += size;
    return true;
  }

  // Makes `owner` the instance whose blocks are kept.
  void claim(HObject* owner) {
    if (!on_ || owner == owner_) return;
    giveAllBack();
    owner_ = owner;
  }

  // Gives back what `owner` had kept, when it owns the blocks.
  void forget(HObject* owner) {
    if (owner != owner_) return;
    giveAllBack();
    owner_ = nullptr;
  }

  void turn(bool on) {
    if (!on) forget(owner_);
    on_ = on;
  }

 private:
  void giveAllBack() {
    for (Block*& list : lists_)
      while (list != nullptr) {
        Block* next = list->next;
        giveBack(list);
        list = next;
      }
    bytes_ = 0;
  }

  bool on_ = false;
  HObject* owner_ = nullptr;
  std::uint64_t bytes_ = 0;
  Block* lists_[largest / 8 + 1] = {};
};

// Calls run one at a time, under the interpreter's lock (a nested call
// claims the blocks for its own instance, and the outer one then obtains
// its blocks as before).
KeptBlocks kept;

void* linkBlock(HObject* owner, std::uint64_t size, bool zeroed) {
  owner->dirty = 1;
  if (size < sizeof(Block) || size > static_cast<std::uint64_t>(SIZE_MAX)) fail(msg::outOfMemory);
  const std::size_t bytes = static_cast<std::size_t>(size);
  Block* block = kept.take(owner, size);
  if (block != nullptr) {
    if (zeroed) std::memset(static_cast<void*>(block), 0, bytes);
  } else {
    block = static_cast<Block*>(zeroed ? obtainZeroed(bytes) : obtain(bytes));
    if (block == nullptr) fail(msg::outOfMemory);
  }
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

namespace {

void sweep(HObject* owner, bool keep) {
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
      if (!keep || !kept.keep(owner, block)) giveBack(block);
    }
    block = next;
  }
  owner->dirty = 0;
}

}  // namespace

void release(HObject* owner) {
  kept.claim(owner);
  sweep(owner, true);
}

void releaseAll(HObject* owner) {
  kept.forget(owner);
  sweep(owner, false);
}

bool keepFreedBlocks(bool on) {
#if defined(__SANITIZE_ADDRESS__)
  on = false;  // the sanitizer must see every block freed
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  on = false;
#endif
#endif
  kept.turn(on);
  return on;
}

}  // namespace hulvo
