/*
 * Checks that CountAllocations counts every form of operator new made while it lives: plain,
 * array, both aligned forms and nothrow. It also checks that deletes and allocations made outside
 * its lifetime are not counted, and that a new count starts at zero.
 */
#include "testsupport/CountingAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace {

// Called as functions, not through new-expressions, so the compiler cannot leave them out.
TEST(CountingAllocator, CountsEveryFormOfNewWhileItLives) {
  // Allocations made before and after the scope must not reach the count.
  void *before = ::operator new(16);
  std::size_t counted = 0;
  void *plain = nullptr;
  void *array = nullptr;
  void *aligned = nullptr;
  void *alignedArray = nullptr;
  void *nothrow = nullptr;
  {
    const testsupport::CountAllocations count;
    plain = ::operator new(16);
    array = ::operator new[](16);
    aligned = ::operator new (64, std::align_val_t{64});
    alignedArray = ::operator new[](64, std::align_val_t{128});
    nothrow = ::operator new(16, std::nothrow);
    ::operator delete(plain);
    counted = count.Count();
  }
  void *after = ::operator new(16);
  // The five news inside the scope make 5. The delete of plain does not lower the count.
  EXPECT_EQ(counted, 5u) << "deletes are not counted, aligned forms are";
  // The counting operators must still honour the requested alignment.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(alignedArray) % 128, 0u);
  const testsupport::CountAllocations fresh;
  EXPECT_EQ(fresh.Count(), 0u) << "a new count starts at zero";
  ::operator delete[](array);
  ::operator delete (aligned, std::align_val_t{64});
  ::operator delete[](alignedArray, std::align_val_t{128});
  ::operator delete(nothrow);
  ::operator delete(after);
  ::operator delete(before);
}

} // namespace
