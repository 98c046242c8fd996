/*
 * Checks the short-option string for each argument kind and for an empty table.
 */
#include "cli/BuildShortOptions.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(BuildShortOptions, OneColonPerRequiredArgument) {
  const option table[] = {
      {"verbose", no_argument, nullptr, 'v'},
      {"port", required_argument, nullptr, 'p'},
      {"level", optional_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
  };
  // v has no colon, p has one, l has two and h has none.
  EXPECT_EQ(cli::BuildShortOptions(table), "vp:l::h");
  EXPECT_EQ(cli::BuildShortOptions({}), "");
}

} // namespace
