// The web console against clients that mean harm, over real sockets: oversized and encoded
// bodies and header floods (limits), slow and idle clients holding connections while the
// health path must answer (availability), and bodies sent where none is read (framing).

#include "WebTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

namespace lumatrek::test {
namespace {

// A raw connection from a chosen loopback address (attackers come from their own addresses,
// as other hosts would), with writes that report a closed connection instead of raising
// SIGPIPE.
class RawClient {
public:
  RawClient(uint16_t port, const char *from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string &bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes, or what came before the safety limit.
  std::string ReadAll(int safetyMs = kSafetyMs) {
    std::string data;
    char chunk[16384];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, safetyMs) <= 0) {
        timedOut_ = true;
        return data;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return data;
      }
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool TimedOut() const { return timedOut_; }

private:
  int fd_ = -1;
  bool connected_ = false;
  bool timedOut_ = false;
};

int CountAnswers(const std::string &data) {
  int count = 0;
  for (std::size_t at = data.find("HTTP/1.1 "); at != std::string::npos;
       at = data.find("HTTP/1.1 ", at + 1)) {
    ++count;
  }
  return count;
}

class HostileClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { CapturedLog::Instance().Install(); }
  void SetUp() override {
    server_ = lumatrek_Webserver(httpPort, 0, process.Get());
    ASSERT_EQ(lumatrek_Webserver_Status(server_), 1);
  }
  void TearDown() override {
    if (server_ != -1) {
      EXPECT_EQ(lumatrek_Webserver_Stop(server_, kSafetyMs), 0);
    }
  }
  bool HealthAnswers() {
    auto res = ConsoleClient(httpPort).Get("/health");
    return res && res->status == 200;
  }

  TempDir storage;
  LoginEnv env{"admin", "hostile-secret"};
  Process process{storage.String()};
  const uint16_t httpPort = FreeTcpPort();
  WebserverHandle server_ = -1;
};

// Limits: each attack is refused or cut off, and the server goes on answering.
TEST_F(HostileClientTest, OversizedEncodedAndFloodingRequestsAreRefused) {
  const std::string login = "POST /api/login HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/json\r\n";
  struct Case {
    const char *name;
    std::string head;
    std::string body; // sent after the head, repeated until the server stops taking it
    int repeat;
    std::vector<int> accepted; // statuses that count as refused; 0: closed without answer
  };
  const std::string mib(1 << 20, ' ');
  const Case cases[] = {
      {"chunked body without end",
       login + "Transfer-Encoding: chunked\r\n\r\n",
       "100000\r\n" + mib + "\r\n",
       256,
       {413, 0}},
      {"announced body too long", login + "Content-Length: 268435456\r\n\r\n", mib, 256, {413}},
      {"compressed body",
       login + "Content-Encoding: br\r\nContent-Length: 211\r\n\r\n",
       std::string(211, '\x1b'),
       1,
       {415}},
      {"gzip body on set",
       "POST /api/set HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10\r\n0123456789abcdef\r\n",
       1,
       {415}},
      {"header flood",
       "GET /health HTTP/1.1\r\nHost: x\r\n",
       "X-Flood: " + std::string(8000, 'a') + "\r\n",
       20000,
       {431, 0}},
      {"long request line", "GET /" + std::string(100000, 'a'), "", 1, {414, 431, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(httpPort);
    ASSERT_TRUE(client.Connected());
    bool open = client.Send(c.head);
    for (int i = 0; open && i < c.repeat; ++i) {
      open = client.Send(c.body);
    }
    const std::string answer = client.ReadAll();
    EXPECT_FALSE(client.TimedOut()) << "the server neither answered nor closed";
    const int status = StatusOf(answer);
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), status), c.accepted.end()) << status;
    EXPECT_TRUE(HealthAnswers());
  }
}

// Availability: connections held open, idle or sending a header line now and then, cost
// the others nothing; the health path answers, and the stop is not held up by them.
TEST_F(HostileClientTest, HealthAnswersWhileSlowAndIdleClientsHoldConnections) {
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 16 + 64; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / 10);
    holders.push_back(std::make_unique<RawClient>(httpPort, from.c_str()));
    ASSERT_TRUE(holders.back()->Connected());
    if (i < 16) {
      ASSERT_TRUE(holders.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 16; ++i) {
      holders[i]->Send("X-Slow-" + std::to_string(round) + ": 1\r\n");
    }
    // ConsoleClient fails after its safety limit: an answer that does not come is a failure.
    EXPECT_TRUE(HealthAnswers()) << "round " << round;
  }
  // The stop closes them all and frees the port.
  EXPECT_EQ(lumatrek_Webserver_Stop(server_, kSafetyMs), 0);
  server_ = -1;
  for (auto &holder : holders) {
    holder->ReadAll(); // ends at the close; a timeout here would mean a connection survived
    EXPECT_FALSE(holder->TimedOut());
  }
}

// Availability: one address cannot take every connection.
TEST_F(HostileClientTest, OneAddressCannotTakeEveryConnection) {
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_unique<RawClient>(httpPort, "127.0.0.9"));
  }
  // Past the per-address limit connections are closed at once; the accepted ones wait.
  holders.back()->ReadAll();
  EXPECT_FALSE(holders.back()->TimedOut()) << "the last connection should have been refused";
  EXPECT_TRUE(HealthAnswers());
}

// Availability: without threads to spare (a container's process limit), the web server
// fails cleanly: no listener bit, the usual error line, no abort.
TEST(WebserverThreads, ThreadLimitLeavesTheListenerDownWithoutAborting) {
  const uint16_t port = FreeTcpPort();
  const pid_t child = ::fork();
  if (child == 0) {
    CapturedLog::Instance().Install();
    Process process("");
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(10);
    }
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
      ::_exit(11);
    }
    const WebserverHandle h = lumatrek_Webserver(port, 0, process.Get());
    const int status = lumatrek_Webserver_Status(h);
    const bool logged = CapturedLog::Instance().Contains("Web server cannot listen on HTTP port");
    lumatrek_Webserver_Stop(h, 1000);
    ::_exit(status == 0 && logged ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Framing: a route that reads no body, sent one anyway, answers exactly once: the body is
// never taken for a request of its own.
TEST_F(HostileClientTest, ABodyWhereNoneIsReadGivesExactlyOneAnswer) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = [&] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", smuggled.size());
    return std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  }();
  struct Case {
    std::string method;
    std::string path;
  };
  const Case routes[] = {{"POST", "/api/logout"}, {"GET", "/api/tree"}, {"PUT", "/api/set"},
                         {"GET", "/health"},      {"GET", "/"},         {"GET", "/nothing"}};
  for (const Case &r : routes) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(r.method + " " + r.path + (chunked ? " chunked" : ""));
      RawClient client(httpPort);
      const std::string framing =
          chunked ? "Transfer-Encoding: chunked\r\n\r\n" + chunk
                  : "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
      ASSERT_TRUE(client.Send(r.method + " " + r.path + " HTTP/1.1\r\nHost: x\r\n" + framing));
      const std::string answers = client.ReadAll();
      EXPECT_FALSE(client.TimedOut()) << "the connection must end after the answer";
      EXPECT_EQ(CountAnswers(answers), 1) << answers;
    }
  }
  // A request that reads its body takes all of it and keeps the connection for the next
  // request.
  ConsoleClient client(httpPort);
  const auto attempt = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Login("admin", "wrong"), 401);
  auto res = client.Post("/api/login", R"({"user":"admin","secret":"hostile-secret"})");
  ASSERT_TRUE(res);
  // The back-off after the wrong login lasts a second: an answer within a second of its
  // start fell inside it; on a slower machine the back-off may have ended.
  if (std::chrono::steady_clock::now() - attempt < std::chrono::seconds(1)) {
    EXPECT_EQ(res->status, 429) << "the same connection's next request, after the back-off";
  } else {
    EXPECT_TRUE(res->status == 429 || res->status == 200) << res->status;
  }
}

} // namespace
} // namespace lumatrek::test
