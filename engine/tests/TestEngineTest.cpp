/*
 * Runs TestEngine, which feeds TestSignal blocks to one processing instance, and checks its
 * announcement, its duration and its refusals. The duration comes from the TESTING_SECONDS
 * environment variable, which TestingSeconds sets for each test and restores when it leaves scope.
 * The fixture's aux buffer is filled with a marker beforehand, so afterwards it shows whether any
 * block went through and which one was last. SetTestType comes before Run, and either a refusal
 * there or a missing instance makes Run return -1.
 */
#include "engine/TestEngine.h"
#include "engine/TestSignal.h"

#include "RawTestEnginesSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace engine;

using enginetest::StreamInstanceFixture;

// TESTING_SECONDS for one test, restored afterwards.
class TestingSeconds {
public:
  // Whether the variable existed is kept apart from its value, so an empty earlier setting is
  // restored as empty rather than removed; nullptr removes the variable for the test.
  explicit TestingSeconds(const char *value) {
    if (const char *old = std::getenv("TESTING_SECONDS")) {
      old_ = old;
      hadOld_ = true;
    }
    if (value != nullptr) {
      setenv("TESTING_SECONDS", value, 1);
    } else {
      unsetenv("TESTING_SECONDS");
    }
  }
  ~TestingSeconds() {
    if (hadOld_) {
      setenv("TESTING_SECONDS", old_.c_str(), 1);
    } else {
      unsetenv("TESTING_SECONDS");
    }
  }

private:
  std::string old_;
  bool hadOld_ = false;
};

// The "prelimiter" output receives each processed chunk's input (at unit gain, exactly), so
// after a run it holds the last block the engine generated; a marker shows that none was.
class TestEngineTest : public testing::Test, protected StreamInstanceFixture {
protected:
  // A value far outside anything the signals here generate, so finding it means the buffer was
  // never written.
  static constexpr float kUntouched = 12345.0f;

  InstanceFactory PreLimiterFactory(std::uint16_t framesPerChunk = 0) {
    return Factory(framesPerChunk, "prelimiter");
  }
  void MarkAux() { std::fill(auxBuffer, auxBuffer + auxFloats, kUntouched); }
  std::vector<float> Aux() const { return {auxBuffer, auxBuffer + auxFloats}; }

  QuitFlag quit{0};
};

TEST_F(TestEngineTest, AnnouncesTheTestOfEachType) {
  const TestingSeconds seconds("0");
  const struct {
    int type;
    const char *text;
  } cases[] = {
      {-1, " Test for 0 seconds audio (sine)..."},
      {1, " Test for 0 seconds audio (1s sine, silence)..."},
      {2, " Test for 0 seconds audio (~1s silence, +/- stereo impulse level 2., silence)..."},
      {3, " Test for 0 seconds audio (specific test lookahead)..."},
      {4, " Test for 0 seconds audio (random)..."},
      {7, " Test for 0 seconds audio (sine)..."},
  };
  TestEngine engine(PreLimiterFactory());
  ASSERT_TRUE(engine.Instance());
  for (const auto &c : cases) {
    console.Clear();
    ASSERT_EQ(engine.SetTestType(c.type), 0);
    // Zero seconds makes each Run log only its announcement and return 0.
    EXPECT_EQ(engine.Run(&quit), 0);
    EXPECT_EQ(console.Messages(plog::verbose),
              std::vector<std::string>{std::string(c.text) +
                                       " (use TESTING_SECONDS to change duration)"});
  }
  // Only at VERB5 does it tell how to change the duration.
  console.Clear();
  // Lowering the console logger's ceiling to verbose4 drops the duration hint but keeps the
  // announcement; type 7, still set from the loop, announces as sine.
  plog::get<0>()->setMaxSeverity(plog::verbose4);
  EXPECT_EQ(engine.Run(&quit), 0);
  EXPECT_EQ(console.Messages(plog::verbose),
            std::vector<std::string>{" Test for 0 seconds audio (sine)..."});
}

TEST_F(TestEngineTest, ProcessesTheGeneratedBlocksForTheTestDuration) {
  TestEngine engine(PreLimiterFactory());
  ASSERT_TRUE(engine.Instance());
  // The aux buffer must be exactly one block, so that it ends up holding the last block whole.
  ASSERT_EQ(auxFloats, 2 * TestSignal::kBlockFrames);
  ASSERT_EQ(engine.SetTestType(3), 0);
  MarkAux();
  {
    const TestingSeconds seconds("1");
    EXPECT_EQ(engine.Run(&quit), 0);
  }
  // The lookahead pattern shifts with every block, so only the 750th block looks like this.
  TestSignal signal(3);
  std::vector<float> block(2 * TestSignal::kBlockFrames);
  // One second is 750 blocks, so the engine's last block is the one filled after 749 advances, and
  // this loop reproduces it.
  for (int n = 0; n < 750; ++n) {
    signal.Fill(block.data());
    signal.Advance();
  }
  EXPECT_EQ(Aux(), block);
}

TEST_F(TestEngineTest, NoBlockWhenQuitIsSetOrTheDurationIsNotPositive) {
  TestEngine engine(PreLimiterFactory());
  ASSERT_TRUE(engine.Instance());
  ASSERT_EQ(engine.SetTestType(0), 0);
  MarkAux();
  // A zero, a negative and a non-numeric duration each produce no block, yet Run still returns 0.
  for (const char *value : {"0", "-5", "none"}) {
    const TestingSeconds seconds(value);
    EXPECT_EQ(engine.Run(&quit), 0);
  }
  // With quit already set and the variable removed, Run also returns 0 before any block.
  quit = 1;
  {
    const TestingSeconds seconds(nullptr);
    EXPECT_EQ(engine.Run(&quit), 0);
  }
  EXPECT_EQ(Aux(), std::vector<float>(auxFloats, kUntouched));
}

// Read in 64 bits whatever the width of long: a duration beyond 2^31 seconds is announced as
// it was given.
TEST_F(TestEngineTest, DurationsBeyond32BitsAreReadWhole) {
  // 2^32 seconds, which prints with six significant digits as 4.29497e+09; quit, set below, keeps
  // the run from generating anything.
  const TestingSeconds seconds("4294967296");
  TestEngine engine(PreLimiterFactory());
  ASSERT_TRUE(engine.Instance());
  quit = 1;
  console.Clear();
  EXPECT_EQ(engine.Run(&quit), 0);
  const std::vector<std::string> lines = console.Messages(plog::verbose);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" Test for 4.29497e+09 seconds audio (sine)...", 0), 0u) << lines[0];
}

TEST_F(TestEngineTest, QuitFromAnotherThreadEndsALongRun) {
  const TestingSeconds seconds("100000");
  TestEngine engine(Factory());
  ASSERT_EQ(engine.SetTestType(4), 0);
  // The stopper may set quit before Run starts or while it runs; either way the 100000-second
  // random run must return 0.
  std::thread stopper([&] { SetQuit(quit); });
  EXPECT_EQ(engine.Run(&quit), 0);
  stopper.join();
}

// A 32-frame instance has room for half a block: the engine must not fill it.
TEST_F(TestEngineTest, RefusesAChunkOtherThanItsBlock) {
  const TestingSeconds seconds("1");
  TestEngine engine(PreLimiterFactory(32));
  ASSERT_TRUE(engine.Instance());
  ASSERT_EQ(lumatrek_GetProcessChunkFrames(engine.Instance()->Process()), 32u);
  MarkAux();
  EXPECT_EQ(engine.SetTestType(0), 1);
  const std::vector<std::string> refusal = console.Messages(plog::error);
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0], "Test mode generates blocks of 64 frames, but the processing chunk is 32 "
                        "frames (do not set the frames with -f in test mode)");
  // After the refusal, Run returns -1 and the marker shows that no block was written.
  EXPECT_EQ(engine.Run(&quit), -1);
  EXPECT_EQ(Aux(), std::vector<float>(auxFloats, kUntouched));
}

TEST_F(TestEngineTest, WithoutInstanceItSaysSoAndDoesNotRun) {
  // The factory returns an empty pointer: the constructor logs the failure, SetTestType still
  // returns 0, and only Run reports -1.
  TestEngine engine([](std::uint32_t) { return std::shared_ptr<ProcessingInstance>(); });
  EXPECT_EQ(console.Messages(plog::error), std::vector<std::string>{"Failed to create instance"});
  EXPECT_EQ(engine.SetTestType(1), 0);
  EXPECT_EQ(engine.Run(&quit), -1);
}

} // namespace
