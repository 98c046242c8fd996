// The flat interface without a server: handles, settings refused, identities.
#include "config.h"
#include "election_testing.h"
#include "gateway.h"
#include "restconfig.h"

#include <kubefake/TestPki.h>
#include <kubeleader/leader.h>
#include <testsupport/LogCapture.h>
#include <testsupport/MissingPeer.h>
#include <testsupport/NetworkNamespace.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace kubeleader;

// Deleter for CText, so each string the identity functions return is released with std::free when
// its CText goes out of scope.
struct Freed {
  void operator()(char *text) const { std::free(text); }
};
using CText = std::unique_ptr<char, Freed>;

// Two tables of one type keep separate counters that both start at zero. A removed handle then
// gives nullptr from Get. Numbers keep rising past removals: 0 and 1 are given out, 0 is removed,
// and the next Add still returns 2.
TEST(HandleTables, EachCountsItsOwnHandlesFromZero) {
  HandleTable<int> configs;
  HandleTable<int> sets;
  EXPECT_EQ(configs.Add(std::make_shared<int>(1)), 0u);
  EXPECT_EQ(configs.Add(std::make_shared<int>(2)), 1u);
  EXPECT_EQ(sets.Add(std::make_shared<int>(3)), 0u);
  configs.Remove(0);
  EXPECT_EQ(configs.Get(0), nullptr);
  EXPECT_EQ(*configs.Get(1), 2);
  EXPECT_EQ(configs.Add(std::make_shared<int>(4)), 2u); // never reused
}

// Configurations and redirect sets come from separate tables, so interleaving them leaves
// configuration numbers consecutive. Stopping a handle that is already gone does nothing, and the
// configuration number first+3 is not affected by first having been stopped.
TEST(HandleTables, FlatFunctionsCountConfigurationsAndRedirectSetsApart) {
  const std::uint64_t first = Leader_NewConfig();
  EXPECT_EQ(Leader_NewConfig(), first + 1);
  const std::uint64_t set = DoRedirect("10.0.0.1", 0, nullptr);
  EXPECT_EQ(DoRedirect("10.0.0.1", 0, nullptr), set + 1);
  EXPECT_EQ(Leader_NewConfig(), first + 2); // redirect sets did not take configuration numbers
  StopRedirect(set);
  StopRedirect(set);
  StopRedirect(set + 1);
  Leader_Stop(first);
  Leader_Stop(first); // removed: nothing
  EXPECT_EQ(Leader_NewConfig(), first + 3);
}

// UINT64_MAX - 7 is far above any handle the process hands out, so every call here meets an
// unknown handle. Setters ignore it and Leader_Start reports -1.
TEST(FlatInterface, UnknownHandlesAndNullTextsDoNothing) {
  const std::uint64_t unknown = UINT64_MAX - 7;
  Leader_SetConfigLeaseName(unknown, "x");
  Leader_SetLeaseDuration(unknown, nullptr);
  Leader_Break(unknown);
  Leader_Stop(unknown);
  StopRedirect(unknown);
  EXPECT_EQ(Leader_Start(unknown, "me"), -1);
  const std::uint64_t handle = Leader_NewConfig();
  Leader_Break(handle); // before any start
  // A null text on a known handle stores an empty name rather than keeping the default, as the two
  // checks below show.
  Leader_SetConfigLeaseName(handle, nullptr);
  Leader_SetConfigNamespace(handle, nullptr);
  const auto config = Configurations().Get(handle);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Settings().LeaseName, "");
  EXPECT_EQ(config->Settings().NameSpace, "");
  Leader_Stop(handle);
}

// The defaults are read first, then every setter is applied once and read back through the same
// configuration object.
TEST(FlatInterface, SettersFillTheConfiguration) {
  const std::uint64_t handle = Leader_NewConfig();
  const auto config = Configurations().Get(handle);
  ASSERT_NE(config, nullptr);
  const Config::Values defaults = config->Settings();
  EXPECT_EQ(defaults.LeaseName, "kubeleader");
  EXPECT_EQ(defaults.NameSpace, "default");
  EXPECT_EQ(defaults.LogLevel, 9);
  EXPECT_EQ(defaults.LeaseDuration, std::chrono::seconds(3));
  EXPECT_EQ(defaults.RenewDeadline, std::chrono::seconds(2));
  EXPECT_EQ(defaults.RetryPeriod, std::chrono::seconds(1));
  const callback_t start = [](unsigned) {};
  const callbacktime_t until = [](int64_t, unsigned) {};
  Leader_SetConfigLeaseName(handle, "rtp");
  Leader_SetConfigNamespace(handle, "media");
  Leader_SetLeaseDuration(handle, "1m30s");
  Leader_SetRenewDeadline(handle, "100ms");
  // Text that is not a duration is stored as zero, not refused.
  Leader_SetRetryPeriod(handle, "three seconds");
  Leader_SetConfigStartCallback(handle, start, 77);
  Leader_SetConfigLeadingUntilCallback(handle, until);
  Leader_SetConfigLogLevel(handle, 4);
  const Config::Values v = config->Settings();
  EXPECT_EQ(v.LeaseName, "rtp");
  EXPECT_EQ(v.NameSpace, "media");
  EXPECT_EQ(v.LeaseDuration, std::chrono::seconds(90));
  EXPECT_EQ(v.RenewDeadline, std::chrono::milliseconds(100));
  EXPECT_EQ(v.RetryPeriod, Duration::zero());
  EXPECT_EQ(v.StartCallback, start);
  EXPECT_EQ(v.Userdata, 77u);
  EXPECT_EQ(v.LeadingUntilCallback, until);
  EXPECT_EQ(v.LogLevel, 4);
  Leader_Stop(handle);
  // What the duration setters take, for a caller that must refuse the rest itself.
  for (const char *text : {"3s", "1m30s", "100ms", "0", "-1s"}) {
    EXPECT_TRUE(Leader_IsDuration(text)) << text;
  }
  for (const char *text : {"3", "abc", "", "3 s", "three seconds"}) {
    EXPECT_FALSE(Leader_IsDuration(text)) << text;
  }
  EXPECT_FALSE(Leader_IsDuration(nullptr));
}

// SetUp writes a token and a CA from the test PKI so client settings can load. Use installs
// overrides so Leader_Start reads source_ instead of the environment. TearDown clears them so
// later tests see none.
class InCluster : public ::testing::Test {
protected:
  void SetUp() override {
    source_.host = "127.0.0.1";
    source_.port = "1"; // never reached: these starts are refused before any request
    source_.tokenFile = dir_.Write("token", "secret\n");
    source_.caFile = dir_.Write("ca.crt", kubefake::MakeTestPki({"127.0.0.1"}).caPem);
  }
  void TearDown() override { kubeleader::testing::SetElectionOverrides(std::nullopt); }
  void Use() {
    kubeleader::testing::SetElectionOverrides(
        kubeleader::testing::ElectionOverrides{source_, nullptr, {}});
  }

  testsupport::TempDir dir_;
  InClusterSource source_;
  // Records messages at every level down to verbose5, so the error lines the tests expect are
  // captured.
  testsupport::LogRecorder &log_ = testsupport::SharedLogRecorder(plog::verbose5);
};

// Use() is not called, so the start reads the environment. With both variables unset it returns 1
// and logs one error prefixed by the identity.
TEST_F(InCluster, StartOutsideAClusterGivesOne) {
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  EXPECT_FALSE(Leader_CheckInNode());
  const std::uint64_t handle = Leader_NewConfig();
  EXPECT_EQ(Leader_Start(handle, "pod-a"), 1);
  EXPECT_EQ(log_.Messages(plog::error),
            std::vector<std::string>{"pod-a: Leader Election: unable to load in-cluster config: "
                                     "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
                                     "defined"});
  Leader_Break(handle); // nothing was started
  Leader_Stop(handle);
}

TEST_F(InCluster, CheckInNodeWantsAHost) {
  // An empty host counts as being outside a cluster. The variable is unset at the end so it does
  // not leak into other tests.
  setenv("KUBERNETES_SERVICE_HOST", "", 1);
  EXPECT_FALSE(Leader_CheckInNode());
  setenv("KUBERNETES_SERVICE_HOST", "10.96.0.1", 1);
  EXPECT_TRUE(Leader_CheckInNode());
  unsetenv("KUBERNETES_SERVICE_HOST");
}

// Every refused setting makes Leader_Start return 3, and the log is cleared per case so exactly
// one error line is compared. Per the expected lines, a lease duration of "2s" equal to the 2s
// default renew deadline is refused, and a null identity leaves the log prefix empty.
TEST_F(InCluster, RefusedSettingsGiveThree) {
  Use();
  const struct {
    const char *lease;
    const char *identity;
    const char *line;
  } cases[] = {
      {"not a duration", "pod-a",
       "pod-a: Leader Election: leaseDuration must be greater than renewDeadline"},
      {"3s", nullptr, ": Leader Election: Lock identity is empty"},
      {"2s", "pod-b", "pod-b: Leader Election: leaseDuration must be greater than renewDeadline"},
  };
  for (const auto &c : cases) {
    log_.Clear();
    const std::uint64_t handle = Leader_NewConfig();
    Leader_SetLeaseDuration(handle, c.lease);
    EXPECT_EQ(Leader_Start(handle, c.identity), 3);
    EXPECT_EQ(log_.Messages(plog::error), std::vector<std::string>{c.line});
    Leader_Stop(handle);
  }
}

// Each attempt returns an empty text on success. On failure the text names the failing part and
// its path.
TEST_F(InCluster, ClientSettingsTexts) {
  std::unique_ptr<restConfig> config;
  const auto attempt = [&](InClusterSource source) {
    return newInClusterConfig(std::chrono::seconds(1), source, nullptr, config).text();
  };
  EXPECT_EQ(attempt(source_), "");
  EXPECT_EQ(config->host(), "https://127.0.0.1:1");
  InClusterSource v6 = source_;
  v6.host = "fd00::1";
  v6.port = "443";
  EXPECT_EQ(attempt(v6), "");
  EXPECT_EQ(config->host(), "https://[fd00::1]:443");

  InClusterSource s = source_;
  s.port = "";
  EXPECT_EQ(attempt(s), "unable to load in-cluster config: KUBERNETES_SERVICE_HOST and "
                        "KUBERNETES_SERVICE_PORT must be defined");
  s = source_;
  s.tokenFile = dir_.File("missing");
  EXPECT_EQ(attempt(s),
            "service account token: stat " + s.tokenFile + ": No such file or directory");
  s = source_;
  s.caFile = dir_.File("missing-ca");
  EXPECT_EQ(attempt(s), "service account CA: open " + s.caFile + ": No such file or directory");
  // A CA file whose certificate block cannot be decoded gives the same message as an empty one.
  s.caFile = dir_.Write("garbage.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n"
                                       "-----END CERTIFICATE-----\n");
  EXPECT_EQ(attempt(s), "no CA certificate found in " + s.caFile);
  s.caFile = dir_.Write("empty.crt", "");
  EXPECT_EQ(attempt(s), "no CA certificate found in " + s.caFile);
}

TEST(Identity, FromInterfaceAndHostName) {
  // An unknown interface and a null name both give nullptr. The loopback interface gives its IPv4
  // address.
  EXPECT_EQ(CText(Leader_GetIDFromIP("no-such-interface0")), nullptr);
  EXPECT_EQ(CText(Leader_GetIDFromIP(nullptr)), nullptr);
  const CText lo(Leader_GetIDFromIP("lo"));
  ASSERT_NE(lo, nullptr);
  EXPECT_STREQ(lo.get(), "127.0.0.1");
  char name[256] = {};
  // The size is one less than the buffer, so the zeroed last byte always terminates the name.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const CText host(Leader_GetIDFromHostname());
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host.get(), name);
}

// An interface with IPv6 addresses only, in a network namespace made for the test, which a
// thread of its own enters.
TEST(Identity, FirstIPv6AddressWithoutBracketsOrPrefix) {
  // Without network namespaces the test is skipped as missing a peer, not failed.
  const testsupport::NetworkNamespace ns("kleader-id");
  if (!ns.Ok()) {
    return testsupport::MissingPeer("needs network namespaces (root and iproute2)");
  }
  // nodad skips duplicate address detection, so the address can be used at once.
  ASSERT_TRUE(ns.Ip("link add d0 type veth peer name d1") &&
              ns.Ip("addr add fd00::5/64 dev d0 nodad"));
  std::string result = "?";
  // Namespace membership belongs to the thread that enters it, so the lookup runs on a thread of
  // its own. The join completes before result is read.
  std::thread([&] {
    const testsupport::NetnsScope scope(ns.Name());
    const CText id(scope.Ok() ? Leader_GetIDFromIP("d0") : nullptr);
    result = id != nullptr ? id.get() : "(null)";
  }).join();
  // The address comes back without brackets or the /64 prefix.
  EXPECT_EQ(result, "fd00::5");
}

} // namespace
