// The primitive behind every arena block and scratch array. It defaults to the
// C library; the host bridge points it at the interpreter's raw allocator so
// that allocation failure can be provoked from tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"

namespace hulvo {

struct MemoryPrimitive {
  void* (*obtainZeroed)(std::size_t count, std::size_t size);
  void* (*obtain)(std::size_t size);
  void (*giveBack)(void* block);
};

void setMemoryPrimitive(const MemoryPrimitive& primitive);

// Both return null when no memory can be had; callers turn that into
// "Out of memory".
void* obtainZeroed(std::size_t bytes);
void* obtain(std::size_t bytes);
void giveBack(void* block);

// The machine's physical memory in bytes (the largest value when unknown).
// A model whose fixed size alone exceeds it is refused up front: with the
// kernel's overcommit its many small records would otherwise fill memory
// until the process is ended, instead of failing with "Out of memory".
std::uint64_t physicalMemoryBytes();

// Like obtainZeroed/obtain, but throw "Out of memory" instead of returning null.
void* obtainZeroedOrAbort(std::size_t bytes);
void* obtainOrAbort(std::size_t bytes);

// A heap array of trivially copyable values, owned by one operation and given
// back on every path out of it.
template <class T>
class ScratchArray {
 public:
  ScratchArray() = default;
  explicit ScratchArray(std::size_t n) : data_(allocate(n)), size_(n) {}
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ScratchArray(ScratchArray&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ScratchArray& operator=(ScratchArray&& other) noexcept {
    if (this != &other) {
      giveBack(data_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~ScratchArray() { giveBack(data_); }

  T* get() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) const { return data_[i]; }
  // Zero-filled replacement of the contents with n elements.
  void reset(std::size_t n) { *this = ScratchArray(n); }

 private:
  static T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) fail(msg::outOfMemory);
    return static_cast<T*>(obtainZeroedOrAbort(n * sizeof(T)));
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace hulvo
