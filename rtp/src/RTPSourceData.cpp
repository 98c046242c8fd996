#include "rtp/RTPSourceData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace rtp {

namespace {
constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
} // namespace

void RTPSourceData::Address::Remember(const RTPAddress *address) noexcept {
  // Only a changed address costs a copy.
  if (address == nullptr || (Get() != nullptr && Get()->IsSameAddress(*address))) {
    return;
  }
  if (address->GetAddressType() == RTPAddress::IPv4Address) {
    ipv4_ = static_cast<const RTPIPv4Address &>(*address);
    other_.reset();
    kind_ = Kind::IPv4;
    return;
  }
  try {
    other_ = address->Clone();
    kind_ = Kind::Other;
  } catch (const std::bad_alloc &) {
    // The packet is still taken; only where it came from is not known.
  }
}

int32_t RTPSourceData::INF_GetNumPacketsLost() const {
  const int64_t expected =
      static_cast<int64_t>(cycles_) + maxSequence_ - static_cast<int64_t>(baseSequence_) + 1;
  return static_cast<int32_t>(std::clamp<int64_t>(expected - received_, INT32_MIN, INT32_MAX));
}

void RTPSourceData::InitSequence(uint16_t seq) {
  baseSequence_ = seq;
  maxSequence_ = seq;
  badSequence_ = kSeqMod + 1; // no sequence number equals this
  cycles_ = 0;
  received_ = 0;
  receivedPrior_ = 0;
  expectedPrior_ = 0;
}

RTPSourceData::SequenceResult RTPSourceData::UpdateSequence(uint16_t seq, int minSequential) {
  const uint16_t delta = static_cast<uint16_t>(seq - maxSequence_);
  if (!validated_) {
    // A source is validated after minSequential packets in sequence; 0 or 1 takes the first.
    if (minSequential <= 1) {
      InitSequence(seq);
      validated_ = true;
      received_ = 1;
      return {true, seq};
    }
    if (probation_ == 0) {
      InitSequence(seq);
      probation_ = minSequential - 1;
      return {false, seq};
    }
    if (seq == static_cast<uint16_t>(maxSequence_ + 1)) {
      maxSequence_ = seq;
      if (--probation_ == 0) {
        InitSequence(seq);
        validated_ = true;
        received_ = 1;
        return {true, seq};
      }
    } else {
      InitSequence(seq);
      probation_ = minSequential - 1;
    }
    return {false, seq};
  }

  uint32_t extended;
  if (delta < kMaxDropout) {
    // In order, with an allowed gap. A smaller number means the 16 bits wrapped.
    if (seq < maxSequence_) {
      cycles_ += kSeqMod;
    }
    maxSequence_ = seq;
    extended = cycles_ + seq;
  } else if (delta <= kSeqMod - kMaxMisorder) {
    // A large jump: take it only when the next packet confirms it, as a restarted sender
    // would; a single stray packet is dropped.
    if (seq == badSequence_) {
      InitSequence(seq);
      extended = seq;
    } else {
      badSequence_ = (uint32_t{seq} + 1) & (kSeqMod - 1);
      return {false, 0};
    }
  } else {
    // Duplicate or late packet: it belongs to the current cycle unless it is from just
    // before the last wrap.
    extended = (seq > maxSequence_ && cycles_ >= kSeqMod) ? cycles_ - kSeqMod + seq : cycles_ + seq;
  }
  ++received_;
  return {true, extended};
}

void RTPSourceData::UpdateJitter(uint32_t timestamp, const RTPTime &arrival, double timestampUnit) {
  // RFC 3550 A.8, with the arrival time counted in the session's own timestamp units; the
  // 32-bit wrap of both clocks cancels in the difference.
  const auto arrivalUnits =
      static_cast<uint32_t>(static_cast<int64_t>(arrival.GetDouble() / timestampUnit));
  const uint32_t transit = arrivalUnits - timestamp;
  if (hasTransit_) {
    const double d = std::fabs(static_cast<double>(static_cast<int32_t>(transit - transit_)));
    jitter_ += (d - jitter_) / 16.0;
  }
  transit_ = transit;
  hasTransit_ = true;
}

void RTPSourceData::SetCNAME(const uint8_t *data, size_t length) {
  cnameLength_ = std::min(length, sizeof cname_);
  if (cnameLength_ > 0) {
    std::memcpy(cname_, data, cnameLength_);
  }
}

void RTPSourceData::SetBYE(const uint8_t *reason, size_t length, const RTPTime &when) {
  receivedBYE_ = true;
  byeTime_ = when;
  byeReasonLength_ = std::min(length, sizeof byeReason_);
  if (byeReasonLength_ > 0) {
    std::memcpy(byeReason_, reason, byeReasonLength_);
  }
}

} // namespace rtp
