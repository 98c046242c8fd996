#pragma once

#include "rtp/RTPAddress.h"
#include "rtp/RTPRawPacket.h"
#include "rtp/RTPTime.h"
#include "rtp/RTPTransmissionParams.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace rtp {

// The transport under a session: sockets, destinations, multicast membership, accept and
// ignore lists and the queue of received datagrams. A session owns one transmitter and calls
// it only from the thread that drives the session; only AbortWait may come from elsewhere.
class RTPTransmitter {
public:
  // Kept here so that callers can write RTPTransmitter::IPv4UDPProto.
  static constexpr TransmissionProtocol IPv4UDPProto = TransmissionProtocol::IPv4UDPProto;
  static constexpr TransmissionProtocol IPv6UDPProto = TransmissionProtocol::IPv6UDPProto;
  static constexpr TransmissionProtocol UserDefinedProto = TransmissionProtocol::UserDefinedProto;

  enum ReceiveMode { AcceptAll = 0, AcceptSome = 1, IgnoreSome = 2 };

  virtual ~RTPTransmitter() = default;

  [[nodiscard]] virtual int Init(bool threadsafe) = 0;
  // params may be null: the transmitter's defaults.
  [[nodiscard]] virtual int Create(size_t maximumPacketSize,
                                   const RTPTransmissionParams *params) = 0;
  virtual void Destroy() = 0;

  virtual std::unique_ptr<RTPTransmissionInfo> GetTransmissionInfo() = 0;
  virtual void DeleteTransmissionInfo(std::unique_ptr<RTPTransmissionInfo> info) = 0;

  // Copies the host name without a terminating zero; *length in: buffer size, out: name length.
  [[nodiscard]] virtual int GetLocalHostName(uint8_t *buffer, size_t *length) = 0;
  virtual bool ComesFromThisTransmitter(const RTPAddress *address) = 0;
  // Bytes the lower layers add to each packet (IP and UDP headers, for instance).
  virtual size_t GetHeaderOverhead() = 0;

  // Reads what is waiting on the sockets into the queue; never blocks.
  [[nodiscard]] virtual int Poll() = 0;
  // Blocks until data arrives, the delay passes (negative: no limit) or AbortWait is called.
  [[nodiscard]] virtual int WaitForIncomingData(const RTPTime &delay,
                                                bool *dataAvailable = nullptr) = 0;
  [[nodiscard]] virtual int AbortWait() = 0;
  // Other transmitters a WaitTogether takes at most.
  static constexpr size_t kMaxWaitTogether = 7;

  // Waits as WaitForIncomingData does, and at the same time for data on other transmitters
  // of the same kind (those of other sessions on the same thread), so that one wait serves
  // them all; AbortWait on this one ends it. A transmitter that cannot wait on others waits
  // on its own sockets only (the default), and the caller then polls the others each time.
  [[nodiscard]] virtual int WaitTogether(const RTPTime &delay,
                                         std::span<RTPTransmitter *const> others) {
    (void)others;
    return WaitForIncomingData(delay);
  }

  [[nodiscard]] virtual int SendRTPData(const void *data, size_t length) = 0;
  [[nodiscard]] virtual int SendRTCPData(const void *data, size_t length) = 0;

  [[nodiscard]] virtual int AddDestination(const RTPAddress &address) = 0;
  [[nodiscard]] virtual int DeleteDestination(const RTPAddress &address) = 0;
  virtual void ClearDestinations() = 0;

  virtual bool SupportsMulticasting() = 0;
  [[nodiscard]] virtual int JoinMulticastGroup(const RTPAddress &address) = 0;
  [[nodiscard]] virtual int LeaveMulticastGroup(const RTPAddress &address) = 0;
  virtual void LeaveAllMulticastGroups() = 0;

  [[nodiscard]] virtual int SetReceiveMode(ReceiveMode mode) = 0;
  [[nodiscard]] virtual int AddToIgnoreList(const RTPAddress &address) = 0;
  [[nodiscard]] virtual int DeleteFromIgnoreList(const RTPAddress &address) = 0;
  virtual void ClearIgnoreList() = 0;
  [[nodiscard]] virtual int AddToAcceptList(const RTPAddress &address) = 0;
  [[nodiscard]] virtual int DeleteFromAcceptList(const RTPAddress &address) = 0;
  virtual void ClearAcceptList() = 0;
  [[nodiscard]] virtual int SetMaximumPacketSize(size_t size) = 0;

  // Datagrams read but dropped because no receive buffer was free; 0 for a transmitter that
  // never drops.
  virtual uint64_t GetDroppedPacketCount() const { return 0; }

  virtual bool NewDataAvailable() = 0;
  // Oldest queued datagram, or null; the caller owns it.
  virtual std::unique_ptr<RTPRawPacket> GetNextPacket() = 0;
};

} // namespace rtp
