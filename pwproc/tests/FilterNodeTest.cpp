// The PipeWire shell of the process callback, without a daemon.

#include "FilterNode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A cycle without position information has no quantum: nothing is made, nothing moves. A
// port that could not be added has no buffer, which the core takes as a missing buffer.
TEST(OnFilterProcess, SkipsACycleWithoutPositionAndCopesWithMissingPorts) {
  std::vector<std::uint32_t> hints;
  pwproc::impl::FilterState state([&hints](std::uint32_t hint) {
    hints.push_back(hint);
    return std::shared_ptr<engine::ProcessingInstance>();
  });
  pwproc::impl::OnFilterProcess(&state, nullptr);
  EXPECT_TRUE(hints.empty());

  spa_io_position position{};
  position.clock.duration = 256;
  pwproc::impl::OnFilterProcess(&state, &position);
  EXPECT_EQ(hints, (std::vector<std::uint32_t>{256}));
  EXPECT_EQ(state.core.LastQuantum(), 0u);
}

} // namespace
