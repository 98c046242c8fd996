#pragma once

// A test program that links the counting_allocator target has its global allocation
// functions replaced (every operator new and delete, the aligned and nothrow forms too) by
// ones that count the calls made on a thread while a CountAllocations object lives there.
// Other threads allocate as they like, uncounted; the code under test is counted wherever it
// comes from (libraries included) as long as it runs on the counting thread.

#include <cstddef>

namespace testsupport {

// Allocations made on this thread while it lives; one per thread at a time.
class CountAllocations {
public:
  CountAllocations() noexcept;
  ~CountAllocations();
  CountAllocations(const CountAllocations &) = delete;
  CountAllocations &operator=(const CountAllocations &) = delete;

  std::size_t Count() const noexcept;
};

} // namespace testsupport
