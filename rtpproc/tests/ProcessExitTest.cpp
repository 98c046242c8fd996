// Exit statuses and error lines of the built program, for the ways it can end without a run
// and for a run whose instance could not be made.

#include "ProcessTestSupport.h"
#include "testsupport/Sockets.h"

#include "lumatrek.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace rtpproctest;

// One run of the program in a fresh scratch directory: extra environment, arguments appended after
// the fixed prefix, the exit status it must end with, texts that must appear on standard error and
// whether standard error must stay empty.
struct ExitCase {
  const char *name;
  Environment env;
  std::vector<std::string> args;
  // Exit status the run must end with: 0 for help and version, 1 for option errors, 255 for
  // configurations refused after the options are read.
  int code;
  // Texts that standard error must hold.
  std::vector<std::string> errors;
  bool silent = false; // nothing at all on standard error
};

TEST(RtpprocExit, StatusesForHelpVersionErrorsAndRefusedConfigurations) {
  // The expected version line is built from the library's own version call, so it follows
  // whichever library is linked; -V must print exactly this line and -h must begin with it.
  const std::string version = std::string("TARNIX LUMATREK.ZT Version ") + lumatrek_GetVersion();
  const ExitCase cases[] = {
      {"help", {}, {"-h"}, 0, {}, true},
      {"version", {}, {"-V"}, 0, {}, true},
      {"unknown option", {}, {"-x"}, 1, {" option x is unknown"}},
      {"missing argument", {}, {"-p"}, 1, {" option p is unknown"}},
      {"parameter without =", {}, {"-a", "gain"}, 1, {" option a needs key=value format"}},
      {"Livewire bind address", {{"RTP_BIND_IP", "1000"}}, {}, 1, {}, true},
      {"auxiliary output in RTP mode",
       {},
       {"-X", "prelimiter"},
       255,
       {"ERROR Auxiliary output can only be used with raw or test mode"}},
      {"unknown auxiliary output",
       {},
       {"-r", "-X", "nope"},
       255,
       {"ERROR Auxiliary output ID 'nope' does not exist"}},
      {"one-channel stream",
       {},
       {"-c", "1"},
       255,
       {"ERROR Nb Channels mismatch ! 1. Must be 2", "ERROR Error configuring input, quitting"}},
      {"test mode with another chunk",
       {},
       {"-T", "0", "-f", "32"},
       255,
       {"ERROR Error configuring input, quitting"}},
      {"election without namespace",
       {{"LEADERELECTION_LEASENAME", "lease"}},
       {},
       255,
       {"ERROR LEADERELECTION_LEASENAME is set, but not LEADERELECTION_NAMESPACE, can not "
        "continue."}},
      {"election outside a cluster",
       {{"LEADERELECTION_LEASENAME", "lease"}, {"LEADERELECTION_NAMESPACE", "media"}},
       {},
       255,
       {"ERROR Leader Election is available only inside Kubernetes, can not continue."}},
      {"election without the cluster's port",
       {{"LEADERELECTION_LEASENAME", "lease"},
        {"LEADERELECTION_NAMESPACE", "media"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       {},
       255,
       {"Leader Election: unable to load in-cluster config",
        "ERROR Leader election could not start, can not continue."}},
      {"election duration without a unit",
       {{"LEADERELECTION_LEASENAME", "lease"},
        {"LEADERELECTION_NAMESPACE", "media"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"LEADERELECTION_LEASEDURATION", "3"}},
       {},
       255,
       {"ERROR LEADERELECTION_LEASEDURATION \"3\" is not a duration (such as 3s or 500ms), can "
        "not continue."}},
      {"election duration that is no number",
       {{"LEADERELECTION_LEASENAME", "lease"},
        {"LEADERELECTION_NAMESPACE", "media"},
        {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
        {"LEADERELECTION_RETRYPERIOD", "abc"}},
       {},
       255,
       {"ERROR LEADERELECTION_RETRYPERIOD \"abc\" is not a duration (such as 3s or 500ms), can "
        "not continue."}},
  };
  // Each case gets its own directory and control port, so no case sees files or ports left by
  // another.
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildOptions options;
    // The free TCP port keeps the control port of this run apart from other test processes; the
    // case's own arguments are added after this prefix.
    options.argv = {kRtpproc, "-D", dir.Path(), "-j", std::to_string(FreeTcpPort())};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = c.env;
    // Standard output goes to a file so it can be compared once the program has ended; standard
    // error comes back in end.err.
    options.stdoutPath = dir.File("out");
    const Finished end = RunToEnd(options);
    // A run killed by a signal has no exit code to compare; ASSERT leaves the whole test, so the
    // remaining cases are not run.
    ASSERT_TRUE(end.status.exited);
    EXPECT_EQ(end.status.code, c.code);
    for (const std::string &error : c.errors) {
      // A substring search, so each text may sit anywhere in the log and the texts may come in any
      // order.
      EXPECT_NE(end.err.find(error), std::string::npos) << error << "\n" << end.err;
    }
    // The silent cases list no texts, so this emptiness check is the only one made on their
    // standard error.
    if (c.silent) {
      EXPECT_EQ(end.err, "");
    }
    // The expected output is chosen by the exact argument list: only a lone -V or -h may write to
    // standard output, and every other case must leave it empty.
    if (c.args == std::vector<std::string>{"-V"}) {
      EXPECT_EQ(ReadFile(dir.File("out")), version + "\n");
    } else if (c.args == std::vector<std::string>{"-h"}) {
      // rfind starting at position 0 can only match at offset 0, so this checks that the help text
      // starts with the version line followed by "<binary> [-v]".
      EXPECT_EQ(ReadFile(dir.File("out")).rfind(version + "\n" + kRtpproc + " [-v]", 0), 0u);
    } else {
      EXPECT_EQ(ReadFile(dir.File("out")), "");
    }
  }
}

// Start-up failures that only show once the engine runs: an instance that cannot be made (its
// control or web port is taken), a receive session that cannot be set up. Each says so and
// ends with 255, as the configuration errors do, so that a service manager restarts it.
TEST(RtpprocExit, FailuresToStartEndWith255) {
  // Binding port 0 lets the system pick a free port, and the listener keeps it taken for the whole
  // test, so passing it as -j or -w makes the program's own bind fail.
  const testsupport::TcpListener taken(0, testsupport::kAnyAddress);
  const std::string takenPort = std::to_string(taken.Port());
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"control port in use",
       {"-r", "-j", takenPort},
       {"FATAL Error creating the process, aborting", "ERROR Failed to create instance",
        "INFO  Audio ended status -1\n"}},
      {"web port in use",
       {"-r", "-j", std::to_string(FreeTcpPort()), "-w", takenPort},
       {"FATAL Error starting web server, aborting", "INFO  Audio ended status -1\n"}},
      {"odd port base",
       {"-p", "23001", "-j", std::to_string(FreeTcpPort())},
       {"FATAL ERROR: creating RTP receiver: The port base must be even",
        "INFO  Audio ended status -1\n"}},
      {"receive address not of this host",
       {"-i", "192.0.2.1", "-p", std::to_string(FreeUdpPortPair()), "-j",
        std::to_string(FreeTcpPort())},
       {"FATAL ERROR: creating RTP receiver: Cannot bind the RTP socket",
        "INFO  Audio ended status -1\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> argv{kRtpproc, "-D", dir.Path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Finished end = RunToEnd(Command(argv, {{"SCHED_PRIO", "0"}}));
    ASSERT_TRUE(end.status.exited);
    // Every case ends with 255 even though the log reports "Audio ended status -1".
    EXPECT_EQ(end.status.code, 255);
    for (const std::string &error : c.errors) {
      EXPECT_NE(end.err.find(error), std::string::npos) << error << "\n" << end.err;
    }
  }
}

// Raw mode ends with 0 only at the end of its input: an input that cannot be read, an output
// that fails and an output closed from the start end with 255 and one line that says why.
TEST(RtpprocExit, RawModeEndsWith255WhenItsInputOrOutputFails) {
  TempDir dir;
  const std::string audio = dir.File("audio.f32");
  {
    std::ofstream out(audio, std::ios::binary);
    // 65536 zero bytes of float32 stereo are 8192 silent frames, a whole number of 64-frame
    // chunks, so raw mode reaches the end of its input with nothing left over.
    const std::string silence(64 * 1024, '\0');
    out << silence;
  }
  struct Case {
    const char *name;
    std::string stdinPath;
    std::string stdoutPath;
    bool closeStdout;
    int code;
    std::string line; // once on standard error
  };
  // "/" opens as a directory but cannot be read, and every write to /dev/full fails, so each case
  // fails only on the side it names.
  const Case cases[] = {
      {"input read to its end", audio, dir.File("out"), false, 0, "INFO  Audio ended status 0\n"},
      {"input that cannot be read", "/", dir.File("out"), false, 255,
       "ERROR Failed to read audio input"},
      {"output on a full disk", audio, "/dev/full", false, 255,
       "ERROR Failed to write audio output"},
      {"output closed from the start", audio, "", true, 255,
       "ERROR Standard output is closed, raw mode has nowhere to write"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options =
        Command({kRtpproc, "-r", "-D", dir.Path(), "-j", std::to_string(FreeTcpPort())});
    options.stdinPath = c.stdinPath;
    options.stdoutPath = c.stdoutPath;
    options.closeStdout = c.closeStdout;
    const Finished end = RunToEnd(options);
    ASSERT_TRUE(end.status.exited);
    EXPECT_EQ(end.status.code, c.code);
    const std::size_t at = end.err.find(c.line);
    EXPECT_NE(at, std::string::npos) << end.err;
    // The second search starts after the first match, so finding the line again means it was
    // logged more than once.
    EXPECT_EQ(end.err.find(c.line, at + 1), std::string::npos) << "said more than once";
  }
}

// Descriptors 0 and 1 closed at start are taken by /dev/null before the program opens anything
// of its own: none of its sockets or event descriptors can get a number that stands for
// standard input or output.
TEST(RtpprocExit, ClosedStandardDescriptorsAreKeptForNothing) {
  TempDir dir;
  ChildOptions options =
      Command({kRtpproc, "-i", "127.0.0.1", "-p", std::to_string(FreeUdpPortPair()), "-j",
               std::to_string(FreeTcpPort()), "-D", dir.Path()},
              {{"SCHED_PRIO", "0"}});
  options.closeStdin = true;
  options.closeStdout = true;
  ChildProcess child(options);
  // The program waits for its stream only after its sockets are open, so by this line any
  // descriptor it opened would already show under /proc.
  ASSERT_TRUE(child.AwaitStderr(" Waiting to receive RTP to configure RTP sender"))
      << child.Stderr();
  for (const int fd : {0, 1}) {
    std::error_code error;
    // The link under /proc/<pid>/fd names what each descriptor refers to; if it cannot be read,
    // error is set and target stays empty, so the check fails instead of throwing.
    const std::filesystem::path target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(child.Pid()) + "/fd/" + std::to_string(fd), error);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
  }
  // A run that is still waiting for its stream must end with 0 on SIGTERM.
  child.Signal(SIGTERM);
  const ExitStatus status = child.Wait();
  ASSERT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

// Verbosity 4: the version line at INFO and none of the startup texts; -vv shows them after it.
TEST(RtpprocExit, StartupTextsFollowTheVersionLineAtVerb2) {
  TempDir dir;
  // Setting the payload and the destination port makes the program log both values at VERB2.
  const Environment env{{"RTP_PAYLOAD", "97"}, {"RTP_DEST_PORT", "6000"}};
  for (const bool verbose : {false, true}) {
    std::vector<std::string> argv{kRtpproc,   "-r", "-D",
                                  dir.Path(), "-j", std::to_string(FreeTcpPort())};
    if (verbose) {
      argv.push_back("-vv");
    }
    const Finished end = RunToEnd(Command(argv, env));
    ASSERT_EQ(end.status.code, 0);
    // Both runs must log the version line at INFO, whatever their verbosity.
    const std::size_t versionAt = end.err.find("INFO  TARNIX LUMATREK.ZT Version ");
    ASSERT_NE(versionAt, std::string::npos);
    const std::size_t destAt = end.err.find("VERB2 ENV RTP dest port 6000\n");
    const std::size_t payloadAt = end.err.find("VERB2 ENV RTP payload 97\n");
    if (verbose) {
      EXPECT_LT(versionAt, destAt);
      EXPECT_LT(destAt, payloadAt);
      // npos is the largest size_t, so the two comparisons above would also pass if the lines were
      // missing; with destAt < payloadAt, checking payloadAt here proves that both lines were
      // found.
      EXPECT_NE(payloadAt, std::string::npos);
    } else {
      EXPECT_EQ(destAt, std::string::npos);
      // At the default verbosity no line at any VERB level may appear, not only these two.
      EXPECT_EQ(end.err.find("VERB"), std::string::npos);
    }
  }
}

} // namespace
