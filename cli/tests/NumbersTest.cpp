/*
 * Tests both number readers against the field widths the programs use: environment text is read in
 * 64 bits and then cut modulo 2^bits, while option text saturates at the type's limits.
 */
#include "cli/Numbers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using cli::EnvironmentNumber;
using cli::OptionNumber;

// Each text read into the widths the programs' fields have.
struct NumberCase {
  const char *text;
  std::uint8_t u8;
  std::uint16_t u16;
  std::int32_t i32;
};

TEST(EnvironmentNumber, ReadLikeStrtollThenCutToTheFieldsWidth) {
  // Example: 70000 is 65536 + 4464, so uint16 keeps 4464 and uint8 keeps 4464 mod 256 = 112.
  const NumberCase cases[] = {
      {"5004", 140, 5004, 5004},
      {"70000", 112, 4464, 70000},
      {"  +353 rest", 97, 353, 353},
      {"-3x", 253, 65533, -3},
      {"abc", 0, 0, 0},
      {"", 0, 0, 0},
      {"4294967295", 255, 65535, -1},
      // Beyond 2^31 and 2^32: the same cut whether long has 32 or 64 bits.
      {"2147483649", 1, 1, -2147483647},
      {"4294967297", 1, 1, 1},
      // Beyond 64 bits strtoll stops at its limit, 2^63 - 1.
      {"99999999999999999999", 255, 65535, -1},
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EnvironmentNumber<std::uint8_t>(c.text), c.u8);
    EXPECT_EQ(EnvironmentNumber<std::uint16_t>(c.text), c.u16);
    EXPECT_EQ(EnvironmentNumber<std::int32_t>(c.text), c.i32);
  }
  // A 64-bit field keeps the value whole, so the cut comes only from the target width.
  EXPECT_EQ(EnvironmentNumber<std::int64_t>("4294967297"), 4294967297);
}

TEST(OptionNumber, ReadIntoTheFieldsOwnTypeAndSaturate) {
  const struct {
    const char *text;
    std::uint16_t u16;
    std::int32_t i32;
  } cases[] = {
      {"5004", 5004, 5004}, {"70000", 65535, 70000},           {" 6004xyz", 6004, 6004},
      {"abc", 0, 0},        {"4294967297", 65535, 2147483647},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OptionNumber<std::uint16_t>(c.text), c.u16);
    EXPECT_EQ(OptionNumber<std::int32_t>(c.text), c.i32);
  }
  // Below int32's range, extraction gives its minimum, written as -2147483647 - 1.
  EXPECT_EQ(OptionNumber<std::int32_t>("-4294967297"), -2147483647 - 1);
}

} // namespace
