/*
 * Tests formatMicroTime and ParseRFC3339 on microseconds since the Unix epoch. Each formatted case
 * parses back to the same value, including negative times, kZeroTime, a leap day and times past
 * the 32-bit seconds limit. The parser accepts Z or ±hh:mm offsets and any number of fraction
 * digits. It refuses any text that is not full RFC 3339.
 */
#include "microtime.h"

#include <gtest/gtest.h>

namespace {

using kubeleader::formatMicroTime;
using kubeleader::kZeroTime;
using kubeleader::MicroTime;
using kubeleader::ParseRFC3339;

// One second in MicroTime units.
constexpr MicroTime kSecond = 1000000;

TEST(MicroTime, Formats) {
  const struct {
    MicroTime time;
    const char *text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {kZeroTime, "0001-01-01T00:00:00.000000Z"},
      {1797197674LL * kSecond + 123456, "2026-12-13T21:34:34.123456Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951782400LL * kSecond, "2000-02-29T00:00:00.000000Z"},
      // Where a 32-bit time_t ends, and beyond.
      {2147483647LL * kSecond + 999999, "2038-01-19T03:14:07.999999Z"},
      {2147483648LL * kSecond, "2038-01-19T03:14:08.000000Z"},
      {4294967296LL * kSecond, "2106-02-07T06:28:16.000000Z"},
      {253402300799LL * kSecond + 999999, "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(formatMicroTime(c.time), c.text);
    // Formatting always writes six fraction digits and Z, so parsing its output gives back the
    // exact value.
    EXPECT_EQ(ParseRFC3339(c.text), c.time) << c.text;
  }
}

TEST(MicroTime, ReadsOffsetsAndFractions) {
  const MicroTime base = 1797197674LL * kSecond; // 2026-12-13T21:34:34Z
  const struct {
    const char *text;
    std::optional<MicroTime> time;
  } cases[] = {
      {"2026-12-13T21:34:34Z", base},
      {"2026-12-13T21:34:34.5Z", base + 500000},
      // digits beyond the microsecond are cut, not rounded
      {"2026-12-13T21:34:34.123456999Z", base + 123456},
      {"2026-12-13T21:34:34.1234569999999999999999Z", base + 123456},
      {"2026-12-13T23:34:34+02:00", base},
      {"2026-12-13T19:04:34.000001-02:30", base + 1},
      {"2026-12-14T05:34:34+08:00", base},
      // not RFC 3339
      {"", std::nullopt},
      {"2026-12-13", std::nullopt},
      {"2026-12-13T21:34:34", std::nullopt},
      {"2026-12-13 21:34:34Z", std::nullopt},
      {"2026-12-13T21:34:34.Z", std::nullopt},
      {"2026-13-13T21:34:34Z", std::nullopt},
      {"2026-02-30T21:34:34Z", std::nullopt},
      {"2026-12-13T24:00:00Z", std::nullopt},
      {"2026-12-13T21:34:34+0200", std::nullopt},
      {"2026-12-13T21:34:34Zjunk", std::nullopt},
      {"26-12-13T21:34:34Z", std::nullopt},
  };
  for (const auto &c : cases) {
    // The parser gives nullopt for a missing part, an out-of-range field, a day the month lacks,
    // an offset without its colon, trailing text or a two-digit year.
    EXPECT_EQ(ParseRFC3339(c.text), c.time) << '"' << c.text << '"';
  }
}

} // namespace
