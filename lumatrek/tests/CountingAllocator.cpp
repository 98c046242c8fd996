// In a file of its own: the compiler must not see the replaced operator new beside the
// code that uses it, or it warns about the malloc and free pairing it cannot follow.
#include "CountingAllocator.h"

#include <cstdlib>
#include <new>

namespace lumatrek::test {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
} // namespace lumatrek::test

void *operator new(std::size_t size) {
  if (lumatrek::test::counting) {
    ++lumatrek::test::allocations;
  }
  if (void *memory = std::malloc(size != 0 ? size : 1)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
