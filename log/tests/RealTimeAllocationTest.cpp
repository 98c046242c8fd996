// A real-time statement must not touch the heap once its thread has logged before: this
// binary replaces the global allocation functions and counts the calls made while a
// counting flag is set on the calling thread.

#include "CapturingAppender.h"

#include "plog/Log.h"
#include "plog/ReplayRing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
} // namespace

void *operator new(std::size_t size) {
  if (counting) {
    ++allocations;
  }
  if (void *memory = std::malloc(size != 0 ? size : 1)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }

namespace {

TEST(RealTimeStatement, AllocatesNothingInSteadyState) {
  plogtest::CapturingAppender capture;
  plog::init<0>(plog::info, &capture);
  StartReplayCapture();
  plog::setMaxSeverity(plog::info);
  const std::string address = "192.168.100.200";
  const auto statement = [&address](int i) {
    LOG_RT(plog::warning) << "Late RTP packet from " << address << ", sequence " << i << ", delay "
                          << 2.5 << " ms";
  };
  LOG_RT(plog::info) << "the thread's first statement sets up its message buffers";

  // Rounds of more than a ring's worth: a full ring drops without allocating either.
  for (int round = 0; round < 3; ++round) {
    counting = true;
    for (int i = 0; i < 1500; ++i) {
      statement(i);
    }
    counting = false;
    DrainReplayRing();
  }
  EXPECT_EQ(allocations, 0u);
  const std::vector<std::string> messages = capture.messages();
  ASSERT_EQ(messages.size(), 3u * 1024);
  EXPECT_EQ(messages.back(), "Late RTP packet from 192.168.100.200, sequence 1023, delay 2.5 ms");
  plog::get<0>()->clearAppenders();
}

} // namespace
