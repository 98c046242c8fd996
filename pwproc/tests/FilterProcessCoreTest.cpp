// The process callback's work without PipeWire, on real processing instances of the library
// made with a chunk of 64 frames. The library's planar processing call is wrapped here, so
// each cycle's calls are counted.

#include "pwproc/FilterProcessCore.h"

#include "engine/CreateProcessingInstance.h"
#include "plog/Log.h"
#include "plog/ReplayRing.h"
#include "testsupport/CountingAllocator.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<unsigned> gPlanarCalls{0};

} // namespace

// Counts, then runs the library's own.
extern "C" void lumatrek_ProcessAudio_Planar(ProcessHandle process, const float *const in[2],
                                             float *const out[2]) {
  using Function = void (*)(ProcessHandle, const float *const[2], float *const[2]);
  static const auto next =
      reinterpret_cast<Function>(dlsym(RTLD_NEXT, "lumatrek_ProcessAudio_Planar"));
  gPlanarCalls.fetch_add(1, std::memory_order_relaxed);
  next(process, in, out);
}

namespace {

using engine::ProcessingInstance;
using pwproc::FilterProcessCore;

const unsigned *Chunk64() {
  static const unsigned sizes[] = {64, 0};
  return sizes;
}

// Exact in float, different on each channel, never limited, never zero.
float Sample(int channel, std::size_t frame) {
  const float step = channel == 0 ? 1.0f / 1048576.0f : -1.0f / 2097152.0f;
  return static_cast<float>(frame + 1) * step;
}

// Makes chunk-64 instances and remembers how it was called.
class RecordingFactory {
public:
  RecordingFactory() { params_.storePath = store_.Path(); }

  engine::InstanceFactory Factory() {
    return [this](std::uint32_t hint) { return Make(hint); };
  }

  std::vector<std::uint32_t> hints;
  // Whether the instance made before was still alive when the next creation came.
  std::vector<bool> previousAlive;
  int failNext = 0;       // calls that return no instance
  bool throwNext = false; // a call that throws, as a failed parameter-set allocation does

private:
  std::shared_ptr<ProcessingInstance> Make(std::uint32_t hint) {
    hints.push_back(hint);
    previousAlive.push_back(!last_.expired());
    if (throwNext) {
      throwNext = false;
      throw std::bad_alloc();
    }
    if (failNext > 0) {
      --failNext;
      return nullptr;
    }
    std::shared_ptr<ProcessingInstance> made =
        engine::CreateProcessingInstance(params_, hint, Chunk64);
    last_ = made;
    return made;
  }

  testsupport::TempDir store_;
  engine::InstanceParams params_;
  std::weak_ptr<ProcessingInstance> last_;
};

// What reached the loggers, the real-time one included once its ring is drained.
class LogLines {
public:
  LogLines() {
    StartReplayCapture();
    plog::setMaxSeverity(plog::debug);
    // What earlier tests left in the ring is theirs.
    DrainReplayRing();
    capture_.Clear();
  }
  std::vector<std::string> Take() {
    DrainReplayRing();
    std::vector<std::string> lines = capture_.Texts();
    capture_.Clear();
    return lines;
  }

private:
  testsupport::LogCapture<0> capture_;
};

// Which of the four ports have a buffer in a cycle.
struct Ports {
  bool inLeft = true, inRight = true, outLeft = true, outRight = true;
};

// Feeds the core cycle after cycle from one continuous input and keeps its whole output.
class Feeder {
public:
  explicit Feeder(FilterProcessCore &core) : core_(core) {}

  // One cycle of n frames; returns the library calls it made.
  unsigned Cycle(std::uint32_t n, Ports ports = {}) {
    std::vector<float> in[2], out[2];
    for (int c = 0; c < 2; ++c) {
      for (std::uint32_t i = 0; i < n; ++i) {
        in[c].push_back(Sample(c, fed_ + i));
      }
      out[c].assign(n, kUntouched);
    }
    const unsigned before = gPlanarCalls.load();
    core_.Process(n, ports.inLeft ? in[0].data() : nullptr, ports.inRight ? in[1].data() : nullptr,
                  ports.outLeft ? out[0].data() : nullptr,
                  ports.outRight ? out[1].data() : nullptr);
    fed_ += n;
    for (int c = 0; c < 2; ++c) {
      output[c].insert(output[c].end(), out[c].begin(), out[c].end());
    }
    return gPlanarCalls.load() - before;
  }

  static constexpr float kUntouched = 99.0f;
  std::vector<float> output[2];

private:
  FilterProcessCore &core_;
  std::size_t fed_ = 0;
};

// Frames [from, to) of the output are the input delayed by `delay` (zeros before the start).
void ExpectDelayed(const Feeder &feeder, std::size_t delay, std::size_t from, std::size_t to) {
  for (int c = 0; c < 2; ++c) {
    for (std::size_t f = from; f < to; ++f) {
      const float expected = f < delay ? 0.0f : Sample(c, f - delay);
      ASSERT_EQ(feeder.output[c].at(f), expected) << "channel " << c << ", frame " << f;
    }
  }
}

class FilterProcessCoreTest : public testing::Test {
protected:
  LogLines log;
  RecordingFactory factory;
  FilterProcessCore core{factory.Factory()};
  Feeder feeder{core};
};

TEST_F(FilterProcessCoreTest, Quantum256RunsFourChunksAndDelaysByOneChunk) {
  for (int cycle = 0; cycle < 12; ++cycle) {
    EXPECT_EQ(feeder.Cycle(256), 4u) << "cycle " << cycle;
  }
  EXPECT_EQ(factory.hints, (std::vector<std::uint32_t>{256}));
  EXPECT_EQ(core.LastQuantum(), 256u);
  ExpectDelayed(feeder, 64, 0, 12 * 256);
  const std::vector<std::string> lines = log.Take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO  Process frames = 256"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VERB5 Instance OK, creating buffers"),
            lines.end());
}

TEST_F(FilterProcessCoreTest, Quantum100AlternatesCallsAndKeepsTheDelayExact) {
  std::vector<unsigned> calls;
  for (int cycle = 0; cycle < 40; ++cycle) {
    calls.push_back(feeder.Cycle(100));
  }
  const std::vector<unsigned> start(calls.begin(), calls.begin() + 10);
  EXPECT_EQ(start, (std::vector<unsigned>{1, 2, 1, 2, 1, 2, 1, 2, 2, 1}));
  unsigned total = 0;
  for (unsigned c : calls) {
    total += c;
  }
  EXPECT_EQ(total, 40u * 100 / 64); // every full chunk of input, and no more
  ExpectDelayed(feeder, 64, 0, 40 * 100);
}

// 256 to 512: the new instance comes while the old one is alive; with nothing left over in
// the input FIFO the output goes on without a gap.
TEST_F(FilterProcessCoreTest, QuantumChangeMakesTheNewInstanceBeforeTheOldGoes) {
  for (int cycle = 0; cycle < 4; ++cycle) {
    feeder.Cycle(256);
  }
  const std::weak_ptr<ProcessingInstance> first = core.Instance();
  log.Take();
  for (int cycle = 0; cycle < 4; ++cycle) {
    EXPECT_EQ(feeder.Cycle(512), 8u);
  }
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(factory.hints, (std::vector<std::uint32_t>{256, 512}));
  EXPECT_EQ(factory.previousAlive, (std::vector<bool>{false, true}));
  EXPECT_EQ(core.LastQuantum(), 512u);
  const std::vector<std::string> lines = log.Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO  Process frames = 512"), 1);
  ExpectDelayed(feeder, 64, 0, 4 * 256 + 4 * 512);
}

// 100 to 256: the input that was waiting for a full chunk is dropped. The output first
// plays what the output FIFO held, then silence where the dropped input would have come,
// then the input delayed by one chunk again.
TEST_F(FilterProcessCoreTest, QuantumChangeDropsUnprocessedInputAndContinuesTheHeldOutput) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    feeder.Cycle(100);
  }
  const std::size_t change = 300;
  const std::size_t waiting = change % 64; // 44 input frames not yet processed
  for (int cycle = 0; cycle < 4; ++cycle) {
    feeder.Cycle(256);
  }
  const std::size_t end = change + 4 * 256;
  ExpectDelayed(feeder, 64, 0, change + 64 - waiting);
  for (int c = 0; c < 2; ++c) {
    for (std::size_t f = change + 64 - waiting; f < change + 64; ++f) {
      ASSERT_EQ(feeder.output[c].at(f), 0.0f) << "frame " << f;
    }
  }
  ExpectDelayed(feeder, 64, change + 64, end);
}

TEST_F(FilterProcessCoreTest, FailedCreationPassesAudioThroughAndRetries) {
  factory.failNext = 1;
  EXPECT_EQ(feeder.Cycle(256), 0u);
  EXPECT_EQ(core.LastQuantum(), 0u);
  EXPECT_FALSE(core.Instance());
  EXPECT_EQ(feeder.Cycle(256), 4u);
  EXPECT_EQ(factory.hints, (std::vector<std::uint32_t>{256, 256}));
  ExpectDelayed(feeder, 0, 0, 256);
  // The second cycle starts with the new instance's chunk of silence.
  for (int c = 0; c < 2; ++c) {
    for (std::size_t f = 256; f < 512; ++f) {
      const float expected = f < 256 + 64 ? 0.0f : Sample(c, f - 64);
      ASSERT_EQ(feeder.output[c][f], expected);
    }
  }
  const std::vector<std::string> lines = log.Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN  Invalid instance"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO  Process frames = 256"), 2);
}

// A failure on a quantum change releases the previous instance all the same; an exception of
// the factory counts as a failure and does not leave the callback.
TEST_F(FilterProcessCoreTest, FailureOnAQuantumChangeReleasesTheOldInstance) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "factory throws" : "factory gives nothing");
    FilterProcessCore changing{factory.Factory()};
    Feeder changingFeeder{changing};
    changingFeeder.Cycle(256);
    const std::weak_ptr<ProcessingInstance> first = changing.Instance();
    ASSERT_FALSE(first.expired());
    factory.failNext = throws ? 0 : 1;
    factory.throwNext = throws;
    EXPECT_EQ(changingFeeder.Cycle(512), 0u);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(changing.LastQuantum(), 256u);
    for (int c = 0; c < 2; ++c) {
      for (std::size_t f = 256; f < 768; ++f) {
        ASSERT_EQ(changingFeeder.output[c][f], Sample(c, f)); // passed through
      }
    }
    EXPECT_EQ(changingFeeder.Cycle(512), 8u); // retried
    EXPECT_EQ(changing.LastQuantum(), 512u);
  }
}

TEST_F(FilterProcessCoreTest, MissingPortsFeedSilenceAndSkipTheCopy) {
  feeder.Cycle(256, {.inRight = false});
  feeder.Cycle(256, {.outLeft = false});
  feeder.Cycle(256);
  for (std::size_t f = 0; f < 256; ++f) {
    ASSERT_EQ(feeder.output[0][f], f < 64 ? 0.0f : Sample(0, f - 64));
  }
  // The right input of the first cycle was silence, processed: it comes out one chunk late.
  for (std::size_t f = 0; f < 256 + 64; ++f) {
    ASSERT_EQ(feeder.output[1][f], 0.0f) << f;
  }
  for (std::size_t f = 256; f < 512; ++f) {
    ASSERT_EQ(feeder.output[0][f], Feeder::kUntouched) << f;
  }
  ExpectDelayed(feeder, 64, 512, 768);
}

// Without position information a cycle has no frames: nothing is made, nothing copied.
TEST_F(FilterProcessCoreTest, QuantumZeroOnTheFirstCycleMakesNothing) {
  EXPECT_EQ(feeder.Cycle(0), 0u);
  EXPECT_TRUE(factory.hints.empty());
  EXPECT_FALSE(core.Instance());
  EXPECT_EQ(feeder.Cycle(256), 4u);
  EXPECT_EQ(factory.hints, (std::vector<std::uint32_t>{256}));
}

// The data thread's steady state: no allocation, also while chunks and quanta do not divide.
TEST_F(FilterProcessCoreTest, SteadyStateAllocatesNothing) {
  std::vector<float> in(100, 0.25f), outLeft(100), outRight(100);
  core.Process(100, in.data(), in.data(), outLeft.data(), outRight.data());
  std::size_t allocations = 0;
  {
    const testsupport::CountAllocations count;
    for (int cycle = 0; cycle < 200; ++cycle) {
      core.Process(100, in.data(), nullptr, outLeft.data(), outRight.data());
    }
    allocations = count.Count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(outLeft.back(), 0.25f);
  EXPECT_EQ(outRight.back(), 0.0f);
}

} // namespace
