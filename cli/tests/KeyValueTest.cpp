/*
 * Checks where SplitKeyValue cuts and when it refuses.
 */
#include "cli/KeyValue.h"

#include <gtest/gtest.h>

namespace {

using cli::KeyValue;
using cli::SplitKeyValue;

TEST(SplitKeyValue, SplitsAtTheFirstEquals) {
  EXPECT_EQ(SplitKeyValue("gain=-3"), (KeyValue{"gain", "-3"}));
  EXPECT_EQ(SplitKeyValue("key="), (KeyValue{"key", ""}));
  EXPECT_EQ(SplitKeyValue("a=b=c"), (KeyValue{"a", "b=c"}));
  // An empty key is accepted; only a missing equals sign gives no pair.
  EXPECT_EQ(SplitKeyValue("=v"), (KeyValue{"", "v"}));
  EXPECT_FALSE(SplitKeyValue("novalue"));
  EXPECT_FALSE(SplitKeyValue(""));
}

} // namespace
