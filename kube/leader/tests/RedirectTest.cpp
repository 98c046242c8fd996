// The port redirect between two network namespaces the test makes: clients and the redirect
// on one side, a "leader" that answers on the same port numbers on the other.
#include "Netns.h"
#include "ProcessResources.h"

#include "redirect.h"

#include <kubeleader/leader.h>
#include <testsupport/ChildProcess.h>
#include <testsupport/LogCapture.h>
#include <testsupport/MissingPeer.h>
#include <testsupport/PollUntil.h>
#include <testsupport/Sockets.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
using testsupport::NetnsScope;
using testsupport::PollUntil;
using testsupport::TcpConnection;

// Ports inside the test's own namespaces: nobody else binds there.
constexpr int kWeb = 20080;
// The leader side serves kJson too, so a test can forward two ports at once.
constexpr int kJson = 25010;
// No leader ever listens on kDown, so every onward connect to it fails.
constexpr int kDown = 26000;

// Makes a dual-stack listener on all addresses: turning IPV6_V6ONLY off lets IPv4 clients reach it
// as well. It returns -1 when bind or listen fails. With reuse false, it holds the port so that
// another bind on it fails.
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
  // There is one acceptor thread per port, each entering the leader namespace. The constructor
  // waits for each thread to report, so when it returns every port is bound and Ok() is settled.
  // The eventfd stop_ wakes every poll at teardown.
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
      // get() runs before && so that the constructor waits for every acceptor, even after an
      // earlier one failed.
      ok_ = ready.get() && ok_;
    }
  }
  ~EchoLeader() {
    // Nothing reads the eventfd, so once written it stays readable and every acceptor and echo
    // thread sees the stop.
    const std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    for (std::thread &t : acceptors_) {
      t.join();
    }
    // The acceptors are already joined, so no thread adds to connections_ while the list is taken
    // out.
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
      // The wait has no timeout: only a new connection or the stop signal wakes it.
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
      // Each connection gets its own thread, kept in the list so that the destructor can join it.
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
      // Echoing ends on EOF, an error or a short send; the socket is then closed and counted in
      // ended_.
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

// Whether a socket of the calling thread's network namespace listens on the TCP port.
bool Listening(int port) {
  // The table shows the local port as four uppercase hex digits after a colon; for example, 20080
  // gives ":4E70".
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  // The thread-self tables show the namespace of the calling thread, which NetnsScope set, rather
  // than the process's namespace.
  for (const char *table : {"/proc/thread-self/net/tcp6", "/proc/thread-self/net/tcp"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // A row matches when its state field is 0A and its local address ends in the port suffix.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) {
        return true;
      }
    }
  }
  return false;
}

class Redirect : public ::testing::Test {
protected:
  // Without namespaces the test is reported through MissingPeer and ends here. Otherwise the test
  // thread enters the redirect side, so its clients and the redirect's listeners share that
  // namespace.
  void SetUp() override {
    if (!pair_.Ok()) {
      return testsupport::MissingPeer("needs network namespaces (root and iproute2)");
    }
    scope_.emplace(pair_.Redirect());
    ASSERT_TRUE(scope_->Ok());
  }
  // The test thread leaves the redirect namespace before pair_ removes it.
  void TearDown() override { scope_.reset(); }

  NetnsPair pair_;
  std::optional<NetnsScope> scope_;
  testsupport::LogRecorder &log_ = testsupport::SharedLogRecorder(plog::verbose5);
};

TEST_F(Redirect, TwoPortsBothWaysAndAHalfCloseEndsBothDirections) {
  EchoLeader leader(pair_.Leader(), {kWeb, kJson});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb, kJson};
  // DoRedirect returns the handle for this set of ports, which StopRedirect takes.
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 2, ports);
  for (const int port : ports) {
    // The listeners come up on other threads, so the test polls until each port listens.
    ASSERT_TRUE(PollUntil([&] { return Listening(port); })) << port;
  }
  EXPECT_TRUE(log_.Has("Redirecting to 10.213.7.2 for port 20080"));
  for (const int port : ports) {
    TcpConnection client(port);
    ASSERT_TRUE(client.Connected()) << port;
    const std::string hello = "leader " + std::to_string(port) + "\n";
    EXPECT_EQ(client.Read(hello.size()), hello);
    const std::string payload(100000, static_cast<char>('a' + port % 26));
    ASSERT_TRUE(client.Send(payload));
    // 100000 bytes round-trip through the redirect in both directions.
    EXPECT_TRUE(client.Read(payload.size()) == payload);
    client.ShutdownWrite();
    // Once the client has half-closed, the redirect closes both directions, so the client sees the
    // peer close.
    EXPECT_TRUE(client.ClosedByPeer()); // the redirect closed both directions
  }
  StopRedirect(set);
  EXPECT_TRUE(log_.Has("Redirecting to 10.213.7.2 for port 20080 stopped"));
  EXPECT_TRUE(log_.Has("Redirecting to 10.213.7.2 for port 25010 stopped"));
  // A normal run and stop write no ERROR line.
  EXPECT_TRUE(log_.Messages(plog::error).empty());
}

TEST_F(Redirect, IPv6Leader) {
  EchoLeader leader(pair_.Leader(), {kWeb});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb};
  // The log shows the IPv6 leader address without brackets.
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV6, 1, ports);
  ASSERT_TRUE(PollUntil([&] { return Listening(kWeb); }));
  EXPECT_TRUE(log_.Has("Redirecting to fd00:213:7::2 for port 20080"));
  TcpConnection client(kWeb);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Read(13), "leader 20080\n");
  StopRedirect(set);
}

TEST_F(Redirect, PortAlreadyBoundLogsTwoLinesWhileTheOtherWorks) {
  EchoLeader leader(pair_.Leader(), {kWeb, kJson});
  ASSERT_TRUE(leader.Ok());
  // Holding kJson without SO_REUSEADDR in the redirect namespace makes the redirect's bind on it
  // fail.
  const int taken = Listen(AF_INET6, kJson, false);
  ASSERT_GE(taken, 0);
  const int ports[] = {kWeb, kJson};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 2, ports);
  // The error lines are written on another thread, so the test waits for the second one.
  ASSERT_TRUE(log_.WaitForMessage("Redirect: listen tcp :25010: bind: Address already in use"));
  ASSERT_TRUE(PollUntil([&] { return Listening(kWeb); }));
  // Exactly two ERROR lines, in order: "listening failed", then the bare bind error.
  EXPECT_EQ(
      log_.Messages(plog::error),
      (std::vector<std::string>{"Redirect: listening failed: listen tcp :25010: bind: "
                                "Address already in use",
                                "Redirect: listen tcp :25010: bind: Address already in use"}));
  TcpConnection client(kWeb);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Read(13), "leader 20080\n");
  StopRedirect(set);
  close(taken);
}

TEST_F(Redirect, StopDuringTransfersEndsEveryThreadAndFreesThePorts) {
  EchoLeader leader(pair_.Leader(), {kWeb, kJson});
  ASSERT_TRUE(leader.Ok());
  // The snapshot counts threads and descriptors after the leader is running and before the
  // redirect starts.
  const test::Resources before;
  const int ports[] = {kWeb, kJson};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 2, ports);
  ASSERT_TRUE(PollUntil([&] { return Listening(kWeb); }));
  ASSERT_TRUE(PollUntil([&] { return Listening(kJson); }));
  std::vector<std::unique_ptr<TcpConnection>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<TcpConnection>(ports[i % 2]));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_EQ(clients.back()->Read(13), "leader " + std::to_string(ports[i % 2]) + "\n");
  }
  // Transfers in flight: data sent and not yet read back.
  for (auto &client : clients) {
    // Each client sends 200000 bytes and reads none of them back, so transfers are in flight when
    // the stop comes.
    ASSERT_TRUE(client->Send(std::string(200000, 'x')));
  }
  StopRedirect(set);
  for (auto &client : clients) {
    EXPECT_TRUE(client->ClosedByPeer());
  }
  // The clients' own descriptors would spoil the comparison, so they are closed first.
  clients.clear();
  // No thread, socket or descriptor of the set is left.
  EXPECT_TRUE(testsupport::PollUntil([&] { return test::Resources() == before; }));
  for (const int port : ports) {
    // Both ports can be bound again once the redirect has stopped.
    const int fd = Listen(AF_INET6, port);
    EXPECT_GE(fd, 0) << port;
    close(fd);
  }
}

TEST_F(Redirect, LeaderDownGivesOneLinePerConnection) {
  const int ports[] = {kDown};
  // Each connection the redirect accepts on kDown fails its onward connect and is closed.
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 1, ports);
  ASSERT_TRUE(PollUntil([&] { return Listening(kDown); }));
  for (int i = 0; i < 3; ++i) {
    TcpConnection client(kDown);
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // One ERROR line is written per connection, on another thread, so the test waits for three.
  ASSERT_TRUE(log_.WaitForCount(plog::error, 3));
  StopRedirect(set);
  EXPECT_EQ(log_.Messages(plog::error),
            std::vector<std::string>(3, "Redirect: connect to server failed"));
}

TEST_F(Redirect, ManyConnectionsAtOnce) {
  EchoLeader leader(pair_.Leader(), {kWeb});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 1, ports);
  ASSERT_TRUE(PollUntil([&] { return Listening(kWeb); }));
  // More clients than one port forwards at a time: the rest wait in the listen queue.
  constexpr int kClients = kMaxConnectionsPerPort + 40;
  std::vector<std::unique_ptr<TcpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TcpConnection>(kWeb));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // All clients run at once, so those beyond the per-port limit are served only as earlier ones
    // finish.
    threads.emplace_back([&, i] {
      TcpConnection &client = *clients[i];
      const std::string payload = "client " + std::to_string(i);
      if (client.Read(13) == "leader 20080\n" && client.Send(payload) &&
          client.Read(payload.size()) == payload) {
        ++good;
      }
      // Half-closing and waiting for the close frees a forwarding slot for a client still queued.
      client.ShutdownWrite();
      client.ClosedByPeer();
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
  // With an empty leader, the redirect logs one ERROR line and listens on nothing.
  const std::uint64_t set = DoRedirect("", 1, ports);
  EXPECT_EQ(log_.Messages(plog::error),
            std::vector<std::string>{"Redirect: no leader address, ports are not redirected"});
  // The connect fails because nothing listens on the port.
  EXPECT_FALSE(TcpConnection(kWeb).Connected());
  StopRedirect(set);
  // A second StopRedirect on the same set is accepted.
  StopRedirect(set);
}

// Without a thread for a new connection, that connection is closed with an ERROR line and the
// redirect goes on. A thread limit binds only a process without root's privileges, so the test
// runs again as a child process of its own, which gives them up for a while.
TEST_F(Redirect, ConnectionWithoutAThreadIsClosed) {
  // In the parent, the test runs only itself again in a child marked by the variable and checks
  // the child's exit status. The child's output is shown on failure.
  if (std::getenv("KUBE_LEADER_TEST_CHILD") == nullptr) {
    testsupport::ChildOptions options = testsupport::Command(
        {"/proc/self/exe", "--gtest_filter=Redirect.ConnectionWithoutAThreadIsClosed"},
        {{"KUBE_LEADER_TEST_CHILD", "1"}});
    options.stdoutPipe = true;
    testsupport::ChildProcess child(options);
    const testsupport::ExitStatus status = child.Wait();
    ASSERT_TRUE(status.exited) << child.Stdout() << child.Stderr();
    EXPECT_EQ(status.code, 0) << child.Stdout() << child.Stderr();
    return;
  }
  EchoLeader leader(pair_.Leader(), {kWeb});
  ASSERT_TRUE(leader.Ok());
  const int ports[] = {kWeb};
  const std::uint64_t set = DoRedirect(NetnsPair::kLeaderV4, 1, ports);
  ASSERT_TRUE(PollUntil([&] { return Listening(kWeb); }));
  // Real and effective user "nobody", root kept as the saved one to come back to.
  ASSERT_EQ(setresuid(65534, 65534, 0), 0);
  rlimit limit{};
  getrlimit(RLIMIT_NPROC, &limit);
  // The soft limit becomes one process for the real user, and the hard limit is kept so it can be
  // restored. The redirect's thread for the next connection cannot be created.
  const rlimit one{1, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &one), 0);
  {
    TcpConnection refused(kWeb);
    ASSERT_TRUE(refused.Connected());
    // The redirect accepts the connection, then closes it.
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  // The limit is restored while the saved root ID is still held, and root is taken back after it.
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
  ASSERT_EQ(setresuid(0, 0, 0), 0);
  // Once the limit is lifted, the redirect serves new connections again.
  TcpConnection served(kWeb);
  ASSERT_TRUE(served.Connected());
  EXPECT_EQ(served.Read(13), "leader 20080\n");
  StopRedirect(set);
  const auto errors = log_.Messages(plog::error);
  // That leaves exactly one ERROR line, beginning with the handler-failure prefix.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Redirect: connection handler failed: ", 0), 0u) << errors[0];
}

} // namespace
