/*
 * Checks MissingPeer by running this test program again as a child filtered to the probe test.
 * When kRequirePeersVariable is unset or empty, the probe must be reported skipped with exit
 * status 0. When it is "1", the probe must fail with status 1. The message must appear in the
 * output every time.
 */
#include "testsupport/MissingPeer.h"

#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;

// The test that a missing peer ends. It does nothing unless this program runs it again as a
// child with MISSING_PEER_PROBE set.
TEST(MissingPeerProbe, EndsWhereThePeerIsMissing) {
  // In an ordinary run the probe returns at once and passes.
  if (std::getenv("MISSING_PEER_PROBE") == nullptr) {
    return;
  }
  return testsupport::MissingPeer("frobnicate is not installed");
}

TEST(MissingPeer, SkipsByHandAndFailsWhereTheRunNeedsEveryPeer) {
  const struct {
    const char *required; // null: unset
    int status;
    const char *verdict;
  } cases[] = {
      {nullptr, 0, "[  SKIPPED ]"},
      {"", 0, "[  SKIPPED ]"},
      {"1", 1, "[  FAILED  ]"},
  };
  for (const auto &c : cases) {
    ChildOptions options =
        testsupport::Command({TESTSUPPORT_TEST_BINARY, "--gtest_filter=MissingPeerProbe.*"},
                             {{"MISSING_PEER_PROBE", "1"}});
    if (c.required != nullptr) {
      options.env[testsupport::kRequirePeersVariable] = c.required;
    }
    options.stdoutPipe = true;
    ChildProcess child(options);
    const testsupport::ExitStatus status = child.Wait();
    // A failing case then shows the child's full output.
    SCOPED_TRACE(child.Stdout());
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, c.status);
    EXPECT_NE(child.Stdout().find(c.verdict), std::string::npos);
    EXPECT_NE(child.Stdout().find("frobnicate is not installed"), std::string::npos);
  }
}

} // namespace
