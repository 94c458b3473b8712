// Per-instance arena: every record a model computes is a block linked into its
// instance's list, charged to two byte counters, and reclaimed by a
// mark-and-sweep pass after each call from a script.
#pragma once

#include <cstdint>

namespace hulvo {

// Leads every arena record. 24 bytes; the record's own fields follow.
struct Block {
  Block* next;
  std::uint64_t size;  // the record's charge, header included
  std::uint8_t marked;
};
static_assert(sizeof(Block) == 24);

using InterfaceValue = void (*)();

// The arena part of a model instance. In the instance record it follows the
// interpreter's object header and precedes the model's own fields.
struct HObject {
  std::uint8_t dirty;
  // 1 once every field of the model holds a record; until then the host
  // refuses calls on the instance (a failed creation may still hand it to a
  // finalizer).
  std::uint8_t fieldsReady;
  // Script calls on this instance now running. A call can nest in another
  // when the interpreter runs a finalizer while the outer one builds its
  // result; only the outermost call sweeps.
  std::int32_t callDepth;
  Block* head;
  std::int32_t functionCount;
  const InterfaceValue* functionPointers;
  const char* const* functionNames;
  const std::int32_t* functionSignatureIndexes;
  std::uint64_t currentMemoryUse;
  std::uint64_t peakMemoryUse;
};
// The two host fields sit in what was padding after `dirty`.
static_assert(sizeof(HObject) == 64);

// Prepares an empty arena with the model's interface tables.
void initializeArena(HObject* owner, std::int32_t functionCount, const InterfaceValue* functionPointers,
                     const char* const* functionNames, const std::int32_t* functionSignatureIndexes);

// A zero-filled block of `size` bytes, linked and charged. Throws
// "Out of memory" (charging nothing) when the memory cannot be obtained.
void* hmalloc(HObject* owner, std::uint64_t size);

// hmalloc without the zero fill, for a record whose every byte after the
// block header is written before it is read.
void* hmallocUnfilled(HObject* owner, std::uint64_t size);

// Frees every unmarked block, clears the marks and `dirty`.
void release(HObject* owner);

// The same for an instance that is going away (nothing is marked): every
// block is freed, and so is what its sweeps kept.
void releaseAll(HObject* owner);

// Whether sweeps keep the small blocks they free for the instance's next
// blocks of the same size, uncharged, instead of giving them back at once
// (off until turned on; builds under AddressSanitizer never keep them). The
// memory primitive must not change while blocks are kept: turn this off
// first. Returns whether blocks are now kept.
bool keepFreedBlocks(bool on);

// Marks one block of any kind; null is ignored.
inline void _flag(void* record) {
  if (record != nullptr) static_cast<Block*>(record)->marked = 1;
}

}  // namespace hulvo
