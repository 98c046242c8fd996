// rtpproc processes as pods in a Kubernetes Lease election against the fake API server: each
// sees the fake's CA and its own token at the pod's service-account path (a private mount
// namespace) and has an identity of its own (a host name in a UTS namespace, or an interface
// address in a network namespace). One stream goes to every pod, and every pod sends what it
// processes to one receiver, each from an address of its own; the receiver records who sent
// each packet. Two processors at once is a fact of that record, not a timing: a pod whose
// packets come again after another pod's began. Needs root.

#include "ProcessTestSupport.h"

#include <kubefake/FakeApiServer.h>
#include <testsupport/MissingPeer.h>
#include <testsupport/NetworkNamespace.h>
#include <testsupport/PollUntil.h>
#include <testsupport/Sockets.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rtpproctest;
using namespace std::chrono_literals;
using testsupport::ControlRequest;
using testsupport::HttpAnswer;
using testsupport::HttpGet;
using testsupport::NetnsScope;
using testsupport::PodNetwork;
using testsupport::PollUntil;
using testsupport::UdpSocket;

const std::string kTestPod = RTPPROC_TEST_POD;
constexpr const char *kNamespace = "media";
constexpr const char *kLeaseName = "rtpproc";
// The default lease and renew deadline, attempts twice as often as by default (jittered up to
// 1.1 s while waiting): a failover takes seconds.
const Environment kElection = {{"LEADERELECTION_LEASENAME", kLeaseName},
                               {"LEADERELECTION_NAMESPACE", kNamespace},
                               {"LEADERELECTION_LEASEDURATION", "3s"},
                               {"LEADERELECTION_RENEWDEADLINE", "2s"},
                               {"LEADERELECTION_RETRYPERIOD", "500ms"}};

std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where a stream goes: an address (host order) and a port.
struct Destination {
  std::uint32_t address;
  std::uint16_t port;
};

// RTP as a stream sender would send it: 1 ms packets of 48 stereo 16-bit frames to every
// address and port given (host order), until destroyed.
class RtpFeeder {
public:
  explicit RtpFeeder(std::vector<Destination> to)
      : to_(std::move(to)), thread_([this](std::stop_token stop) { Send(stop); }) {}

private:
  void Send(const std::stop_token &stop) {
    constexpr int kFrames = 48;
    testsupport::Bytes packet = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x5e, 0xed, 0x12, 0x34};
    packet.resize(12 + kFrames * 4);
    std::uint32_t timestamp = 0;
    auto next = std::chrono::steady_clock::now();
    for (std::uint16_t sequence = 0; !stop.stop_requested(); ++sequence, timestamp += kFrames) {
      packet[2] = static_cast<std::uint8_t>(sequence >> 8);
      packet[3] = static_cast<std::uint8_t>(sequence);
      for (int i = 0; i < 4; ++i) {
        packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
      }
      for (int s = 0; s < kFrames * 2; ++s) {
        const auto value = static_cast<std::int16_t>((s * 389 + sequence * 97) % 8000 - 4000);
        packet[12 + 2 * s] = static_cast<std::uint8_t>(value >> 8);
        packet[13 + 2 * s] = static_cast<std::uint8_t>(value);
      }
      for (const Destination &to : to_) {
        (void)!socket_.SendTo(to.address, to.port, packet);
      }
      next += 1ms;
      const auto now = std::chrono::steady_clock::now();
      if (next < now - 100ms) {
        next = now; // far behind on a loaded machine: go on from here
      }
      std::this_thread::sleep_until(next);
    }
  }

  UdpSocket socket_;
  std::vector<Destination> to_;
  std::jthread thread_; // stopped and joined first
};

// Whether an RTCP compound packet holds a BYE.
bool HasBye(const testsupport::Bytes &compound) {
  for (std::size_t at = 0; at + 4 <= compound.size();
       at += 4 * ((std::size_t{compound[at + 2]} << 8 | compound[at + 3]) + 1)) {
    if (compound[at + 1] == 203) {
      return true;
    }
  }
  return false;
}

// The one receiver of every pod's output, on 127.0.0.1: the address each packet came from and
// when, in the order they arrived; RTCP (on the next port) apart.
class SenderRecord {
public:
  std::uint16_t Port() const { return socket_.Port(); }
  // RTCP compounds from the sender that arrived after the given time (monotonic, ns), and
  // those of them that say BYE.
  std::size_t RtcpFromAfter(std::uint32_t from, std::int64_t after, bool byeOnly = false) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(rtcp_.begin(), rtcp_.end(), [&](const Report &r) {
      return r.from == from && r.at > after && (!byeOnly || r.bye);
    }));
  }
  // The senders in the order they took turns: one entry per run of packets from one sender.
  // Two senders at once show as a sender that comes back.
  std::vector<std::uint32_t> Turns() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> turns;
    for (const Packet &packet : packets_) {
      if (turns.empty() || turns.back() != packet.from) {
        turns.push_back(packet.from);
      }
    }
    return turns;
  }
  std::size_t CountFrom(std::uint32_t from) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(packets_.begin(), packets_.end(),
                                                  [&](const Packet &p) { return p.from == from; }));
  }
  // Packets from the sender that arrived after the given time (monotonic, ns).
  std::size_t CountFromAfter(std::uint32_t from, std::int64_t after) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(packets_.begin(), packets_.end(),
                      [&](const Packet &p) { return p.from == from && p.at > after; }));
  }
  // Arrival of the first packet from the sender (monotonic, ns); 0 before it.
  std::int64_t FirstFrom(std::uint32_t from) const {
    const std::lock_guard lock(mutex_);
    for (const Packet &packet : packets_) {
      if (packet.from == from) {
        return packet.at;
      }
    }
    return 0;
  }
  bool AwaitFrom(std::uint32_t from, std::size_t count) {
    return PollUntil([&] { return CountFrom(from) >= count; });
  }
  // Waits for packets from a sender other than these; its address, or none after the limit.
  std::optional<std::uint32_t> AwaitOtherThan(const std::vector<std::uint32_t> &known) {
    std::optional<std::uint32_t> other;
    PollUntil([&] {
      for (const std::uint32_t from : Turns()) {
        if (std::find(known.begin(), known.end(), from) == known.end()) {
          other = from;
          return true;
        }
      }
      return false;
    });
    return other;
  }

private:
  struct Packet {
    std::uint32_t from;
    std::int64_t at;
  };
  struct Report {
    std::uint32_t from;
    std::int64_t at;
    bool bye;
  };
  void Receive(const std::stop_token &stop) {
    while (!stop.stop_requested()) {
      const std::optional<testsupport::Datagram> datagram = socket_.ReceiveFrom(100ms);
      if (datagram && datagram->data.size() >= 12) {
        const std::lock_guard lock(mutex_);
        packets_.push_back({datagram->from, MonotonicNs()});
      }
    }
  }
  void ReceiveRtcp(const std::stop_token &stop) {
    while (!stop.stop_requested()) {
      const std::optional<testsupport::Datagram> datagram = rtcpSocket_.ReceiveFrom(100ms);
      if (datagram) {
        const std::lock_guard lock(mutex_);
        rtcp_.push_back({datagram->from, MonotonicNs(), HasBye(datagram->data)});
      }
    }
  }

  std::uint16_t port_ = FreeUdpPortPair();
  UdpSocket socket_{testsupport::kLoopback, port_};
  UdpSocket rtcpSocket_{testsupport::kLoopback, static_cast<std::uint16_t>(port_ + 1)};
  mutable std::mutex mutex_;
  std::vector<Packet> packets_;
  std::vector<Report> rtcp_;
  // Stopped first.
  std::jthread thread_{[this](std::stop_token stop) { Receive(stop); }};
  std::jthread rtcpThread_{[this](std::stop_token stop) { ReceiveRtcp(stop); }};
};

// One rtpproc as a pod: its identity, where its ports are reached, the address it sends
// from, the process.
struct Pod {
  std::string id;
  std::string address; // where the test reaches its ports
  std::uint16_t httpPort = 0;
  std::uint16_t jsonPort = 0;
  std::uint32_t sendsFrom = 0;
  std::unique_ptr<TempDir> stateDir;
  std::unique_ptr<ChildProcess> process;
  bool ended = false;

  ExitStatus End(int signal) {
    process->Signal(signal);
    return Wait();
  }
  ExitStatus Wait() {
    ended = true;
    return process->Wait();
  }
  const std::string &Log() const { return process->Stderr(); }
};

class ElectionCluster : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      return testsupport::MissingPeer("needs root: private mount, UTS and network namespaces");
    }
  }
  void StartFake(kubefake::FakeApiServer::Options options = {}) {
    fake = std::make_unique<kubefake::FakeApiServer>(options);
  }

  // Starts rtpproc as a pod with its own service-account token; launcher options place it
  // (--hostname, --netns).
  Pod &StartPod(const std::string &id, const std::string &address, std::uint16_t httpPort,
                std::uint16_t jsonPort, const std::vector<std::string> &placement,
                const std::vector<std::string> &arguments, const Environment &env = {}) {
    Pod &pod = pods.emplace_back();
    pod.id = id;
    pod.address = address;
    pod.httpPort = httpPort;
    pod.jsonPort = jsonPort;
    pod.stateDir = std::make_unique<TempDir>();
    const std::string account = dir.File("sa-" + id + "-" + std::to_string(pods.size()));
    std::filesystem::create_directories(account);
    fake->AddClient(id);
    fake->WriteServiceAccount(account, id);
    std::vector<std::string> argv{kTestPod, account};
    argv.insert(argv.end(), placement.begin(), placement.end());
    argv.insert(argv.end(), {"--", kRtpproc, "-D", pod.stateDir->Path().string(), "-w",
                             std::to_string(httpPort), "-j", std::to_string(jsonPort)});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Environment all{{"KUBERNETES_SERVICE_HOST", fake->Address()},
                    {"KUBERNETES_SERVICE_PORT", std::to_string(fake->Port())}};
    all.insert(kElection.begin(), kElection.end());
    for (const auto &[name, value] : env) {
      all[name] = value;
    }
    pod.process = std::make_unique<ChildProcess>(Command(argv, all));
    return pod;
  }
  // Pods in RTP mode on this machine, told apart by their host names: each receives the
  // stream and sends to the record on an address of its own. The stream also goes to spare
  // inputs, for pods started later (StartRtpPod).
  void StartRtpPods(const std::vector<std::string> &ids, std::size_t spare = 0) {
    std::vector<Destination> inputs;
    for (std::size_t i = 0; i < ids.size() + spare; ++i) {
      inputs.push_back({OwnLoopback(), FreeUdpPortPair()});
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      StartRtpPod(ids[i], inputs[i]);
    }
    spareInputs.assign(inputs.begin() + static_cast<std::ptrdiff_t>(ids.size()), inputs.end());
    feeder = std::make_unique<RtpFeeder>(inputs);
  }
  Pod &StartRtpPod(const std::string &id, const Destination &input) {
    Pod &pod = StartPod(id, "127.0.0.1", FreeTcpPort(), FreeTcpPort(), {"--hostname", id},
                        {"-i", DottedText(input.address), "-p", std::to_string(input.port), "-G",
                         DottedText(input.address), "-I", "127.0.0.1", "-P",
                         std::to_string(record.Port())});
    pod.sendsFrom = input.address;
    return pod;
  }

  std::optional<std::string> LeaseHolder() const {
    const auto lease = fake->Lease(kNamespace, kLeaseName);
    if (!lease) {
      return std::nullopt;
    }
    return lease->at("spec").value("holderIdentity", "");
  }

  // Polls the running pods' /health until they agree: exactly one answers 200 "(X) I am
  // Leader (X)" and every other one 503 "(Y) Waiting leadership (current:X)". The leader's
  // index, or -1 after the limit.
  int AwaitAgreedLeader() {
    int leader = -1;
    PollUntil([&] {
      leader = -1;
      std::vector<HttpAnswer> answers(pods.size());
      for (std::size_t i = 0; i < pods.size(); ++i) {
        pods[i].process->Drain();
        if (pods[i].ended) {
          continue;
        }
        answers[i] = HttpGet(pods[i].address, pods[i].httpPort, "/health");
        if (answers[i].status == 200 &&
            answers[i].body == "(" + pods[i].id + ") I am Leader (" + pods[i].id + ")") {
          if (leader >= 0) {
            return false;
          }
          leader = static_cast<int>(i);
        }
      }
      for (std::size_t i = 0; i < pods.size() && leader >= 0; ++i) {
        if (!pods[i].ended && static_cast<int>(i) != leader &&
            !(answers[i].status == 503 &&
              answers[i].body ==
                  "(" + pods[i].id + ") Waiting leadership (current:" + pods[leader].id + ")" &&
              answers[i].contentType == "text/plain; charset=UTF-8")) {
          return false;
        }
      }
      return leader >= 0;
    });
    return leader;
  }
  Pod &SendingFrom(std::uint32_t from) {
    return *std::find_if(pods.begin(), pods.end(),
                         [&](const Pod &p) { return p.sendsFrom == from; });
  }
  std::string Logs() const {
    std::string text;
    for (const Pod &pod : pods) {
      text += "---- " + pod.id + "\n" + pod.Log();
    }
    return text;
  }

  TempDir dir;
  std::unique_ptr<kubefake::FakeApiServer> fake;
  std::deque<Pod> pods;
  SenderRecord record;
  std::unique_ptr<RtpFeeder> feeder;
  std::vector<Destination> spareInputs;
};

double Millis(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// A SIGKILL of the leader and then a SIGTERM of the next hand the processing on, one sender
// after the other.
TEST_F(ElectionCluster, KillAndTermHandOverWithoutTwoSenders) {
  StartFake();
  StartRtpPods({"pod-a", "pod-b", "pod-c"});
  const int first = AwaitAgreedLeader();
  ASSERT_GE(first, 0) << Logs();
  ASSERT_TRUE(record.AwaitFrom(pods[first].sendsFrom, 100)) << Logs();
  EXPECT_EQ(LeaseHolder(), pods[first].id);

  // SIGKILL: nothing is released; the others take over once the Lease has expired.
  const std::int64_t killedAt = MonotonicNs();
  pods[first].End(SIGKILL);
  const int second = AwaitAgreedLeader();
  ASSERT_GE(second, 0) << Logs();
  ASSERT_TRUE(record.AwaitFrom(pods[second].sendsFrom, 100)) << Logs();

  // SIGTERM: an orderly end that gives the Lease back before the process leaves, once it has
  // stopped leading.
  const std::int64_t termAt = MonotonicNs();
  const ExitStatus end = pods[second].End(SIGTERM);
  const std::optional<std::string> holderAtExit = LeaseHolder();
  EXPECT_TRUE(end.exited && end.code == 0) << pods[second].Log();
  EXPECT_NE(holderAtExit, pods[second].id) << "the Lease was still held when the process ended";
  const std::string &log = pods[second].Log();
  const std::size_t stopping = log.find(" MAIN stopping\n");
  const std::size_t notLeader =
      log.find(" " + pods[second].id + ": Kubernetes: not leader anymore\n");
  EXPECT_EQ(log.find("-> quit"), std::string::npos) << log;
  ASSERT_NE(notLeader, std::string::npos) << log;
  EXPECT_LT(notLeader, log.find(" INFO  Audio ended status ")) << log;
  if (stopping != std::string::npos) {
    EXPECT_LT(stopping, notLeader) << log;
  }

  const int third = AwaitAgreedLeader();
  ASSERT_GE(third, 0) << Logs();
  ASSERT_TRUE(record.AwaitFrom(pods[third].sendsFrom, 100)) << Logs();
  EXPECT_EQ(record.Turns(),
            (std::vector<std::uint32_t>{pods[first].sendsFrom, pods[second].sendsFrom,
                                        pods[third].sendsFrom}))
      << Logs();
  std::cout << "[ figures  ] lease 3s, renew deadline 2s, retry 500ms: first packet of the new "
               "leader "
            << Millis(record.FirstFrom(pods[second].sendsFrom) - killedAt)
            << " ms after SIGKILL of the leader, "
            << Millis(record.FirstFrom(pods[third].sendsFrom) - termAt)
            << " ms after SIGTERM of the leader" << std::endl;
  const ExitStatus last = pods[third].End(SIGTERM);
  EXPECT_TRUE(last.exited && last.code == 0) << pods[third].Log();
}

// The leader stands still (SIGSTOP) while its input piles up, until another pod has taken
// over; let go on (SIGCONT), it sends nothing of what piled up, and leaves. A stop that lands
// between the packet thread's look at its term and the send lets that one packet out late:
// no check made before a send can take back a send the process has already begun.
TEST_F(ElectionCluster, LeaderFrozenPastItsLeaseNeverSendsBesideTheNewOne) {
  StartFake();
  StartRtpPods({"pod-a", "pod-b", "pod-c"});
  const int first = AwaitAgreedLeader();
  ASSERT_GE(first, 0) << Logs();
  Pod &frozen = pods[first];
  ASSERT_TRUE(record.AwaitFrom(frozen.sendsFrom, 100)) << Logs();
  frozen.process->Signal(SIGSTOP);
  const std::optional<std::uint32_t> next = record.AwaitOtherThan({frozen.sendsFrom});
  ASSERT_TRUE(next) << Logs();
  ASSERT_TRUE(record.AwaitFrom(*next, 100)) << Logs();
  frozen.process->Signal(SIGCONT);
  ASSERT_TRUE(frozen.process->AwaitStderr(frozen.id + ": Kubernetes: not leader anymore -> quit\n"))
      << frozen.Log();
  const ExitStatus end = frozen.Wait();
  EXPECT_TRUE(end.exited && end.code == 0) << frozen.Log();
  // The new leader goes on after the old one has gone.
  ASSERT_TRUE(record.AwaitFrom(*next, record.CountFrom(*next) + 100)) << Logs();
  const std::vector<std::uint32_t> turns = record.Turns();
  ASSERT_GE(turns.size(), 2u);
  EXPECT_EQ(turns[0], frozen.sendsFrom);
  EXPECT_EQ(turns[1], *next);
  for (const std::uint32_t from : turns) {
    EXPECT_TRUE(from == frozen.sendsFrom || from == *next) << Logs();
  }
  EXPECT_LE(record.CountFromAfter(frozen.sendsFrom, record.FirstFrom(*next)), 1u) << Logs();
  // Nor RTCP: at most the one report it may have begun, and no BYE as it leaves.
  EXPECT_LE(record.RtcpFromAfter(frozen.sendsFrom, record.FirstFrom(*next)), 1u) << Logs();
  EXPECT_EQ(record.RtcpFromAfter(frozen.sendsFrom, record.FirstFrom(*next), true), 0u) << Logs();
}

// The Lease deleted just as a new pod starts, once right after a renewal of the leader and
// once half a retry period later: the new pod, which has never seen a holder, leaves the
// missing Lease alone for a lease duration, and the leader writes it anew at its next renewal
// and goes on. Never two senders; the new pods only wait.
TEST_F(ElectionCluster, LeaseDeletedAsAPodStartsGivesNoTwoSenders) {
  StartFake();
  StartRtpPods({"pod-a", "pod-b", "pod-c"}, 1);
  const int first = AwaitAgreedLeader();
  ASSERT_GE(first, 0) << Logs();
  ASSERT_TRUE(record.AwaitFrom(pods[first].sendsFrom, 100)) << Logs();
  const std::string leader = pods[first].id;
  // Whether the leader renewed after the time.
  const auto renewedAfter = [&](const std::vector<kubefake::RequestRecord> &requests,
                                std::chrono::steady_clock::time_point after) {
    return std::any_of(requests.begin(), requests.end(), [&](const auto &request) {
      return request.client == leader && request.method == "PUT" && request.status == 200 &&
             request.time > after;
    });
  };
  const struct {
    const char *id;
    std::chrono::milliseconds after;
  } rounds[] = {{"pod-d", 0ms}, {"pod-e", 250ms}};
  for (const auto &round : rounds) {
    SCOPED_TRACE(round.id);
    const auto now = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        fake->WaitForRequests([&](const auto &requests) { return renewedAfter(requests, now); }));
    std::this_thread::sleep_for(round.after); // where in the retry period, not a verdict
    fake->DeleteLease(kNamespace, kLeaseName);
    Pod &added = StartRtpPod(round.id, spareInputs[0]);
    ASSERT_EQ(AwaitAgreedLeader(), first) << Logs();
    ASSERT_TRUE(
        record.AwaitFrom(pods[first].sendsFrom, record.CountFrom(pods[first].sendsFrom) + 100))
        << Logs();
    const ExitStatus end = added.End(SIGTERM);
    EXPECT_TRUE(end.exited && end.code == 0) << added.Log();
  }
  EXPECT_EQ(record.Turns(), std::vector<std::uint32_t>{pods[first].sendsFrom}) << Logs();
  EXPECT_EQ(LeaseHolder(), leader);
}

// The fake gives the Lease to a waiting pod behind the leader's back: the leader stops at its
// next renewal and leaves; the pod named takes the Lease up; the last one, still waiting,
// quits on SIGTERM without having sent.
TEST_F(ElectionCluster, LeaseHandedOverBehindTheLeadersBackGivesNoTwoSenders) {
  StartFake();
  StartRtpPods({"pod-a", "pod-b", "pod-c"});
  const int first = AwaitAgreedLeader();
  ASSERT_GE(first, 0) << Logs();
  ASSERT_TRUE(record.AwaitFrom(pods[first].sendsFrom, 100)) << Logs();
  ASSERT_TRUE(fake->HandLease(kNamespace, kLeaseName, pods[(first + 1) % 3].id));

  Pod &old = pods[first];
  ASSERT_TRUE(old.process->AwaitStderr(old.id + ": Kubernetes: not leader anymore -> quit\n"))
      << Logs();
  const ExitStatus end = old.Wait();
  EXPECT_TRUE(end.exited && end.code == 0) << old.Log();
  EXPECT_LT(old.Log().find(": Kubernetes: not leader anymore -> quit\n"),
            old.Log().find(" INFO  Audio ended status "))
      << old.Log();

  const int next = AwaitAgreedLeader();
  ASSERT_EQ(next, (first + 1) % 3) << Logs();
  ASSERT_TRUE(record.AwaitFrom(pods[next].sendsFrom, 100)) << Logs();
  EXPECT_EQ(record.Turns(),
            (std::vector<std::uint32_t>{pods[first].sendsFrom, pods[next].sendsFrom}))
      << Logs();

  Pod &waiting = pods[3 - first - next];
  const ExitStatus quit = waiting.End(SIGTERM);
  EXPECT_TRUE(quit.exited && quit.code == 0) << waiting.Log();
  const std::size_t request =
      waiting.Log().find(" INFO  " + waiting.id + ": quit request while waiting to be leader\n");
  EXPECT_NE(request, std::string::npos) << waiting.Log();
  EXPECT_LT(request, waiting.Log().find(" INFO  Audio ended status 0\n")) << waiting.Log();
  EXPECT_EQ(record.CountFrom(waiting.sendsFrom), 0u);
}

// Settings the election refuses leave no pod that never leads: it ends at once with 255.
TEST_F(ElectionCluster, RefusedSettingsEndTheProgram) {
  StartFake();
  const struct {
    const char *id;
    Environment env;
    std::vector<std::string> lines;
  } cases[] = {
      {"pod-a",
       {{"LEADERELECTION_LEASEDURATION", "2s"}},
       {" ERROR pod-a: Leader Election: leaseDuration must be greater than renewDeadline\n",
        " ERROR Leader election settings refused (LEADERELECTION_LEASEDURATION \"2s\", "
        "LEADERELECTION_RENEWDEADLINE \"2s\", LEADERELECTION_RETRYPERIOD \"500ms\"), can not "
        "continue.\n"}},
      // An interface that does not exist gives no identity.
      {"pod-b",
       {{"LEADERELECTION_IFACE_IP", "nosuch0"}},
       {" ERROR : Leader Election: Lock identity is empty\n",
        " ERROR Leader election could not start, can not continue.\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    Pod &pod =
        StartPod(c.id, "127.0.0.1", FreeTcpPort(), FreeTcpPort(), {"--hostname", c.id}, {}, c.env);
    const ExitStatus end = pod.Wait();
    EXPECT_TRUE(end.exited && end.code == 255) << pod.Log();
    for (const std::string &line : c.lines) {
      EXPECT_NE(pod.Log().find(line), std::string::npos) << line << pod.Log();
    }
  }
}

// With LEADERELECTION_WAITFORCREATE the waiting processes make no instance and forward their
// HTTP and JSON ports to the leader, on the same port numbers: every process lives in a
// network namespace of its own and takes its identity from its interface. Clients of any
// process reach the leader, also after a failover; the new leader's instance binds the ports
// its redirect held before.
TEST_F(ElectionCluster, WaitingProcessesForwardTheirPortsToTheLeader) {
  PodNetwork network(3);
  ASSERT_TRUE(network.Ok()) << "cannot make the network namespaces";
  {
    const NetnsScope hub(network.Hub());
    ASSERT_TRUE(hub.Ok());
    kubefake::FakeApiServer::Options options;
    options.address = PodNetwork::kHubAddress;
    StartFake(options);
  }
  constexpr std::uint16_t kHttpPort = 8080;
  constexpr std::uint16_t kJsonPort = 5010;
  const Environment env{{"LEADERELECTION_WAITFORCREATE", "1"}, {"LEADERELECTION_IFACE_IP", "eth0"}};
  for (int i = 0; i < 3; ++i) {
    StartPod(PodNetwork::Address(i), PodNetwork::Address(i), kHttpPort, kJsonPort,
             {"--netns", network.Pod(i)}, {}, env);
  }
  const std::string hubName = network.Hub();
  const auto fromHub = [&hubName](auto request) {
    const NetnsScope scope(hubName);
    return request();
  };
  // Every process answers at /health with the leader's text: the leader itself, the others
  // through their redirect.
  const auto awaitLeaderEverywhere = [&] {
    int leader = -1;
    PollUntil([&] {
      leader = -1;
      for (std::size_t i = 0; i < pods.size(); ++i) {
        pods[i].process->Drain();
        if (pods[i].ended) {
          continue;
        }
        const HttpAnswer answer =
            fromHub([&] { return HttpGet(pods[i].address, kHttpPort, "/health"); });
        int named = -1;
        for (std::size_t j = 0; j < pods.size(); ++j) {
          if (!pods[j].ended &&
              answer.body == "(" + pods[j].id + ") I am Leader (" + pods[j].id + ")") {
            named = static_cast<int>(j);
          }
        }
        if (answer.status != 200 || named < 0 || (leader >= 0 && leader != named)) {
          return false;
        }
        leader = named;
      }
      return leader >= 0;
    });
    return leader;
  };
  // A gain set through one process's JSON port is in force at the other's. A redirect starts
  // its listeners one by one: its JSON port may come up a little after its HTTP port.
  const auto gainReaches = [&](const Pod &via, const Pod &at, const std::string &gain) {
    std::string set;
    PollUntil([&] {
      set = fromHub([&] {
        return ControlRequest(via.address, kJsonPort, R"({"set":{"in":{"gain":)" + gain + "}}}");
      });
      return !set.empty();
    });
    const std::string got =
        fromHub([&] { return ControlRequest(at.address, kJsonPort, R"({"get":null})"); });
    return set == R"({"in":{"gain":)" + gain + "}}" &&
           got.find(R"("in":{"gain":)" + gain + "}") != std::string::npos;
  };

  const int first = awaitLeaderEverywhere();
  ASSERT_GE(first, 0) << Logs();
  EXPECT_TRUE(gainReaches(pods[(first + 1) % 3], pods[first], "-3.0")) << Logs();
  EXPECT_EQ(LeaseHolder(), pods[first].id);

  const std::int64_t killedAt = MonotonicNs();
  pods[first].End(SIGKILL);
  const int second = awaitLeaderEverywhere();
  const std::int64_t reachedAt = MonotonicNs();
  ASSERT_GE(second, 0) << Logs();
  ASSERT_NE(second, first);
  const int remaining = 3 - first - second;
  EXPECT_TRUE(gainReaches(pods[remaining], pods[second], "-6.0")) << Logs();
  // Its own instance answered above; its log says so too (the line may still be in the pipe).
  EXPECT_TRUE(pods[second].process->AwaitStderr("Web server listening on HTTP port 8080\n"))
      << pods[second].Log();
  EXPECT_EQ(pods[second].Log().find("FATAL"), std::string::npos) << pods[second].Log();
  std::cout << "[ figures  ] redirect: clients of every process reach the new leader "
            << Millis(reachedAt - killedAt) << " ms after SIGKILL of the leader (measured by "
            << "polling every 20 ms)" << std::endl;

  // The waiting process made no engine: it leaves from its wait.
  const ExitStatus quit = pods[remaining].End(SIGTERM);
  EXPECT_TRUE(quit.exited && quit.code == 0) << pods[remaining].Log();
  EXPECT_NE(pods[remaining].Log().find(" INFO  " + pods[remaining].id +
                                       ": quit request while waiting to be leader\n"),
            std::string::npos)
      << pods[remaining].Log();
  EXPECT_NE(pods[remaining].Log().find(" INFO  Audio ended status 0\n"), std::string::npos)
      << pods[remaining].Log();

  const ExitStatus last = pods[second].End(SIGTERM);
  EXPECT_TRUE(last.exited && last.code == 0) << pods[second].Log();
}

} // namespace
