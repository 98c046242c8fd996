// In a file of its own: the compiler must not see the replaced operator new beside the code
// that uses it, or it warns about the malloc and free pairing it cannot follow.
#include "testsupport/CountingAllocator.h"

#include <cstdlib>
#include <new>

namespace testsupport {
namespace {

// Thread-local, so only allocations made on the thread that created the CountAllocations are
// counted.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

// Every request is counted, including ones that fail; a zero size becomes 1 so the call still
// returns a distinct pointer, and alignments up to max_align_t, including the 0 that plain new
// passes, go to malloc.
void *Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (counting) {
    ++allocations;
  }
  if (size == 0) {
    size = 1;
  }
  if (alignment <= alignof(std::max_align_t)) {
    return std::malloc(size);
  }
  void *memory = nullptr;
  // Stricter alignments need posix_memalign; any failure gives nullptr, which the nothrow forms
  // return as it is.
  return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

// The throwing forms turn a null result into std::bad_alloc, as operator new must.
void *AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void *memory = Allocate(size, alignment);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

} // namespace

// Counting starts from zero; the count stays readable after destruction until the next
// CountAllocations resets it.
CountAllocations::CountAllocations() noexcept {
  allocations = 0;
  counting = true;
}

CountAllocations::~CountAllocations() { counting = false; }

std::size_t CountAllocations::Count() const noexcept { return allocations; }

} // namespace testsupport

using testsupport::Allocate;
using testsupport::AllocateOrThrow;

// Every global form of new is replaced, so that each allocation in the program passes through
// Allocate.
void *operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void *operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void *operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size, 0); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return Allocate(size, 0);
}
void *operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
// Memory from malloc and from posix_memalign is released with free alike, so every delete form,
// sized or aligned, ends there.
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(memory);
}
void operator delete[](void *memory, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(memory);
}
