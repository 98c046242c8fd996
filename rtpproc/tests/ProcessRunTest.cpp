// Runs of the built program that take a while or look inside it: the test mode's block
// count (counted by a preloaded wrapper around the processing call), and the ends of an RTP
// run by SIGINT.

#include "ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace rtpproctest;

TEST(TestModeProcess, RunsTheBlocksOfTheTestDuration) {
  const struct {
    const char *seconds; // null: TESTING_SECONDS unset
    const char *blocks;
  } cases[] = {{"1", "750\n"}, {nullptr, "7501\n"}, {"0", "0\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds != nullptr ? c.seconds : "unset");
    TempDir dir;
    ChildOptions options;
    options.argv = {kRtpproc, "-T",       "3",  "-v",
                    "-D",     dir.Path(), "-j", std::to_string(FreeTcpPort())};
    options.env = {{"LD_PRELOAD", PROCESS_COUNTER_LIBRARY},
                   {"PROCESS_COUNT_FILE", dir.File("count")}};
    // A sanitized build refuses a preloaded library ahead of its runtime unless told not to.
    const char *asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    if (c.seconds != nullptr) {
      options.env["TESTING_SECONDS"] = c.seconds;
    }
    const Finished end = RunToEnd(options);
    ASSERT_TRUE(end.status.exited);
    EXPECT_EQ(end.status.code, 0) << end.err;
    EXPECT_EQ(ReadFile(dir.File("count")), c.blocks);
    const std::string announced = std::string(" Test for ") +
                                  (c.seconds != nullptr ? c.seconds : "10") +
                                  " seconds audio (specific test lookahead)...\n";
    EXPECT_NE(end.err.find(announced), std::string::npos) << end.err;
  }
}

// An RTP run waiting for its stream, with the log at VERB5 on a pipe.
class RtpRunProcess : public testing::Test {
protected:
  void SetUp() override {
    const std::uint32_t listen = OwnLoopback();
    ChildOptions options;
    options.argv = {kRtpproc, "-vvvvv",
                    "-i",     DottedText(listen),
                    "-p",     std::to_string(FreeUdpPortPair()),
                    "-D",     dir.Path(),
                    "-j",     std::to_string(FreeTcpPort())};
    child = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(child->AwaitStderr(" Waiting to receive RTP to configure RTP sender\n"))
        << child->Stderr();
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> child;
};

TEST_F(RtpRunProcess, SigintStopsInOrder) {
  child->Signal(SIGINT);
  const ExitStatus end = child->Wait();
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  const std::string &log = child->Stderr();
  const std::size_t stopping = log.find("VERB5 MAIN stopping\n");
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find("INFO  Audio ended status 0\n", stopping), std::string::npos) << log;
}

// The first signal puts the default actions back. With its standard error full the program
// cannot get past its "MAIN stopping" line, so it is still shutting down when the second
// signal comes, and that one ends it at once.
TEST_F(RtpRunProcess, SecondSigintDuringShutdownEndsAtOnce) {
  child->FillStderr();
  child->Signal(SIGINT);
  ASSERT_TRUE(child->AwaitDefaultAction(SIGINT));
  child->Signal(SIGINT);
  const ExitStatus end = child->Wait();
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, SIGINT);
  EXPECT_EQ(child->Stderr().find("Audio ended status"), std::string::npos);
}

} // namespace
