#pragma once

// An in-memory network for the RTP engine's two sessions, in place of UDP sockets: the test
// puts datagrams in front of the receive session and reads what the send session sent. The
// engine's thread waits on it as it would on sockets, so a test decides what arrives and
// when, and never depends on the timing of real sockets.
//
// Threads: the engine's thread calls the transmitters; the test's thread calls Deliver,
// AwaitIdle, Sent and Wake. They share the queues under one mutex. Nothing the engine's
// thread does here allocates once the network is made (the sent packets go into room
// reserved up front), so a test can count what the engine itself allocates.

#include "engine/PacketClock.h"
#include "engine/RtpEngineSession.h"

#include <rtp/PacketQueue.h>
#include <rtp/RTPErrors.h>
#include <rtp/RTPIPv4Address.h>
#include <rtp/RTPRawPacket.h>
#include <rtp/RTPTransmitter.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rtptest {

class FakeNetwork {
public:
  static constexpr std::uint32_t kPeer = 0x0a000002; // 10.0.0.2, where the stream comes from
  static constexpr std::uint32_t kSelf = 0x0a000001;

  // Datagrams are stamped with the clock's wall time as they arrive, as the UDP transport
  // stamps them with the system's: give it the engine's clock, and the two agree on time.
  // Room for that many RTP packets sent; what the engine sends beyond it is dropped.
  explicit FakeNetwork(const engine::PacketClock &clock = engine::PacketClock::System(),
                       std::size_t sentRoom = 4096)
      : clock_(clock) {
    sent_.reserve(sentRoom);
  }
  FakeNetwork(const FakeNetwork &) = delete;
  FakeNetwork &operator=(const FakeNetwork &) = delete;

  engine::TransportFactory Factory() {
    return [this](engine::SessionRole role) { return std::make_unique<Transmitter>(*this, role); };
  }

  // Puts a datagram in front of the receive session's RTP (or RTCP) socket.
  //
  // GCC pairs the packet's destroying delete with the plain new here and warns; the delete
  // gives heap-made packets back to the heap (RTPRawPacket), so the pair matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
  void Deliver(std::vector<std::uint8_t> bytes, bool rtp = true, std::uint32_t ip = kPeer,
               std::uint16_t port = 40000) {
    auto packet = std::make_unique<rtp::RTPRawPacket>(
        std::move(bytes), std::make_unique<rtp::RTPIPv4Address>(ip, port), clock_.WallClock(), rtp);
    {
      const std::lock_guard lock(mutex_);
      incoming_.PushBack(std::move(packet));
    }
    changed_.notify_all();
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // Waits until the engine has taken in everything delivered and waits for more: by then
  // it has handled all of it. False when that has not happened after a minute, which only
  // keeps a broken engine from hanging the test.
  bool AwaitIdle() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [this] { return idle_ && incoming_.Empty() && !hook_; });
  }

  // The RTP packets sent since the last call (what did not fit in the room is dropped).
  std::vector<std::vector<std::uint8_t>> TakeSent() {
    const std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> taken;
    for (const Datagram &d : sent_) {
      taken.emplace_back(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(d.length));
    }
    sent_.clear(); // the room (kept) is free again for what the engine sends next
    return taken;
  }

  // Runs fn on the engine's thread at its next wait (the engine is woken for it); AwaitIdle
  // returns only once it has run.
  void OnEngineThread(std::function<void()> fn) {
    {
      const std::lock_guard lock(mutex_);
      hook_ = std::move(fn);
    }
    changed_.notify_all();
  }

  // Ends the engine's wait at once, and every later one, so that a quit is seen at once.
  void Wake() {
    {
      const std::lock_guard lock(mutex_);
      awake_ = true;
    }
    changed_.notify_all();
  }
  // Once the engine woken has ended: the next engine's waits last again, and nothing it
  // finds comes from the one before.
  void Rearm() {
    const std::lock_guard lock(mutex_);
    awake_ = false;
    incoming_.Clear();
    sent_.clear();
  }

private:
  struct Datagram {
    std::array<std::uint8_t, 1500> bytes;
    std::size_t length;
  };

  class Transmitter final : public rtp::RTPTransmitter {
  public:
    Transmitter(FakeNetwork &network, engine::SessionRole role) : network_(network), role_(role) {}

    int Init(bool) override { return 0; }
    int Create(std::size_t maximumPacketSize, const rtp::RTPTransmissionParams *) override {
      maximumPacketSize_ = maximumPacketSize;
      return 0;
    }
    void Destroy() override { queue_.Clear(); }
    std::unique_ptr<rtp::RTPTransmissionInfo> GetTransmissionInfo() override { return nullptr; }
    void DeleteTransmissionInfo(std::unique_ptr<rtp::RTPTransmissionInfo>) override {}
    int GetLocalHostName(std::uint8_t *buffer, std::size_t *length) override {
      const std::string name = "fake.network";
      if (*length < name.size()) {
        return rtp::ERR_RTP_UDPV4TRANS_CANTGETLOCALHOSTNAME_TOOSMALL;
      }
      std::memcpy(buffer, name.data(), name.size());
      *length = name.size();
      return 0;
    }
    bool ComesFromThisTransmitter(const rtp::RTPAddress *address) override {
      return address != nullptr && address->GetAddressType() == rtp::RTPAddress::IPv4Address &&
             static_cast<const rtp::RTPIPv4Address *>(address)->GetIP() == kSelf;
    }
    std::size_t GetHeaderOverhead() override { return 28; }

    // One datagram per Poll, as the UDP transport takes one per socket.
    int Poll() override {
      if (role_ != engine::SessionRole::Receive) {
        return 0;
      }
      const std::lock_guard lock(network_.mutex_);
      queue_.PushBack(network_.incoming_.PopFront());
      return 0;
    }
    int WaitForIncomingData(const rtp::RTPTime &delay, bool *available) override {
      const int status = WaitTogether(delay, {});
      if (available != nullptr) {
        const std::lock_guard lock(network_.mutex_);
        *available = !network_.incoming_.Empty();
      }
      return status;
    }
    int WaitTogether(const rtp::RTPTime &delay, std::span<rtp::RTPTransmitter *const>) override {
      std::unique_lock lock(network_.mutex_);
      if (role_ != engine::SessionRole::Receive) {
        return 0;
      }
      if (network_.hook_) {
        network_.hook_();
        network_.hook_ = nullptr;
      }
      // A wait that may not last (the engine has something due) is no sign of idleness.
      if (network_.awake_ || !network_.incoming_.Empty() || delay.GetDouble() <= 0.0) {
        return 0;
      }
      network_.idle_ = true;
      network_.changed_.notify_all();
      network_.changed_.wait_for(lock, std::chrono::duration<double>(delay.GetDouble()), [&] {
        return network_.awake_ || !network_.incoming_.Empty() || network_.hook_;
      });
      network_.idle_ = false;
      return 0;
    }
    int AbortWait() override { return rtp::ERR_RTP_UDPV4TRANS_NOTWAITING; }

    int SendRTPData(const void *data, std::size_t length) override {
      if (length > maximumPacketSize_) {
        return rtp::ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG;
      }
      const std::lock_guard lock(network_.mutex_);
      if (network_.sent_.size() < network_.sent_.capacity() && length <= 1500) {
        Datagram &d = network_.sent_.emplace_back();
        std::memcpy(d.bytes.data(), data, length);
        d.length = length;
      }
      network_.changed_.notify_all();
      return 0;
    }
    int SendRTCPData(const void *, std::size_t) override { return 0; }
    int AddDestination(const rtp::RTPAddress &) override { return 0; }
    int DeleteDestination(const rtp::RTPAddress &) override { return 0; }
    void ClearDestinations() override {}
    bool SupportsMulticasting() override { return false; }
    int JoinMulticastGroup(const rtp::RTPAddress &) override {
      return rtp::ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP;
    }
    int LeaveMulticastGroup(const rtp::RTPAddress &) override { return 0; }
    void LeaveAllMulticastGroups() override {}
    int SetReceiveMode(ReceiveMode) override { return 0; }
    int AddToIgnoreList(const rtp::RTPAddress &) override { return 0; }
    int DeleteFromIgnoreList(const rtp::RTPAddress &) override { return 0; }
    void ClearIgnoreList() override {}
    int AddToAcceptList(const rtp::RTPAddress &) override { return 0; }
    int DeleteFromAcceptList(const rtp::RTPAddress &) override { return 0; }
    void ClearAcceptList() override {}
    int SetMaximumPacketSize(std::size_t size) override {
      maximumPacketSize_ = size;
      return 0;
    }
    bool NewDataAvailable() override { return !queue_.Empty(); }
    std::unique_ptr<rtp::RTPRawPacket> GetNextPacket() override { return queue_.PopFront(); }

  private:
    FakeNetwork &network_;
    engine::SessionRole role_;
    std::size_t maximumPacketSize_ = 0;
    rtp::PacketQueue<rtp::RTPRawPacket> queue_;
  };

  const engine::PacketClock &clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  rtp::PacketQueue<rtp::RTPRawPacket> incoming_;
  bool idle_ = false;
  bool awake_ = false;
  std::function<void()> hook_;
  std::vector<Datagram> sent_;
};

} // namespace rtptest
