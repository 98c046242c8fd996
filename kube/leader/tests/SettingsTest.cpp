#include "testsupport/LogCapture.h"

#include "elector.h"
#include "klog.h"
#include "logger.h"

#include <gtest/gtest.h>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;

TEST(ElectorSettings, RefusalTextsInOrder) {
  const struct {
    Duration lease, renew, retry;
    const char *identity;
    const char *text; // empty: accepted
  } cases[] = {
      {3s, 2s, 1s, "me", ""},
      {3900ms, 2s, 1s, "me", ""},
      {3s, 2s, 2s, "me", "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {3s, 1200ms, 1s, "me", "renewDeadline must be greater than retryPeriod*JitterFactor"},
      {2s, 2s, 1s, "me", "leaseDuration must be greater than renewDeadline"},
      {0s, 0s, 0s, "me", "leaseDuration must be greater than renewDeadline"},
      // whole seconds count: 900ms would be written as 0 and 2.5s as 2
      {900ms, 500ms, 100ms, "me", "leaseDuration must be greater than renewDeadline"},
      {2500ms, 2s, 1s, "me", "leaseDuration must be greater than renewDeadline"},
      {1s, 900ms, 500ms, "me", ""},
      {3s, 2s, 0s, "me", "retryPeriod must be greater than zero"},
      {3s, 2s, -1s, "me", "retryPeriod must be greater than zero"},
      {3s, -1s, -2s, "me", "renewDeadline must be greater than zero"},
      {3s, 2s, 1s, "", "Lock identity is empty"},
      {0s, 2s, 1s, "", "leaseDuration must be greater than renewDeadline"},
  };
  for (const auto &c : cases) {
    leaderElector::Settings settings;
    settings.leaseDuration = c.lease;
    settings.renewDeadline = c.renew;
    settings.retryPeriod = c.retry;
    EXPECT_EQ(CheckElectorSettings(settings, c.identity).text(), c.text)
        << c.lease.count() << " " << c.renew.count() << " " << c.retry.count();
  }
}

// "leaseDuration must be greater than zero" cannot be reached once the whole-second rule
// holds: a lease below a second is never greater than a positive renew deadline, and a
// negative renew deadline fails the jitter check first.

TEST(KLogBridge, MappingTable) {
  const struct {
    int level;
    int verbosity;
    int written; // -1: not written
  } cases[] = {
      {9, 0, 9}, {9, 1, -1}, {4, 0, 4}, {4, 5, 9}, {4, 6, -1},
      {7, 2, 9}, {7, 3, -1}, {2, 0, 2}, {2, 7, 9}, {2, 8, -1},
  };
  for (const auto &c : cases) {
    testsupport::LogRecorder &log = testsupport::SharedLogRecorder(plog::debug - 1);
    klog::SetVerbosity(0);
    SetupKLog(c.level);
    klog::InfoS(c.verbosity, "message", {{"key", "value"}});
    const auto records = log.Records();
    if (c.written < 0) {
      EXPECT_TRUE(records.empty()) << c.level << " " << c.verbosity;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.level << " " << c.verbosity;
      EXPECT_EQ(records[0].severity, c.written);
      EXPECT_EQ(records[0].message, "message");
    }
  }
}

TEST(KLogBridge, ErrorsAtErrorWithTheMessageAlone) {
  testsupport::LogRecorder &log = testsupport::SharedLogRecorder(plog::verbose5);
  SetupKLog(9);
  klog::ErrorS("connection refused", "attempt failed", {{"lease", "a/b"}});
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, plog::error);
  EXPECT_EQ(records[0].message, "attempt failed");
}

TEST(KLogBridge, ThresholdChangesOnlyWhenPositive) {
  testsupport::LogRecorder &log = testsupport::SharedLogRecorder(plog::verbose5);
  klog::SetVerbosity(0);
  SetupKLog(4);
  EXPECT_EQ(klog::Verbosity(), 5);
  SetupKLog(9); // 9 - 9 is not positive: the threshold stays
  EXPECT_EQ(klog::Verbosity(), 5);
  SetupKLog(12);
  EXPECT_EQ(klog::Verbosity(), 5);
  SetupKLog(8);
  EXPECT_EQ(klog::Verbosity(), 1);
  // The sink was replaced: a verbosity-1 message is written at 1 + 8.
  klog::InfoS(1, "replaced");
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].severity, 9);
}

} // namespace
