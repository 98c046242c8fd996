// Packets per second through the receive path, 48-frame L24 stereo packets (288 bytes of
// payload) on loopback: the session's Poll with its OnRTPPacket hook and queue drain, as the
// RTP engine runs it, beside a bare non-blocking recvfrom loop. Each iteration first fills
// the socket buffer with a burst (not timed), then takes the whole burst out (timed).
//
// BM_SessionVersusBare alternates the two, burst by burst, and reports both rates and their
// ratio: on a shared or virtual machine the speed drifts between separate benchmarks, while
// alternating puts the same drift on both sides.

#include <transport/RTPUDPv4Session.h>
#include <transport/RTPUDPv4TransmissionInfo.h>
#include <transport/RTPUDPv4TransmissionParams.h>

#include <rtp/RTPIPv4Address.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kBurst = 64;
constexpr size_t kPayload = 48 * 2 * 3;
constexpr int kBuffer = 1 << 20;
constexpr uint32_t kLoopback = 0x7f000001;

class Socket {
public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int Fd() const { return fd_; }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
  }

private:
  int fd_;
};

// RTP packets with consecutive sequence numbers, sent in bursts.
class Sender {
public:
  explicit Sender(uint16_t port) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(kLoopback);
    packet_.assign(12 + kPayload, 0x55);
    packet_[0] = 0x80;
    packet_[1] = 96;
    std::memcpy(&packet_[8], "\x12\x34\x56\x78", 4);
  }
  void Burst() {
    for (int i = 0; i < kBurst; ++i, ++sequence_) {
      packet_[2] = static_cast<uint8_t>(sequence_ >> 8);
      packet_[3] = static_cast<uint8_t>(sequence_);
      const uint32_t ts = sequence_ * 48u;
      packet_[4] = static_cast<uint8_t>(ts >> 24);
      packet_[5] = static_cast<uint8_t>(ts >> 16);
      packet_[6] = static_cast<uint8_t>(ts >> 8);
      packet_[7] = static_cast<uint8_t>(ts);
      sendto(socket_.Fd(), packet_.data(), packet_.size(), 0,
             reinterpret_cast<const sockaddr *>(&to_), sizeof to_);
    }
  }

private:
  Socket socket_;
  sockaddr_in to_{};
  std::vector<uint8_t> packet_;
  uint16_t sequence_ = 0;
};

// Takes one burst out of a bare socket.
void DrainBare(const Socket &receiver, uint8_t *buffer, size_t size) {
  for (int got = 0; got < kBurst;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (recvfrom(receiver.Fd(), buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                 &length) > 0) {
      ++got;
    }
  }
}

void BM_BareRecvfrom(benchmark::State &state) {
  Socket receiver;
  Sender sender(receiver.Port());
  std::vector<uint8_t> buffer(65535);
  int64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sender.Burst();
    state.ResumeTiming();
    DrainBare(receiver, buffer.data(), buffer.size());
    packets += kBurst;
  }
  state.SetItemsProcessed(packets);
}
BENCHMARK(BM_BareRecvfrom)->UseRealTime();

class CountingSession : public transport::RTPUDPv4Session {
public:
  int64_t packets = 0;
  uint32_t checksum = 0;

protected:
  void OnRTPPacket(rtp::RTPPacket *p, const rtp::RTPTime &, const rtp::RTPAddress *) override {
    ++packets;
    checksum += p->GetPayloadData()[p->GetPayloadLength() - 1];
  }
};

// The receive session as the RTP engine sets it up. Multiplexed: RTP and RTCP on one socket,
// so a Poll makes one read instead of two; ready only: each Poll follows a wait and reads only
// the sockets the wait found readable (the RTCP socket, empty here, is not read). Null sender
// when the session cannot be created.
std::unique_ptr<Sender> CreateSession(CountingSession &session, bool multiplexed, bool readyOnly,
                                      size_t maximumSources = 16) {
  rtp::RTPSessionParams params;
  params.SetMaximumSources(maximumSources);
  params.SetOwnTimestampUnit(1.0 / 48000);
  params.SetProbationType(rtp::RTPSources::NoProbation);
  params.SetMaximumPacketSize(16384);
  transport::RTPUDPv4TransmissionParams transmission;
  transmission.SetPortbase(0);
  transmission.SetBindIP(kLoopback);
  transmission.SetRTPReceiveBuffer(kBuffer);
  transmission.SetRTCPMultiplexing(multiplexed);
  transmission.SetReadReadySocketsOnly(readyOnly);
  if (session.Create(params, &transmission) != 0) {
    return nullptr;
  }
  auto info = session.GetTransmissionInfo();
  auto sender = std::make_unique<Sender>(
      static_cast<const transport::RTPUDPv4TransmissionInfo &>(*info).GetRTPPort());
  session.DeleteTransmissionInfo(std::move(info));
  return sender;
}

// Takes one burst out through the session: a wait (when Poll reads only what a wait found),
// Poll, then the drain of the queues, as the RTP engine's receive loop does.
void DrainSession(CountingSession &session, bool wait) {
  const int64_t target = session.packets + kBurst;
  while (session.packets < target) {
    // Only the packets that arrive count; the loop waits for the whole burst.
    if (wait) {
      (void)session.WaitForIncomingData(rtp::RTPTime(1.0));
    }
    (void)session.Poll();
    session.BeginDataAccess();
    for (bool more = session.GotoFirstSourceWithData(); more;
         more = session.GotoNextSourceWithData()) {
      while (auto packet = session.GetNextPacket()) {
        session.DeletePacket(std::move(packet));
      }
    }
    session.EndDataAccess();
  }
}

void BM_SessionPoll(benchmark::State &state) {
  CountingSession session;
  const auto sender = CreateSession(session, state.range(0) == 1, state.range(1) == 1);
  if (!sender) {
    state.SkipWithError("session not created");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    sender->Burst();
    state.ResumeTiming();
    DrainSession(session, state.range(1) == 1);
  }
  benchmark::DoNotOptimize(session.checksum);
  state.SetItemsProcessed(session.packets);
}
BENCHMARK(BM_SessionPoll)
    ->ArgNames({"rtcpMux", "readyOnly"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseRealTime();

void BM_SessionVersusBare(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  Socket bare;
  Sender bareSender(bare.Port());
  std::vector<uint8_t> buffer(65535);
  CountingSession session;
  const auto sender = CreateSession(session, state.range(0) == 1, state.range(1) == 1);
  if (!sender) {
    state.SkipWithError("session not created");
    return;
  }
  Clock::duration bareTime{};
  Clock::duration sessionTime{};
  for (auto _ : state) {
    bareSender.Burst();
    const auto t0 = Clock::now();
    DrainBare(bare, buffer.data(), buffer.size());
    const auto t1 = Clock::now();
    sender->Burst();
    const auto t2 = Clock::now();
    DrainSession(session, state.range(1) == 1);
    const auto t3 = Clock::now();
    bareTime += t1 - t0;
    sessionTime += t3 - t2;
  }
  benchmark::DoNotOptimize(session.checksum);
  const double packets = static_cast<double>(session.packets);
  const double bareRate = packets / std::chrono::duration<double>(bareTime).count();
  const double sessionRate = packets / std::chrono::duration<double>(sessionTime).count();
  state.counters["bare_pps"] = bareRate;
  state.counters["session_pps"] = sessionRate;
  state.counters["ratio"] = sessionRate / bareRate;
}
BENCHMARK(BM_SessionVersusBare)
    ->ArgNames({"rtcpMux", "readyOnly"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseRealTime();

// Fills the session's source table with `count` sources that then go silent, as a flood of
// RTCP from random SSRCs does: SDES packets of 31 chunks each, sent to the RTCP port and taken
// in one by one.
bool AddStaleSources(CountingSession &session, int count) {
  auto info = session.GetTransmissionInfo();
  const uint16_t rtcpPort =
      static_cast<const transport::RTPUDPv4TransmissionInfo &>(*info).GetRTCPPort();
  session.DeleteTransmissionInfo(std::move(info));
  Socket from;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rtcpPort);
  to.sin_addr.s_addr = htonl(kLoopback);
  uint32_t ssrc = 0x40000000;
  for (int made = 0; made < count;) {
    std::vector<uint8_t> sdes{0x80, 202, 0, 0};
    int chunks = 0;
    for (; chunks < 31 && made < count; ++chunks, ++made, ++ssrc) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        sdes.push_back(static_cast<uint8_t>(ssrc >> shift));
      }
      sdes.insert(sdes.end(), {1, 2, 'x', 'y', 0, 0, 0, 0}); // CNAME "xy", end, padding
    }
    sdes[0] = static_cast<uint8_t>(0x80 | chunks);
    const size_t words = sdes.size() / 4 - 1;
    sdes[2] = static_cast<uint8_t>(words >> 8);
    sdes[3] = static_cast<uint8_t>(words);
    sendto(from.Fd(), sdes.data(), sdes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
    // Each Poll reads one datagram per socket: this one, once it is there.
    (void)session.WaitForIncomingData(rtp::RTPTime(1.0));
    (void)session.Poll();
  }
  return session.GetSourceCount() >= static_cast<std::size_t>(count);
}

// Cost per packet of one live stream, received and drained as the RTP engine does, with 10
// and with 50 000 sources that no longer send (in a table made large enough to keep them).
void BM_StaleSources(benchmark::State &state) {
  CountingSession session;
  const auto sender = CreateSession(session, false, true, static_cast<size_t>(state.range(0)) + 16);
  if (!sender || !AddStaleSources(session, static_cast<int>(state.range(0)))) {
    state.SkipWithError("session not set up");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    sender->Burst();
    state.ResumeTiming();
    DrainSession(session, true);
  }
  benchmark::DoNotOptimize(session.checksum);
  state.SetItemsProcessed(session.packets);
}
BENCHMARK(BM_StaleSources)->ArgName("sources")->Arg(10)->Arg(50000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
