/*
 * Sends heap requests through one replaceable table of functions; the OrAbort forms turn its null
 * results into exceptions.
 */
#include "runtime/memory.h"

#include <cstdlib>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "runtime/errors.h"

namespace hulvo {

namespace {
MemoryPrimitive current = {std::calloc, std::malloc, std::free};
}

// Blocks obtained before a swap are given back through the new table, so the two must be
// compatible.
void setMemoryPrimitive(const MemoryPrimitive& primitive) { current = primitive; }

// Zero bytes become 1, since calloc(1, 0) may return null, which would look like exhaustion.
void* obtainZeroed(std::size_t bytes) { return current.obtainZeroed(1, bytes == 0 ? 1 : bytes); }

void* obtain(std::size_t bytes) { return current.obtain(bytes == 0 ? 1 : bytes); }

void giveBack(void* block) {
  if (block != nullptr) current.giveBack(block);
}

std::uint64_t physicalMemoryBytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
  // Widening first keeps a 32-bit long from overflowing: 2^20 pages of 4096 bytes make 2^32.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#else
  return UINT64_MAX;  // unknown: no request is refused for want of it
#endif
}

void* obtainZeroedOrAbort(std::size_t bytes) {
  void* block = obtainZeroed(bytes);
  if (block == nullptr) fail(msg::outOfMemory);
  return block;
}

void* obtainOrAbort(std::size_t bytes) {
  void* block = obtain(bytes);
  if (block == nullptr) fail(msg::outOfMemory);
  return block;
}

}  // namespace hulvo
