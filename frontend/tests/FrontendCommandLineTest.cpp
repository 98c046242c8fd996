/*
 * Tests the settings stage of both front-ends through Load, which runs it as "proc" on a given
 * environment and argument list. Each test checks the resulting settings, start-up texts, log,
 * output and status. An empty status means the program goes on, and a value means it ends with
 * that status.
 */
#include "frontend/FrontendCommandLine.h"

#include "FrontendTestSupport.h"
#include "lumatrek.h"

#include <cli/BuildShortOptions.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace {

using namespace frontend;
using namespace frontendtest;

TEST(LongOptions, GiveEachProgramItsShortOptionString) {
  // Letters followed by a colon take an argument. The JACK-like program has one more, "S:",
  // because it describes a session option.
  EXPECT_EQ(cli::BuildShortOptions(LongOptions(kPipeWireLike)), "hVj:D:N:O:a:m:Rrw:s:C:v");
  EXPECT_EQ(cli::BuildShortOptions(LongOptions(kJackLike)), "hVj:D:N:O:a:m:Rrw:s:C:S:v");
}

TEST(LoadSettings, DefaultsWithoutEnvironmentAndOptions) {
  for (const FrontendProgram *program : {&kPipeWireLike, &kJackLike}) {
    // No environment and no options: every field keeps its built-in default, and nothing is logged
    // or queued as a start-up text.
    const StageRun run = Load(*program, {}, {});
    ASSERT_FALSE(run.status);
    const FrontendSettings &s = run.settings;
    EXPECT_EQ(s.storePath, "/usr/share/tarnix/lumatrek");
    EXPECT_EQ(s.jsonPort, 0);
    EXPECT_EQ(s.httpPort, 0);
    EXPECT_EQ(s.httpsPort, 0);
    EXPECT_EQ(s.verbosity, plog::info);
    EXPECT_EQ(s.clientName, program->defaultClientName);
    EXPECT_EQ(s.session, "");
    EXPECT_TRUE(s.parameters.empty());
    EXPECT_TRUE(s.startupMessages.empty());
    EXPECT_TRUE(run.log.empty());
  }
}

TEST(LoadSettings, EnvironmentValuesAndTheirStartupTexts) {
  // PROC_PORT overflows the 16-bit field, HTTP_PORT has trailing junk, and HTTPS_PORT is empty and
  // so is skipped with no start-up text. STATE_DIR is empty and still taken.
  const StageRun run = Load(kPipeWireLike,
                            {{"STATE_DIR", ""},
                             {"PROC_PORT", "70000"},
                             {"HTTP_PORT", "8080x"},
                             {"HTTPS_PORT", ""},
                             {"PROC_VERB", "-vvv"}},
                            {});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.settings.storePath, "");
  EXPECT_EQ(run.settings.jsonPort, 4464); // 16 bits kept
  EXPECT_EQ(run.settings.httpPort, 8080);
  EXPECT_EQ(run.settings.httpsPort, 0);
  EXPECT_EQ(run.settings.verbosity, plog::verbose3);
  EXPECT_EQ(run.settings.startupMessages,
            (std::vector<std::string>{"ENV proc port 70000", "ENV http port 8080x",
                                      "ENV PROC_VERB -vvv"}));
}

TEST(LoadSettings, UnknownVerbosityTextWarnsAndKeepsInfo) {
  const StageRun run = Load(kPipeWireLike, {{"PROC_VERB", "-vvvvvvv"}}, {});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.settings.verbosity, plog::info);
  EXPECT_EQ(run.log, (std::vector<std::string>{"WARN  ENV PROC_VERB unknown -vvvvvvv"}));
  EXPECT_EQ(run.settings.startupMessages, (std::vector<std::string>{"ENV PROC_VERB -vvvvvvv"}));
}

TEST(LoadSettings, OptionsOverrideTheEnvironment) {
  // The options disagree with the environment on every value they share, so each expected value
  // below shows that the option wins. "ignored-word" is a non-option argument and causes no error.
  const StageRun run =
      Load(kJackLike, {{"PROC_PORT", "6000"}, {"STATE_DIR", "/env"}, {"PROC_VERB", "-v"}},
           {"-j",
            "70000",
            "--store=/opt",
            "-N",
            "state.json",
            "-O",
            "onair.json",
            "-a",
            "=x",
            "--param",
            "k=",
            "-m",
            "name=studio=a",
            "-R",
            "-r",
            "-w",
            "8080",
            "--https",
            "8443",
            "-C",
            "client",
            "--session",
            "s1",
            "-v",
            "-v",
            "ignored-word"});
  ASSERT_FALSE(run.status);
  const FrontendSettings &s = run.settings;
  // On the command line "70000" becomes 65535, while the same text from the environment keeps 4464
  // (70000 - 65536).
  EXPECT_EQ(s.jsonPort, 65535);
  EXPECT_EQ(s.storePath, "/opt");
  EXPECT_EQ(s.stateFilename, "state.json");
  EXPECT_EQ(s.stateOnAir, "onair.json");
  // Only the first '=' splits a pair, so keys and values may be empty and a value may itself
  // contain '='.
  EXPECT_EQ(s.parameters, (cli::KeyValueList{{"", "x"}, {"k", ""}}));
  EXPECT_EQ(s.metadata, (cli::KeyValueList{{"name", "studio=a"}}));
  EXPECT_TRUE(s.storageReadOnly);
  EXPECT_TRUE(s.stateReadOnly);
  EXPECT_EQ(s.httpPort, 8080);
  EXPECT_EQ(s.httpsPort, 8443);
  EXPECT_EQ(s.clientName, "client");
  EXPECT_EQ(s.session, "s1");
  EXPECT_EQ(s.verbosity, plog::verbose3);
}

TEST(LoadSettings, NumbersAndVerbosityAtTheirLimits) {
  std::vector<std::string> eight(8, "-v");
  // Eight -v flags, then a port text that is not a number and a negative port.
  eight.insert(eight.end(), {"-j", "abc", "-w", "-1"});
  const StageRun run = Load(kPipeWireLike, {}, eight);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.settings.verbosity, plog::debug);
  // "abc" gives no number, so the port stays 0.
  EXPECT_EQ(run.settings.jsonPort, 0);
  // Extraction into an unsigned type takes -1 as its largest value, kept in 32 bits.
  EXPECT_EQ(run.settings.httpPort, -1);
}

struct ErrorCase {
  const char *name;
  const FrontendProgram *program;
  std::vector<std::string> args;
  // A test case compares the whole error stream with this text.
  std::string error; // the line after getopt_long's own diagnostic
};

TEST(LoadSettings, OptionErrorsEndWithStatusOne) {
  // Errors include the JACK-only S option given to the PipeWire-like program, and -j with no
  // argument at the end. Both are reported as unknown, and an unknown long option is reported with
  // an empty letter.
  const ErrorCase cases[] = {
      {"unknown letter", &kPipeWireLike, {"-x"}, " option x is unknown\n"},
      {"no session option without the session",
       &kPipeWireLike,
       {"-S", "s"},
       " option S is unknown\n"},
      {"missing argument last", &kPipeWireLike, {"-v", "-j"}, " option j is unknown\n"},
      {"unknown long option", &kJackLike, {"--nope"}, " option  is unknown\n"},
      {"parameter without =", &kJackLike, {"-a", "k"}, " option a needs key=value format\n"},
      {"empty parameter", &kPipeWireLike, {"-a", ""}, " option a needs key=value format\n"},
      {"metadata without =",
       &kPipeWireLike,
       {"--meta", "name"},
       " option m needs key=value format\n"},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    const StageRun run = Load(*c.program, {}, c.args);
    // Every option error ends the stage with status 1 and writes nothing to standard output.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out, "");
  }
}

TEST(LoadSettings, VersionEndsWithStatusZero) {
  // -V ends the stage at once, so the unknown -x after it is never reported.
  const StageRun run = Load(kPipeWireLike, {}, {"-V", "-x"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion() + "\n");
  EXPECT_EQ(run.err, "");
}

} // namespace
