/*
 * Checks that the library's own reported format passes CheckLibraryFormat. Changed formats must
 * fail with the message for the first mismatching field, in the order rate, frame size, channels,
 * inputs, outputs.
 */
#include "frontend/LibraryFormat.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using frontend::CheckLibraryFormat;
using frontend::LibraryFormat;

TEST(CheckLibraryFormat, AcceptsTheLibrarysOwnFormat) {
  EXPECT_NO_THROW(CheckLibraryFormat(frontend::ReadLibraryFormat()));
}

TEST(CheckLibraryFormat, NamesTheFirstMismatchInCheckOrder) {
  struct Case {
    LibraryFormat format;
    const char *error;
  };
  // Later fields may also be wrong: the second case differs in four fields and must still name
  // only the sampling rate.
  const Case cases[] = {
      {{44100, 64, 2, 1, 1}, "Bad library sampling rate"},
      {{44100, 32, 1, 2, 2}, "Bad library sampling rate"},
      {{48000, 128, 2, 1, 1}, "Bad library frame size"},
      {{48000, 64, 1, 1, 1}, "Bad library channel count"},
      {{48000, 64, 2, 2, 0}, "Bad library input count"},
      {{48000, 64, 2, 1, 2}, "Bad library output count"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    try {
      CheckLibraryFormat(c.format);
      // Reached only when no exception was thrown, which counts as a failure of the case.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

} // namespace
