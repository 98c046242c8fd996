/*
 * Checks the exact text of the option diagnostics, which key=value arguments get appended, and
 * which verbosity strings are accepted.
 */
#include "cli/OptionErrors.h"
#include "cli/Verbosity.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(OptionErrors, NameTheLetterGiven) {
  std::ostringstream err;
  cli::ReportUnknownOption(err, 'x');
  cli::ReportUnknownOption(err, 0); // an unknown long option has no letter
  // The case without a letter leaves two spaces between "option" and "is".
  EXPECT_EQ(err.str(), " option x is unknown\n option  is unknown\n");
}

TEST(OptionErrors, KeyValueOptionsAppendOrRefuse) {
  std::ostringstream err;
  cli::KeyValueList list;
  EXPECT_TRUE(cli::AddKeyValueOption('a', "k=v=w", list, err));
  EXPECT_TRUE(cli::AddKeyValueOption('a', "=x", list, err));
  EXPECT_FALSE(cli::AddKeyValueOption('m', "k", list, err));
  EXPECT_FALSE(cli::AddKeyValueOption('a', "", list, err));
  // Refused arguments append nothing, so only the two accepted pairs remain, in call order.
  EXPECT_EQ(list, (cli::KeyValueList{{"k", "v=w"}, {"", "x"}}));
  EXPECT_EQ(err.str(), " option m needs key=value format\n option a needs key=value format\n");
}

TEST(VerbosityFromText, OneToSixLettersOnly) {
  EXPECT_EQ(cli::VerbosityFromText("-v"), 5);
  EXPECT_EQ(cli::VerbosityFromText("-vvvvvv"), 10);
  EXPECT_FALSE(cli::VerbosityFromText("-vvvvvvv"));
  EXPECT_FALSE(cli::VerbosityFromText("v"));
  // A trailing space fails, since the match must be exact.
  EXPECT_FALSE(cli::VerbosityFromText("-v "));
  EXPECT_FALSE(cli::VerbosityFromText(""));
}

} // namespace
