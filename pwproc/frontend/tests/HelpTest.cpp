/*
 * Checks the help line for line against a golden file of pwproc's help at built-in defaults. Each
 * case runs the whole settings stage with a fake environment and argv. It describes its expected
 * output as golden lines, some replaced and some inserted. A second test checks the line counts.
 */
#include "frontend/Help.h"
#include "frontend/CommandLine.h"

#include "FrontendTestSupport.h"
#include "lumatrek.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace frontend;
using namespace frontendtest;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// pwproc's help at built-in defaults, for a program invoked as "proc".
std::vector<std::string> Golden() {
  std::ifstream file(FRONTEND_TEST_DATA "/pwproc_help.txt");
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> lines = Lines(text.str());
  // Replaces the first occurrence only; a missing placeholder makes replace throw
  // std::out_of_range, which fails the test.
  const auto fill = [](std::string &line, const std::string &placeholder, const std::string &by) {
    line.replace(line.find(placeholder), placeholder.size(), by);
  };
  fill(lines.at(0), "@VERSION@", lumatrek_GetVersion());
  fill(lines.at(1), "@PROGRAM@", "proc");
  return lines;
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
    // Replacements use golden numbering, so they run before any insertion shifts the lines.
    for (const auto &[number, line] : c.changed) {
      expected.at(number - 1) = line;
    }
    // Inserting from the highest number down keeps the lower insertion points in golden numbering.
    for (auto it = c.inserted.rbegin(); it != c.inserted.rend(); ++it) {
      expected.insert(expected.begin() + it->first, it->second);
    }
    FakeEnvironment environment{c.env};
    std::ostringstream out;
    std::ostringstream err;
    Arguments arguments("proc", c.args);
    FrontendSettings settings;
    EXPECT_EQ(LoadSettings(arguments.argc(), arguments.argv(), *c.program, settings,
                           cli::SettingsIo{.env = environment.Lookup(), .out = &out, .err = &err}),
              0);
    EXPECT_EQ(Lines(out.str()), expected);
    // Lines() drops the final line end, so the last character is checked on its own.
    EXPECT_EQ(out.str().back(), '\n');
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Help, HasThirtyOneLinesAndOneMoreWithTheSessionOption) {
  for (const FrontendProgram *program : {&kPipeWireLike, &kJackLike}) {
    std::ostringstream out;
    PrintHelp(out, "p", *program, DefaultSettings(*program), nullptr);
    // Printed at defaults with no PROC_VERB, so only the session line can change the count.
    EXPECT_EQ(Lines(out.str()).size(), program->sessionHelp ? 32u : 31u);
  }
}

} // namespace
