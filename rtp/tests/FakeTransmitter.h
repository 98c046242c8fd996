#pragma once

// An in-memory transmitter: tests queue datagrams for the session to receive and read back
// what the session sent. It speaks the transmitter interface the way a socket transport does.

#include <rtp/RTPErrors.h>
#include <rtp/RTPIPv4Address.h>
#include <rtp/RTPTransmitter.h>

#include <deque>
#include <string>
#include <vector>

namespace rtp::test {

class FakeTransmitter final : public RTPTransmitter {
public:
  struct Sent {
    bool rtcp;
    std::vector<uint8_t> data;
    double at; // the test's clock when it was sent, 0 without one
  };

  // Shared with the test; outlives the transmitter the session destroys.
  struct Wire {
    std::deque<std::unique_ptr<RTPRawPacket>> incoming;
    std::vector<Sent> sent;
    RTPIPv4Address self{0x7f000001, 40000};
    bool destroyed = false;
    // The test's clock, when it has one: a wait with nothing to receive lets the whole delay
    // pass on it, as a wait on a quiet socket would.
    double *clock = nullptr;
  };

  explicit FakeTransmitter(Wire &wire) : wire_(wire) {}

  int Init(bool) override { return 0; }
  int Create(size_t maximumPacketSize, const RTPTransmissionParams *) override {
    maximumPacketSize_ = maximumPacketSize;
    return 0;
  }
  void Destroy() override { wire_.destroyed = true; }
  std::unique_ptr<RTPTransmissionInfo> GetTransmissionInfo() override { return nullptr; }
  void DeleteTransmissionInfo(std::unique_ptr<RTPTransmissionInfo>) override {}
  int GetLocalHostName(uint8_t *buffer, size_t *length) override {
    const std::string name = "fake.host";
    if (*length < name.size()) {
      return ERR_RTP_UDPV4TRANS_CANTGETLOCALHOSTNAME_TOOSMALL;
    }
    std::copy(name.begin(), name.end(), buffer);
    *length = name.size();
    return 0;
  }
  bool ComesFromThisTransmitter(const RTPAddress *address) override {
    return address != nullptr && wire_.self.IsFromSameHost(*address) &&
           static_cast<const RTPIPv4Address *>(address)->GetPort() == wire_.self.GetPort();
  }
  size_t GetHeaderOverhead() override { return 28; }
  int Poll() override {
    // One datagram per Poll, like the UDP transport.
    if (!wire_.incoming.empty()) {
      queue_.push_back(std::move(wire_.incoming.front()));
      wire_.incoming.pop_front();
    }
    return 0;
  }
  int WaitForIncomingData(const RTPTime &delay, bool *available) override {
    if (wire_.clock != nullptr && wire_.incoming.empty() && delay.GetDouble() > 0) {
      *wire_.clock += delay.GetDouble();
    }
    if (available != nullptr) {
      *available = !wire_.incoming.empty();
    }
    return 0;
  }
  int AbortWait() override { return ERR_RTP_UDPV4TRANS_NOTWAITING; }
  int SendRTPData(const void *data, size_t length) override { return Send(data, length, false); }
  int SendRTCPData(const void *data, size_t length) override { return Send(data, length, true); }
  int AddDestination(const RTPAddress &) override { return 0; }
  int DeleteDestination(const RTPAddress &) override { return 0; }
  void ClearDestinations() override {}
  bool SupportsMulticasting() override { return false; }
  int JoinMulticastGroup(const RTPAddress &) override { return 0; }
  int LeaveMulticastGroup(const RTPAddress &) override { return 0; }
  void LeaveAllMulticastGroups() override {}
  int SetReceiveMode(ReceiveMode) override { return 0; }
  int AddToIgnoreList(const RTPAddress &) override { return 0; }
  int DeleteFromIgnoreList(const RTPAddress &) override { return 0; }
  void ClearIgnoreList() override {}
  int AddToAcceptList(const RTPAddress &) override { return 0; }
  int DeleteFromAcceptList(const RTPAddress &) override { return 0; }
  void ClearAcceptList() override {}
  int SetMaximumPacketSize(size_t size) override {
    maximumPacketSize_ = size;
    return 0;
  }
  bool NewDataAvailable() override { return !queue_.empty(); }
  std::unique_ptr<RTPRawPacket> GetNextPacket() override {
    if (queue_.empty()) {
      return nullptr;
    }
    auto packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
  }

private:
  int Send(const void *data, size_t length, bool rtcp) {
    if (length > maximumPacketSize_) {
      return ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    wire_.sent.push_back({rtcp, std::vector<uint8_t>(bytes, bytes + length),
                          wire_.clock != nullptr ? *wire_.clock : 0.0});
    return 0;
  }

  Wire &wire_;
  std::deque<std::unique_ptr<RTPRawPacket>> queue_;
  size_t maximumPacketSize_ = 0;
};

} // namespace rtp::test
