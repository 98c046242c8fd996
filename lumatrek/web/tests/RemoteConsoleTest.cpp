// The web console of a processing instance in another program, reached over its JSON
// control port: a live one, a dead one, a silent one, one that restarts and one that answers
// out of turn.

#include "WebTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <future>
#include <mutex>

namespace lumatrek::test {
namespace {

using nlohmann::json;

// An instance's JSON port played by the test: it keeps a gain, answers each set with the gain
// it set, one line per request, on one connection at a time, and misbehaves where told.
class ScriptedInstance {
public:
  enum class Fault {
    Twice,          // the answer twice, in one piece
    Late,           // no answer until the console has given up and closed the connection
    TwiceThenClose, // the answer twice, then the connection closed, as by a restart
  };

  ScriptedInstance() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("scripted instance cannot make its pipe");
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedInstance() {
    ::close(wake_[1]);
    thread_.join();
    ::close(wake_[0]);
    CloseConnection();
  }
  ScriptedInstance(const ScriptedInstance &) = delete;
  ScriptedInstance &operator=(const ScriptedInstance &) = delete;

  uint16_t Port() const { return listener_.Port(); }

  // The first request that sets this gain gets the fault.
  void FaultAt(double gain, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.emplace_back(gain, fault);
  }

  // Says a line nobody asked for on the connection in use (then closes it, as a restart
  // would, when asked to) and returns once the line is in the console's receive queue:
  // acknowledged by its side. False without a connection or after the safety limit.
  bool SayUnasked(const std::string &line, bool thenClose) {
    std::unique_lock lock(mutex_);
    const std::string bytes = line + "\n";
    if (connection_ < 0 || ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(bytes.size())) {
      return false;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
    int unacknowledged = 0;
    while (::ioctl(connection_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
      if (std::chrono::steady_clock::now() > limit) {
        return false;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
      if (connection_ < 0) {
        return false;
      }
    }
    if (thenClose) {
      CloseConnection();
    }
    return true;
  }

private:
  void Serve() {
    for (;;) {
      pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_.Fd(), POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        fds[2].fd = connection_;
      }
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
        return;
      }
      if (fds[0].revents != 0) {
        return; // the test is over
      }
      std::lock_guard lock(mutex_);
      if (fds[2].revents != 0 && fds[2].fd == connection_) {
        Receive();
      }
      if (fds[1].revents != 0) {
        const int accepted = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          CloseConnection(); // the console keeps one connection: the old one is done with
          connection_ = accepted;
        }
      }
    }
  }

  // Called with the mutex held.
  void Receive() {
    char chunk[4096];
    const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      CloseConnection();
      return;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    for (auto end = received_.find('\n'); end != std::string::npos; end = received_.find('\n')) {
      const json request = json::parse(received_.substr(0, end), nullptr, false);
      received_.erase(0, end + 1);
      if (request.contains("set")) {
        gain_ = request["set"]["in"]["gain"].get<double>();
      }
      const std::string answer = json{{"in", {{"gain", gain_}}}}.dump() + "\n";
      const auto fault = std::find_if(faults_.begin(), faults_.end(),
                                      [this](const auto &f) { return f.first == gain_; });
      if (fault == faults_.end()) {
        Say(answer);
        continue;
      }
      const Fault kind = fault->second;
      faults_.erase(fault);
      if (kind == Fault::Late) {
        late_ = answer;
        return;
      }
      Say(answer + answer);
      if (kind == Fault::TwiceThenClose) {
        CloseConnection();
        return;
      }
    }
  }

  void Say(const std::string &bytes) {
    [[maybe_unused]] const ssize_t n =
        ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Called with the mutex held, or once the serving thread has ended. A late answer held
  // back goes out now, when nobody waits for it any more.
  void CloseConnection() {
    if (connection_ >= 0) {
      if (!late_.empty()) {
        Say(late_);
        late_.clear();
      }
      ::close(connection_);
      connection_ = -1;
    }
    received_.clear();
  }

  testsupport::TcpListener listener_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  int connection_ = -1;
  std::string received_;
  std::string late_;
  double gain_ = 0;
  std::vector<std::pair<double, Fault>> faults_;
  std::thread thread_;
};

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

  TcpConnection control(jsonPort);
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

// However the instance misbehaves at the third request, no answer is ever another request's:
// each set is answered with its own gain or not at all (502), also after the instance closed
// the connection.
TEST_F(RemoteConsoleTest, EachAnswerBelongsToItsRequestWhateverTheInstanceSaysOutOfTurn) {
  using Fault = ScriptedInstance::Fault;
  struct Case {
    const char *what;
    std::optional<Fault> fault; // at the third request
    bool unasked;               // a line nobody asked for after the third answer
    bool restart;               // the instance closes the connection after that line
  };
  const Case cases[] = {
      {"answers twice", Fault::Twice, false, false},
      {"answers late", Fault::Late, false, false},
      {"answers twice and restarts", Fault::TwiceThenClose, false, false},
      {"says a line nobody asked for", std::nullopt, true, false},
      {"says a line nobody asked for and restarts", std::nullopt, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedInstance instance;
    if (c.fault) {
      instance.FaultAt(-3, *c.fault);
    }
    StartConsole(instance.Port());
    ConsoleClient client(httpPort);
    ASSERT_EQ(client.Login("admin", secret), 200);
    for (int i = 1; i <= 6; ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      // A connection given up is tried again only after a short pause, and a request in
      // that pause is answered 502 at once: ask again until the safety limit.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
      HttpResult res;
      while ((res = client.Post("/api/set", json{{"in", {{"gain", -i}}}}.dump())) &&
             res->status == 502 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(json::parse(res->body)["in"]["gain"], -i);
      if (i == 3 && c.unasked) {
        ASSERT_TRUE(instance.SayUnasked(R"({"in":{"gain":99}})", c.restart));
      }
    }
    EXPECT_EQ(lumatrek_Webserver_Stop(handle, kSafetyMs), 0);
    handle = -1;
  }
}

} // namespace
} // namespace lumatrek::test
