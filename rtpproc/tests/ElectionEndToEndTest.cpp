// rtpproc processes in a Kubernetes Lease election against the fake API server: each sees the
// fake's CA and its own token at the pod's service-account path (a private mount namespace)
// and has an identity of its own (a host name in a UTS namespace, or an interface address in
// a network namespace). Exactly one processes at a time, its /health says so and the others'
// say whom they wait for; takeovers after SIGKILL and SIGTERM; a Lease taken by another
// holder; a quit while waiting; and the redirect of the waiting processes' ports to the
// leader, each process in a network namespace of its own. Needs root.

#include "ProcessTestSupport.h"
#include "TcpClient.h"

#include "Netns.h"

#include <kubefake/FakeApiServer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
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
using kubeleader::test::Ip;
using kubeleader::test::NetnsScope;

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
// Safety limits: a test that reaches one fails; none of them paces anything.
constexpr auto kSettleLimit = 90s;

std::int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string NowMicroText() {
  const std::int64_t ns = RealtimeNs();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ns / 1000 % 1000000));
  return text;
}

Environment Merge(Environment a, const Environment &b) {
  for (const auto &[name, value] : b) {
    a[name] = value;
  }
  return a;
}

// One rtpproc as a pod: its identity, where its ports are reached, the process.
struct Pod {
  std::string id;
  std::string address; // where the test reaches its ports
  std::uint16_t httpPort = 0;
  std::uint16_t jsonPort = 0;
  std::unique_ptr<TempDir> stateDir;
  std::unique_ptr<ChildProcess> process;
  bool ended = false;

  ExitStatus End(int signal) {
    process->Signal(signal);
    ExitStatus status = process->Wait();
    ended = true;
    return status;
  }
};

// Standard error, for a failure message.
std::string Logs(const std::vector<Pod> &pods) {
  std::string text;
  for (const Pod &pod : pods) {
    text += "---- " + pod.id + "\n" + pod.process->Stderr();
  }
  return text;
}

// RTP as a stream sender would send it: 1 ms packets of 48 stereo 16-bit frames, to every
// destination port on the loopback address, until destroyed.
class RtpFeeder {
public:
  explicit RtpFeeder(std::vector<std::uint16_t> ports)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), ports_(std::move(ports)),
        thread_([this](std::stop_token stop) { Send(stop); }) {}
  ~RtpFeeder() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  RtpFeeder(const RtpFeeder &) = delete;
  RtpFeeder &operator=(const RtpFeeder &) = delete;

private:
  void Send(const std::stop_token &stop) {
    constexpr int kFrames = 48;
    std::uint8_t packet[12 + kFrames * 4] = {0x80, 96};
    const std::uint32_t ssrc = 0x5eed1234;
    for (int i = 0; i < 4; ++i) {
      packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    }
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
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
      for (const std::uint16_t port : ports_) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)!sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      }
      ++sequence;
      timestamp += kFrames;
      next += 1ms;
      const auto now = std::chrono::steady_clock::now();
      if (next < now - 100ms) {
        next = now; // far behind on a loaded machine: go on from here
      }
      std::this_thread::sleep_until(next);
    }
  }

  int fd_;
  std::vector<std::uint16_t> ports_;
  std::jthread thread_;
};

// Receives one processor's output on the loopback address and notes, with the kernel's
// arrival stamps (wall clock), when its first and last packets came.
class RtpSink {
public:
  RtpSink() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Receive(stop); });
  }
  ~RtpSink() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  RtpSink(const RtpSink &) = delete;
  RtpSink &operator=(const RtpSink &) = delete;

  std::uint16_t Port() const { return port_; }
  bool AwaitPackets(std::size_t count, std::chrono::seconds limit = kSettleLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  std::size_t Count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }
  std::int64_t First() const {
    const std::lock_guard lock(mutex_);
    return first_;
  }
  std::int64_t Last() const {
    const std::lock_guard lock(mutex_);
    return last_;
  }

private:
  void Receive(const std::stop_token &stop) {
    while (!stop.stop_requested()) {
      pollfd fd{fd_, POLLIN, 0};
      if (poll(&fd, 1, 100) != 1) {
        continue;
      }
      char data[2048];
      char control[256];
      iovec vector{data, sizeof data};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (recvmsg(fd_, &message, 0) < 12) {
        continue;
      }
      std::int64_t stamp = RealtimeNs();
      for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at{};
          std::memcpy(&at, CMSG_DATA(c), sizeof at);
          stamp = static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
        }
      }
      {
        const std::lock_guard lock(mutex_);
        if (count_++ == 0) {
          first_ = stamp;
        }
        last_ = stamp;
      }
      changed_.notify_all();
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::jthread thread_;
};

class ElectionCluster : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: private mount, UTS and network namespaces";
    }
  }

  void StartFake(kubefake::FakeApiServer::Options options = {}) {
    fake = std::make_unique<kubefake::FakeApiServer>(options);
  }

  // Starts rtpproc as a pod with its own service-account token; launcher options place it
  // (--hostname, --netns).
  Pod StartPod(const std::string &id, const std::string &address, std::uint16_t httpPort,
               std::uint16_t jsonPort, const std::vector<std::string> &placement,
               const std::vector<std::string> &arguments, const Environment &env) {
    Pod pod;
    pod.id = id;
    pod.address = address;
    pod.httpPort = httpPort;
    pod.jsonPort = jsonPort;
    pod.stateDir = std::make_unique<TempDir>();
    const std::string account = dir.File("sa-" + id);
    std::filesystem::create_directories(account);
    fake->AddClient(id);
    fake->WriteServiceAccount(account, id);
    std::vector<std::string> argv{kTestPod, account};
    argv.insert(argv.end(), placement.begin(), placement.end());
    argv.insert(argv.end(), {"--", kRtpproc, "-D", pod.stateDir->Path().string(), "-w",
                             std::to_string(httpPort), "-j", std::to_string(jsonPort)});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Environment cluster{{"KUBERNETES_SERVICE_HOST", fake->Address()},
                              {"KUBERNETES_SERVICE_PORT", std::to_string(fake->Port())}};
    pod.process =
        std::make_unique<ChildProcess>(Command(argv, Merge(Merge(cluster, kElection), env)));
    return pod;
  }

  std::optional<std::string> LeaseHolder() const {
    const auto lease = fake->Lease(kNamespace, kLeaseName);
    if (!lease) {
      return std::nullopt;
    }
    return lease->at("spec").value("holderIdentity", "");
  }

  // Polls the pods' /health until they agree: exactly one answers 200 "(X) I am Leader (X)"
  // and every other one 503 "(Y) Waiting leadership (current:X)". The leader's index, or -1
  // after the limit. get runs one request (it may enter a network namespace).
  template <typename Get>
  int AwaitAgreedLeader(std::vector<Pod> &pods, Get get,
                        std::chrono::seconds limit = kSettleLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<HttpAnswer> answers(pods.size());
      int leader = -1;
      bool agreed = true;
      for (std::size_t i = 0; i < pods.size(); ++i) {
        pods[i].process->Drain();
        if (pods[i].ended) {
          continue;
        }
        answers[i] = get(pods[i]);
        if (answers[i].status == 200 &&
            answers[i].body == "(" + pods[i].id + ") I am Leader (" + pods[i].id + ")") {
          agreed = agreed && leader < 0;
          leader = static_cast<int>(i);
        }
      }
      for (std::size_t i = 0; i < pods.size() && agreed && leader >= 0; ++i) {
        if (!pods[i].ended && static_cast<int>(i) != leader) {
          agreed = answers[i].status == 503 &&
                   answers[i].body == "(" + pods[i].id +
                                          ") Waiting leadership (current:" + pods[leader].id +
                                          ")" &&
                   answers[i].contentType == "text/plain; charset=UTF-8";
        }
      }
      if (agreed && leader >= 0) {
        return leader;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  static HttpAnswer LocalHealth(const Pod &pod) {
    return HttpGet(pod.address, pod.httpPort, "/health");
  }

  TempDir dir;
  std::unique_ptr<kubefake::FakeApiServer> fake;
};

double Millis(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Three processors in RTP mode on one machine, told apart by their host names, each with its
// own ports; one stream goes to all three. Only the leader sends processed packets; a
// SIGKILL of the leader and then a SIGTERM of the next hand the processing on.
TEST_F(ElectionCluster, OneProcessesAtATimeAndTakesOverAfterKillAndTerm) {
  StartFake();
  std::vector<Pod> pods;
  std::vector<std::unique_ptr<RtpSink>> sinks;
  std::vector<std::uint16_t> inputs;
  for (const char *id : {"pod-a", "pod-b", "pod-c"}) {
    const std::uint16_t input = FreeUdpPortPair();
    inputs.push_back(input);
    sinks.push_back(std::make_unique<RtpSink>());
    pods.push_back(StartPod(id, "127.0.0.1", FreeTcpPort(), FreeTcpPort(), {"--hostname", id},
                            {"-p", std::to_string(input), "-I", "127.0.0.1", "-P",
                             std::to_string(sinks.back()->Port())},
                            {}));
  }
  RtpFeeder feeder(inputs);

  const int first = AwaitAgreedLeader(pods, LocalHealth);
  ASSERT_GE(first, 0) << Logs(pods);
  ASSERT_TRUE(sinks[first]->AwaitPackets(100)) << Logs(pods);
  EXPECT_EQ(LeaseHolder(), pods[first].id);

  // SIGKILL: nothing is released; the others take over once the Lease has expired.
  const std::int64_t killedAt = RealtimeNs();
  pods[first].End(SIGKILL);
  const int second = AwaitAgreedLeader(pods, LocalHealth);
  ASSERT_GE(second, 0) << Logs(pods);
  ASSERT_NE(second, first);
  ASSERT_TRUE(sinks[second]->AwaitPackets(100)) << Logs(pods);

  // SIGTERM: an orderly end that gives the Lease back before the process leaves.
  const std::int64_t termAt = RealtimeNs();
  const ExitStatus end = pods[second].End(SIGTERM);
  const std::optional<std::string> holderAtExit = LeaseHolder();
  EXPECT_TRUE(end.exited && end.code == 0) << pods[second].process->Stderr();
  EXPECT_NE(holderAtExit, pods[second].id) << "the Lease was still held when the process ended";
  const std::string &log = pods[second].process->Stderr();
  const std::size_t stopping = log.find(" MAIN stopping\n");
  const std::size_t notLeader =
      log.find(" " + pods[second].id + ": Kubernetes: not leader anymore\n");
  const std::size_t ended = log.find(" INFO  Audio ended status ");
  EXPECT_EQ(log.find("-> quit"), std::string::npos) << log;
  ASSERT_NE(notLeader, std::string::npos) << log;
  EXPECT_LT(notLeader, ended) << log;
  if (stopping != std::string::npos) {
    EXPECT_LT(stopping, notLeader) << log;
  }

  const int third = AwaitAgreedLeader(pods, LocalHealth);
  ASSERT_GE(third, 0) << Logs(pods);
  ASSERT_NE(third, first);
  ASSERT_NE(third, second);
  ASSERT_TRUE(sinks[third]->AwaitPackets(100)) << Logs(pods);

  // One processor at a time: the arrival stamps of the three outputs do not overlap.
  EXPECT_LT(sinks[first]->Last(), sinks[second]->First());
  EXPECT_LT(sinks[second]->Last(), sinks[third]->First());

  std::cout << "[ figures  ] lease 3s, renew deadline 2s, retry 500ms: first processed packet of "
               "the new leader "
            << Millis(sinks[second]->First() - killedAt) << " ms after SIGKILL of the leader, "
            << Millis(sinks[third]->First() - termAt) << " ms after SIGTERM of the leader"
            << std::endl;

  const ExitStatus last = pods[third].End(SIGTERM);
  EXPECT_TRUE(last.exited && last.code == 0) << pods[third].process->Stderr();
}

// The fake gives the Lease to another holder while one processes: that one cannot renew and
// shuts down in order; the waiting one now waits for the new holder, and quits on SIGTERM.
TEST_F(ElectionCluster, LeaseTakenAwayEndsTheLeaderAndSigtermEndsAWaitingOne) {
  StartFake();
  std::vector<Pod> pods;
  std::vector<std::unique_ptr<RtpSink>> sinks;
  std::vector<std::uint16_t> inputs;
  for (const char *id : {"pod-a", "pod-b"}) {
    inputs.push_back(FreeUdpPortPair());
    sinks.push_back(std::make_unique<RtpSink>());
    pods.push_back(StartPod(id, "127.0.0.1", FreeTcpPort(), FreeTcpPort(), {"--hostname", id},
                            {"-p", std::to_string(inputs.back()), "-I", "127.0.0.1", "-P",
                             std::to_string(sinks.back()->Port())},
                            {}));
  }
  RtpFeeder feeder(inputs);
  const int leader = AwaitAgreedLeader(pods, LocalHealth);
  ASSERT_GE(leader, 0) << Logs(pods);
  ASSERT_TRUE(sinks[leader]->AwaitPackets(100)) << Logs(pods);
  Pod &waiting = pods[1 - leader];

  const std::string now = NowMicroText();
  ASSERT_TRUE(fake->ModifyLease(kNamespace, kLeaseName, [&](nlohmann::ordered_json &lease) {
    auto &spec = lease["spec"];
    spec["holderIdentity"] = "intruder";
    spec["leaseDurationSeconds"] = 600;
    spec["acquireTime"] = now;
    spec["renewTime"] = now;
    spec["leaseTransitions"] = spec.value("leaseTransitions", 0) + 1;
  }));

  const std::string &id = pods[leader].id;
  ASSERT_TRUE(pods[leader].process->AwaitStderr(id + ": Kubernetes: not leader anymore -> quit\n",
                                                kSettleLimit))
      << Logs(pods);
  const ExitStatus end = pods[leader].process->Wait();
  pods[leader].ended = true;
  EXPECT_TRUE(end.exited && end.code == 0) << pods[leader].process->Stderr();
  const std::string &log = pods[leader].process->Stderr();
  const std::size_t ended = log.find(" INFO  Audio ended status ");
  EXPECT_NE(ended, std::string::npos) << log;
  EXPECT_LT(log.find(": Kubernetes: not leader anymore -> quit\n"), ended) << log;
  EXPECT_EQ(LeaseHolder(), "intruder");

  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  HttpAnswer health;
  while (std::chrono::steady_clock::now() < deadline &&
         health.body != "(" + waiting.id + ") Waiting leadership (current:intruder)") {
    waiting.process->Drain();
    health = LocalHealth(waiting);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(health.status, 503) << waiting.process->Stderr();
  EXPECT_EQ(health.body, "(" + waiting.id + ") Waiting leadership (current:intruder)");

  const ExitStatus quit = waiting.End(SIGTERM);
  EXPECT_TRUE(quit.exited && quit.code == 0) << waiting.process->Stderr();
  const std::string &waitLog = waiting.process->Stderr();
  const std::size_t request =
      waitLog.find(" INFO  " + waiting.id + ": quit request while waiting to be leader\n");
  EXPECT_NE(request, std::string::npos) << waitLog;
  EXPECT_LT(request, waitLog.find(" INFO  Audio ended status 0\n")) << waitLog;
  EXPECT_EQ(waitLog.find("We are now leader"), std::string::npos) << waitLog;
  EXPECT_EQ(sinks[1 - leader]->Count(), 0u);
}

// A hub network namespace with a bridge, and one network namespace per pod joined to it by a
// veth pair ("eth0" inside the pod, 10.231.0.11 and up); the fake listens in the hub.
class PodNetwork {
public:
  static constexpr const char *kHubAddress = "10.231.0.1";

  explicit PodNetwork(int pods) : hub_("rtpel-hub-" + std::to_string(getpid())) {
    Ip("netns del " + hub_);
    ok_ = Ip("netns add " + hub_) && Ip("-n " + hub_ + " link set lo up") &&
          Ip("-n " + hub_ + " link add br0 type bridge") &&
          Ip("-n " + hub_ + " addr add " + kHubAddress + "/24 dev br0") &&
          Ip("-n " + hub_ + " link set br0 up");
    for (int i = 0; i < pods && ok_; ++i) {
      const std::string name = "rtpel-" + std::to_string(getpid()) + "-" + std::to_string(i);
      const std::string hubSide = "h" + std::to_string(i);
      Ip("netns del " + name);
      pods_.push_back(name);
      ok_ = Ip("netns add " + name) &&
            Ip("-n " + hub_ + " link add " + hubSide + " type veth peer name eth0 netns " + name) &&
            Ip("-n " + hub_ + " link set " + hubSide + " master br0") &&
            Ip("-n " + hub_ + " link set " + hubSide + " up") &&
            Ip("-n " + name + " addr add " + Address(i) + "/24 dev eth0") &&
            Ip("-n " + name + " link set eth0 up") && Ip("-n " + name + " link set lo up");
    }
  }
  ~PodNetwork() {
    for (const std::string &name : pods_) {
      Ip("netns del " + name);
    }
    Ip("netns del " + hub_);
  }
  PodNetwork(const PodNetwork &) = delete;
  PodNetwork &operator=(const PodNetwork &) = delete;

  bool Ok() const { return ok_; }
  const std::string &Hub() const { return hub_; }
  const std::string &Pod(int i) const { return pods_.at(static_cast<std::size_t>(i)); }
  static std::string Address(int i) { return "10.231.0." + std::to_string(11 + i); }

private:
  std::string hub_;
  std::vector<std::string> pods_;
  bool ok_ = false;
};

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
  std::vector<Pod> pods;
  for (int i = 0; i < 3; ++i) {
    pods.push_back(StartPod(PodNetwork::Address(i), PodNetwork::Address(i), kHttpPort, kJsonPort,
                            {"--netns", network.Pod(i)}, {}, env));
  }
  const std::string hubName = network.Hub();
  const auto fromHub = [&hubName](auto request) {
    const NetnsScope scope(hubName);
    return request();
  };
  // Every process answers at /health with the leader's text: the leader itself, the others
  // through their redirect.
  const auto awaitLeaderEverywhere = [&](std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int leader = -1;
      bool agreed = true;
      for (std::size_t i = 0; i < pods.size() && agreed; ++i) {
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
        agreed = answer.status == 200 && named >= 0 && (leader < 0 || leader == named);
        leader = named;
      }
      if (agreed && leader >= 0) {
        return leader;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  };
  // A gain set through one process's JSON port is in force at the other's. A redirect starts
  // its listeners one by one: its JSON port may come up a little after its HTTP port.
  const auto gainReaches = [&](const Pod &via, const Pod &at, const std::string &gain) {
    std::string set;
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (set.empty() && std::chrono::steady_clock::now() < deadline) {
      set = fromHub([&] {
        return ControlRequest(via.address, kJsonPort, R"({"set":{"in":{"gain":)" + gain + "}}}");
      });
      if (set.empty()) {
        std::this_thread::sleep_for(50ms);
      }
    }
    const std::string got =
        fromHub([&] { return ControlRequest(at.address, kJsonPort, R"({"get":null})"); });
    return set == R"({"in":{"gain":)" + gain + "}}" &&
           got.find(R"("in":{"gain":)" + gain + "}") != std::string::npos;
  };

  const int first = awaitLeaderEverywhere(kSettleLimit);
  ASSERT_GE(first, 0) << Logs(pods);
  const int follower = (first + 1) % 3;
  EXPECT_TRUE(gainReaches(pods[follower], pods[first], "-3.0")) << Logs(pods);
  EXPECT_EQ(LeaseHolder(), pods[first].id);

  const std::int64_t killedAt = RealtimeNs();
  pods[first].End(SIGKILL);
  const int second = awaitLeaderEverywhere(kSettleLimit);
  const std::int64_t reachedAt = RealtimeNs();
  ASSERT_GE(second, 0) << Logs(pods);
  ASSERT_NE(second, first);
  const int remaining = 3 - first - second;
  EXPECT_TRUE(gainReaches(pods[remaining], pods[second], "-6.0")) << Logs(pods);
  // Its own instance answered above; its log says so too (the line may still be in the pipe).
  EXPECT_TRUE(pods[second].process->AwaitStderr("Web server listening on HTTP port 8080\n"))
      << pods[second].process->Stderr();
  EXPECT_EQ(pods[second].process->Stderr().find("FATAL"), std::string::npos)
      << pods[second].process->Stderr();
  std::cout << "[ figures  ] redirect: clients of every process reach the new leader "
            << Millis(reachedAt - killedAt) << " ms after SIGKILL of the leader (measured by "
            << "polling every 50 ms)" << std::endl;

  // The waiting process made no engine: it leaves from its wait.
  const ExitStatus quit = pods[remaining].End(SIGTERM);
  EXPECT_TRUE(quit.exited && quit.code == 0) << pods[remaining].process->Stderr();
  const std::string &waitLog = pods[remaining].process->Stderr();
  EXPECT_NE(
      waitLog.find(" INFO  " + pods[remaining].id + ": quit request while waiting to be leader\n"),
      std::string::npos)
      << waitLog;
  EXPECT_NE(waitLog.find(" INFO  Audio ended status 0\n"), std::string::npos) << waitLog;

  const ExitStatus last = pods[second].End(SIGTERM);
  EXPECT_TRUE(last.exited && last.code == 0) << pods[second].process->Stderr();
}

} // namespace
