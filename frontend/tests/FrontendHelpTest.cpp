/*
 * Compares the printed help of each front-end with the golden PipeWire text. Each case edits the
 * golden text with a map of replaced lines and a map of inserted lines, then loads settings with
 * its environment and arguments. The help must show the values in force when -h is met.
 */
#include "frontend/FrontendHelp.h"
#include "frontend/FrontendCommandLine.h"

#include "FrontendTestSupport.h"
#include "lumatrek.h"
#include "testsupport/TextLines.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace frontend;
using namespace frontendtest;
using testsupport::SplitLines;

// pwproc's help at built-in defaults, for a program invoked as "proc".
std::vector<std::string> Golden() {
  // Substitutes the library's version and the program name into the golden file's placeholders.
  return testsupport::GoldenLines(FRONTEND_TEST_DATA "/pwproc_help.txt",
                                  {{"@VERSION@", lumatrek_GetVersion()}, {"@PROGRAM@", "proc"}});
}

struct HelpCase {
  const char *name;
  const FrontendProgram *program;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  // Lines (numbered from 1) that differ from pwproc's golden help.
  std::map<int, std::string> changed;
  // Lines inserted after the given line number.
  std::map<int, std::string> inserted;
};

// In the third case, -C and -s come before -h and show up in the help. -w 8080 and -j 7000 come
// after it, so the HTTP line keeps its default and the JSON lines show PROC_PORT=6000. The fourth
// case moves -w before -h, and then it appears.
const HelpCase kCases[] = {
    {"pwproc defaults", &kPipeWireLike, {}, {"-h"}, {}, {}},
    {"jackproc: its name line and the session line",
     &kJackLike,
     {},
     {"--help"},
     {{3, "  -C, --name=jack_name          JACK client name (current:lumatrek)"}},
     {{3, "  -S, --session=jack_session    JACK session name"}}},
    {"values in force when the help is met",
     &kPipeWireLike,
     {{"PROC_VERB", "-vvvvvvv"}, {"PROC_PORT", "6000"}, {"STATE_DIR", ""}},
     {"-C", "studio", "-s", "8443", "-h", "-w", "8080", "-j", "7000"},
     {{3, "  -C, --name=pw_name            PipeWire client name (current:studio)"},
      {4, "  -v, --verbose                 Increase verbose level (default PROC_VERB=-vvvvvvv)"},
      {5, "  -j, --jsonport=port           Port for TCP JSON (default: PROC_PORT=6000)"},
      {6, "  -D, --store=storepath         Storage path (default: STATE_DIR=)"},
      {14, "  -s, --https=https_port        Port to listen for HTTPS (current:8443)"},
      {20, "To JSON: rlwrap telnet 0 6000"}},
     {}},
    {"a later option counts once it comes first",
     &kJackLike,
     {},
     {"-w", "8080", "-h"},
     {{3, "  -C, --name=jack_name          JACK client name (current:lumatrek)"},
      {13, "  -w, --http=http_port          Port to listen for HTTP (current:8080)"}},
     {{3, "  -S, --session=jack_session    JACK session name"}}},
};

TEST(Help, ShowsTheSettingsInForceLineForLine) {
  for (const HelpCase &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = Golden();
    for (const auto &[number, line] : c.changed) {
      // Replacements are applied first and use the golden file's 1-based line numbers.
      expected.at(number - 1) = line;
    }
    for (auto it = c.inserted.rbegin(); it != c.inserted.rend(); ++it) {
      expected.insert(expected.begin() + it->first, it->second);
    }
    const StageRun run = Load(*c.program, c.env, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(SplitLines(run.out), expected);
    // The output must also end with a newline, which SplitLines alone would not show.
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.err, "");
  }
}

TEST(Help, HasThirtyOneLinesAndOneMoreWithTheSessionOption) {
  for (const FrontendProgram *program : {&kPipeWireLike, &kJackLike}) {
    std::ostringstream out;
    PrintHelp(out, "p", *program, DefaultSettings(*program), nullptr);
    // The JACK-like program has session help text, and that gives the one extra line.
    EXPECT_EQ(SplitLines(out.str()).size(), program->sessionHelp ? 32u : 31u);
  }
}

} // namespace
