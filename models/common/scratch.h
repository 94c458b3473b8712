// Heap memory of the time-step maps outside the arena (no counter sees it):
// arrays that keep their memory between uses, arrays of objects built on
// first use, and a thread's scratch kept from one step to the next, all from
// the memory primitive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "runtime/memory.h"

namespace hulvo {

// A heap array of trivially copyable values that keeps its memory between
// uses. Growing loses the contents. It starts on a cache line, as do then
// the rows the kernels lay out in it at multiples of their vectors: a vector
// load that straddles two lines costs two.
inline constexpr std::size_t scratchAlignment = 64;

template <class T>
class ReusedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ReusedArray() = default;
  ReusedArray(const ReusedArray&) = delete;
  ReusedArray& operator=(const ReusedArray&) = delete;
  ~ReusedArray() { giveBack(block_); }

  // Room for n elements, contents unspecified.
  T* room(std::size_t n) {
    if (n > capacity_) grow(n, 0);
    return data_;
  }
  // Room for n elements, the first `kept` of them kept.
  T* extend(std::size_t n, std::size_t kept) {
    if (n > capacity_) grow(n, kept);
    return data_;
  }
  // Room for n elements, all zero.
  T* zeroed(std::size_t n) {
    T* p = room(n);
    if (n > 0) std::memset(static_cast<void*>(p), 0, n * sizeof(T));
    return p;
  }
  T* get() const { return data_; }
  std::size_t bytes() const { return capacity_ * sizeof(T); }
  void clear() {
    giveBack(block_);
    block_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  void grow(std::size_t n, std::size_t kept) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T) / 2) fail(msg::outOfMemory);
    // At least doubling, so a run of slowly growing steps copies little.
    std::size_t capacity = n < 2 * capacity_ ? 2 * capacity_ : n;
    void* block = obtainOrAbort(capacity * sizeof(T) + scratchAlignment - 1);
    const auto at = (reinterpret_cast<std::uintptr_t>(block) + scratchAlignment - 1) & ~(scratchAlignment - 1);
    T* fresh = reinterpret_cast<T*>(at);
    if (kept > 0) std::memcpy(static_cast<void*>(fresh), data_, kept * sizeof(T));
    giveBack(block_);
    block_ = block;
    data_ = fresh;
    capacity_ = capacity;
  }

  void* block_ = nullptr;  // as obtained, data_ rounded up to the alignment
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// n objects of type T in memory from the memory primitive, each built on
// first use and destroyed with the array.
template <class T>
class LazyObjects {
 public:
  explicit LazyObjects(std::size_t n) : slots_(n), made_(n) {}
  LazyObjects(const LazyObjects&) = delete;
  LazyObjects& operator=(const LazyObjects&) = delete;
  ~LazyObjects() {
    for (std::size_t i = 0; i < made_.size(); ++i)
      if (made_[i]) slot(i)->~T();
  }

  bool isMade(std::size_t i) const { return made_[i] != 0; }
  T& operator[](std::size_t i) const { return *slot(i); }
  template <class... Args>
  T& make(std::size_t i, Args&&... args) {
    new (slot(i)) T(static_cast<Args&&>(args)...);
    made_[i] = 1;
    return *slot(i);
  }

 private:
  struct alignas(T) Slot {
    unsigned char bytes[sizeof(T)];
  };
  T* slot(std::size_t i) const { return std::launder(reinterpret_cast<T*>(&slots_[i])); }
  ScratchArray<Slot> slots_;
  ScratchArray<std::uint8_t> made_;
};

// A thread's scratch of type T (default-constructible, with bytes(): the
// heap memory it holds), taken for one step and kept for the thread's next
// one, so that steps of one shape allocate nothing. A lease taken while the
// thread's scratch is out (a step run from an interrupt check inside
// another) makes one of its own. Given back, a scratch above KeptBytes, or
// one beside the thread's kept one, goes back to the memory primitive: one
// unusually large step does not keep its memory.
template <class T, std::size_t KeptBytes>
class ThreadScratchLease {
 public:
  ThreadScratchLease() : scratch_(idle_.scratch) {
    if (scratch_ != nullptr)
      idle_.scratch = nullptr;
    else
      scratch_ = new (obtainOrAbort(sizeof(T))) T();
  }
  ~ThreadScratchLease() {
    if (idle_.scratch == nullptr && scratch_->bytes() <= KeptBytes)
      idle_.scratch = scratch_;
    else
      drop(scratch_);
  }
  ThreadScratchLease(const ThreadScratchLease&) = delete;
  ThreadScratchLease& operator=(const ThreadScratchLease&) = delete;
  T& operator*() const { return *scratch_; }
  T* operator->() const { return scratch_; }

  // Gives back the thread's kept scratch (tests that count allocations).
  static void release() {
    drop(idle_.scratch);
    idle_.scratch = nullptr;
  }

 private:
  static void drop(T* scratch) {
    if (scratch == nullptr) return;
    scratch->~T();
    giveBack(scratch);
  }
  struct Idle {
    T* scratch = nullptr;
    ~Idle() { drop(scratch); }
  };
  static inline thread_local Idle idle_;

  T* scratch_;
};

}  // namespace hulvo
