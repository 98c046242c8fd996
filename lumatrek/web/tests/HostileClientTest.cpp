// The web console against clients that mean harm, over real sockets: oversized and encoded
// bodies and header floods (limits), slow and idle clients holding connections while the
// health path must answer (availability), and bodies sent where none is read (framing).

#include "WebTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>

namespace lumatrek::test {
namespace {

// A raw connection from a chosen loopback address (attackers come from their own addresses,
// as other hosts would), with writes that report a closed connection instead of raising
// SIGPIPE.
class RawClient {
public:
  RawClient(uint16_t port, const char *from = "127.0.0.1", int receiveBuffer = 0)
      : fd_(ConnectFrom(port, from, receiveBuffer)), connected_(fd_ >= 0) {}
  ~RawClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string &bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Sends what the socket's buffer takes now, without waiting for the server to read.
  void Offer(const std::string &bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
  // The first answer: its head and Content-Length bytes of body, or what came before the
  // server closed or the safety limit.
  std::string ReadAnswer() {
    std::string data;
    char chunk[4096];
    while (!AnswerComplete(data)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kSafetyMs) <= 0) {
        timedOut_ = true;
        break;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
  }
  // Ends the sending side, as a client that has said all it will.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // True once the server has closed the connection (anything it sent first is read over);
  // waits up to waitMs for that.
  bool ClosedByServer(int waitMs) {
    char chunk[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) {
        return false;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return true;
      }
    }
  }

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

// Availability: without threads to spare (a container's process limit), the web server
// fails cleanly: no listener bit, the usual error line, no abort. First of the program: the
// fork wants a process without threads, and the other tests leave backend threads that end
// on their own time.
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

// The i-th of the attackers' source addresses, 127.0.3.1 onwards.
std::string AttackerAddress(int i) {
  return "127.0." + std::to_string(3 + i / 250) + "." + std::to_string(1 + i % 250);
}

const std::string kPartialHello =
    std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, '\x2a');
const std::string kUnfinishedLogin =
    "POST /api/login HTTP/1.1\r\nHost: x\r\n"
    "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{";

// A request's head has 5 s on the server. A test that compares a connection closed for a
// reason with its twin left to that deadline can tell them apart only while it has not
// passed; on a machine stalled longer the comparison is skipped, never failed.
bool WithinHeadDeadline(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start < std::chrono::seconds(4);
}

// What the kernel holds for all TCP sockets of the machine ("mem" of /proc/net/sockstat, in
// pages), in bytes.
std::int64_t TcpMemoryBytes() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string word;
  while (sockstat >> word && word != "TCP:") {
  }
  while (sockstat >> word && word != "mem") {
  }
  std::int64_t pages = 0;
  sockstat >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

class HostileClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    CapturedLog::Instance().Install();
    // Attackers over TLS write on connections the server has closed: an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The attacks below hold a thousand connections, whose server ends live in this process.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  void SetUp() override {
    server_ = lumatrek_Webserver(httpPort, httpsPort, process.Get());
    ASSERT_EQ(lumatrek_Webserver_Status(server_), 3);
    // Every line of the HTTP server goes through the library's logger from its first.
    EXPECT_FALSE(CapturedLog::Instance().Contains("MHD_OPTION_EXTERNAL_LOGGER"));
  }
  void TearDown() override {
    if (server_ != -1) {
      EXPECT_EQ(lumatrek_Webserver_Stop(server_, kSafetyMs), 0);
    }
  }
  bool HealthAnswers(bool tls = false) {
    auto res = ConsoleClient(tls ? httpsPort : httpPort, tls).Get("/health");
    return res && res->status == 200;
  }

  TempDir storage;
  LoginEnv env{"admin", "hostile-secret"};
  Process process{storage.String()};
  const uint16_t httpPort = FreeTcpPort();
  // Two ports found free one after the other can be the same one when the machine is short
  // of ports (the attacks here hold many).
  const uint16_t httpsPort = [this] {
    uint16_t port = FreeTcpPort();
    while (port == httpPort) {
      port = FreeTcpPort();
    }
    return port;
  }();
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
       {411}},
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

// Deadlines: a head must be complete a few seconds after it began, whatever pace the client
// keeps; each line or byte that arrives does not buy more time. Here a line or a byte of a
// TLS handshake comes every 200 ms, far more often than the idle time-out.
TEST_F(HostileClientTest, HeadsThatTrickleAreClosedAtTheirDeadline) {
  RawClient slowHead(httpPort);
  RawClient slowHello(httpsPort);
  ASSERT_TRUE(slowHead.Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(slowHello.Send(kPartialHello));
  bool headClosed = false;
  bool helloClosed = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
  for (int n = 0; !(headClosed && helloClosed) && std::chrono::steady_clock::now() < giveUp; ++n) {
    headClosed = headClosed || slowHead.ClosedByServer(100);
    helloClosed = helloClosed || slowHello.ClosedByServer(100);
    if (!headClosed) {
      slowHead.Send("X-Slow-" + std::to_string(n) + ": 1\r\n");
    }
    if (!helloClosed) {
      slowHello.Send(std::string(1, '\x2a'));
    }
  }
  EXPECT_TRUE(headClosed) << "a trickled head kept its connection";
  EXPECT_TRUE(helloClosed) << "a trickled handshake kept its connection";
  EXPECT_TRUE(HealthAnswers());
}

// A client that closes in the middle of a request (its head or its body unfinished) is
// released at once. A twin of each that stays open came first: it would reach its deadline
// first, so it is still open when its closing twin's connection has ended.
TEST_F(HostileClientTest, AClientThatClosesMidRequestIsReleasedAtOnce) {
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"unfinished head", "GET /health HTTP/1.1\r\nHost: x\r\n"},
      {"unfinished body", kUnfinishedLogin},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    RawClient stays(httpPort);
    ASSERT_TRUE(stays.Send(c.bytes));
    RawClient leaves(httpPort);
    ASSERT_TRUE(leaves.Send(c.bytes));
    leaves.ShutdownWrite();
    EXPECT_TRUE(leaves.ClosedByServer(kSafetyMs));
    if (!WithinHeadDeadline(start)) {
      continue; // a stalled machine let the twin's deadline pass too: nothing to compare
    }
    EXPECT_FALSE(stays.ClosedByServer(0)) << "released by its deadline, not for the close";
  }
}

// The HTTP port closes a connection that opens with a TLS handshake at once (before, it
// waited for the end of a request line that never comes).
TEST_F(HostileClientTest, TlsOnTheHttpPortIsClosedAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  RawClient slowHead(httpPort);
  ASSERT_TRUE(slowHead.Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  RawClient hello(httpPort);
  ASSERT_TRUE(hello.Send(kPartialHello));
  EXPECT_TRUE(hello.ClosedByServer(kSafetyMs));
  EXPECT_EQ(hello.ReadAll(0), "") << "no answer, only the close";
  if (WithinHeadDeadline(start)) {
    EXPECT_FALSE(slowHead.ClosedByServer(0)) << "closed for its bytes, not by the deadline";
  }
}

// Availability with every place taken: slow heads and unfinished requests closed half-way
// on the HTTP port, partial TLS handshakes on the HTTPS port, from 16 addresses with 32
// connections each (more than the 256 places of a port). The health path still answers on
// both ports: a newcomer takes the place of a connection that waits for its head.
TEST_F(HostileClientTest, HealthAnswersWhileAttackersFromManyAddressesHoldEveryPlace) {
  std::vector<std::unique_ptr<RawClient>> attackers;
  for (int i = 0; i < 16 * 32; ++i) {
    const std::string from = AttackerAddress(i % 16);
    auto slow = std::make_unique<RawClient>(httpPort, from.c_str());
    slow->Send("GET /health HTTP/1.1\r\nHost: x\r\n");
    auto hello = std::make_unique<RawClient>(httpsPort, from.c_str());
    hello->Send(kPartialHello);
    attackers.push_back(std::move(slow));
    attackers.push_back(std::move(hello));
    if (i % 2 == 0) {
      RawClient halfClosed(httpPort, from.c_str());
      halfClosed.Send(kUnfinishedLogin);
    }
  }
  EXPECT_TRUE(HealthAnswers(false));
  EXPECT_TRUE(HealthAnswers(true));
  // The ones that gave way were closed, not left hanging.
  EXPECT_TRUE(attackers.front()->ClosedByServer(kSafetyMs));
}

// Keep-alive: requests without a body leave the connection open for the next one, over
// HTTP and HTTPS (the page polls its meters over one connection).
TEST_F(HostileClientTest, RequestsWithoutABodyKeepTheConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    HttpConnection connection(tls ? httpsPort : httpPort, tls);
    ASSERT_TRUE(connection.Ok());
    for (const char *path : {"/health", "/api/session", "/", "/nothing"}) {
      ASSERT_TRUE(connection.Write(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string answer;
      while (!AnswerComplete(answer)) {
        ASSERT_TRUE(connection.Read(answer)) << path << ": the connection ended";
      }
      EXPECT_NE(StatusOf(answer), 0) << path;
      EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << path;
    }
  }
}

// Framing: where a proxy and this server could read a request differently, the request is
// refused with 400 and the connection closed.
TEST_F(HostileClientTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  const std::string login = "POST /api/login HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/json\r\n";
  const std::string body = R"({"user":"admin","secret":"x"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char *name;
    std::string request;
    int status = 400;
  };
  const Case cases[] = {
      {"length and chunked", login + length + "Transfer-Encoding: chunked\r\n\r\n" + body},
      {"space before the colon", login + length + "Transfer-Encoding : chunked\r\n\r\n" + body},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n"},
      // A chunk size is read where the console cannot weigh it: a body comes with its length.
      {"chunk size that fits no body",
       login + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", 411},
      {"lengths that differ", login + length + "Content-Length: 3\r\n\r\n" + body},
      {"gzip transfer", login + "Transfer-Encoding: gzip\r\n\r\n" + body},
      {"encoded NUL in the path", "GET /health%00.html HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"control character in the path", "GET /he\x01lth HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(httpPort);
    ASSERT_TRUE(client.Send(c.request));
    const std::string answers = client.ReadAll();
    EXPECT_FALSE(client.TimedOut()) << "the connection must end after the answer";
    EXPECT_EQ(StatusOf(answers), c.status) << answers;
    EXPECT_EQ(CountAnswers(answers), 1);
  }
  EXPECT_EQ(StatusOf(RawExchange(httpPort, "GET /health?x=%00 HTTP/1.1\r\nHost: x\r\n\r\n")), 200)
      << "the query is not the path";
  EXPECT_EQ(StatusOf(RawExchange(httpPort, "GET /health HTTP/1.0\r\n\r\n")), 200)
      << "HTTP/1.0 needs no Host";
}

// Login guesses from 200 addresses, each within its own back-off, meet one budget for all:
// the secrets compared stay within the budget for the time the guesses took, and the failed
// logins write a few lines.
TEST_F(HostileClientTest, GuessesFromManyAddressesShareOneBudget) {
  CapturedLog::Instance().Clear();
  const std::string body = R"({"user":"admin","secret":"guess"})";
  const std::string guess = "POST /api/login HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = std::chrono::steady_clock::now();
  int judged = 0;
  int throttled = 0;
  for (int i = 0; i < 200; ++i) {
    RawClient client(httpPort, AttackerAddress(i).c_str());
    ASSERT_TRUE(client.Send(guess));
    const int status = StatusOf(client.ReadAnswer());
    judged += status == 401 ? 1 : 0;
    throttled += status == 429 ? 1 : 0;
  }
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(judged + throttled, 200);
  EXPECT_LE(judged, 10 * (seconds + 1)) << "in " << seconds << " s";
  const std::string log = CapturedLog::Instance().Text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("Web login failed from"); at != std::string::npos;
       at = log.find("Web login failed from", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 5u * static_cast<std::size_t>(seconds / 60 + 1)) << log;
}

} // namespace
} // namespace lumatrek::test

namespace lumatrek::test {
namespace {

// Availability and memory: clients that pipeline requests for the page and never read the
// answers, with a receive buffer of 4 KiB, 32 connections from each of 8 addresses on each
// port (every place of both). Their answers wait in small fixed buffers, the requests behind
// them in the clients' own, and a connection whose answer is not taken gives way to a
// newcomer: the health path answers on both ports, a login succeeds on both, and the
// kernel's TCP memory stays a small part of what a thousand pages per connection would take.
TEST_F(HostileClientTest, ClientsThatNeverReadTheirAnswersHoldNeitherPlacesNorMemory) {
  const std::int64_t before = TcpMemoryBytes();
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) {
    pipelined += get;
  }
  // Over TLS a tenth of them: written whole before the server reads, they never block.
  const std::string pipelinedTls = pipelined.substr(0, 100 * get.size());
  std::vector<std::unique_ptr<RawClient>> plain;
  std::vector<std::unique_ptr<HttpConnection>> tls;
  for (int i = 0; i < 8 * 32; ++i) {
    const std::string from = AttackerAddress(i % 8);
    plain.push_back(std::make_unique<RawClient>(httpPort, from.c_str(), 4096));
    plain.back()->Offer(pipelined);
    tls.push_back(std::make_unique<HttpConnection>(httpsPort, true, from.c_str(), 4096));
    tls.back()->Write(pipelinedTls);
  }
  std::int64_t grown = TcpMemoryBytes() - before;
  for (const bool overTls : {false, true}) {
    SCOPED_TRACE(overTls ? "HTTPS" : "HTTP");
    EXPECT_TRUE(HealthAnswers(overTls));
    ConsoleClient user(overTls ? httpsPort : httpPort, overTls);
    EXPECT_EQ(user.Login("admin", "hostile-secret"), 200);
    grown = std::max(grown, TcpMemoryBytes() - before);
  }
  EXPECT_LT(grown, std::int64_t{64} << 20) << "bytes of kernel TCP memory taken by the attack";
}

// Availability: logins whose bodies trickle (the first byte of an announced body that a login
// may have, then one more byte now and then), 32 connections from each of 16 addresses on the
// HTTP port and from each of 8 on the HTTPS port. A body that waits on its client gives way
// to a newcomer as an unfinished head does: the health path answers and a login succeeds on
// both ports.
TEST_F(HostileClientTest, BodiesThatTrickleGiveWayToNewcomers) {
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  std::vector<std::unique_ptr<RawClient>> plain;
  std::vector<std::unique_ptr<HttpConnection>> tls;
  for (int i = 0; i < 16 * 32; ++i) {
    const std::string from = AttackerAddress(i % 16);
    plain.push_back(std::make_unique<RawClient>(httpPort, from.c_str()));
    plain.back()->Send(head);
    if (i < 8 * 32) {
      tls.push_back(std::make_unique<HttpConnection>(httpsPort, true, from.c_str()));
      tls.back()->Write(head);
    }
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto &client : plain) {
      client->Send(" ");
    }
    for (auto &client : tls) {
      client->Write(" ");
    }
    for (const bool overTls : {false, true}) {
      SCOPED_TRACE(overTls ? "HTTPS" : "HTTP");
      EXPECT_TRUE(HealthAnswers(overTls));
      ConsoleClient user(overTls ? httpsPort : httpPort, overTls);
      EXPECT_EQ(user.Login("admin", "hostile-secret"), 200);
    }
  }
}

} // namespace
} // namespace lumatrek::test
