// A real-time statement must not touch the heap once its thread has logged before: this
// binary replaces the global allocation functions and counts the calls made on the calling
// thread while the statements run.

#include "testsupport/LogCapture.h"

#include "plog/Log.h"
#include "plog/ReplayRing.h"

#include <gtest/gtest.h>
#include <testsupport/CountingAllocator.h>

namespace {

TEST(RealTimeStatement, AllocatesNothingInSteadyState) {
  testsupport::LogRecorder capture;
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
  std::size_t allocations = 0;
  for (int round = 0; round < 3; ++round) {
    {
      const testsupport::CountAllocations count;
      for (int i = 0; i < 1500; ++i) {
        statement(i);
      }
      allocations += count.Count();
    }
    DrainReplayRing();
  }
  EXPECT_EQ(allocations, 0u);
  const std::vector<std::string> messages = capture.Messages();
  ASSERT_EQ(messages.size(), 3u * 1024);
  EXPECT_EQ(messages.back(), "Late RTP packet from 192.168.100.200, sequence 1023, delay 2.5 ms");
  plog::get<0>()->clearAppenders();
}

} // namespace
