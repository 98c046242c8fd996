// The JSON control port through real TCP clients on loopback.
#include "TestSupport.h"
#include "UpdateService.h"
#include "testsupport/PollUntil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>

namespace lumatrek::test {
namespace {

using nlohmann::json;

// The answer to a request as JSON; a missing or malformed answer fails the test and gives a
// discarded value instead of throwing.
json AskJson(TcpConnection &client, const std::string &request) {
  const std::string answer = client.Ask(request);
  json parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "no JSON answer to " << request.substr(0, 80) << ": '" << answer << "'";
  }
  return parsed;
}

// A client that asks over and over and never reads an answer. Its receive buffer is small, as
// a cheap attacker's would be, so that the answers pile up at the server.
class NonReader {
public:
  explicit NonReader(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~NonReader() { ::close(fd_); }
  NonReader(const NonReader &) = delete;
  NonReader &operator=(const NonReader &) = delete;

  // Sends the request again and again until the server closes the connection: true then.
  // False when the server takes no more requests for the safety limit (it keeps the
  // connection and whatever it holds for it), or on another error.
  bool AskUntilClosed(const std::string &request) {
    std::string batch;
    for (int i = 0; i < 100; ++i) {
      batch += request + "\n";
    }
    std::size_t at = 0;
    while (connected_) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, kSafetyMs) <= 0) {
        return false;
      }
      const ssize_t n = ::send(fd_, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at = (at + static_cast<std::size_t>(n)) % batch.size();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return errno == EPIPE || errno == ECONNRESET;
      }
    }
    return false;
  }

private:
  int fd_;
  bool connected_ = false;
};

// Asks `count` requests at once and then reads every answer, as a client that reads does;
// the number of answers that were JSON objects.
int AskInABurst(TcpConnection &client, const std::string &request, int count) {
  std::string burst;
  for (int i = 0; i < count; ++i) {
    burst += request + "\n";
  }
  if (!client.Send(burst)) {
    return 0;
  }
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    answered += json::parse(client.ReadLine(), nullptr, false).is_object();
  }
  return answered;
}

class ControlPortTest : public ::testing::Test {
protected:
  void SetUp() override {
    CapturedLog::Instance().Install();
    port_ = FreeTcpPort();
    process_ = std::make_unique<Process>("");
    ASSERT_NE(process_->Get(), nullptr);
    ASSERT_EQ(process_->StartUpdate(port_), 0);
  }

  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST_F(ControlPortTest, GetAnswersTheWholeTree) {
  lumatrek_SetMetadata(process_->Get(), "name", "Studio A");
  TcpConnection client(port_);
  ASSERT_TRUE(client.Connected());
  const json tree = json::parse(client.Ask(R"({"get":null})"));
  EXPECT_EQ(tree["in"]["gain"], 0.0);
  EXPECT_EQ(tree["limiter"]["ceiling"], 0.0);
  EXPECT_TRUE(tree["limiter"]["release"].is_number());
  EXPECT_EQ(tree["meters"]["in"]["left"], -120.0);
  EXPECT_EQ(tree["meters"]["out"]["right"], -120.0);
  EXPECT_EQ(tree["metadata"]["name"], "Studio A");
  EXPECT_EQ(tree["version"], lumatrek_GetVersion());
  EXPECT_EQ(tree["process"]["chunk"], 64);
}

TEST_F(ControlPortTest, ChangeAnswersOnlyWhatChangedSinceThisConnectionsLastLook) {
  TcpConnection watcher(port_);
  TcpConnection setter(port_);
  // Before any get, change shows everything.
  EXPECT_TRUE(json::parse(watcher.Ask(R"({"change":null})")).contains("version"));
  EXPECT_EQ(json::parse(watcher.Ask(R"({"change":null})")), json::object());

  EXPECT_EQ(json::parse(setter.Ask(R"({"set":{"in":{"gain":-30}}})")),
            json::parse(R"({"in":{"gain":-30.0}})"));
  lumatrek_SetMetadata(process_->Get(), "site", "Roof");
  EXPECT_EQ(json::parse(watcher.Ask(R"({"change":null})")),
            json::parse(R"({"in":{"gain":-30.0},"metadata":{"site":"Roof"}})"));
  EXPECT_EQ(json::parse(watcher.Ask(R"({"change":null})")), json::object());
  // The setter's own view is separate: its first change is the whole tree.
  EXPECT_EQ(json::parse(setter.Ask(R"({"get":null})"))["in"]["gain"], -30.0);
  EXPECT_EQ(json::parse(setter.Ask(R"({"change":null})")), json::object());
}

TEST_F(ControlPortTest, SetAnswersOnlyWhatItChanged) {
  TcpConnection client(port_);
  EXPECT_EQ(json::parse(client.Ask(R"({"set":{"in":{"gain":0},"limiter":{"ceiling":-1.5}}})")),
            json::parse(R"({"limiter":{"ceiling":-1.5}})"));
  EXPECT_EQ(json::parse(client.Ask(R"({"set":{"limiter":{"ceiling":-1.5}}})")), json::object());
}

TEST_F(ControlPortTest, BadRequestsGetAnErrorAndChangeNothing) {
  TcpConnection client(port_);
  const std::string deep = R"({"set":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  const std::string requests[] = {
      deep,
      "{not json",
      "[1,2]",
      R"({"get":null,"set":{}})",
      R"({"frobnicate":null})",
      R"({"set":5})",
      R"({"set":{"in":{"gain":"loud"}}})",
      R"({"set":{"in":{"gian":1}}})",
      R"({"set":{"nothere":{"gain":1}}})",
      R"({"set":{"in":{"gain":-10},"limiter":{"ceiling":3}}})",
      R"({"set":{"in":{"gain":1e300}}})",
      R"({"set":{"meters":{"in":{"left":0}}}})",
      R"({"set":{"version":"2"}})",
  };
  for (const std::string &request : requests) {
    SCOPED_TRACE(request.substr(0, 80));
    const json answer = json::parse(client.Ask(request));
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
  }
  const json tree = json::parse(client.Ask(R"({"get":null})"));
  EXPECT_EQ(tree["in"]["gain"], 0.0);
  EXPECT_EQ(tree["limiter"]["ceiling"], 0.0);
}

TEST_F(ControlPortTest, OversizedLineIsRefusedAndTheConnectionClosed) {
  TcpConnection client(port_);
  ASSERT_TRUE(client.Send(std::string(100 * 1024, 'x')));
  const json answer = json::parse(client.ReadLine());
  EXPECT_TRUE(answer.contains("error"));
  EXPECT_TRUE(client.ClosedByPeer());
  // The port itself goes on serving.
  TcpConnection next(port_);
  EXPECT_TRUE(json::parse(next.Ask(R"({"get":null})")).contains("in"));
}

TEST_F(ControlPortTest, SeveralRequestsInOnePacketGetTheirAnswersInOrder) {
  TcpConnection client(port_);
  ASSERT_TRUE(
      client.Send("{\"set\":{\"in\":{\"gain\":-1}}}\r\n\n{\"set\":{\"in\":{\"gain\":-2}}}\n"));
  EXPECT_EQ(json::parse(client.ReadLine())["in"]["gain"], -1.0);
  EXPECT_EQ(json::parse(client.ReadLine())["in"]["gain"], -2.0);
}

TEST_F(ControlPortTest, SixtyFourClientsAtOnceWhileOneStaysSilent) {
  TcpConnection silent(port_);
  ASSERT_TRUE(silent.Send("{\"get\""));
  std::vector<std::unique_ptr<TcpConnection>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<TcpConnection>(port_));
    ASSERT_TRUE(clients.back()->Connected());
  }
  std::vector<std::thread> threads;
  std::vector<int> answered(clients.size(), 0);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const double gain = -static_cast<double>((i + round) % 60);
        const std::string set = R"({"set":{"in":{"gain":)" + std::to_string(gain) + "}}}";
        const json a = json::parse(clients[i]->Ask(set), nullptr, false);
        const json b = json::parse(clients[i]->Ask(R"({"get":null})"), nullptr, false);
        answered[i] += a.is_object() && !a.contains("error") && b.contains("meters");
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(answered[i], 20) << "client " << i;
  }
}

TEST_F(ControlPortTest, AClientThatNeverReadsItsAnswersIsClosedAndBlocksNobody) {
  CapturedLog::Instance().Clear();
  NonReader greedy(port_);
  auto closed = std::async(std::launch::async,
                           [&greedy] { return greedy.AskUntilClosed(R"({"get":null})"); });
  // Meanwhile every other client is served, also one that sends a burst before it reads.
  TcpConnection reader(port_);
  for (int i = 0; i < 20; ++i) {
    TcpConnection other(port_);
    EXPECT_TRUE(AskJson(other, R"({"get":null})").contains("in"));
    EXPECT_EQ(AskInABurst(reader, R"({"get":null})", 50), 50);
  }
  EXPECT_TRUE(closed.get()) << "the server kept a client that does not read";
  EXPECT_TRUE(CapturedLog::Instance().Contains("closed a client that does not read its answers"));
  EXPECT_EQ(AskInABurst(reader, R"({"get":null})", 50), 50);
}

TEST_F(ControlPortTest, AWholeTreeLongerThanAClientsShareOfUnreadAnswersReachesItsReader) {
  const std::string name(detail::UnreadAnswerLimits{}.queuedPerClient + 1000, 'n');
  lumatrek_SetMetadata(process_->Get(), "name", name.c_str());
  TcpConnection reader(port_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(AskJson(reader, R"({"get":null})")["metadata"]["name"], name);
  }
}

TEST_F(ControlPortTest, SettingsReachTheAudioThreadWhileItRuns) {
  std::atomic<int> chunks{0};
  std::jthread audio([&](std::stop_token stop) {
    std::vector<float> in(128, 0.5f), out(128);
    while (!stop.stop_requested()) {
      lumatrek_ProcessAudio(process_->Get(), in.data(), out.data());
      chunks.fetch_add(1);
    }
  });
  TcpConnection a(port_);
  TcpConnection b(port_);
  for (int i = 0; i < 50; ++i) {
    a.Ask(R"({"set":{"in":{"gain":)" + std::to_string(-(i % 40)) + "}}}");
    b.Ask(R"({"set":{"limiter":{"ceiling":)" + std::to_string(-(i % 20)) + "}}}");
    EXPECT_FALSE(AskJson(b, R"({"change":null})").contains("error"));
  }
  a.Ask(R"({"set":{"in":{"gain":-6.0206},"limiter":{"ceiling":0}}})");
  // The set is answered once the audio path has the new values. The meters show them once
  // the peaks of the earlier settings have fallen away, which takes well under 2000 chunks:
  // the meters are read only after the audio thread has processed that many.
  const int seen = chunks.load();
  ASSERT_TRUE(testsupport::PollUntil([&] { return chunks.load() >= seen + 2000; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(1)))
      << "the audio thread processed " << chunks.load() - seen << " chunks";
  const json meters = AskJson(a, R"({"get":null})")["meters"];
  audio.request_stop();
  EXPECT_NEAR(meters["in"]["left"].get<double>(), -6.0, 0.1);
  EXPECT_NEAR(meters["out"]["right"].get<double>(), -12.0, 0.1);
}

TEST(ControlPortStart, FailsOnAPortHeldByAnotherProgram) {
  CapturedLog::Instance().Install();
  // A listener the library did not open stands for another program.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &size), 0);
  {
    Process process("");
    EXPECT_LT(process.StartUpdate(ntohs(address.sin_port)), 0);
  }
  ::close(holder);
}

TEST(ControlPortStart, PortZeroServesWithoutAPort) {
  Process process("");
  EXPECT_EQ(process.StartUpdate(0), 0);
}

TEST(ControlPortStart, StopBeforeStartEndsTheServiceAtOnce) {
  Process process("");
  lumatrek_StopUpdateThread(process.Get());
  EXPECT_LT(process.StartUpdate(FreeTcpPort()), 0);
}

TEST(ControlPortSharing, ANewerProcessTakesThePortOverAndKeepsItAfterTheOlderExits) {
  CapturedLog::Instance().Install();
  const uint16_t port = FreeTcpPort();
  auto older = std::make_unique<Process>("", Pairs{{"in.gain", "-3"}});
  ASSERT_EQ(older->StartUpdate(port), 0);
  TcpConnection toOlder(port);
  EXPECT_EQ(json::parse(toOlder.Ask(R"({"get":null})"))["in"]["gain"], -3.0);

  auto newer = std::make_unique<Process>("", Pairs{{"in.gain", "-7"}});
  ASSERT_EQ(newer->StartUpdate(port), 0);
  TcpConnection toNewer(port);
  EXPECT_EQ(json::parse(toNewer.Ask(R"({"get":null})"))["in"]["gain"], -7.0);

  older.reset();
  EXPECT_TRUE(toOlder.ClosedByPeer());
  EXPECT_EQ(json::parse(toNewer.Ask(R"({"get":null})"))["in"]["gain"], -7.0);
  TcpConnection later(port);
  EXPECT_EQ(json::parse(later.Ask(R"({"get":null})"))["in"]["gain"], -7.0);

  newer.reset();
  TcpConnection none(port);
  EXPECT_FALSE(none.Connected());
}

TEST(ControlPortSharing, TheOlderProcessGetsThePortBackWhenTheNewerStopsFirst) {
  const uint16_t port = FreeTcpPort();
  Process older("", Pairs{{"in.gain", "-3"}});
  ASSERT_EQ(older.StartUpdate(port), 0);
  {
    Process newer("", Pairs{{"in.gain", "-7"}});
    ASSERT_EQ(newer.StartUpdate(port), 0);
  }
  TcpConnection client(port);
  EXPECT_EQ(json::parse(client.Ask(R"({"get":null})"))["in"]["gain"], -3.0);
}

} // namespace
} // namespace lumatrek::test

namespace lumatrek::test {
namespace {

// JSON slots: idle clients cannot lock the port, refusals cost few log lines, and a client
// that floods gets every answer, in order, once it reads.
TEST_F(ControlPortTest, IdleClientsMakeRoomAndRefusalsAreLoggedSparingly) {
  CapturedLog::Instance().Clear();
  std::vector<std::unique_ptr<TcpConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<TcpConnection>(port_));
    ASSERT_TRUE(idle.back()->Connected());
  }
  TcpConnection newcomer(port_);
  EXPECT_TRUE(json::parse(newcomer.Ask(R"({"get":null})")).contains("in"));
  // The oldest idle connections were closed to make room.
  EXPECT_TRUE(idle.front()->ClosedByPeer());
  const std::string log = CapturedLog::Instance().Text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("too many clients"); at != std::string::npos;
       at = log.find("too many clients", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << "at most a few lines a minute";
}

TEST_F(ControlPortTest, AFloodingClientGetsEveryAnswerInOrderWhileOthersAreServed) {
  TcpConnection flooder(port_);
  std::string requests;
  constexpr int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) {
    requests += R"({"set":{"in":{"gain":)" + std::to_string(-(i % 50)) + "}}}\n";
  }
  BackgroundSend sender(flooder, std::move(requests));
  for (int i = 0; i < 5; ++i) {
    TcpConnection other(port_);
    EXPECT_TRUE(AskJson(other, R"({"get":null})").contains("in"));
  }
  // Every request is answered (none dropped), in the order sent: a set answers only what it
  // changed, so each answer is either empty or the value of its own request.
  for (int i = 0; i < kRequests; ++i) {
    const std::string line = flooder.ReadLine();
    ASSERT_FALSE(line.empty()) << "answer " << i << " missing";
    const json answer = json::parse(line);
    if (!answer.empty()) {
      ASSERT_EQ(answer["in"]["gain"], -(i % 50)) << "answer " << i;
    }
  }
}

TEST(ControlPortUpdateThread, KeepsServingAfterTheStopOfAnotherProcessOnThePort) {
  // The update loop of one process goes on whatever its neighbour on the port does.
  const uint16_t port = FreeTcpPort();
  Process keeper("");
  ASSERT_EQ(keeper.StartUpdate(port), 0);
  for (int round = 0; round < 3; ++round) {
    Process passing("");
    ASSERT_EQ(passing.StartUpdate(port), 0);
  }
  TcpConnection client(port);
  EXPECT_TRUE(json::parse(client.Ask(R"({"get":null})")).contains("in"));
}

// An update service of its own whose only bound is on the unread answers of all clients
// together, served on a thread until the test ends.
struct BoundedService {
  explicit BoundedService(std::size_t queuedInAll)
      : service(process.Get(), port, {.queuedPerClient = SIZE_MAX, .queuedInAll = queuedInAll}) {}
  ~BoundedService() {
    if (thread.joinable()) {
      lumatrek_StopUpdateThread(process.Get());
      thread.join();
    }
  }
  bool Open() {
    if (!service.Open()) {
      return false;
    }
    thread = std::thread([this] { service.Run(); });
    return true;
  }

  Process process{""};
  const uint16_t port = FreeTcpPort();
  detail::UpdateService service;
  std::thread thread;
};

// The bound on the unread answers of all clients together, with a share per client too large
// to matter: every client that does not read is closed in the end, the one that reads never.
TEST(ControlPortUnreadAnswers, AllClientsTogetherStayWithinTheirBound) {
  CapturedLog::Instance().Install();
  CapturedLog::Instance().Clear();
  BoundedService served(64 * 1024);
  ASSERT_TRUE(served.Open());
  const uint16_t port = served.port;

  std::vector<std::unique_ptr<NonReader>> greedy;
  std::vector<std::future<bool>> closed;
  for (int i = 0; i < 6; ++i) {
    greedy.push_back(std::make_unique<NonReader>(port));
    closed.push_back(std::async(std::launch::async, [client = greedy.back().get()] {
      return client->AskUntilClosed(R"({"get":null})");
    }));
  }
  TcpConnection reader(port);
  for (auto &result : closed) {
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      ASSERT_EQ(AskInABurst(reader, R"({"get":null})", 20), 20);
    }
    EXPECT_TRUE(result.get()) << "the server kept a client that does not read";
  }
  EXPECT_TRUE(CapturedLog::Instance().Contains("unread answers of all clients at their bound"));
  EXPECT_FALSE(CapturedLog::Instance().Contains("closed a client that does not read"));
  EXPECT_EQ(AskInABurst(reader, R"({"get":null})", 20), 20);
}

// A client that reads each answer before it asks again is never the one closed to bound the
// others' unread answers, even when its answers are far longer than theirs: the answer queued
// for it in a round has not been offered to it yet.
TEST(ControlPortUnreadAnswers, AClientThatReadsIsNeverTheOneClosed) {
  CapturedLog::Instance().Install();
  BoundedService served(16 * 1024);
  ASSERT_TRUE(served.Open());
  const uint16_t port = served.port;

  std::vector<std::unique_ptr<NonReader>> greedy;
  std::vector<std::future<bool>> closed;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(std::make_unique<NonReader>(port));
    closed.push_back(std::async(std::launch::async, [client = greedy.back().get()] {
      return client->AskUntilClosed(R"({"x":1})");
    }));
  }
  // The refusal names the unknown request: an answer of some 14 KB, near the bound of all.
  const std::string longRequest = "{\"" + std::string(14000, 'n') + "\":1}";
  TcpConnection reader(port);
  for (auto &result : closed) {
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      ASSERT_TRUE(AskJson(reader, longRequest).contains("error"));
    }
    EXPECT_TRUE(result.get()) << "the server kept a client that does not read";
  }
  EXPECT_TRUE(AskJson(reader, R"({"get":null})").contains("in"));
}

} // namespace
} // namespace lumatrek::test
