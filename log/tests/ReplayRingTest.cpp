/*
 * Tests the process-wide replay ring. LOG_RT statements go through logger 1 into a ring of 1024
 * entries, and DrainReplayRing passes them to logger 0, which here is a LogRecorder. The fixture
 * starts the capture, empties the ring and records the drop counter, so each test sees only its
 * own records and drops. The tests cover capacity and drop counting, long messages, the
 * statement's own time and thread, filtering by logger 0 at drain time, a second start, a ring
 * that was never started, and, in a fresh process, logger 1 taking logger 0's maximum severity.
 */
#include "ReplayRing.h"
#include "testsupport/LogCapture.h"

#include "plog/Log.h"
#include "plog/ReplayRing.h"

#include <testsupport/Emulator.h>

#include "testsupport/WallClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using testsupport::LogRecorder;
using testsupport::nowUs;
// The ring size the tests expect: the statement after this many undrained entries is dropped.
constexpr int capacity = 1024;

// The process-wide ring behind logger 1, drained into a capturing logger 0.
class ReplayRing : public ::testing::Test {
protected:
  void SetUp() override {
    plog::init<0>(plog::debug, &capture_);
    StartReplayCapture();
    plog::setMaxSeverity(plog::debug);
    DrainReplayRing(); // leftovers of an earlier test in this process
    capture_.Clear();
    // The drop counter is cumulative for the whole process, so tests compare against this
    // baseline.
    dropsBefore_ = GetReplayDropCount();
  }
  void TearDown() override { plog::get<0>()->clearAppenders(); }
  std::uint64_t newDrops() const { return GetReplayDropCount() - dropsBefore_; }
  static void logNumbered(int from, int to) {
    for (int i = from; i < to; ++i) {
      LOG_RT(plog::info) << "record " << i;
    }
  }
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i < to; ++i) {
      texts.push_back("record " + std::to_string(i));
    }
    return texts;
  }

  LogRecorder capture_;
  std::uint64_t dropsBefore_ = 0;
};

TEST_F(ReplayRing, KeepsTheFirst1024ThenCountsDropsAndRefillsAfterADrain) {
  // Of 1029 statements, the first 1024 are kept and the last 5 are counted as dropped, so a full
  // ring refuses new entries rather than overwriting old ones.
  logNumbered(0, capacity + 5);
  EXPECT_EQ(newDrops(), 5u);
  EXPECT_TRUE(capture_.Messages().empty()); // nothing is printed before a drain

  DrainReplayRing();
  EXPECT_EQ(capture_.Messages(), numbered(0, capacity));

  capture_.Clear();
  // After the drain the ring has room for 1024 again, so this batch fills it exactly and the drop
  // count stays at 5.
  logNumbered(capacity, 2 * capacity);
  EXPECT_EQ(newDrops(), 5u);
  DrainReplayRing();
  EXPECT_EQ(capture_.Messages(), numbered(capacity, 2 * capacity));

  capture_.Clear();
  DrainReplayRing(); // empty: returns at once
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(ReplayRing, CopiesLongRecordsWhole) {
  const std::string longText(10000, 'x');
  // 10003 characters, far more than one short line, come back whole through the ring.
  LOG_RT(plog::error) << longText << "end";
  DrainReplayRing();
  ASSERT_EQ(capture_.Messages().size(), 1u);
  EXPECT_EQ(capture_.Messages()[0], longText + "end");
}

TEST_F(ReplayRing, ReplaysTheTimeAndThreadOfTheStatement) {
  std::uint32_t producerTid = 0;
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::thread([&] {
    // The statement runs on another thread, while the drain below runs on this one.
    producerTid = plog::currentThreadId();
    before = nowUs();
    LOG_RT(plog::warning) << "from the producer";
    after = nowUs();
  }).join();
  while (nowUs() <= after) {
  }
  // Draining only after the clock has moved past after shows that the replayed time is the
  // statement's, not the drain's.
  DrainReplayRing();

  const std::vector<testsupport::LogRecord> records = capture_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].tid, producerTid);
  EXPECT_NE(records[0].tid, plog::currentThreadId());
  EXPECT_EQ(records[0].severity, plog::warning);
  const std::int64_t at = std::int64_t{records[0].time.sec} * 1000000 + records[0].time.usec;
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);

  // The printed line carries that time too.
  plog::detail::ReplayEntry statement;
  statement.time = records[0].time;
  statement.severity = plog::warning;
  statement.message = "from the producer";
  // The printed line is built from the statement's time, so it equals TxtFormatterMicro applied to
  // an entry carrying that time.
  EXPECT_EQ(records[0].formatted,
            plog::TxtFormatterMicro::format(plog::detail::ReplayRecord(statement)));
}

TEST_F(ReplayRing, LoggerZeroFiltersAtDrainTime) {
  LOG_RT(plog::verbose) << "verbose";
  LOG_RT(plog::info) << "info";
  // Both records were stored while logger 0 allowed debug. Lowering its maximum now drops verbose
  // at drain time.
  plog::get<0>()->setMaxSeverity(plog::info);
  DrainReplayRing();
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{"info"});
}

TEST_F(ReplayRing, SecondStartChangesNothing) {
  LOG_RT(plog::info) << "kept";
  plog::get<1>()->setMaxSeverity(plog::verbose4);
  plog::get<0>()->setMaxSeverity(plog::fatal);
  // Calling start again leaves logger 1's maximum and the already queued record as they were.
  StartReplayCapture();
  EXPECT_EQ(plog::get<1>()->getMaxSeverity(), plog::verbose4);
  plog::get<0>()->setMaxSeverity(plog::debug);
  DrainReplayRing();
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{"kept"});
}

TEST(ReplayRingNotStarted, NeitherStoresNorCounts) {
  // A local ring, separate from the process-wide one. Before start, push neither stores an entry
  // nor counts a drop.
  plog::detail::ReplayRing ring;
  plog::Record record(plog::fatal, "", 1, "", nullptr);
  record << "lost";
  ring.push(record);
  plog::detail::ReplayEntry out;
  EXPECT_FALSE(ring.tryPop(out));
  EXPECT_EQ(ring.dropCount(), 0u);

  ring.start();
  ring.push(record);
  ASSERT_TRUE(ring.tryPop(out));
  EXPECT_EQ(out.message, "lost");
}

// Runs in a fresh process: the capture has not started, logger 1 does not exist.
// Under the emulator, which alone could run the test program again, a fork stands in for it:
// death tests run before all others, so nothing has touched the loggers yet.
TEST(ReplayRingDeathTest, LoggerOneIsCreatedWithLoggerZerosMaximum) {
  // The fast style forks; the threadsafe style runs the test program again for the death test.
  GTEST_FLAG_SET(death_test_style, testsupport::RunsUnderEmulator() ? "fast" : "threadsafe");
  // Inside the child, draining before the start must not crash, and starting must create logger 1
  // with logger 0's maximum (verbose2) and no drops.
  EXPECT_EXIT(
      {
        DrainReplayRing(); // before the start: nothing to do, no crash
        static LogRecorder capture;
        plog::init<0>(plog::verbose2, &capture);
        StartReplayCapture();
        const bool same =
            plog::get<1>() != nullptr && plog::get<1>()->getMaxSeverity() == plog::verbose2;
        std::exit(same && GetReplayDropCount() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
