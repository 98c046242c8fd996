/*
 * Checks the colour and plain console appenders by redirecting stderr to either a pseudo-terminal
 * or a memory file. writeOne sends a fixed ReplayEntry through an appender and returns what
 * TxtFormatterMilli makes of the same entry, so the expected text comes from the formatter itself.
 * On a terminal, the colour appender wraps the line in its severity's colour and a trailing reset.
 * On a file, and with the plain appender in either case, only the line is written. The last test
 * shows the terminal check happens when the appender is built, not on each write.
 */
#include "testsupport/StderrRedirect.h"

#include "plog/ColorConsoleAppender.h"
#include "plog/ConsoleAppender.h"
#include "plog/ReplayRecord.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using testsupport::MemFile;
using testsupport::PseudoTerminal;
using testsupport::StderrRedirect;
using ColorAppender = plog::ColorConsoleAppender<plog::TxtFormatterMilli, true>;
using PlainAppender = plog::ConsoleAppender<plog::TxtFormatterMilli, true>;

// Follows every line on a terminal, including severities that have no colour.
constexpr const char *reset = "\033[0m\033[0K";

plog::detail::ReplayEntry entryOf(plog::Severity severity) {
  plog::detail::ReplayEntry e;
  // A fixed time makes a second formatting of the entry give exactly the text the appender wrote.
  e.time = {1772694249, 42000};
  e.severity = severity;
  e.message = "line of severity " + std::to_string(severity);
  return e;
}

// Writes one record of each severity through appender and returns what each produced.
std::string writeOne(plog::IAppender &appender, plog::Severity severity) {
  const plog::detail::ReplayEntry e = entryOf(severity);
  appender.write(plog::detail::ReplayRecord(e));
  // Formats a second ReplayRecord of the same entry. Since the time is fixed, the result equals
  // the appender's text.
  return plog::TxtFormatterMilli::format(plog::detail::ReplayRecord(e));
}

TEST(ColorConsoleAppender, ColoursEachSeverityOnATerminal) {
  const struct {
    plog::Severity severity;
    const char *colour;
  } cases[] = {
      {plog::fatal, "\033[97m\033[41m"},
      {plog::error, "\033[91m"},
      {plog::warning, "\033[93m"},
      {plog::info, "\033[97m"},
      {plog::verbose, "\033[96m"},
      {plog::verbose2, "\033[95m"},
      {plog::verbose3, "\033[36m"},
      {plog::verbose4, "\033[35m"},
      {plog::verbose5, "\033[94m"},
      {plog::debug, "\033[90m"},
      {plog::none, ""},
      {11, ""},
      {-1, ""},
  };
  PseudoTerminal terminal;
  for (const auto &c : cases) {
    std::string line;
    {
      // Each case builds a fresh appender while stderr is the terminal, and ends the block before
      // reading.
      const StderrRedirect redirect(terminal.slave());
      ColorAppender appender;
      line = writeOne(appender, c.severity);
    }
    // The colour before the line, the reset after its line end; no colour, still a reset.
    EXPECT_EQ(terminal.read(), std::string(c.colour) + line + reset) << c.severity;
  }
}

TEST(ColorConsoleAppender, WritesNoEscapeOffATerminal) {
  MemFile file;
  std::string expected;
  {
    const StderrRedirect redirect(file.fd());
    ColorAppender appender;
    // The range includes -1 and 11, one step outside the named severities on each side.
    for (plog::Severity s = -1; s <= 11; ++s) {
      expected += writeOne(appender, s);
    }
  }
  EXPECT_EQ(file.read(), expected);
}

TEST(ConsoleAppender, NeverColours) {
  PseudoTerminal terminal;
  std::string expected;
  {
    const StderrRedirect redirect(terminal.slave());
    PlainAppender appender;
    expected = writeOne(appender, plog::error);
  }
  EXPECT_EQ(terminal.read(), expected);
}

TEST(ColorConsoleAppender, AsksForTheTerminalOnlyOnce) {
  PseudoTerminal terminal;
  MemFile file;
  // Optional lets each appender be built under one redirect and used later under another.
  std::optional<ColorAppender> madeOnFile;
  std::optional<ColorAppender> madeOnTerminal;
  {
    const StderrRedirect redirect(file.fd());
    madeOnFile.emplace();
  }
  {
    const StderrRedirect redirect(terminal.slave());
    madeOnTerminal.emplace();
  }

  std::string line;
  {
    const StderrRedirect redirect(terminal.slave());
    // Built while stderr was a file, it writes no colour even though stderr is now a terminal.
    line = writeOne(*madeOnFile, plog::error);
  }
  EXPECT_EQ(terminal.read(), line);
  {
    const StderrRedirect redirect(file.fd());
    line = writeOne(*madeOnTerminal, plog::error);
  }
  // Built on the terminal, it keeps colouring after stderr has become a file.
  EXPECT_EQ(file.read(), std::string("\033[91m") + line + reset);
}

} // namespace
