/*
 * Tests the programs' logging set-up end to end against standard error. It covers
 * SetUpProgramLogging's starting maxima, ApplyLogVerbosity's effect on both loggers and the
 * library, and the path from LOG_RT through ReplayDrainThread into logger 0. The library's two
 * setter entry points are defined here to record what they receive, so a test can call the
 * installed callback itself. Standard error goes to an in-memory file for the whole suite, and
 * each test compares only the output added since its SetUp.
 */
#include "testsupport/LogCapture.h"
#include "testsupport/StderrRedirect.h"

#include "plog/ApplyLogVerbosity.h"
#include "plog/LibraryLog.h"
#include "plog/Log.h"
#include "plog/ProgramLogging.h"
#include "plog/ReplayDrainThread.h"
#include "plog/ReplayRecord.h"
#include "plog/TxtFormatterMilli.h"

#include "lumatrek.h"

#include "testsupport/WallClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>

// The processing library's side of the log bridge, as the programs see it.
namespace {
// Stays -1 until lumatrek_SetLogSeverity is called.
int librarySeverity = -1;
LoggerCallback libraryCallback = nullptr;
} // namespace

extern "C" void lumatrek_SetLogSeverity(Severity severity) { librarySeverity = severity; }
extern "C" void lumatrek_SetLoggerCallback(LoggerCallback callback) { libraryCallback = callback; }

namespace {

using namespace std::chrono_literals;

using testsupport::nowUs;

// Standard error of the whole process goes to a file once the set-up has run; each test
// reads what was added since the last one.
class ProgramLogging : public ::testing::Test {
protected:
  // Redirects before SetUpProgramLogging, so the console appender's one-time terminal test sees
  // the file and its lines carry no colour escapes.
  static void SetUpTestSuite() {
    file_.emplace();
    redirect_.emplace(file_->fd());
    plog::SetUpProgramLogging();
  }
  // Tears down in reverse order: standard error is restored before the file is closed.
  static void TearDownTestSuite() {
    redirect_.reset();
    file_.reset();
  }
  // Records the output length so newOutput returns only this test's lines.
  void SetUp() override { seen_ = file_->read().size(); }
  std::string newOutput() const { return file_->read().substr(seen_); }

  static inline std::optional<testsupport::MemFile> file_;
  static inline std::optional<testsupport::StderrRedirect> redirect_;
  std::size_t seen_ = 0;
};

// The millisecond time prefix of each console line, as the regexes below expect it.
const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

TEST_F(ProgramLogging, SetUpAndVerbosity) {
  ASSERT_NE(plog::get<0>(), nullptr);
  ASSERT_NE(plog::get<1>(), nullptr);
  // SetUpProgramLogging leaves both loggers at INFO, so the verbose line below is filtered.
  EXPECT_EQ(plog::get<0>()->getMaxSeverity(), plog::info);
  EXPECT_EQ(plog::get<1>()->getMaxSeverity(), plog::info);
  LOG_CONSOLE(plog::info) << "info line";
  LOG_CONSOLE(plog::verbose) << "verbose line";

  plog::ApplyLogVerbosity(plog::verbose2);
  EXPECT_EQ(librarySeverity, plog::verbose2);
  ASSERT_EQ(libraryCallback, &plog::OnLibraryLog);
  EXPECT_EQ(plog::get<0>()->getMaxSeverity(), plog::verbose2);
  EXPECT_EQ(plog::get<1>()->getMaxSeverity(), plog::verbose2);
  // verbose2 passes the new maximum and verbose3 does not, so only "library line" is expected.
  libraryCallback(plog::verbose2, "library line");
  libraryCallback(plog::verbose3, "library verbose3");

  EXPECT_TRUE(std::regex_match(
      newOutput(), std::regex(stamp + " INFO  info line\n" + stamp + " VERB2 library line\n")))
      << newOutput();
}

TEST_F(ProgramLogging, RealTimeLineReachesStandardErrorWithItsOwnTimeWhenStopped) {
  plog::ApplyLogVerbosity(plog::info);
  // A one-hour period means no periodic drain runs during the test, so only stop prints the line.
  plog::ReplayDrainThread drain(std::chrono::hours(1));
  std::uint32_t tid = 0;
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::thread([&] {
    tid = plog::currentThreadId();
    before = nowUs();
    // Logger 1 only copies into the replay ring, so nothing reaches standard error here.
    LOG_RT(plog::warning) << "late packet";
    after = nowUs();
  }).join();
  // Let the clock move past the statement's millisecond before the line is printed.
  while (nowUs() / 1000 <= after / 1000) {
    // Waits in small steps until the millisecond changes, so a stamp taken at drain time would
    // differ from the statement's.
    std::this_thread::sleep_for(100us);
  }
  // Nothing is printed before the drain stops.
  EXPECT_EQ(newOutput(), "");
  drain.stop(); // the last drain prints it

  const std::string output = newOutput();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(output, match, std::regex("(" + stamp + ") WARN  late packet\n")))
      << output;
  // The printed time is one the statement could have had, not the drain's.
  std::vector<std::string> allowed;
  // Builds every stamp from before to after in whole milliseconds; before 5001999 µs and after
  // 5002001 µs give milliseconds 5001 and 5002.
  for (std::int64_t ms = before / 1000; ms <= after / 1000; ++ms) {
    plog::detail::ReplayEntry e;
    // Splits milliseconds into seconds and microseconds: 5002 gives sec 5 and usec 2000.
    e.time = {static_cast<std::int32_t>(ms / 1000), static_cast<std::int32_t>(ms % 1000 * 1000)};
    // The first 23 characters are the formatted date, time and milliseconds.
    allowed.push_back(plog::TxtFormatterMilli::format(plog::detail::ReplayRecord(e)).substr(0, 23));
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), match[1].str()), allowed.end())
      << match[1] << " not in the statement's time";
  EXPECT_NE(tid, 0u);
}

TEST_F(ProgramLogging, DrainsPeriodicallyWhileRunning) {
  plog::ApplyLogVerbosity(plog::info);
  testsupport::LogRecorder watcher;
  plog::get<0>()->addAppender(&watcher);
  {
    // With a 10 ms period the line is drained while the thread runs, before the scope ends.
    plog::ReplayDrainThread drain(10ms);
    std::uint32_t tid = 0;
    std::thread([&] {
      tid = plog::currentThreadId();
      LOG_RT(plog::error) << "from the process callback";
    }).join();
    ASSERT_TRUE(watcher.WaitForCount(1)); // printed without stopping the thread
    const std::vector<testsupport::LogRecord> records = watcher.Records();
    EXPECT_EQ(records[0].message, "from the process callback");
    // The replayed record keeps the writing thread's id, not the drain thread's.
    EXPECT_EQ(records[0].tid, tid);
  }
  // Makes the console appender logger 0's only appender again, dropping watcher before it goes out
  // of scope.
  plog::SetUpConsoleLogging(plog::info); // back to the colour appender only
  EXPECT_TRUE(
      std::regex_match(newOutput(), std::regex(stamp + " ERROR from the process callback\n")));
}

} // namespace
