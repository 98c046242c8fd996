// The web console of a processing instance in another program, reached over its JSON
// control port: a live one, a dead one, a silent one and one that restarts.

#include "WebTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace lumatrek::test {
namespace {

using nlohmann::json;

class RemoteConsoleTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { CapturedLog::Instance().Install(); }
  void TearDown() override {
    if (handle != -1) {
      EXPECT_EQ(lumatrek_Webserver_Stop(handle, kSafetyMs), 0);
    }
  }
  void StartConsole(uint16_t jsonPort, const char *address = "127.0.0.1") {
    Parameters parameters(Pairs{{"unused", "value"}});
    handle = lumatrek_Webserver_tcp2(httpPort, 0, address, jsonPort, parameters.Get());
    ASSERT_NE(handle, -1);
    ASSERT_EQ(lumatrek_Webserver_Status(handle), 1);
  }

  const std::string secret =
      std::string("remote-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  LoginEnv env{"admin", secret};
  const uint16_t httpPort = FreeTcpPort();
  WebserverHandle handle = -1;
};

TEST_F(RemoteConsoleTest, ReadsAndChangesALiveInstance) {
  TempDir storage;
  Process instance(storage.String());
  const uint16_t jsonPort = FreeTcpPort();
  ASSERT_EQ(instance.StartUpdate(jsonPort), 0);
  StartConsole(jsonPort);

  ConsoleClient client(httpPort);
  EXPECT_EQ(client.Tree()["in"]["gain"], 0.0);
  auto res = client.Post("/api/set", R"({"in":{"gain":-12.5}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  ASSERT_EQ(client.Login("admin", secret), 200);
  res = client.Post("/api/set", R"({"in":{"gain":-12.5}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client.Post("/api/set", R"({"in":{"gain":100}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << "the instance's refusal reaches the browser";

  LineClient control(jsonPort);
  EXPECT_EQ(json::parse(control.Ask(R"({"get":null})"))["in"]["gain"], -12.5);
}

TEST_F(RemoteConsoleTest, ParametersAreReadAtTheCallAndEachUnusedOneIsWarnedAbout) {
  CapturedLog::Instance().Clear();
  {
    Parameters parameters(Pairs{{"SSL_PORT", "1"}, {"in.gain", "-3"}});
    handle = lumatrek_Webserver_tcp2(httpPort, 0, "127.0.0.1", FreeTcpPort(), parameters.Get());
  } // freed right after the call, as webfront does
  ASSERT_NE(handle, -1);
  EXPECT_EQ(lumatrek_Webserver_Status(handle), 1);
  EXPECT_TRUE(CapturedLog::Instance().Contains("Unknown parameter SSL_PORT ignored"));
  EXPECT_TRUE(CapturedLog::Instance().Contains("Unknown parameter in.gain ignored"));
  ConsoleClient client(httpPort);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(RemoteConsoleTest, DeadInstanceGivesBadGatewayWhilePageAndHealthServe) {
  StartConsole(FreeTcpPort()); // nobody listens there
  ConsoleClient client(httpPort);
  for (const char *path : {"/api/tree", "/api/meters"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502) << path;
    EXPECT_EQ(json::parse(res->body)["error"], "processing instance unreachable");
  }
  ASSERT_EQ(client.Login("admin", secret), 200);
  auto res = client.Post("/api/set", R"({"in":{"gain":-1}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(client.Get("/")->status, 200);
  EXPECT_EQ(client.Get("/health")->status, 200);
  EXPECT_TRUE(
      CapturedLog::Instance().Contains("Web server cannot reach the process at 127.0.0.1:"));
}

TEST_F(RemoteConsoleTest, UnresolvableOrEmptyAddressIsUnreachable) {
  for (const char *address : {"", "no-such-host.invalid"}) {
    StartConsole(FreeTcpPort(), address);
    auto res = ConsoleClient(httpPort).Get("/api/tree");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502) << address;
    EXPECT_EQ(lumatrek_Webserver_Stop(handle, kSafetyMs), 0);
    handle = -1;
  }
}

TEST_F(RemoteConsoleTest, SilentInstanceCostsARequestItsTimeLimitOnly) {
  SilentPeer peer;
  StartConsole(peer.Port());
  // Several requests at once: each ends with an error answer, none hangs the server.
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [this] {
      auto res = ConsoleClient(httpPort).Get("/api/tree");
      return res ? res->status : 0;
    }));
  }
  auto health = ConsoleClient(httpPort).Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  for (auto &answer : answers) {
    const int status = answer.get();
    EXPECT_TRUE(status == 502 || status == 503) << status;
  }
}

TEST_F(RemoteConsoleTest, FollowsAnInstanceThatRestarts) {
  TempDir storage;
  const uint16_t jsonPort = FreeTcpPort();
  auto instance = std::make_unique<Process>(storage.String());
  ASSERT_EQ(instance->StartUpdate(jsonPort), 0);
  StartConsole(jsonPort);
  ConsoleClient client(httpPort);
  ASSERT_TRUE(client.Tree().is_object());

  instance.reset();
  auto res = client.Get("/api/tree");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);

  instance = std::make_unique<Process>(storage.String(), Pairs{{"in.gain", "-7"}});
  ASSERT_EQ(instance->StartUpdate(jsonPort), 0);
  // The console retries a lost instance after a short pause; it must be back before the
  // safety limit.
  json tree;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  while (!(tree = client.Tree()).is_object() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree["in"]["gain"], -7.0);
}

} // namespace
} // namespace lumatrek::test
