#pragma once

// An RTP session (RFC 3550): sends RTP packets, receives them into a table of sources, and
// sends and receives RTCP.
//
// Threads: none of its own. Everything runs on the thread that calls the session (Create,
// Poll, WaitForIncomingData, SendPacket, the data access); the hooks run inside Poll on that
// thread. No locks are taken. Only AbortWait may be called from another thread; it wakes a
// WaitForIncomingData in progress.
//
// Memory: the receive path does not allocate. Packets live in storage reserved at Create
// (the session's packet objects, the transmitter's datagram buffers), and so do the sources
// (at most RTPSessionParams::GetMaximumSources of them; a new SSRC when the table is full
// evicts the longest silent source, GetEvictedSourceCount). Deleting a packet gives its
// storage back, so packets taken with GetNextPacket are deleted on the session's thread too,
// and may outlive the session. The source queues hold at most
// RTPSessionParams::GetMaximumQueuedPackets packets: when they are full the oldest queued
// packet is discarded (GetDiscardedPacketCount). A datagram that finds no free storage,
// because the application holds too many packets, is dropped before any hook sees it
// (GetDroppedPacketCount). SendPacket allocates nothing.
//
// The transport comes from the NewTransmitter hook, which a subclass overrides to supply a
// transmitter for the protocol asked for; the session never opens a socket itself.

#include "rtp/RTPAddress.h"
#include "rtp/RTPErrors.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPRawPacketPool.h"
#include "rtp/RTPSessionParams.h"
#include "rtp/RTPSourceData.h"
#include "rtp/RTPSources.h"
#include "rtp/RTPTime.h"
#include "rtp/RTPTransmitter.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

namespace rtp {

class RTPSession {
public:
  RTPSession();
  // Destroys the session without sending a BYE.
  virtual ~RTPSession();
  RTPSession(const RTPSession &) = delete;
  RTPSession &operator=(const RTPSession &) = delete;

  [[nodiscard]] int Create(const RTPSessionParams &sessionParams,
                           const RTPTransmissionParams *transmissionParams = nullptr,
                           TransmissionProtocol protocol = RTPTransmitter::IPv4UDPProto);
  // Ends the session at once, without a BYE.
  void Destroy();
  // Sends an RTCP BYE (when the session has sent anything) and ends the session. With 50 or
  // more members the BYE is held back as RFC 3550 6.3.7 asks, but never past maxWait.
  void BYEDestroy(const RTPTime &maxWait, const void *reason, size_t reasonLength);
  bool IsActive() const { return created_; }

  uint32_t GetLocalSSRC() const { return ssrc_; }
  const std::vector<uint8_t> &GetLocalCNAME() const { return cname_; }

  // Reads what the transmitter has, hands RTP to the hooks and the source queues, takes in
  // RTCP, and sends RTCP when it is due. Never blocks.
  [[nodiscard]] int Poll();
  [[nodiscard]] int WaitForIncomingData(const RTPTime &delay, bool *dataAvailable = nullptr);
  // One wait for this session and the others given (the created ones), on the thread that
  // drives them all; AbortWait on this session ends it. See
  // RTPTransmitter::WaitTogether.
  [[nodiscard]] int WaitForIncomingData(const RTPTime &delay,
                                        std::initializer_list<RTPSession *> others);
  [[nodiscard]] int AbortWait();

  // Sends one RTP packet; the sequence number grows by one and the timestamp by
  // timestampIncrement after it. Real-time safe: no allocation.
  [[nodiscard]] int SendPacket(const void *data, size_t length, uint8_t payloadType, bool marker,
                               uint32_t timestampIncrement);
  // The same for a payload written in place: SendPayloadBuffer is where the next packet's
  // payload goes (GetSendPayloadCapacity bytes at most; null when the session is not
  // created), and SendPayload sends the length written there. Saves the copy of the payload.
  uint8_t *SendPayloadBuffer() noexcept;
  size_t GetSendPayloadCapacity() const noexcept;
  [[nodiscard]] int SendPayload(size_t length, uint8_t payloadType, bool marker,
                                uint32_t timestampIncrement);
  int SetDefaultMark(bool marker);
  bool GetDefaultMark() const { return defaultMark_; }

  [[nodiscard]] int AddDestination(const RTPAddress &address);
  [[nodiscard]] int DeleteDestination(const RTPAddress &address);
  void ClearDestinations();
  bool SupportsMulticasting();
  [[nodiscard]] int JoinMulticastGroup(const RTPAddress &address);
  [[nodiscard]] int LeaveMulticastGroup(const RTPAddress &address);
  void LeaveAllMulticastGroups();

  // Null when the session is not created; give it back through DeleteTransmissionInfo.
  std::unique_ptr<RTPTransmissionInfo> GetTransmissionInfo();
  void DeleteTransmissionInfo(std::unique_ptr<RTPTransmissionInfo> info);

  // Data access: walk the sources that have packets queued and take them out. There is no
  // lock; Begin and End only mark the walk.
  int BeginDataAccess();
  bool GotoFirstSource();
  bool GotoNextSource();
  bool GotoFirstSourceWithData();
  bool GotoNextSourceWithData();
  RTPSourceData *GetCurrentSourceInfo();
  RTPSourceData *GetSourceInfo(uint32_t ssrc);
  size_t GetSourceCount() const { return sources_.GetSourceCount(); }

  // The source the application follows, kept when a new SSRC needs room in a full table
  // (0: none). May be called from the hooks.
  void FollowSource(uint32_t ssrc) noexcept { followed_ = ssrc; }
  // Next packet of the current source, oldest first; the caller owns it.
  std::unique_ptr<RTPPacket> GetNextPacket();
  void DeletePacket(std::unique_ptr<RTPPacket> packet);
  int EndDataAccess();

  // Current deterministic RTCP interval (RFC 3550 6.3.1, without the random factor).
  RTPTime GetRTCPInterval() const;

  // Since Create: received datagrams dropped for want of free storage, here or in the
  // transmitter; queued packets discarded unread to keep within the queue limit.
  uint64_t GetDroppedPacketCount() const;
  uint64_t GetDiscardedPacketCount() const { return discardedPackets_; }
  // Since Create: sources removed to make room for a new SSRC.
  uint64_t GetEvictedSourceCount() const { return evictedSources_; }

protected:
  // Supplies the transport for the protocol asked for at Create; null = not supported.
  virtual std::unique_ptr<RTPTransmitter> NewTransmitter(TransmissionProtocol protocol);
  // Builds the local CNAME when the parameters carry none: buffer of *length bytes in, the
  // CNAME's length out. The default is the transmitter's local host name.
  [[nodiscard]] virtual int CreateCNAME(uint8_t *buffer, size_t *length, bool resolve);
  // The clock of RTCP timing and time-outs; tests override it.
  virtual RTPTime CurrentTime() const { return RTPTime::CurrentTime(); }

  // Hooks, called inside Poll.
  virtual void OnRTPPacket(RTPPacket * /*packet*/, const RTPTime & /*receiveTime*/,
                           const RTPAddress * /*senderAddress*/) {}
  virtual void OnNewSource(RTPSourceData * /*source*/) {}
  // A source leaves the table: timed out, evicted to make room for a new one, or some time
  // after its BYE (ReceivedBYE tells).
  virtual void OnRemoveSource(RTPSourceData * /*source*/) {}
  virtual void OnBYEPacket(RTPSourceData * /*source*/) {}

  RTPTransmitter *GetTransmitter() const { return transmitter_.get(); }

private:
  class RTCPReceiver;
  friend class RTCPReceiver;

  void ProcessRawPacket(std::unique_ptr<RTPRawPacket> raw);
  // The source of that SSRC, added when new (isNew tells); null when the table is full and
  // no source may leave it.
  void ProcessRTP(std::unique_ptr<RTPRawPacket> raw);
  void ProcessRTCP(const RTPRawPacket &raw);
  RTPSourceData *FindOrAddSource(uint32_t ssrc, bool &isNew);
  // The source queues, with the count of what they hold over all sources.
  void Enqueue(RTPSourceData &source, std::unique_ptr<RTPPacket> packet);
  void ClearQueue(RTPSourceData &source);
  void DiscardOldestQueued();
  void RemoveSource(uint32_t ssrc);
  uint32_t NewSSRC();

  // RTCP timing and sending.
  double ComputeInterval(bool initial, bool randomised);
  void ScheduleRTCP(const RTPTime &now);
  void CheckTimeouts(const RTPTime &now);
  void Reconsider(const RTPTime &now);
  size_t BuildReport(uint8_t *buffer, size_t capacity, const RTPTime &now, const void *byeReason,
                     size_t byeReasonLength, bool bye);
  int SendRTCP(const RTPTime &now, bool bye, const void *reason, size_t reasonLength);
  int MemberCount() const;
  int SenderCount() const;
  void Reset();

  std::unique_ptr<RTPTransmitter> transmitter_;
  RTPSources sources_;
  RTPSessionParams params_;
  bool created_ = false;
  std::mt19937 random_;

  uint32_t ssrc_ = 0;
  std::vector<uint8_t> cname_;
  uint16_t sequence_ = 0;
  uint32_t timestamp_ = 0;
  bool defaultMark_ = false;
  std::vector<uint8_t> sendBuffer_;
  std::vector<uint8_t> rtcpBuffer_;

  // What we sent, for sender reports.
  bool sentRTP_ = false;
  bool sentRTCP_ = false;
  bool weSent_ = false;
  uint32_t packetsSent_ = 0;
  uint32_t octetsSent_ = 0;
  uint32_t lastSentTimestamp_ = 0;
  RTPTime lastSentTime_;

  // RTCP timing (RFC 3550 6.3 and A.7).
  RTPTime previousRTCP_;
  RTPTime nextRTCP_;
  int previousMembers_ = 1;
  double averageRTCPSize_ = 0.0;
  bool initial_ = true;
  bool sentRTPSinceReport_ = false;
  bool sentRTPPreviousInterval_ = false;
  std::vector<uint32_t> expired_; // scratch of CheckTimeouts

  // Receive storage and queue accounting.
  impl::BlockPoolHandle packetPool_;
  size_t queuedPackets_ = 0;
  uint64_t arrivals_ = 0;
  uint64_t droppedPackets_ = 0;
  uint64_t discardedPackets_ = 0;
  uint64_t evictedSources_ = 0;
  uint32_t followed_ = 0;
  RTPTime nextTimeoutCheck_;
};

} // namespace rtp
