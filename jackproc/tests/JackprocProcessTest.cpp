// The built program where no JACK server is needed: help, version, option errors, and a
// server that cannot be reached (the client library must not start one).

#include "JackprocRun.h"

#include "lumatrek.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace jackproctest;

// No server may be started, and the one asked for is a name that no test starts; closes are
// counted.
testsupport::Environment NoServer(const TempDir &dir) {
  return {{"JACK_NO_START_SERVER", "1"},
          {"JACK_DEFAULT_SERVER", UniqueServerName()},
          {"LD_PRELOAD", SETUP_FAULTS_LIBRARY},
          {"CLIENT_CLOSE_FILE", dir.File("closes")},
          {"ASAN_OPTIONS", SanitizerOptionsForPreload()}};
}

using Output = testsupport::Finished;

Output RunJackproc(const std::vector<std::string> &args) {
  TempDir dir;
  ChildOptions options;
  options.argv = {kJackproc};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = NoServer(dir);
  options.stdoutPipe = true;
  return testsupport::RunToEnd(options);
}

std::string HelpText() {
  std::ifstream file(JACKPROC_TEST_DATA "/jackproc_help.txt");
  std::stringstream text;
  text << file.rdbuf();
  std::string help = text.str();
  const auto fill = [&help](const std::string &placeholder, const std::string &by) {
    help.replace(help.find(placeholder), placeholder.size(), by);
  };
  fill("@VERSION@", lumatrek_GetVersion());
  fill("@PROGRAM@", kJackproc);
  return help;
}

TEST(JackprocProgram, HelpAndVersion) {
  const std::string version = std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion();
  std::string named = HelpText();
  const std::string current = "(current:lumatrek)";
  named.replace(named.find(current), current.size(), "(current:studio)");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, HelpText()},
      {{"--help", "-C", "studio"}, HelpText()},
      {{"-C", "studio", "-h"}, named},
      {{"-V"}, version + "\n"},
      {{"--version"}, version + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    const Output run = RunJackproc(c.args);
    ASSERT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST(JackprocProgram, OptionErrorsEndWithStatusOne) {
  const struct {
    std::vector<std::string> args;
    std::string error; // the program's own line, after getopt_long's where it writes one
  } cases[] = {
      {{"-x"}, " option x is unknown\n"},
      {{"-a", "gain"}, " option a needs key=value format\n"},
      {{"-m", ""}, " option m needs key=value format\n"},
      {{"-C", "studio", "-S"}, " option S is unknown\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    const Output run = RunJackproc(c.args);
    ASSERT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 1);
    EXPECT_TRUE(run.err.ends_with(c.error)) << run.err;
    EXPECT_EQ(run.err.find("jack_client_open"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The set-up fails before a client exists: nothing to close, and a failure for whatever
// supervises the program.
TEST(JackprocProgram, UnreachableServerIsAFailure) {
  TempDir dir;
  ChildOptions options;
  options.argv = {kJackproc,           "-vvvvv", "-D",
                  dir.Path().string(), "-j",     std::to_string(FreeTcpPort())};
  options.env = NoServer(dir);
  const testsupport::Finished end = testsupport::RunToEnd(options);
  ASSERT_TRUE(end.status.exited);
  EXPECT_EQ(end.status.code, 1);
  const std::string &log = end.err;
  const std::size_t open = log.find(" ERROR jack_client_open() failed, status = 0x11\n");
  ASSERT_NE(open, std::string::npos) << log;
  const std::size_t server = log.find(" ERROR Unable to connect to JACK server\n", open);
  ASSERT_NE(server, std::string::npos) << log;
  const std::size_t stopping = log.find(" VERB5 MAIN stopping\n", server);
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find(" VERB5 MAIN exiting now\n", stopping), std::string::npos) << log;
  EXPECT_EQ(log.find("JACK engine sample rate"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(dir.File("closes")), "0\n");
}

} // namespace
