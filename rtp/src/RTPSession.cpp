/*
 * Runs one RTP session over a transmitter chosen by protocol. Create checks the parameters, sizes
 * a block pool for received packets and reserves source storage. It then starts the transmitter
 * and fixes the CNAME, a random SSRC, sequence number and timestamp, and the first RTCP time.
 * Sending writes a 12-byte header in front of the payload in sendBuffer_ and advances the counters
 * only after the transmitter accepts the packet. Every public call checks created_, and Destroy
 * shuts the transmitter down before Reset clears the session state.
 */
#include "rtp/RTPSession.h"

#include "BlockPool.h"
#include "RTPHeaderParser.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rtp {

namespace {
constexpr size_t kRTPHeaderSize = 12;
// Room for an RR with one report block, and a CNAME: anything smaller cannot carry RTCP.
constexpr size_t kMinimumPacketSize = 64;
constexpr size_t kCNAMEBufferSize = 1024;
constexpr size_t kMaxCNAME = 255;
} // namespace

RTPSession::RTPSession() = default;

RTPSession::~RTPSession() { Destroy(); }

// As written here, this yields no transmitter, so Create stops with
// ERR_RTP_SESSION_UNSUPPORTEDPROTOCOL.
std::unique_ptr<RTPTransmitter> RTPSession::NewTransmitter(TransmissionProtocol) { return nullptr; }

// length is in/out: the buffer size goes in and the name length comes out. The resolve flag is
// ignored here.
int RTPSession::CreateCNAME(uint8_t *buffer, size_t *length, bool) {
  return transmitter_->GetLocalHostName(buffer, length);
}

int RTPSession::Create(const RTPSessionParams &sessionParams,
                       const RTPTransmissionParams *transmissionParams,
                       TransmissionProtocol protocol) {
  if (created_) {
    return ERR_RTP_SESSION_ALREADYCREATED;
  }
  // Written as a negated > test so that NaN is rejected along with zero and negative units.
  if (!(sessionParams.GetOwnTimestampUnit() > 0.0)) {
    return ERR_RTP_SESSION_BADTIMESTAMPUNIT;
  }
  const size_t maximumSize = sessionParams.GetMaximumPacketSize();
  if (maximumSize < kMinimumPacketSize) {
    return ERR_RTP_SESSION_MAXPACKETSIZETOOSMALL;
  }
  const size_t maximumQueued = sessionParams.GetMaximumQueuedPackets();
  if (maximumQueued == 0) {
    return ERR_RTP_SESSION_BADARGUMENT;
  }
  // Room for a full queue, the packets the application holds, and the packet being built
  // when the queue is full (the oldest queued one makes room only once the new one is queued).
  impl::BlockPoolHandle packetPool = impl::BlockPool::Create(
      maximumQueued + RTPSessionParams::kHeldPacketAllowance + 1, sizeof(RTPPacket));
  // A failure here or in any check before the transmitter is made leaves no member state changed,
  // so there is nothing to undo.
  if (!packetPool) {
    return ERR_RTP_OUTOFMEM;
  }
  if (sessionParams.GetMaximumSources() == 0) {
    return ERR_RTP_SESSION_BADARGUMENT;
  }
  if (sources_.Reserve(sessionParams.GetMaximumSources()) < 0) {
    return ERR_RTP_OUTOFMEM;
  }
  try {
    expired_.reserve(sessionParams.GetMaximumSources());
  } catch (const std::bad_alloc &) {
    return ERR_RTP_OUTOFMEM;
  }
  transmitter_ = NewTransmitter(protocol);
  if (!transmitter_) {
    return ERR_RTP_SESSION_UNSUPPORTEDPROTOCOL;
  }
  int status = transmitter_->Init(false);
  if (status >= 0) {
    status = transmitter_->Create(maximumSize, transmissionParams);
  }
  // On failure the transmitter is dropped and created_ stays false, so a later Create can be
  // tried.
  if (status < 0) {
    transmitter_.reset();
    return status;
  }
  params_ = sessionParams;
  packetPool_ = std::move(packetPool);
  queuedPackets_ = 0;
  droppedPackets_ = 0;
  discardedPackets_ = 0;
  evictedSources_ = 0;

  // Four random_device words seed the generator, so SSRCs and initial sequence numbers differ
  // between sessions and runs.
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  random_.seed(seed);

  if (!params_.GetCNAME().empty()) {
    cname_.assign(params_.GetCNAME().begin(), params_.GetCNAME().end());
  } else {
    std::vector<uint8_t> buffer(kCNAMEBufferSize);
    size_t length = buffer.size();
    status = CreateCNAME(buffer.data(), &length, params_.GetResolveLocalHostname());
    // This is the only failure after the transmitter is running, so it is shut down here along
    // with the pool.
    if (status < 0) {
      transmitter_->Destroy();
      transmitter_.reset();
      packetPool_.reset();
      return status;
    }
    // min guards against a reported length larger than the buffer.
    cname_.assign(buffer.begin(),
                  buffer.begin() + static_cast<ptrdiff_t>(std::min(length, buffer.size())));
  }
  if (cname_.size() > kMaxCNAME) {
    cname_.resize(kMaxCNAME); // the SDES item limit
  }

  ssrc_ = NewSSRC();
  sequence_ = static_cast<uint16_t>(random_());
  timestamp_ = static_cast<uint32_t>(random_());
  sendBuffer_.assign(maximumSize, 0);
  rtcpBuffer_.assign(maximumSize, 0);

  // Until a report has gone out, its size is estimated as an RR with no blocks and our SDES.
  averageRTCPSize_ =
      static_cast<double>(8 + 8 + 2 + cname_.size() + 4 + transmitter_->GetHeaderOverhead());
  initial_ = true;
  previousMembers_ = 1;
  const RTPTime now = CurrentTime();
  previousRTCP_ = now;
  nextRTCP_ = now + RTPTime(ComputeInterval(true, true));
  nextTimeoutCheck_ = now;
  created_ = true;
  return 0;
}

// Leaves the transmitter alone, which Destroy handles first. The drop and eviction counters are
// not cleared; Create zeroes them.
void RTPSession::Reset() {
  sources_.Clear();
  queuedPackets_ = 0;
  packetPool_.reset(); // packets the application still holds keep it until they go
  cname_.clear();
  sendBuffer_.clear();
  rtcpBuffer_.clear();
  sentRTP_ = sentRTCP_ = weSent_ = sentRTPSinceReport_ = sentRTPPreviousInterval_ = false;
  packetsSent_ = octetsSent_ = 0;
  created_ = false;
}

void RTPSession::Destroy() {
  if (!created_) {
    return;
  }
  transmitter_->Destroy();
  transmitter_.reset();
  Reset();
}

void RTPSession::BYEDestroy(const RTPTime &maxWait, const void *reason, size_t reasonLength) {
  if (!created_) {
    return;
  }
  // RFC 3550 6.3.7: a member that never sent anything leaves without a BYE.
  if (sentRTP_ || sentRTCP_) {
    const RTPTime start = CurrentTime();
    // Below 50 members the BYE goes out at once.
    if (MemberCount() >= 50) {
      // Large sessions spread the BYEs out: wait one interval as computed for a new member,
      // within the caller's limit, working off what arrives meanwhile.
      const double interval = ComputeInterval(true, true);
      const RTPTime deadline = start + RTPTime(std::min(interval, maxWait.GetDouble()));
      // Each pass waits only for the time left before the deadline. A wait error ends the delay
      // early, but the BYE is still sent.
      for (RTPTime now = start; now < deadline; now = CurrentTime()) {
        if (transmitter_->WaitForIncomingData(deadline - now) < 0) {
          break;
        }
        // What arrives is only worked off; a failed read changes nothing about leaving.
        (void)transmitter_->Poll();
        while (transmitter_->GetNextPacket()) {
        }
      }
    }
    SendRTCP(CurrentTime(), true, reason, reasonLength);
  }
  Destroy();
}

int RTPSession::WaitForIncomingData(const RTPTime &delay, bool *dataAvailable) {
  if (!created_) {
    return ERR_RTP_SESSION_NOTCREATED;
  }
  return transmitter_->WaitForIncomingData(delay, dataAvailable);
}

// Others that are null, not created, this session itself, or past kMaxWaitTogether are skipped
// without an error.
int RTPSession::WaitForIncomingData(const RTPTime &delay,
                                    std::initializer_list<RTPSession *> others) {
  if (!created_) {
    return ERR_RTP_SESSION_NOTCREATED;
  }
  RTPTransmitter *transmitters[RTPTransmitter::kMaxWaitTogether];
  size_t count = 0;
  for (RTPSession *other : others) {
    if (other != nullptr && other != this && other->created_ && count < std::size(transmitters)) {
      transmitters[count++] = other->transmitter_.get();
    }
  }
  return transmitter_->WaitTogether(delay, std::span(transmitters, count));
}

int RTPSession::AbortWait() {
  if (!created_) {
    return ERR_RTP_SESSION_NOTCREATED;
  }
  return transmitter_->AbortWait();
}

// Copies the payload behind the header space, then shares SendPayload's path. data may be null
// only when length is 0.
int RTPSession::SendPacket(const void *data, size_t length, uint8_t payloadType, bool marker,
                           uint32_t timestampIncrement) {
  if (!created_) {
    return ERR_RTP_SESSION_NOTCREATED;
  }
  if (payloadType > 127) {
    return ERR_RTP_SESSION_BADPAYLOADTYPE;
  }
  if (length > 0 && data == nullptr) {
    return ERR_RTP_SESSION_BADARGUMENT;
  }
  if (length > GetSendPayloadCapacity()) {
    return ERR_RTP_SESSION_PACKETTOOLARGE;
  }
  if (length > 0) {
    std::memcpy(sendBuffer_.data() + kRTPHeaderSize, data, length);
  }
  return SendPayload(length, payloadType, marker, timestampIncrement);
}

// Zero-copy path: write the payload here, then call SendPayload with its length. The pointer stays
// valid until Reset clears sendBuffer_.
uint8_t *RTPSession::SendPayloadBuffer() noexcept {
  return created_ ? sendBuffer_.data() + kRTPHeaderSize : nullptr;
}

// Example: a maximum packet size of 1400 leaves 1388 payload bytes.
size_t RTPSession::GetSendPayloadCapacity() const noexcept {
  return sendBuffer_.size() > kRTPHeaderSize ? sendBuffer_.size() - kRTPHeaderSize : 0;
}

int RTPSession::SendPayload(size_t length, uint8_t payloadType, bool marker,
                            uint32_t timestampIncrement) {
  if (!created_) {
    return ERR_RTP_SESSION_NOTCREATED;
  }
  if (payloadType > 127) {
    return ERR_RTP_SESSION_BADPAYLOADTYPE;
  }
  if (length > GetSendPayloadCapacity()) {
    return ERR_RTP_SESSION_PACKETTOOLARGE;
  }
  uint8_t *p = sendBuffer_.data();
  p[0] = 0x80; // version 2, no padding, no extension, no CSRC
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType);
  impl::Write16(p + 2, sequence_);
  impl::Write32(p + 4, timestamp_);
  impl::Write32(p + 8, ssrc_);
  // On failure nothing below runs, so the sequence number and timestamp are reused by the next
  // attempt.
  const int status = transmitter_->SendRTPData(p, kRTPHeaderSize + length);
  if (status < 0) {
    return status;
  }
  sentRTP_ = true;
  weSent_ = true;
  sentRTPSinceReport_ = true;
  ++packetsSent_;
  // Counts payload bytes only, without the 12-byte header.
  octetsSent_ += static_cast<uint32_t>(length);
  lastSentTimestamp_ = timestamp_;
  lastSentTime_ = CurrentTime();
  ++sequence_;
  timestamp_ += timestampIncrement;
  return 0;
}

int RTPSession::SetDefaultMark(bool marker) {
  if (!created_) {
    return ERR_RTP_SESSION_NOTCREATED;
  }
  defaultMark_ = marker;
  return 0;
}

int RTPSession::AddDestination(const RTPAddress &address) {
  return created_ ? transmitter_->AddDestination(address) : ERR_RTP_SESSION_NOTCREATED;
}

int RTPSession::DeleteDestination(const RTPAddress &address) {
  return created_ ? transmitter_->DeleteDestination(address) : ERR_RTP_SESSION_NOTCREATED;
}

void RTPSession::ClearDestinations() {
  if (created_) {
    transmitter_->ClearDestinations();
  }
}

bool RTPSession::SupportsMulticasting() { return created_ && transmitter_->SupportsMulticasting(); }

int RTPSession::JoinMulticastGroup(const RTPAddress &address) {
  return created_ ? transmitter_->JoinMulticastGroup(address) : ERR_RTP_SESSION_NOTCREATED;
}

int RTPSession::LeaveMulticastGroup(const RTPAddress &address) {
  return created_ ? transmitter_->LeaveMulticastGroup(address) : ERR_RTP_SESSION_NOTCREATED;
}

void RTPSession::LeaveAllMulticastGroups() {
  if (created_) {
    transmitter_->LeaveAllMulticastGroups();
  }
}

std::unique_ptr<RTPTransmissionInfo> RTPSession::GetTransmissionInfo() {
  return created_ ? transmitter_->GetTransmissionInfo() : nullptr;
}

void RTPSession::DeleteTransmissionInfo(std::unique_ptr<RTPTransmissionInfo> info) {
  if (created_) {
    transmitter_->DeleteTransmissionInfo(std::move(info));
  }
}

int RTPSession::BeginDataAccess() { return created_ ? 0 : ERR_RTP_SESSION_NOTCREATED; }
int RTPSession::EndDataAccess() { return created_ ? 0 : ERR_RTP_SESSION_NOTCREATED; }
bool RTPSession::GotoFirstSource() { return created_ && sources_.GotoFirstSource(); }
bool RTPSession::GotoNextSource() { return created_ && sources_.GotoNextSource(); }
bool RTPSession::GotoFirstSourceWithData() {
  return created_ && sources_.GotoFirstSourceWithData();
}
bool RTPSession::GotoNextSourceWithData() { return created_ && sources_.GotoNextSourceWithData(); }
RTPSourceData *RTPSession::GetCurrentSourceInfo() {
  return created_ ? sources_.GetCurrentSourceInfo() : nullptr;
}
RTPSourceData *RTPSession::GetSourceInfo(uint32_t ssrc) {
  return created_ ? sources_.Get(ssrc) : nullptr;
}

// Reads from the source that the Goto*Source iteration currently points at. When its queue
// empties, sources_ is told so that iteration over sources with data can skip it.
std::unique_ptr<RTPPacket> RTPSession::GetNextPacket() {
  RTPSourceData *source = GetCurrentSourceInfo();
  if (source == nullptr || !source->HasData()) {
    return nullptr;
  }
  --queuedPackets_;
  std::unique_ptr<RTPPacket> packet = source->queue_.PopFront();
  if (source->queue_.Empty()) {
    sources_.QueueEmptied(*source);
  }
  return packet;
}

// The packet is destroyed when this parameter goes out of scope, and its destroying delete returns
// any pool block.
void RTPSession::DeletePacket(std::unique_ptr<RTPPacket>) {}

// Adds the session's own drops to those reported by the transmitter. Once the transmitter is gone,
// only the session's count remains.
uint64_t RTPSession::GetDroppedPacketCount() const {
  return droppedPackets_ + (transmitter_ ? transmitter_->GetDroppedPacketCount() : 0);
}

// Retries until the value is nonzero, differs from the current SSRC and matches no known source.
// With a bounded source table a collision is rare, so the loop ends quickly.
uint32_t RTPSession::NewSSRC() {
  for (;;) {
    // 0 is left out: callers commonly use it to mean "no source yet".
    const auto ssrc = static_cast<uint32_t>(random_());
    if (ssrc != 0 && ssrc != ssrc_ && sources_.Get(ssrc) == nullptr) {
      return ssrc;
    }
  }
}

} // namespace rtp
