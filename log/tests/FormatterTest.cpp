/*
 * Checks the exact lines TxtFormatterMilli and TxtFormatterMicro produce for fixed ReplayEntry
 * values, passed in through ReplayRecord. The fixture sets TZ and calls tzset in both SetUp and
 * TearDown, so local-time formatting is deterministic and a zone change in one test cannot reach
 * the next. Each case pairs one entry with the expected line from both formatters.
 */
#include "plog/ReplayRecord.h"
#include "plog/TxtFormatterMicro.h"
#include "plog/TxtFormatterMilli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class Formatter : public ::testing::Test {
protected:
  void SetUp() override { setZone("UTC0"); }
  // Undoes the zone change made by UsesTheProcessTimeZone.
  void TearDown() override { setZone("UTC0"); }
  // tzset is needed after setenv so the C library picks up the new TZ.
  static void setZone(const char *zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  static plog::detail::ReplayEntry entry(std::int32_t sec, std::int32_t usec,
                                         plog::Severity severity, const char *message) {
    plog::detail::ReplayEntry e;
    e.time = {sec, usec};
    e.severity = severity;
    e.message = message;
    return e;
  }
};

TEST_F(Formatter, Lines) {
  const struct {
    std::int32_t sec, usec;
    plog::Severity severity;
    const char *message;
    const char *milli;
    const char *micro;
  } cases[] = {
      {1772694249, 42517, plog::warning, "text of the message",
       "2026-03-05 07:04:09.042 WARN  text of the message\n",
       "2026-03-05 07:04:09.042_517 WARN  text of the message\n"},
      // No carry into the seconds; the micro part is what the milliseconds left.
      {1009843199, 999999, plog::verbose5, "x", "2001-12-31 23:59:59.999 VERB5 x\n",
       "2001-12-31 23:59:59.999_999 VERB5 x\n"},
      // The last second a 32-bit time_t holds.
      {2147483647, 999999, plog::info, "m", "2038-01-19 03:14:07.999 INFO  m\n",
       "2038-01-19 03:14:07.999_999 INFO  m\n"},
      {0, 0, plog::fatal, "", "1970-01-01 00:00:00.000 FATAL \n",
       "1970-01-01 00:00:00.000_000 FATAL \n"},
      {0, 1000, plog::debug, "d", "1970-01-01 00:00:00.001 DEBUG d\n",
       "1970-01-01 00:00:00.001_000 DEBUG d\n"},
      {0, 7, plog::info, "i", "1970-01-01 00:00:00.000 INFO  i\n",
       "1970-01-01 00:00:00.000_007 INFO  i\n"},
      // Out-of-range severities print as NONE, padded like the others.
      {0, 0, plog::none, "n", "1970-01-01 00:00:00.000 NONE  n\n",
       "1970-01-01 00:00:00.000_000 NONE  n\n"},
      {0, 0, 11, "n", "1970-01-01 00:00:00.000 NONE  n\n", "1970-01-01 00:00:00.000_000 NONE  n\n"},
      {0, 0, -1, "n", "1970-01-01 00:00:00.000 NONE  n\n", "1970-01-01 00:00:00.000_000 NONE  n\n"},
  };
  // With usec 42517, the milli line shows .042 (42517 / 1000, truncated) and the micro line adds
  // _517, the remainder. With usec 7, they show .000 and .000_007.
  for (const auto &c : cases) {
    const plog::detail::ReplayEntry e = entry(c.sec, c.usec, c.severity, c.message);
    const plog::detail::ReplayRecord record(e);
    EXPECT_EQ(plog::TxtFormatterMilli::format(record), c.milli);
    EXPECT_EQ(plog::TxtFormatterMicro::format(record), c.micro);
  }
}

TEST_F(Formatter, UsesTheProcessTimeZone) {
  // CET-1 is one hour east of UTC, so the hour printed is one more than the UTC hour of the same
  // second in the first Lines case.
  setZone("CET-1");
  const plog::detail::ReplayEntry e = entry(1772694249, 0, plog::info, "local");
  EXPECT_EQ(plog::TxtFormatterMilli::format(plog::detail::ReplayRecord(e)),
            "2026-03-05 08:04:09.000 INFO  local\n");
}

} // namespace
