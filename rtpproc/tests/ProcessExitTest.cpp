// Exit statuses and error lines of the built program, for the ways it can end without a run
// and for a run whose instance could not be made.

#include "ProcessTestSupport.h"

#include "lumatrek.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rtpproctest;

struct ExitCase {
  const char *name;
  Environment env;
  std::vector<std::string> args;
  int code;
  // Texts that standard error must hold.
  std::vector<std::string> errors;
  bool silent = false; // nothing at all on standard error
};

TEST(RtpprocExit, StatusesForHelpVersionErrorsAndRefusedConfigurations) {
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
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildOptions options;
    options.argv = {kRtpproc, "-D", dir.Path(), "-j", std::to_string(FreeTcpPort())};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = c.env;
    options.stdoutPath = dir.File("out");
    const Finished end = RunToEnd(options);
    ASSERT_TRUE(end.status.exited);
    EXPECT_EQ(end.status.code, c.code);
    for (const std::string &error : c.errors) {
      EXPECT_NE(end.err.find(error), std::string::npos) << error << "\n" << end.err;
    }
    if (c.silent) {
      EXPECT_EQ(end.err, "");
    }
    if (c.args == std::vector<std::string>{"-V"}) {
      EXPECT_EQ(ReadFile(dir.File("out")), version + "\n");
    } else if (c.args == std::vector<std::string>{"-h"}) {
      EXPECT_EQ(ReadFile(dir.File("out")).rfind(version + "\n" + kRtpproc + " [-v]", 0), 0u);
    } else {
      EXPECT_EQ(ReadFile(dir.File("out")), "");
    }
  }
}

// An instance that cannot be made (its control port is taken) leaves nothing to run: the
// program says so and still ends normally.
TEST(RtpprocExit, NoInstanceEndsWithStatusZero) {
  BoundSocket taken(SOCK_STREAM, 0);
  ASSERT_TRUE(taken.Bound());
  TempDir dir;
  const Finished end =
      RunToEnd(Command({kRtpproc, "-r", "-D", dir.Path(), "-j", std::to_string(taken.Port())}));
  ASSERT_TRUE(end.status.exited);
  EXPECT_EQ(end.status.code, 0);
  EXPECT_NE(end.err.find("FATAL Error creating the process, aborting"), std::string::npos);
  EXPECT_NE(end.err.find("ERROR Failed to create instance"), std::string::npos);
  EXPECT_NE(end.err.find("INFO  Audio ended status -1\n"), std::string::npos) << end.err;
}

// Verbosity 4: the version line at INFO and none of the startup texts; -vv shows them after it.
TEST(RtpprocExit, StartupTextsFollowTheVersionLineAtVerb2) {
  TempDir dir;
  const Environment env{{"RTP_PAYLOAD", "97"}, {"RTP_DEST_PORT", "6000"}};
  for (const bool verbose : {false, true}) {
    std::vector<std::string> argv{kRtpproc,   "-r", "-D",
                                  dir.Path(), "-j", std::to_string(FreeTcpPort())};
    if (verbose) {
      argv.push_back("-vv");
    }
    const Finished end = RunToEnd(Command(argv, env));
    ASSERT_EQ(end.status.code, 0);
    const std::size_t versionAt = end.err.find("INFO  TARNIX LUMATREK.ZT Version ");
    ASSERT_NE(versionAt, std::string::npos);
    const std::size_t destAt = end.err.find("VERB2 ENV RTP dest port 6000\n");
    const std::size_t payloadAt = end.err.find("VERB2 ENV RTP payload 97\n");
    if (verbose) {
      EXPECT_LT(versionAt, destAt);
      EXPECT_LT(destAt, payloadAt);
      EXPECT_NE(payloadAt, std::string::npos);
    } else {
      EXPECT_EQ(destAt, std::string::npos);
      EXPECT_EQ(end.err.find("VERB"), std::string::npos);
    }
  }
}

} // namespace
