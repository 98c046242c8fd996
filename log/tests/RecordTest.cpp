/*
 * Tests plog::Record: the short function name taken from a signature, message text built with
 * operator<<, a time fixed at construction, and thread ids that match the kernel's gettid. It also
 * checks severityToString for in-range and out-of-range values. microsOf flattens a RecordTime
 * into microseconds so it can be compared with nowUs.
 */
#include "plog/Record.h"
#include "plog/Log.h"

#include "testsupport/WallClock.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

using testsupport::nowUs;

std::int64_t microsOf(const plog::RecordTime &time) {
  // Widening to 64 bits before multiplying avoids overflow, since seconds times a million does not
  // fit in 32 bits for current times.
  return std::int64_t{time.sec} * 1000000 + time.usec;
}

TEST(Record, ShortFunctionName) {
  const struct {
    const char *func;
    const char *expected;
  } cases[] = {
      {"void Engine::Run(int)", "Engine::Run"},
      {"main(int, char**)", "main"},
      {"std::map<int, int> f()", "f"},
      {"no parenthesis here", "no parenthesis here"},
      {"", ""},
  };
  for (const auto &c : cases) {
    // Only the function string varies between cases. The name is cut at the parenthesis and
    // stripped of the return type, and a string with no parenthesis is kept whole.
    const plog::Record record(plog::info, c.func, 1, "", nullptr);
    EXPECT_STREQ(record.getFunc(), c.expected) << c.func;
  }
}

TEST(Record, MessageIsStableAndEmptyWhenNothingAppended) {
  plog::Record record(plog::info, "", 7, "", nullptr);
  EXPECT_STREQ(record.getMessage(), "");
  record << "gain " << 3 << ' ' << 1.5 << " dB";
  const std::string first = record.getMessage();
  EXPECT_EQ(first, "gain 3 1.5 dB");
  // Reading the message a second time gives the same text.
  EXPECT_EQ(std::string(record.getMessage()), first);
  EXPECT_EQ(record.getLine(), 7u);
  EXPECT_EQ(record.getObject(), nullptr);
  EXPECT_STREQ(record.getFile(), "");
}

TEST(Record, TimeIsThatOfConstructionAndThreadIdTheKernelOne) {
  const std::int64_t before = nowUs();
  plog::Record record(plog::info, "", 1, "", nullptr);
  const std::int64_t after = nowUs();
  // Wait for the clock to move on, then append: the time must not follow.
  while (nowUs() <= after) {
  }
  // The text is appended after the clock has moved past after, so a time taken at this point would
  // fail the upper bound below.
  record << "late text";
  EXPECT_GE(microsOf(record.getTime()), before);
  EXPECT_LE(microsOf(record.getTime()), after);
  EXPECT_EQ(record.getTid(), static_cast<std::uint32_t>(::syscall(SYS_gettid)));
}

TEST(Record, ThreadIdIsPerThreadAndKept) {
  const std::uint32_t mine = plog::currentThreadId();
  // A second call on the same thread must return the same id.
  EXPECT_EQ(plog::currentThreadId(), mine);
  std::uint32_t other = 0;
  std::uint32_t otherKernel = 0;
  std::thread([&] {
    other = plog::currentThreadId();
    otherKernel = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  }).join();
  // The id is the spawned thread's own kernel tid, not the id of the thread that created it.
  EXPECT_EQ(other, otherKernel);
  EXPECT_NE(other, mine);
}

TEST(Severity, NamesAndOutOfRange) {
  const char *names[] = {"NONE",  "FATAL", "ERROR", "WARN",  "INFO", "VERB",
                         "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};
  for (plog::Severity s = 0; s <= 10; ++s) {
    EXPECT_STREQ(plog::severityToString(s), names[s]);
  }
  EXPECT_STREQ(plog::severityToString(-1), "NONE");
  EXPECT_STREQ(plog::severityToString(11), "NONE");
  // The most negative int maps to NONE like any other out-of-range value.
  EXPECT_STREQ(plog::severityToString(INT32_MIN), "NONE");
}

} // namespace
