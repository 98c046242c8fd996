#pragma once

// The test binary that links CountingAllocator.cpp replaces the global allocation functions;
// the library's calls resolve to them too. While `counting` is set on a thread, every
// allocation made on that thread adds one to its `allocations`.
#include <cstddef>

namespace lumatrek::test {
extern thread_local bool counting;
extern thread_local std::size_t allocations;
} // namespace lumatrek::test
