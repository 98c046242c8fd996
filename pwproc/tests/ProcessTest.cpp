// The built pwproc where it ends without a daemon: help, version, option errors, a library of
// another format, and no PipeWire to connect to.

#include "PipeWireTestSupport.h"

#include "lumatrek.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using namespace pwproctest;

// Fills the help template with the library version and the program name, replacing only the first
// occurrence of each placeholder. A missing placeholder makes find return npos, and replace then
// throws std::out_of_range.
std::string Golden(const std::string &program) {
  std::string text = ReadFile(PWPROC_TEST_DATA "/pwproc_help.txt");
  const auto fill = [&text](const std::string &placeholder, const std::string &by) {
    text.replace(text.find(placeholder), placeholder.size(), by);
  };
  fill("@VERSION@", lumatrek_GetVersion());
  fill("@PROGRAM@", program);
  return text;
}

using Ended = testsupport::Finished;

// Starts the built program with its path followed by the given arguments and runs it to its end.
// It returns the exit status and both output streams.
Ended RunPwproc(const std::vector<std::string> &args, const Environment &env = {}) {
  ChildOptions options = Command({kPwproc}, env);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdoutPipe = true;
  return testsupport::RunToEnd(options);
}

TEST(PwprocProcess, HelpAndVersionOnStandardOutput) {
  const Ended help = RunPwproc({"-h"});
  EXPECT_TRUE(help.status.exited);
  EXPECT_EQ(help.status.code, 0);
  // The help text names the program by the path it was started with, which is kPwproc here.
  EXPECT_EQ(help.out, Golden(kPwproc));
  EXPECT_EQ(help.err, "");

  const Ended version = RunPwproc({"--version"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion() + "\n");
  EXPECT_EQ(version.err, "");
}

TEST(PwprocProcess, OptionErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each message must be the end of standard error. "--meta=" is reported under its short letter
  // m, and "-a gain" is refused because its value has no "=".
  const Case cases[] = {
      {{"-x"}, " option x is unknown\n"},
      {{"-S", "session"}, " option S is unknown\n"},
      {{"-v", "-j"}, " option j is unknown\n"},
      {{"-a", "gain"}, " option a needs key=value format\n"},
      {{"--meta="}, " option m needs key=value format\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.front());
    const Ended ended = RunPwproc(c.args);
    EXPECT_TRUE(ended.status.exited);
    EXPECT_EQ(ended.status.code, 1);
    // getopt_long's own diagnostic may come first.
    EXPECT_TRUE(ended.err.ends_with(c.error)) << ended.err;
    EXPECT_EQ(ended.out, "");
  }
}

TEST(PwprocProcess, LibraryOfAnotherRateEndsBeforeAnyPipeWireCall) {
  TempDir dir;
  const std::string log = dir.File("shim.log");
  // The shim makes the library report 44100. An empty shim log shows that pw_init never ran, so
  // the rate check ends the program before PipeWire is touched.
  const Ended ended =
      RunPwproc({}, WithShim({{"PWPROC_SHIM_SAMPLE_RATE", "44100"}, {"PWPROC_SHIM_LOG", log}}));
  EXPECT_TRUE(ended.status.exited);
  EXPECT_EQ(ended.status.code, 1);
  EXPECT_NE(ended.err.find(" ERROR Bad library sampling rate\n"), std::string::npos) << ended.err;
  EXPECT_EQ(ReadFile(log), "");
}

// PipeWire making no main loop or no filter is a failed connection, not a crash.
TEST(PwprocProcess, NoMainLoopOrFilterCannotConnect) {
  // The shim makes each function in turn return nothing, with an empty private runtime directory.
  // Both failures end with status 255 and the same message.
  for (const char *function : {"pw_main_loop_new", "pw_filter_new_simple"}) {
    SCOPED_TRACE(function);
    TempDir runtime;
    const Ended ended = RunPwproc({}, WithShim({{"PIPEWIRE_RUNTIME_DIR", runtime.Path().string()},
                                                {"PWPROC_SHIM_FAIL", function}}));
    EXPECT_TRUE(ended.status.exited);
    EXPECT_EQ(ended.status.code, 255);
    EXPECT_TRUE(ended.err.ends_with("can't connect\n")) << ended.err;
  }
}

// No daemon: the runtime directory is an empty folder of the test's own.
TEST(PwprocProcess, NoDaemonCannotConnectAndLeavesNoIconFile) {
  TempDir runtime;
  const std::string log = runtime.File("shim.log");
  const Ended ended = RunPwproc({"-v"}, WithShim({{"PIPEWIRE_RUNTIME_DIR", runtime.Path().string()},
                                                  {"XDG_RUNTIME_DIR", runtime.Path().string()},
                                                  {"PWPROC_SHIM_LOG", log}}));
  EXPECT_TRUE(ended.status.exited);
  EXPECT_EQ(ended.status.code, 255);
  EXPECT_TRUE(ended.err.ends_with("can't connect\n")) << ended.err;
  // The shim log must hold pw_init first, then the icon file it saw created. rfind at position 0
  // tests the prefix, and substr(5) strips "icon " to leave the path, which must be gone once the
  // program has ended.
  std::istringstream notes(ReadFile(log));
  std::string line;
  ASSERT_TRUE(std::getline(notes, line));
  EXPECT_EQ(line, "pw_init");
  ASSERT_TRUE(std::getline(notes, line));
  ASSERT_EQ(line.rfind("icon /tmp/png", 0), 0u) << line;
  EXPECT_FALSE(std::filesystem::exists(line.substr(5)));
}

} // namespace
