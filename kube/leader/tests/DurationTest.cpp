/*
 * Table test for ParseDuration. Each text is paired with the Duration it must give, or nullopt
 * where it must be rejected. The cases cover units, signs, fractions, chained units, the limits of
 * int64 nanoseconds and malformed input.
 */
#include "duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using kubeleader::Duration;
using kubeleader::ParseDuration;
using namespace std::chrono_literals;

struct Case {
  const char *text;
  std::optional<Duration> expected;
};

// "1.0000000001s" shows that fraction digits below a nanosecond are dropped. "2562048h" is
// rejected because the int64 nanosecond maximum is about 2562047.8 hours.
TEST(ParseDuration, Texts) {
  const Case cases[] = {
      // valid, with every unit
      {"0", 0ns},
      {"3s", 3s},
      {"100ms", 100ms},
      {"5ns", 5ns},
      {"7us", 7us},
      {"7\xc2\xb5s", 7us},
      {"7\xce\xbcs", 7us},
      {"2m", 2min},
      {"1h", 1h},
      // signs
      {"+3s", 3s},
      {"-3s", -3s},
      {"-0", 0ns},
      {"+0", 0ns},
      // fractions
      {"1.5h", 90min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000001s", 1s},
      {"0.3333333333333333333s", 333333333ns},
      // combinations
      {"1m30s", 90s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"-1m30.5s", -(90s + 500ms)},
      // the range
      {"9223372036854775807ns", Duration(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      // invalid
      {"", std::nullopt},
      {"-", std::nullopt},
      {"3", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"3x", std::nullopt},
      {"3 s", std::nullopt},
      {" 3s", std::nullopt},
      {"3S", std::nullopt},
      {"1s-1s", std::nullopt},
      {"00", std::nullopt},
      {"--3s", std::nullopt},
  };
  for (const Case &c : cases) {
    // Adding the quoted text names the failing case in the failure message.
    EXPECT_EQ(ParseDuration(c.text), c.expected) << '"' << c.text << '"';
  }
}

} // namespace
