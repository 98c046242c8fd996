#include "testsupport/LogCapture.h"

#include "plog/Log.h"
#include "plog/Logger.h"

#include <testsupport/Emulator.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

using testsupport::LogRecorder;

class Logger : public ::testing::Test {
protected:
  void SetUp() override { plog::init<0>(plog::info, &capture_).setMaxSeverity(plog::info); }
  void TearDown() override { plog::get<0>()->clearAppenders(); }
  LogRecorder capture_;
};

TEST_F(Logger, FiltersAboveTheMaximumOnly) {
  int evaluated = 0;
  LOG_CONSOLE(plog::info) << "at the maximum " << ++evaluated;
  LOG_CONSOLE(plog::verbose) << "above the maximum " << ++evaluated;
  LOG_CONSOLE(plog::fatal) << "far below";
  EXPECT_EQ(evaluated, 1); // a filtered statement evaluates nothing
  EXPECT_EQ(capture_.Messages(), (std::vector<std::string>{"at the maximum 1", "far below"}));
}

TEST_F(Logger, OutOfRangeSeveritiesAreFilteredByValue) {
  plog::get<0>()->setMaxSeverity(11);
  LOG_CONSOLE(11) << "eleven";
  LOG_CONSOLE(-1) << "minus one";
  LOG_CONSOLE(12) << "twelve";
  EXPECT_EQ(capture_.Messages(), (std::vector<std::string>{"eleven", "minus one"}));
}

TEST_F(Logger, SecondInitialisationKeepsTheMaximumAndReplacesTheAppenders) {
  LogRecorder second;
  plog::get<0>()->setMaxSeverity(plog::verbose2);
  plog::init<0>(plog::fatal, &second);
  EXPECT_EQ(plog::get<0>()->getMaxSeverity(), plog::verbose2);
  LOG_CONSOLE(plog::verbose2) << "to the second";
  EXPECT_TRUE(capture_.Messages().empty());
  EXPECT_EQ(second.Messages(), std::vector<std::string>{"to the second"});
  plog::get<0>()->clearAppenders();
}

TEST_F(Logger, SetMaxSeveritySetsEveryLoggerThatExists) {
  plog::setMaxSeverity(plog::verbose3);
  EXPECT_EQ(plog::get<0>()->getMaxSeverity(), plog::verbose3);
  if (plog::get<1>() != nullptr) {
    EXPECT_EQ(plog::get<1>()->getMaxSeverity(), plog::verbose3);
  }
}

std::string logsWhileFormatted() {
  LOG_CONSOLE(plog::info) << "inner " << 2;
  return "text";
}

TEST_F(Logger, NestedStatementsAndStreamStateStayApart) {
  LOG_CONSOLE(plog::info) << "outer " << 1 << ' ' << logsWhileFormatted();
  LOG_CONSOLE(plog::info) << std::hex << 255 << ' ' << std::boolalpha << true;
  // Each record starts with a stream as new, whatever the thread's previous one did.
  LOG_CONSOLE(plog::info) << 255 << ' ' << true << ' ' << 0.1;
  EXPECT_EQ(capture_.Messages(),
            (std::vector<std::string>{"inner 2", "outer 1 text", "ff true", "255 1 0.1"}));
}

class ThrowingAppender : public plog::IAppender {
public:
  void write(const plog::Record &) override { throw std::bad_alloc(); }
};

TEST_F(Logger, AnAppenderThatThrowsDoesNotEndTheProcess) {
  ThrowingAppender throwing;
  plog::get<0>()->addAppender(&throwing);
  LOG_CONSOLE(plog::error) << "lost after the first appender";
  plog::get<0>()->clearAppenders();
  EXPECT_EQ(capture_.Messages(), std::vector<std::string>{"lost after the first appender"});
}

// Runs in a fresh process, where no logger has been created yet.
// Under the emulator, which alone could run the test program again, a fork stands in for it:
// death tests run before all others, so nothing has touched the loggers yet.
TEST(LoggerDeathTest, AbsentLoggersEvaluateNothing) {
  GTEST_FLAG_SET(death_test_style, testsupport::RunsUnderEmulator() ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        int evaluated = 0;
        LOG_CONSOLE(plog::fatal) << ++evaluated;
        LOG_RT(plog::fatal) << ++evaluated;
        plog::setMaxSeverity(plog::debug); // no logger: nothing to set, nothing created
        const bool absent = plog::get<0>() == nullptr && plog::get<1>() == nullptr;
        std::exit(evaluated == 0 && absent ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
