// RTCP of RTPSession: the report interval (RFC 3550 6.3 and A.7), time-outs of sources, and
// the compound packets the session sends.

#include "rtp/RTPSession.h"

#include "RTCPCompound.h"

#include <algorithm>
#include <cmath>

namespace rtp {

namespace {
// RFC 3550 A.7: the random factor in [0.5, 1.5] averages too short an interval with timer
// reconsideration; dividing by e - 3/2 makes up for it.
const double kCompensation = std::exp(1.0) - 1.5;
// Silence, in deterministic intervals, after which a member is dropped (RFC 3550 6.3.5) and
// after which a sender no longer counts as one.
constexpr double kMemberTimeoutIntervals = 5.0;
constexpr double kSenderTimeoutIntervals = 2.0;
// Intervals a source stays in the table after its BYE, so that stray packets still find it.
constexpr double kByeTimeoutIntervals = 1.0;
constexpr unsigned kMaxReportBlocks = 31;
} // namespace

int RTPSession::MemberCount() const {
  int members = 1; // ourselves
  sources_.ForEach([&](const RTPSourceData &s) {
    if (!s.receivedBYE_) {
      ++members;
    }
  });
  return members;
}

int RTPSession::SenderCount() const {
  int senders = weSent_ ? 1 : 0;
  sources_.ForEach([&](const RTPSourceData &s) {
    if (s.isSender_ && !s.receivedBYE_) {
      ++senders;
    }
  });
  return senders;
}

double RTPSession::ComputeInterval(bool initial, bool randomised) {
  double minimum = params_.GetMinimumRTCPTransmissionInterval().GetDouble();
  if (initial && params_.GetUseHalfRTCPIntervalAtStartup()) {
    minimum /= 2.0;
  }
  const double senderShare = params_.GetSenderControlBandwidthFraction();
  double bandwidth = params_.GetSessionBandwidth() * params_.GetControlTrafficFraction();
  const int members = MemberCount();
  const int senders = SenderCount();
  double n = members;
  // Senders get their share of the RTCP bandwidth when they are few (RFC 3550 6.3.1).
  if (senders <= members * senderShare) {
    if (weSent_) {
      bandwidth *= senderShare;
      n = senders;
    } else {
      bandwidth *= 1.0 - senderShare;
      n = members - senders;
    }
  }
  double t = bandwidth > 0.0 ? averageRTCPSize_ * n / bandwidth : minimum;
  t = std::max(t, minimum);
  if (randomised) {
    std::uniform_real_distribution<double> factor(0.5, 1.5);
    t = t * factor(random_) / kCompensation;
  }
  return t;
}

RTPTime RTPSession::GetRTCPInterval() const {
  return RTPTime(const_cast<RTPSession *>(this)->ComputeInterval(false, false));
}

void RTPSession::ScheduleRTCP(const RTPTime &now) {
  // RFC 3550 A.7 OnExpire, with timer reconsideration.
  const RTPTime due = previousRTCP_ + RTPTime(ComputeInterval(initial_, true));
  if (due <= now) {
    CheckTimeouts(now);
    SendRTCP(now, false, nullptr, 0);
    previousRTCP_ = now;
    initial_ = false;
    nextRTCP_ = now + RTPTime(ComputeInterval(false, true));
  } else {
    nextRTCP_ = due;
  }
  previousMembers_ = MemberCount();
}

void RTPSession::Reconsider(const RTPTime &now) {
  // RFC 3550 6.3.4: fewer members bring the next report forward.
  const int members = MemberCount();
  if (members < previousMembers_) {
    const double ratio = static_cast<double>(members) / previousMembers_;
    nextRTCP_ = now + RTPTime(ratio * (nextRTCP_ - now).GetDouble());
    previousRTCP_ = now - RTPTime(ratio * (now - previousRTCP_).GetDouble());
    previousMembers_ = members;
  }
}

void RTPSession::CheckTimeouts(const RTPTime &now) {
  const double interval = ComputeInterval(false, false);
  const double bound = params_.GetMaximumMemberTimeout().GetDouble();
  const double memberTimeout = std::min(kMemberTimeoutIntervals * interval, bound);
  const double senderTimeout = std::min(kSenderTimeoutIntervals * interval, bound);
  const double byeTimeout = std::min(kByeTimeoutIntervals * interval, bound);
  expired_.clear();
  sources_.ForEach([&](RTPSourceData &s) {
    if (s.receivedBYE_) {
      if ((now - s.byeTime_).GetDouble() > byeTimeout) {
        expired_.push_back(s.ssrc_);
      }
    } else if ((now - s.lastMessageTime_).GetDouble() > memberTimeout) {
      expired_.push_back(s.ssrc_);
    } else if (s.isSender_ && (now - s.lastRTPTime_).GetDouble() > senderTimeout) {
      s.isSender_ = false;
    }
  });
  for (const uint32_t ssrc : expired_) {
    RemoveSource(ssrc);
  }
  if (!expired_.empty()) {
    Reconsider(now);
  }
}

void RTPSession::RemoveSource(uint32_t ssrc) {
  if (RTPSourceData *source = sources_.Get(ssrc)) {
    OnRemoveSource(source);
    queuedPackets_ -= source->queue_.Size();
    sources_.Remove(ssrc);
  }
}

namespace {

impl::RTCPReportBlock MakeReportBlock(RTPSourceData &s, uint32_t expectedPrior,
                                      uint32_t receivedPrior, const RTPTime &now,
                                      uint32_t &expectedNow) {
  // RFC 3550 A.3.
  impl::RTCPReportBlock block;
  block.ssrc = s.GetSSRC();
  const uint32_t extendedMax = s.INF_GetExtendedHighestSequenceNumber();
  expectedNow = extendedMax - s.INF_GetBaseSequenceNumber() + 1;
  block.packetsLost = std::clamp<int32_t>(s.INF_GetNumPacketsLost(), -0x800000, 0x7fffff);
  const uint32_t expectedInterval = expectedNow - expectedPrior;
  const uint32_t receivedInterval = s.INF_GetNumPacketsReceived() - receivedPrior;
  const int64_t lostInterval =
      static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
  block.fractionLost =
      (expectedInterval == 0 || lostInterval <= 0)
          ? 0
          : static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
  block.extendedHighestSequence = extendedMax;
  block.jitter = static_cast<uint32_t>(s.INF_GetJitter());
  if (s.SR_HasInfo()) {
    block.lastSR = static_cast<uint32_t>(s.SR_GetNTPTimestamp() >> 16);
    const double delay = (now - s.SR_GetReceiveTime()).GetDouble();
    block.delaySinceLastSR = delay > 0.0 ? static_cast<uint32_t>(delay * 65536.0) : 0;
  }
  return block;
}

} // namespace

size_t RTPSession::BuildReport(uint8_t *buffer, size_t capacity, const RTPTime &now,
                               const void *byeReason, size_t byeReasonLength, bool bye) {
  const size_t reasonLength = std::min<size_t>(byeReasonLength, 255);
  // What must follow the reports: the SDES chunk with the CNAME and, when leaving, the BYE.
  const size_t tail = 4 + 4 + 2 + cname_.size() + 4 + (bye ? 8 + 1 + reasonLength + 3 : 0);
  impl::RTCPWriter w(buffer, capacity);
  const bool sender = weSent_;
  w.BeginPacket(sender ? impl::kSR : impl::kRR, 0);
  w.Put32(ssrc_);
  if (sender) {
    w.Put32(static_cast<uint32_t>(now.GetNTPTime() >> 32));
    w.Put32(static_cast<uint32_t>(now.GetNTPTime()));
    const double elapsed = (now - lastSentTime_).GetDouble() / params_.GetOwnTimestampUnit();
    w.Put32(lastSentTimestamp_ + static_cast<uint32_t>(static_cast<int64_t>(elapsed)));
    w.Put32(packetsSent_);
    w.Put32(octetsSent_);
  }
  // Report blocks for every source heard from since the last report; more than 31 go into
  // further RR packets, as long as the SDES still fits behind them.
  unsigned inPacket = 0;
  sources_.ForEach([&](RTPSourceData &s) {
    if (!s.validated_ || !s.sentRTPSinceReport_ || !w.Ok()) {
      return;
    }
    if (inPacket == kMaxReportBlocks) {
      if (w.Room() < 8 + 24 + tail) {
        return;
      }
      w.SetCount(static_cast<uint8_t>(inPacket));
      w.EndPacket();
      w.BeginPacket(impl::kRR, 0);
      w.Put32(ssrc_);
      inPacket = 0;
    }
    if (w.Room() < 24 + tail) {
      return;
    }
    uint32_t expectedNow = 0;
    w.PutReportBlock(MakeReportBlock(s, s.expectedPrior_, s.receivedPrior_, now, expectedNow));
    s.expectedPrior_ = expectedNow;
    s.receivedPrior_ = s.received_;
    s.sentRTPSinceReport_ = false;
    ++inPacket;
  });
  w.SetCount(static_cast<uint8_t>(inPacket));
  w.EndPacket();

  w.BeginPacket(impl::kSDES, 1);
  w.Put32(ssrc_);
  w.Put8(impl::kSDESCNAME);
  w.Put8(static_cast<uint8_t>(cname_.size()));
  w.PutBytes(cname_.data(), cname_.size());
  w.Put8(impl::kSDESEnd);
  w.EndPacket();

  if (bye) {
    w.BeginPacket(impl::kBYE, 1);
    w.Put32(ssrc_);
    if (reasonLength > 0) {
      w.Put8(static_cast<uint8_t>(reasonLength));
      w.PutBytes(static_cast<const uint8_t *>(byeReason), reasonLength);
    }
    w.EndPacket();
  }
  return w.Ok() ? w.Size() : 0;
}

int RTPSession::SendRTCP(const RTPTime &now, bool bye, const void *reason, size_t reasonLength) {
  // Whether we count as a sender is decided over the last two intervals (RFC 3550 6.3.8).
  weSent_ = sentRTPSinceReport_ || sentRTPPreviousInterval_;
  const size_t size =
      BuildReport(rtcpBuffer_.data(), rtcpBuffer_.size(), now, reason, reasonLength, bye);
  sentRTPPreviousInterval_ = sentRTPSinceReport_;
  sentRTPSinceReport_ = false;
  if (size == 0) {
    return ERR_RTP_SESSION_PACKETTOOLARGE;
  }
  const int status = transmitter_->SendRTCPData(rtcpBuffer_.data(), size);
  if (status < 0) {
    return status;
  }
  sentRTCP_ = true;
  const double total = static_cast<double>(size + transmitter_->GetHeaderOverhead());
  averageRTCPSize_ = total / 16.0 + averageRTCPSize_ * 15.0 / 16.0;
  return 0;
}

} // namespace rtp
