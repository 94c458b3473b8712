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
  Block* head;
  std::int32_t functionCount;
  const InterfaceValue* functionPointers;
  const char* const* functionNames;
  const std::int32_t* functionSignatureIndexes;
  std::uint64_t currentMemoryUse;
  std::uint64_t peakMemoryUse;
};

// Prepares an empty arena with the model's interface tables.
void initializeArena(HObject* owner, std::int32_t functionCount,
                     const InterfaceValue* functionPointers, const char* const* functionNames,
                     const std::int32_t* functionSignatureIndexes);

// A zero-filled block of `size` bytes, linked and charged. Throws
// "Out of memory" (charging nothing) when the memory cannot be obtained.
void* hmalloc(HObject* owner, std::uint64_t size);

// Frees every unmarked block, clears the marks and `dirty`.
void release(HObject* owner);

// Marks one block of any kind; null is ignored.
inline void _flag(void* record) {
  if (record != nullptr) static_cast<Block*>(record)->marked = 1;
}

}  // namespace hulvo
