/*
 * Tests the C entry points and the library bridge against logger 0, which a LogRecorder replaces
 * for each test. The loggers and the replay ring are process-wide statics, so tests see each
 * other's settings and must leave no appender pointing at a destroyed recorder.
 */
#include "testsupport/LogCapture.h"
#include "testsupport/StderrRedirect.h"

#include "plog/CInterface.h"
#include "plog/LibraryLog.h"
#include "plog/Logger.h"
#include "plog/ReplayRing.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using testsupport::LogRecorder;
using Lines = std::vector<std::string>;

class Bridge : public ::testing::Test {
protected:
  void SetUp() override {
    // init re-points the same static logger 0 at this test's recorder.
    plog::init<0>(plog::info, &capture_);
    plog::setMaxSeverity(plog::info);
    plog::LibraryLogForwarder = plog::ForwardLibraryLog;
  }
  void TearDown() override {
    plog::LibraryLogForwarder = nullptr;
    // capture_ dies with the fixture, so logger 0 must drop it.
    plog::get<0>()->clearAppenders();
  }
  LogRecorder capture_;
};

// Traced: a maximum of debug admits verbose5 (9); a maximum of info refuses 11; a maximum of 11
// admits 11. Only the debug value itself is refused whatever the maximum.
TEST_F(Bridge, LibraryLinesAreFilteredAndDebugIsNeverTaken) {
  const struct {
    int verbosity;
    int severity;
    bool printed;
  } cases[] = {
      {plog::debug, plog::debug, false}, // DEBUG is dropped whatever the maximum
      {plog::debug, plog::verbose5, true},
      {plog::verbose2, plog::verbose2, true}, // at the verbosity: printed
      {plog::verbose2, plog::verbose3, false},
      {plog::info, plog::fatal, true},
      {plog::info, 11, false},
      {11, 11, true},
  };
  for (const auto &c : cases) {
    capture_.Clear();
    plog::setMaxSeverity(c.verbosity);
    plog::OnLibraryLog(c.severity, "library line");
    const std::vector<testsupport::LogRecord> records = capture_.Records();
    ASSERT_EQ(records.size(), c.printed ? 1u : 0u) << c.verbosity << ' ' << c.severity;
    if (c.printed) {
      EXPECT_EQ(records[0].message, "library line");
      EXPECT_EQ(records[0].severity, c.severity);
    }
  }
}

// Null text reaches the forwarder as an empty string. With no forwarder the call returns quietly,
// so only that first empty line exists.
TEST_F(Bridge, LibraryNullTextAndEmptyForwarderDoNotEndTheProcess) {
  plog::OnLibraryLog(plog::error, nullptr);
  EXPECT_EQ(capture_.Messages(), Lines{""});
  plog::LibraryLogForwarder = nullptr;
  plog::OnLibraryLog(plog::error, "nowhere");
  EXPECT_EQ(capture_.Messages(), Lines{""});
}

// The buffer changes before seen is checked, which shows the forwarder received its own copy.
TEST_F(Bridge, LibraryTextIsCopiedBeforeTheCallReturns) {
  std::string seen;
  plog::LibraryLogForwarder = [&seen](int, const std::string &text) { seen = text; };
  char text[] = "volatile buffer";
  plog::OnLibraryLog(plog::info, text);
  text[0] = 'X';
  EXPECT_EQ(seen, "volatile buffer");
}

// Five bytes cut at the zero give "ab", and three of "abcdef" give "abc". Zero, null and negative
// lengths each still log one empty line.
TEST_F(Bridge, PlogAnyTakesExactlyLengthBytesUpToTheFirstZero) {
  const char embedded[] = {'a', 'b', '\0', 'c', 'd'};
  plog_any(plog::info, embedded, sizeof embedded);
  plog_any(plog::info, "abcdef", 3);
  plog_any(plog::info, "", 0);
  plog_any(plog::info, nullptr, 0);
  plog_any(plog::info, "negative", -4);
  EXPECT_EQ(capture_.Messages(), (Lines{"ab", "abc", "", "", ""}));
}

// With a maximum of warning, warning (3) passes and info (4) does not. Forced verbose5 passes, but
// forced debug is still dropped, and so is debug under a debug maximum.
TEST_F(Bridge, PlogAnyFiltersAndForcedSkipsTheMaximumButNotDebug) {
  plog::setMaxSeverity(plog::warning);
  plog_any(plog::warning, "at", 2);
  plog_any(plog::info, "above", 5);
  plog_any_forced(plog::verbose5, "forced", 6);
  plog_any_forced(plog::debug, "debug", 5);
  plog::setMaxSeverity(plog::debug);
  plog_any(plog::debug, "debug", 5);
  EXPECT_EQ(capture_.Messages(), (Lines{"at", "forced"}));
  EXPECT_EQ(plog_getseverity(), plog::debug);
}

TEST_F(Bridge, RealTimeEntryPointsGoThroughTheRing) {
  // The ring may hold lines from earlier tests; draining before Clear empties it.
  StartReplayCapture();
  plog_setseverity(plog::info);
  EXPECT_EQ(plog::get<0>()->getMaxSeverity(), plog::info);
  EXPECT_EQ(plog::get<1>()->getMaxSeverity(), plog::info);
  DrainReplayRing();
  capture_.Clear();

  plog_rt_any(plog::info, "rt", 2);
  // Logger 1 at info refuses this at push time, so raising logger 0 to verbose before draining
  // cannot bring it back.
  plog_rt_any(plog::verbose, "filtered", 8);
  plog_rt_any(plog::debug, "debug", 5);
  plog_rt_any_forced(plog::verbose, "forced", 6);
  EXPECT_TRUE(capture_.Messages().empty()); // in the ring until drained
  // The forced verbose line is in the ring, but logger 0's maximum at drain time decides whether
  // it is printed.
  plog::get<0>()->setMaxSeverity(plog::verbose);
  DrainReplayRing();
  EXPECT_EQ(capture_.Messages(), (Lines{"rt", "forced"}));
}

TEST(ConsoleEntryPoints, InitConsoleLoggerMicroPrintsMicroseconds) {
  testsupport::MemFile file;
  {
    // A memory file is not a terminal, so no escape sequences appear and the regex can match the
    // bare lines.
    const testsupport::StderrRedirect redirect(file.fd());
    InitConsoleLoggerMicro(plog::error);
    plog::get<0>()->setMaxSeverity(plog::error);
    plog_any(plog::error, "micro", 5);
    // Replaces the micro appender, so the second line has no "_uuu" part.
    InitConsoleLogger(plog::error);
    plog_any(plog::error, "milli", 5);
    // Done while stderr is still redirected, so no later test writes into the file.
    plog::get<0>()->clearAppenders();
  }
  EXPECT_TRUE(std::regex_match(
      file.read(),
      std::regex(
          R"(\S+ \d\d:\d\d:\d\d\.\d{3}_\d{3} ERROR micro\n\S+ \d\d:\d\d:\d\d\.\d{3} ERROR milli\n)")))
      << file.read();
}

} // namespace
