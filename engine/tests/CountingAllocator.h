/*
 * Replaces the global operator new and delete. Each allocation is counted on a thread while a
 * CountAllocations object is live on it. Every new form goes through Allocate: the plain, array
 * and nothrow forms pass alignment 0, and the aligned forms pass their own. The throwing forms
 * turn a null result into std::bad_alloc; the nothrow forms return the null. Every delete form
 * calls free, which matches memory from malloc or posix_memalign.
 */
#pragma once

// Replaces the global allocation functions with ones that count the calls made on the
// measuring thread while CountAllocations is on (other threads may allocate as they like).
// Include it in exactly one source file of a test binary.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocationcount {

// Being thread_local, these never see another thread's allocations. Being inline, they have a
// single definition across translation units.
inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;

inline void *Allocate(std::size_t size, std::size_t alignment) {
  if (counting) {
    ++allocations;
  }
  // A zero-byte request becomes one byte, so that a null return from malloc(0) is not taken as
  // failure and thrown as bad_alloc.
  if (size == 0) {
    size = 1;
  }
  void *memory = nullptr;
  // Alignment 0 and anything up to max_align_t are already met by malloc. Only larger alignments
  // need posix_memalign.
  if (alignment <= alignof(std::max_align_t)) {
    memory = std::malloc(size);
  } else if (posix_memalign(&memory, alignment, size) != 0) {
    // Forces null on failure so the caller sees a uniform failure value.
    memory = nullptr;
  }
  return memory;
}

inline void *AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void *memory = Allocate(size, alignment);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

// Allocations made on this thread while it lives.
class CountAllocations {
public:
  // Each construction restarts the count at zero. Destroying any instance turns counting off for
  // the whole thread.
  CountAllocations() {
    allocations = 0;
    counting = true;
  }
  ~CountAllocations() { counting = false; }
  CountAllocations(const CountAllocations &) = delete;
  CountAllocations &operator=(const CountAllocations &) = delete;
  // Reads the counter of the calling thread, so call it on the thread that made the object.
  std::size_t Count() const { return allocations; }
};

} // namespace allocationcount

void *operator new(std::size_t size) { return allocationcount::AllocateOrThrow(size, 0); }
void *operator new[](std::size_t size) { return allocationcount::AllocateOrThrow(size, 0); }
void *operator new(std::size_t size, std::align_val_t alignment) {
  return allocationcount::AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
  return allocationcount::AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocationcount::Allocate(size, 0);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocationcount::Allocate(size, 0);
}
// Size and alignment arguments are ignored, because free needs neither.
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
