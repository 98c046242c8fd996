// The receiving side of RTPSession: datagrams from the transmitter to the source table, the
// hooks and the packet queues.

#include "rtp/RTPSession.h"

#include "RTCPCompound.h"
#include "RTPHeaderParser.h"

#include <new>

namespace rtp {

namespace {
// RFC 3550 A.1: packets in sequence before a new source is believed.
constexpr int kMinSequential = 2;
// Time-outs are looked at when a report goes out, and at least this often: a table full of
// sources makes the report interval long.
constexpr double kTimeoutCheckPeriod = 1.0;
} // namespace

int RTPSession::Poll() {
  if (!created_) {
    return ERR_RTP_SESSION_NOTCREATED;
  }
  const int status = transmitter_->Poll();
  if (status < 0) {
    return status;
  }
  while (std::unique_ptr<RTPRawPacket> raw = transmitter_->GetNextPacket()) {
    // Nothing here allocates; a hook that does and finds no memory costs this packet only.
    try {
      ProcessRawPacket(std::move(raw));
    } catch (const std::bad_alloc &) {
      ++droppedPackets_;
    }
  }
  const RTPTime now = CurrentTime();
  if (now >= nextRTCP_) {
    ScheduleRTCP(now);
  }
  if (now >= nextTimeoutCheck_) {
    CheckTimeouts(now);
    nextTimeoutCheck_ = now + RTPTime(kTimeoutCheckPeriod);
  }
  return 0;
}

void RTPSession::ProcessRawPacket(std::unique_ptr<RTPRawPacket> raw) {
  if (raw->IsRTP()) {
    ProcessRTP(std::move(raw));
  } else {
    ProcessRTCP(*raw);
  }
}

RTPSourceData *RTPSession::FindOrAddSource(uint32_t ssrc, bool &isNew) {
  RTPSourceData *source = sources_.Get(ssrc);
  isNew = source == nullptr;
  if (!isNew) {
    return source;
  }
  if (sources_.GetSourceCount() >= sources_.GetCapacity()) {
    // Whoever sends from ever new SSRCs only ever displaces the sources that have said
    // nothing for the longest, never the stream the application follows.
    RTPSourceData *silent = sources_.LongestSilent(followed_);
    if (silent == nullptr) {
      return nullptr;
    }
    RemoveSource(silent->GetSSRC());
    ++evictedSources_;
  }
  return sources_.Create(ssrc);
}

void RTPSession::Enqueue(RTPSourceData &source, std::unique_ptr<RTPPacket> packet) {
  if (queuedPackets_ >= params_.GetMaximumQueuedPackets()) {
    DiscardOldestQueued();
  }
  packet->arrival_ = ++arrivals_;
  source.queue_.PushBack(std::move(packet));
  ++queuedPackets_;
  sources_.QueueFilled(source);
}

void RTPSession::ClearQueue(RTPSourceData &source) {
  queuedPackets_ -= source.queue_.Size();
  source.queue_.Clear();
  sources_.QueueEmptied(source);
}

void RTPSession::DiscardOldestQueued() {
  // Each queue is in arrival order, so the oldest packet heads one of them; only sources
  // that hold packets are looked at, and there are at most as many as the queue limit.
  RTPSourceData *oldest = nullptr;
  sources_.ForEachWithData([&](RTPSourceData &s) {
    if (oldest == nullptr || s.queue_.Front()->arrival_ < oldest->queue_.Front()->arrival_) {
      oldest = &s;
    }
  });
  if (oldest != nullptr) {
    oldest->queue_.PopFront();
    --queuedPackets_;
    ++discardedPackets_;
    if (oldest->queue_.Empty()) {
      sources_.QueueEmptied(*oldest);
    }
  }
}

void RTPSession::ProcessRTP(std::unique_ptr<RTPRawPacket> raw) {
  impl::RTPHeaderView view;
  if (!impl::ParseRTPHeader(raw->GetData(), raw->GetDataLength(), view)) {
    return; // malformed: dropped
  }
  std::unique_ptr<RTPPacket> packet = RTPPacket::FromPool(*packetPool_, raw, view);
  if (!packet) {
    // The application holds every packet the pool has: as if the datagram never came.
    ++droppedPackets_;
    return;
  }
  const uint32_t ssrc = packet->GetSSRC();
  const RTPAddress *sender = packet->GetSenderAddress();
  const RTPTime &received = packet->GetReceiveTime();
  if (ssrc == ssrc_) {
    if (transmitter_->ComesFromThisTransmitter(sender)) {
      if (!params_.AcceptOwnPackets()) {
        return; // our own packet, looped back by multicast
      }
    } else {
      // Someone else picked our SSRC (RFC 3550 8.2): we move to a new one.
      ssrc_ = NewSSRC();
    }
  }
  bool isNew = false;
  RTPSourceData *source = FindOrAddSource(ssrc, isNew);
  if (source == nullptr) {
    ++droppedPackets_; // no room, and no source may leave
    return;
  }
  source->rtpAddress_.Remember(sender);
  source->lastMessageTime_ = received;
  sources_.Heard(*source);
  if (isNew) {
    OnNewSource(source);
  }

  const RTPSources::ProbationType probation = params_.GetProbationType();
  const bool wasValidated = source->validated_;
  const auto result = source->UpdateSequence(
      packet->GetSequenceNumber(), probation == RTPSources::NoProbation ? 1 : kMinSequential);
  if (!result.accepted) {
    if (!source->validated_ && probation == RTPSources::ProbationStore) {
      // Keep only the packets of the current run in sequence, which is at most one.
      ClearQueue(*source);
      Enqueue(*source, std::move(packet));
    }
    return;
  }
  if (!wasValidated && probation != RTPSources::ProbationStore) {
    ClearQueue(*source);
  }
  packet->SetExtendedSequenceNumber(result.extended);
  source->UpdateJitter(packet->GetTimestamp(), received, params_.GetOwnTimestampUnit());
  source->isSender_ = true;
  source->sentRTPSinceReport_ = true;
  source->lastRTPTime_ = received;
  OnRTPPacket(packet.get(), received, sender);
  if (params_.GetQueuePackets()) {
    Enqueue(*source, std::move(packet));
  }
}

// Applies a valid compound packet to the source table.
class RTPSession::RTCPReceiver final : public impl::RTCPCompoundHandler {
public:
  RTCPReceiver(RTPSession &session, const RTPRawPacket &raw) : session_(session), raw_(raw) {}

  void OnSenderReport(uint32_t ssrc, const impl::RTCPSenderInfo &info) override {
    if (RTPSourceData *source = Touch(ssrc)) {
      source->hasSR_ = true;
      source->srNtp_ = info.ntpTime;
      source->srRtpTimestamp_ = info.rtpTimestamp;
      source->srPacketCount_ = info.packetCount;
      source->srOctetCount_ = info.octetCount;
      source->srReceiveTime_ = raw_.GetReceiveTime();
    }
  }
  void OnReceiverReport(uint32_t ssrc) override { Touch(ssrc); }
  void OnReportBlock(uint32_t reporter, const impl::RTCPReportBlock &block) override {
    if (block.ssrc != session_.ssrc_) {
      return;
    }
    if (RTPSourceData *source = session_.sources_.Get(reporter)) {
      source->hasRR_ = true;
      source->rrFractionLost_ = block.fractionLost;
      source->rrPacketsLost_ = block.packetsLost;
      source->rrExtendedHighest_ = block.extendedHighestSequence;
      source->rrJitter_ = block.jitter;
      source->rrLastSR_ = block.lastSR;
    }
  }
  void OnSDESItem(uint32_t ssrc, uint8_t type, const uint8_t *data, size_t length) override {
    if (type != impl::kSDESCNAME) {
      return;
    }
    if (RTPSourceData *source = Touch(ssrc)) {
      source->SetCNAME(data, length);
    }
  }
  void OnBYE(uint32_t ssrc, const uint8_t *reason, size_t length) override {
    RTPSourceData *source = ssrc == session_.ssrc_ ? nullptr : session_.sources_.Get(ssrc);
    if (source != nullptr && !source->receivedBYE_) {
      source->SetBYE(reason, length, raw_.GetReceiveTime());
      session_.OnBYEPacket(source);
      byeSeen_ = true;
    }
  }
  bool ByeSeen() const { return byeSeen_; }

private:
  // The source that sent this report, added when new; null for our own SSRC.
  RTPSourceData *Touch(uint32_t ssrc) {
    if (ssrc == session_.ssrc_) {
      return nullptr;
    }
    bool isNew = false;
    RTPSourceData *source = session_.FindOrAddSource(ssrc, isNew);
    if (source == nullptr) {
      return nullptr;
    }
    source->rtcpAddress_.Remember(raw_.GetSenderAddress());
    source->lastMessageTime_ = raw_.GetReceiveTime();
    session_.sources_.Heard(*source);
    if (isNew) {
      session_.OnNewSource(source);
    }
    return source;
  }

  RTPSession &session_;
  const RTPRawPacket &raw_;
  bool byeSeen_ = false;
};

void RTPSession::ProcessRTCP(const RTPRawPacket &raw) {
  RTCPReceiver receiver(*this, raw);
  if (!impl::ParseRTCPCompound(raw.GetData(), raw.GetDataLength(), receiver)) {
    return; // malformed: dropped whole
  }
  const double size = static_cast<double>(raw.GetDataLength() + transmitter_->GetHeaderOverhead());
  averageRTCPSize_ = size / 16.0 + averageRTCPSize_ * 15.0 / 16.0;
  if (receiver.ByeSeen()) {
    Reconsider(CurrentTime());
  }
}

} // namespace rtp
