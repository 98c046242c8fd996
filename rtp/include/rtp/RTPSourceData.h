#pragma once

#include "rtp/PacketQueue.h"
#include "rtp/RTPAddress.h"
#include "rtp/RTPIPv4Address.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPTime.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace rtp {

class RTPSession;

// What a session knows of one SSRC: where it sends from, its CNAME, its reception statistics
// (RFC 3550 appendix A.1, A.3, A.8), its last sender report, what it reports about us, and the
// queue of its packets not yet taken by the application.
class RTPSourceData {
public:
  explicit RTPSourceData(uint32_t ssrc) : ssrc_(ssrc) {}
  RTPSourceData(const RTPSourceData &) = delete;
  RTPSourceData &operator=(const RTPSourceData &) = delete;

  uint32_t GetSSRC() const { return ssrc_; }
  bool IsValidated() const { return validated_; }
  // Sent RTP within the last two report intervals.
  bool IsSender() const { return isSender_; }
  const RTPAddress *GetRTPDataAddress() const { return rtpAddress_.Get(); }
  const RTPAddress *GetRTCPDataAddress() const { return rtcpAddress_.Get(); }

  std::string_view SDES_GetCNAME() const { return {cname_, cnameLength_}; }
  bool ReceivedBYE() const { return receivedBYE_; }
  std::string_view GetBYEReason() const { return {byeReason_, byeReasonLength_}; }
  const RTPTime &GetBYETime() const { return byeTime_; }

  uint32_t INF_GetNumPacketsReceived() const { return received_; }
  uint32_t INF_GetBaseSequenceNumber() const { return baseSequence_; }
  uint32_t INF_GetExtendedHighestSequenceNumber() const { return cycles_ + maxSequence_; }
  // Expected minus received since the first packet; negative with duplicates.
  int32_t INF_GetNumPacketsLost() const;
  // Interarrival jitter in units of the session's own timestamp unit.
  double INF_GetJitter() const { return jitter_; }
  const RTPTime &INF_GetLastMessageTime() const { return lastMessageTime_; }

  bool SR_HasInfo() const { return hasSR_; }
  uint64_t SR_GetNTPTimestamp() const { return srNtp_; }
  uint32_t SR_GetRTPTimestamp() const { return srRtpTimestamp_; }
  uint32_t SR_GetPacketCount() const { return srPacketCount_; }
  uint32_t SR_GetByteCount() const { return srOctetCount_; }
  const RTPTime &SR_GetReceiveTime() const { return srReceiveTime_; }

  // This source's last report block about our own stream.
  bool RR_HasInfo() const { return hasRR_; }
  double RR_GetFractionLost() const { return rrFractionLost_ / 256.0; }
  int32_t RR_GetPacketsLost() const { return rrPacketsLost_; }
  uint32_t RR_GetExtendedHighestSequenceNumber() const { return rrExtendedHighest_; }
  uint32_t RR_GetJitter() const { return rrJitter_; }
  // Middle 32 bits of the NTP time of our last sender report it had (0: none yet).
  uint32_t RR_GetLastSRTimestamp() const { return rrLastSR_; }

  bool HasData() const { return validated_ && !queue_.Empty(); }

private:
  friend class RTPSession;
  friend class RTPSources;

  // Where the source sends from. An IPv4 address, the only kind the system's transport
  // makes, is kept in place, so that remembering it never allocates; another kind is copied
  // to the heap, and not remembered when there is no memory for it.
  class Address {
  public:
    const RTPAddress *Get() const { return kind_ == Kind::IPv4 ? &ipv4_ : other_.get(); }
    void Remember(const RTPAddress *address) noexcept;

  private:
    enum class Kind { None, IPv4, Other };
    Kind kind_ = Kind::None;
    RTPIPv4Address ipv4_;
    std::unique_ptr<RTPAddress> other_;
  };

  struct SequenceResult {
    bool accepted;
    uint32_t extended;
  };
  void InitSequence(uint16_t seq);
  // RFC 3550 A.1: probation, wrap counting, resynchronisation after a large jump.
  SequenceResult UpdateSequence(uint16_t seq, int minSequential);
  void UpdateJitter(uint32_t timestamp, const RTPTime &arrival, double timestampUnit);
  void SetCNAME(const uint8_t *data, size_t length);
  void SetBYE(const uint8_t *reason, size_t length, const RTPTime &when);

  uint32_t ssrc_;
  bool validated_ = false;
  bool isSender_ = false;
  bool receivedBYE_ = false;
  bool sentRTPSinceReport_ = false;
  Address rtpAddress_;
  Address rtcpAddress_;

  char cname_[255] = {};
  size_t cnameLength_ = 0;
  char byeReason_[255] = {};
  size_t byeReasonLength_ = 0;
  RTPTime byeTime_;

  // Sequence state (RFC 3550 A.1).
  int probation_ = 0;
  uint16_t maxSequence_ = 0;
  uint32_t cycles_ = 0;
  uint32_t baseSequence_ = 0;
  uint32_t badSequence_ = 0;
  uint32_t received_ = 0;
  uint32_t expectedPrior_ = 0;
  uint32_t receivedPrior_ = 0;
  bool hasTransit_ = false;
  uint32_t transit_ = 0;
  double jitter_ = 0.0;
  RTPTime lastMessageTime_;
  RTPTime lastRTPTime_;

  bool hasSR_ = false;
  uint64_t srNtp_ = 0;
  uint32_t srRtpTimestamp_ = 0;
  uint32_t srPacketCount_ = 0;
  uint32_t srOctetCount_ = 0;
  RTPTime srReceiveTime_;

  bool hasRR_ = false;
  uint8_t rrFractionLost_ = 0;
  int32_t rrPacketsLost_ = 0;
  uint32_t rrExtendedHighest_ = 0;
  uint32_t rrJitter_ = 0;
  uint32_t rrLastSR_ = 0;

  PacketQueue<RTPPacket> queue_;

  // The two lists of RTPSources, through the sources themselves.
  RTPSourceData *heardPrev_ = nullptr;
  RTPSourceData *heardNext_ = nullptr;
  RTPSourceData *dataPrev_ = nullptr;
  RTPSourceData *dataNext_ = nullptr;
  bool inDataList_ = false;
};

} // namespace rtp
