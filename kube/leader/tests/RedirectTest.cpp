// The port redirect between two network namespaces the test makes: clients and the redirect
// on one side, a "leader" that answers on the same port numbers on the other.
#include "LogCapture.h"
#include "Netns.h"
#include "ProcessResources.h"

#include "redirect.h"

#include <kubeleader/leader.h>
#include <testsupport/Emulator.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace kubeleader;
using namespace std::chrono_literals;
using test::NetnsPair;
using test::NetnsScope;

// Ports inside the test's own namespaces: nobody else binds there.
constexpr int kWeb = 20080;
constexpr int kJson = 25010;
constexpr int kDown = 26000;

int Listen(int family, int port, bool reuse = true) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1, off = 0;
  if (reuse) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(static_cast<std::uint16_t>(port));
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Answers "leader <port>\n" on each connection, then echoes; records when a connection ends.
class EchoLeader {
public:
  EchoLeader(const std::string &ns, std::vector<int> ports) : stop_(eventfd(0, EFD_CLOEXEC)) {
    for (const int port : ports) {
      std::promise<bool> listening;
      auto ready = listening.get_future();
      acceptors_.emplace_back([this, ns, port, listening = std::move(listening)]() mutable {
        NetnsScope scope(ns);
        const int fd = scope.Ok() ? Listen(AF_INET6, port) : -1;
        listening.set_value(fd >= 0);
        if (fd >= 0) {
          Accept(fd, port);
          close(fd);
        }
      });
      ok_ = ready.get() && ok_;
    }
  }
  ~EchoLeader() {
    const std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    for (std::thread &t : acceptors_) {
      t.join();
    }
    std::list<std::thread> connections;
    {
      const std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread &t : connections) {
      t.join();
    }
    close(stop_);
  }
  bool Ok() const { return ok_; }
  int Ended() const { return ended_.load(); }
  int Accepted() const { return accepted_.load(); }

private:
  void Accept(int listener, int port) {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents != 0) {
        return;
      }
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ++accepted_;
      const std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd, port] { Echo(fd, port); });
    }
  }
  void Echo(int fd, int port) {
    const std::string hello = "leader " + std::to_string(port) + "\n";
    (void)!send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    char buffer[16384];
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents != 0) {
        break;
      }
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        break;
      }
    }
    close(fd);
    ++ended_;
  }

  int stop_;
  bool ok_ = true;
  std::vector<std::thread> acceptors_;
  std::mutex mutex_;
  std::list<std::thread> connections_;
  std::atomic<int> ended_{0};
  std::atomic<int> accepted_{0};
};

// A client socket with a safety limit on every read and write (a test failure, not a hang).
class Client {
public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
  }
  ~Client() { close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(const std::string &data) {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Exactly n bytes, or what came before the end of the stream.
  std::string Read(std::size_t n) {
    std::string data;
    char buffer[16384];
    while (data.size() < n) {
      const ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, n - data.size()), 0);
      if (got <= 0) {
        break;
      }
      data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
  }
  // True when the stream ends (end or reset) before the safety limit.
  bool Ends() {
    char c;
    while (true) {
      const ssize_t got = recv(fd_, &c, 1, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return true;
      }
      if (got < 0 && errno != EINTR) {
        return false; // the safety limit
      }
    }
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

private:
  int fd_;
  bool connected_ = false;
};

// Whether a socket of the calling thread's network namespace listens on the TCP port.
bool Listening(int port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  for (const char *table : {"/proc/thread-self/net/tcp6", "/proc/thread-self/net/tcp"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Waits until the redirect listens on the port; false after a minute.
bool AwaitListening(int port) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!Listening(port)) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Redirect : public ::testing::Test {
protected:
  void SetUp() override {
    if (!pair_.Ok()) {
      GTEST_SKIP() << "needs network namespaces (root and iproute2)";
    }
    scope_.emplace(pair_.Redirect());
    ASSERT_TRUE(scope_->Ok());
  }
  void TearDown() override { scope_.reset(); }

  NetnsPair pair_;
  std::optional<NetnsScope> scope_;
  test::LogCapture log_;
};

TEST_F(Redirect, TwoPortsBothWaysAndAHalfCloseEndsBothDirections) {
  EchoLeader leader(pair_.Leader(), {kWeb, kJson});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb, kJson};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 2, ports);
  for (const int port : ports) {
    ASSERT_TRUE(AwaitListening(port)) << port;
  }
  EXPECT_TRUE(log_.Has("Redirecting to 10.213.7.2 for port 20080"));
  for (const int port : ports) {
    Client client(port);
    ASSERT_TRUE(client.Connected()) << port;
    const std::string hello = "leader " + std::to_string(port) + "\n";
    EXPECT_EQ(client.Read(hello.size()), hello);
    const std::string payload(100000, static_cast<char>('a' + port % 26));
    ASSERT_TRUE(client.Send(payload));
    EXPECT_TRUE(client.Read(payload.size()) == payload);
    client.ShutdownWrite();
    EXPECT_TRUE(client.Ends()); // the redirect closed both directions
  }
  StopRedirect(set);
  EXPECT_TRUE(log_.Has("Redirecting to 10.213.7.2 for port 20080 stopped"));
  EXPECT_TRUE(log_.Has("Redirecting to 10.213.7.2 for port 25010 stopped"));
  EXPECT_TRUE(log_.At(plog::error).empty());
}

TEST_F(Redirect, IPv6Leader) {
  EchoLeader leader(pair_.Leader(), {kWeb});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV6, 1, ports);
  ASSERT_TRUE(AwaitListening(kWeb));
  EXPECT_TRUE(log_.Has("Redirecting to fd00:213:7::2 for port 20080"));
  Client client(kWeb);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Read(13), "leader 20080\n");
  StopRedirect(set);
}

TEST_F(Redirect, PortAlreadyBoundLogsTwoLinesWhileTheOtherWorks) {
  EchoLeader leader(pair_.Leader(), {kWeb, kJson});
  ASSERT_TRUE(leader.Ok());
  const int taken = Listen(AF_INET6, kJson, false);
  ASSERT_GE(taken, 0);
  const int ports[] = {kWeb, kJson};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 2, ports);
  ASSERT_TRUE(log_.WaitForMessage("Redirect: listen tcp :25010: bind: Address already in use"));
  ASSERT_TRUE(AwaitListening(kWeb));
  EXPECT_EQ(
      log_.At(plog::error),
      (std::vector<std::string>{"Redirect: listening failed: listen tcp :25010: bind: "
                                "Address already in use",
                                "Redirect: listen tcp :25010: bind: Address already in use"}));
  Client client(kWeb);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Read(13), "leader 20080\n");
  StopRedirect(set);
  close(taken);
}

TEST_F(Redirect, StopDuringTransfersEndsEveryThreadAndFreesThePorts) {
  EchoLeader leader(pair_.Leader(), {kWeb, kJson});
  ASSERT_TRUE(leader.Ok());
  const test::Resources before;
  const int ports[] = {kWeb, kJson};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 2, ports);
  ASSERT_TRUE(AwaitListening(kWeb));
  ASSERT_TRUE(AwaitListening(kJson));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(ports[i % 2]));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_EQ(clients.back()->Read(13), "leader " + std::to_string(ports[i % 2]) + "\n");
  }
  // Transfers in flight: data sent and not yet read back.
  for (auto &client : clients) {
    ASSERT_TRUE(client->Send(std::string(200000, 'x')));
  }
  StopRedirect(set);
  for (auto &client : clients) {
    EXPECT_TRUE(client->Ends());
  }
  clients.clear();
  EXPECT_TRUE(test::AwaitResources(before)); // no thread, socket or descriptor of the set
  for (const int port : ports) {
    const int fd = Listen(AF_INET6, port);
    EXPECT_GE(fd, 0) << port;
    close(fd);
  }
}

TEST_F(Redirect, LeaderDownGivesOneLinePerConnection) {
  const int ports[] = {kDown};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 1, ports);
  ASSERT_TRUE(AwaitListening(kDown));
  for (int i = 0; i < 3; ++i) {
    Client client(kDown);
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.Ends());
  }
  ASSERT_TRUE(log_.WaitForCount(plog::error, 3));
  StopRedirect(set);
  EXPECT_EQ(log_.At(plog::error),
            std::vector<std::string>(3, "Redirect: connect to server failed"));
}

TEST_F(Redirect, ManyConnectionsAtOnce) {
  EchoLeader leader(pair_.Leader(), {kWeb});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 1, ports);
  ASSERT_TRUE(AwaitListening(kWeb));
  // More clients than one port forwards at a time: the rest wait in the listen queue.
  constexpr int kClients = kMaxConnectionsPerPort + 40;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(kWeb));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client &client = *clients[i];
      const std::string payload = "client " + std::to_string(i);
      if (client.Read(13) == "leader 20080\n" && client.Send(payload) &&
          client.Read(payload.size()) == payload) {
        ++good;
      }
      client.ShutdownWrite();
      client.Ends();
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(good, kClients);
  StopRedirect(set);
}

TEST_F(Redirect, EmptyLeaderForwardsNothing) {
  const int ports[] = {kWeb};
  const std::uint64_t set = DoRedirect("", 1, ports);
  EXPECT_EQ(log_.At(plog::error),
            std::vector<std::string>{"Redirect: no leader address, ports are not redirected"});
  EXPECT_FALSE(Client(kWeb).Connected());
  StopRedirect(set);
  StopRedirect(set);
}

// Without a thread for a new connection, that connection is closed with an ERROR line and the
// redirect goes on. A thread limit binds only a process without root's privileges, so the test
// runs again as a child process of its own, which gives them up for a while.
TEST_F(Redirect, ConnectionWithoutAThreadIsClosed) {
  if (std::getenv("KUBE_LEADER_TEST_CHILD") == nullptr) {
    testsupport::ExecCommand command = testsupport::ForThisHost(
        "/proc/self/exe",
        {"redirect-child", "--gtest_filter=Redirect.ConnectionWithoutAThreadIsClosed"});
    const std::vector<char *> argv = testsupport::ExecArgv(command);
    const pid_t child = fork();
    if (child == 0) {
      setenv("KUBE_LEADER_TEST_CHILD", "1", 1);
      execvp(command.file.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  EchoLeader leader(pair_.Leader(), {kWeb});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 1, ports);
  ASSERT_TRUE(AwaitListening(kWeb));
  // Real and effective user "nobody", root kept as the saved one to come back to.
  ASSERT_EQ(setresuid(65534, 65534, 0), 0);
  rlimit limit{};
  getrlimit(RLIMIT_NPROC, &limit);
  const rlimit one{1, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &one), 0);
  {
    Client refused(kWeb);
    ASSERT_TRUE(refused.Connected());
    EXPECT_TRUE(refused.Ends());
  }
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
  ASSERT_EQ(setresuid(0, 0, 0), 0);
  Client served(kWeb);
  ASSERT_TRUE(served.Connected());
  EXPECT_EQ(served.Read(13), "leader 20080\n");
  StopRedirect(set);
  const auto errors = log_.At(plog::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Redirect: connection handler failed: ", 0), 0u) << errors[0];
}

} // namespace
