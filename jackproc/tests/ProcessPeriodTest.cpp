// The JACK-free work of one period, against a recording stand-in for the library call. This
// binary replaces the global allocation functions to count what the real-time path allocates.

#include "jackproc/ProcessPeriod.h"

#include "plog/Log.h"
#include "plog/ReplayRing.h"
#include "testsupport/CountingAllocator.h"
#include "testsupport/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using jackproc::ProcessPeriod;

// The library calls of one period: the four pointers of each. Fixed room, so that recording
// allocates nothing.
struct Calls {
  struct Call {
    const float *in[2];
    float *out[2];
  };
  std::array<Call, 64> calls{};
  std::size_t count = 0;
};
Calls gCalls;
const ProcessHandle kProcess = reinterpret_cast<ProcessHandle>(0x1234);

void RecordingChunk(ProcessHandle process, const float *const in[2], float *const out[2]) {
  ASSERT_EQ(process, kProcess);
  gCalls.calls.at(gCalls.count++) = {{in[0], in[1]}, {out[0], out[1]}};
}

// Port buffers of one period: two inputs, two outputs filled with what the last period left.
struct Ports {
  explicit Ports(std::uint32_t frames)
      : inL(frames, 0.25f), inR(frames, -0.25f), outL(frames, 7.0f), outR(frames, -7.0f) {}
  std::vector<float> inL, inR, outL, outR;
  const float *in[2] = {inL.data(), inR.data()};
  float *out[2] = {outL.data(), outR.data()};
};

class ProcessPeriodTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    plog::init<0>(plog::debug, &console);
    StartReplayCapture();
    plog::setMaxSeverity(plog::debug);
  }
  void SetUp() override {
    gCalls = Calls{};
    DrainReplayRing();
    console.Clear();
  }
  // What the real-time logger holds, once printed.
  static std::vector<std::string> RealTimeLines() {
    DrainReplayRing();
    return console.Texts();
  }

  static testsupport::LogRecorder console;
};
testsupport::LogRecorder ProcessPeriodTest::console;

TEST_F(ProcessPeriodTest, ProcessesEachChunkOfAMultipleInPlace) {
  const struct {
    std::uint32_t frames;
    unsigned chunk;
    std::size_t calls;
  } cases[] = {{256, 64, 4}, {320, 64, 5}, {256, 256, 1}, {64, 64, 1}, {0, 64, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, chunk " + std::to_string(c.chunk));
    gCalls = Calls{};
    Ports ports(c.frames);
    ProcessPeriod(kProcess, c.chunk, c.frames, ports.in, ports.out, RecordingChunk);
    ASSERT_EQ(gCalls.count, c.calls);
    for (std::size_t i = 0; i < c.calls; ++i) {
      const std::size_t offset = i * c.chunk;
      EXPECT_EQ(gCalls.calls[i].in[0], ports.inL.data() + offset);
      EXPECT_EQ(gCalls.calls[i].in[1], ports.inR.data() + offset);
      EXPECT_EQ(gCalls.calls[i].out[0], ports.outL.data() + offset);
      EXPECT_EQ(gCalls.calls[i].out[1], ports.outR.data() + offset);
    }
    // The outputs are the library's to write.
    EXPECT_EQ(ports.outL, std::vector<float>(c.frames, 7.0f));
    EXPECT_EQ(ports.outR, std::vector<float>(c.frames, -7.0f));
  }
  EXPECT_TRUE(RealTimeLines().empty());
}

TEST_F(ProcessPeriodTest, APeriodThatIsNoMultipleGivesSilenceAndALine) {
  const struct {
    std::uint32_t frames;
    unsigned chunk;
    const char *line;
  } cases[] = {
      {100, 64, "ERROR JACK bad number of frames 100 (expect a multiple of 64)"},
      {128, 256, "ERROR JACK bad number of frames 128 (expect a multiple of 256)"},
      {1, 64, "ERROR JACK bad number of frames 1 (expect a multiple of 64)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    console.Clear();
    Ports ports(c.frames);
    ProcessPeriod(kProcess, c.chunk, c.frames, ports.in, ports.out, RecordingChunk);
    EXPECT_EQ(gCalls.count, 0u);
    EXPECT_EQ(ports.outL, std::vector<float>(c.frames, 0.0f));
    EXPECT_EQ(ports.outR, std::vector<float>(c.frames, 0.0f));
    EXPECT_EQ(ports.inL, std::vector<float>(c.frames, 0.25f));
    EXPECT_EQ(RealTimeLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(ProcessPeriodTest, AllocatesNothingInSteadyState) {
  Ports good(320);
  Ports bad(100);
  // The thread's first real-time line sets up its message buffers.
  ProcessPeriod(kProcess, 64, 100, bad.in, bad.out, RecordingChunk);
  DrainReplayRing();

  // More bad periods than the ring holds: a full ring drops without allocating either.
  std::size_t allocations = 0;
  {
    const testsupport::CountAllocations count;
    for (int period = 0; period < 1500; ++period) {
      gCalls.count = 0;
      ProcessPeriod(kProcess, 64, 320, good.in, good.out, RecordingChunk);
      ProcessPeriod(kProcess, 64, 100, bad.in, bad.out, RecordingChunk);
    }
    allocations = count.Count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(gCalls.count, 5u);
  EXPECT_EQ(RealTimeLines().size(), 1u + 1024u);
  EXPECT_GE(GetReplayDropCount(), 1500u - 1024u);
}

} // namespace
