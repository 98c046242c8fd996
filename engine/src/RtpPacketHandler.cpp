// The packet thread's work for one received RTP packet, up to the processing: payload type,
// the sender made on the first packet, the stream checks, the bookkeeping and the instance
// that matches the packet size.
#include "engine/IPv4Text.h"
#include "engine/RtpEngine.h"

#include "PayloadErrorLog.h"
#include "RtpEngineWarn.h"

#include <plog/Log.h>
#include <rtp/RTPErrors.h>
#include <rtp/RTPIPv4Address.h>

#include <exception>
#include <ios>

namespace engine {

namespace {

// A new packet size takes over on its 21st packet in a row, so that a few odd packets, or
// sizes that alternate, never make the engine rebuild its instance.
constexpr std::uint64_t kPacketsForNewSize = 21;

// GStreamer's and ffmpeg's default dynamic type, sent where 97 was configured.
constexpr std::uint8_t kFallbackFrom = 97;
constexpr std::uint8_t kFallbackTo = 96;

} // namespace

void RtpEngine::HandlePacket(rtp::RTPPacket *packet, const rtp::RTPTime &receiveTime,
                             const rtp::RTPAddress *senderAddress) noexcept {
  // Only rare steps can throw (a failed allocation while a session or an instance is made, or
  // the factory's own exception): the packet is lost, the next one tries again.
  try {
    if (packet != nullptr) {
      ProcessPacket(*packet, receiveTime, senderAddress);
    }
  } catch (const std::exception &error) {
    Warn(
        packetDroppedLimiter_, "RTP packet dropped",
        [&] { LOG_RT(plog::error) << "RTP packet dropped: " << error.what(); }, plog::error);
  }
}

void RtpEngine::ProcessPacket(const rtp::RTPPacket &packet, const rtp::RTPTime &receiveTime,
                              const rtp::RTPAddress *senderAddress) {
  if (!AcceptPayloadType(packet.GetPayloadType())) {
    return;
  }
  FollowSender(senderAddress);
  const StreamCheck check = CheckStream(packet, receiveTime);
  if (check == StreamCheck::Duplicate) {
    ++duplicates_;
    return;
  }
  if (check == StreamCheck::NewStream) {
    // What the FIFOs hold is the end of the stream before: out before this one begins.
    EndStream();
  }
  ++streamPackets_;

  const std::size_t frameBytes = config_.frameBytes;
  if (frameBytes == 0) {
    return; // not configured
  }
  const std::size_t length = packet.GetPayloadLength();
  const auto frames = static_cast<std::uint32_t>(length / frameBytes);
  lastTimestamp_ = packet.GetTimestamp();
  lastFrames_ = frames;
  expectedSequence_ = static_cast<std::uint16_t>(packet.GetSequenceNumber() + 1);
  if (length % frameBytes != 0) {
    Warn(partialFrameLimiter_, "Got a packet with", [&] {
      LOG_RT(plog::warning) << "Got a packet with " << length << " bytes, not multiple of "
                            << frameBytes << " !";
    });
    return;
  }

  const std::uint16_t want =
      config_.framesPerPacket != 0 ? config_.framesPerPacket : static_cast<std::uint16_t>(frames);
  outgoingFrames_ = want;
  if (!PrepareInstance(want)) {
    return;
  }
  const unsigned chunk = lumatrek_GetProcessChunkFrames(Instance()->Process());
  // Frames still in either FIFO are older than this packet: while there are any, it queues
  // behind them, so that the audio leaves in the order it came. After one odd packet a stream
  // may stay on this path until it ends: padding or dropping frames to get back would change
  // its audio.
  if (chunk != 0 && frames % chunk == 0 && frames == want && !HoldsFrames()) {
    ProcessDirect(packet.GetPayloadData(), frames, chunk);
  } else {
    ProcessThroughFifo(packet.GetPayloadData(), frames, want, chunk);
  }
}

bool RtpEngine::AcceptPayloadType(std::uint8_t payloadType) {
  if (payloadType == config_.payloadTypeIn ||
      (fallbackPayloadType_ != 0 && payloadType == fallbackPayloadType_)) {
    return true;
  }
  if (payloadType == kFallbackTo && config_.payloadTypeIn == kFallbackFrom &&
      fallbackPayloadType_ == 0) {
    fallbackPayloadType_ = kFallbackTo;
    if (config_.payloadTypeOut == kFallbackFrom) {
      LOG_RT(plog::warning) << "Payload " << unsigned{payloadType} << " accepted, but we sent to "
                            << unsigned{config_.payloadTypeOut};
    } else {
      LOG_RT(plog::warning) << "Payload " << unsigned{payloadType} << " accepted has fallback";
    }
    payloadErrorLogged.store(false, std::memory_order_relaxed);
    return true;
  }
  if (!payloadErrorLogged.exchange(true, std::memory_order_relaxed)) {
    LOG_RT(plog::error) << "Payload " << unsigned{payloadType} << " not supported ("
                        << unsigned{config_.payloadTypeIn} << " requested)";
  }
  return false;
}

void RtpEngine::NoteSource(SourceEvent event, const rtp::RTPSourceData &source) noexcept {
  if (event == SourceEvent::Bye && source.GetSSRC() == lastSsrc_) {
    EndStream();
  }
  const rtp::RTPAddress *address = source.GetRTPDataAddress();
  if (address == nullptr || address->GetAddressType() != rtp::RTPAddress::IPv4Address) {
    return;
  }
  const auto &ipv4 = static_cast<const rtp::RTPIPv4Address &>(*address);
  LogLimiter *limiter = &sourceAddedLimiter_;
  const char *text = "Adding destination SSRC";
  if (event == SourceEvent::Lost) {
    limiter = &sourceLostLimiter_;
    text = "Deleting destination (LOST) SSRC";
  } else if (event == SourceEvent::Bye) {
    limiter = &sourceByeLimiter_;
    text = "Deleting destination (BYE) SSRC";
  }
  Warn(
      *limiter, text,
      [&] {
        LOG_RT(plog::info) << text << " " << std::hex << source.GetSSRC() << std::dec
                           << " from IP:" << FormatIPv4(ipv4.GetIP()) << ":" << ipv4.GetPort();
      },
      plog::info);
}

void RtpEngine::FollowSender(const rtp::RTPAddress *senderAddress) {
  if (!senderPending_ || senderAddress == nullptr ||
      senderAddress->GetAddressType() != rtp::RTPAddress::IPv4Address) {
    return;
  }
  const std::uint32_t ip = static_cast<const rtp::RTPIPv4Address *>(senderAddress)->GetIP();
  if (!sendSession_.IsActive()) {
    CreatePendingSender(ip);
  } else if (ip != senderDestination_) {
    LOG_RT(plog::info) << " Source RTP IP changed, RTP sender will now send to " << FormatIPv4(ip);
    sendSession_.ClearDestinations();
    // Cannot fail: an IPv4 address into a list just cleared.
    (void)sendSession_.AddDestination(rtp::RTPIPv4Address(ip, config_.destinationPort));
    senderDestination_ = ip;
  }
}

// Sends back to whoever sends to us, from no particular local address.
void RtpEngine::CreatePendingSender(std::uint32_t ip) {
  LOG_RT(plog::info) << " Received RTP, configure RTP sender now to send to " << FormatIPv4(ip);
  const transport::RTPUDPv4TransmissionParams transmission = SenderTransmissionParams();
  LOG_RT(plog::verbose4) << " Create RTP sender...";
  const int status =
      sendSession_.Create(SessionParams(), &transmission, rtp::RTPTransmitter::IPv4UDPProto);
  if (status < 0) {
    LOG_CONSOLE(plog::fatal) << "ERROR: creating RTP sender " << rtp::RTPGetErrorString(status);
    return;
  }
  // Cannot fail: an IPv4 address into the new session's empty list.
  (void)sendSession_.AddDestination(rtp::RTPIPv4Address(ip, config_.destinationPort));
  sendSession_.SetDefaultMark(false);
  senderDestination_ = ip;
}

// The checks end at the first that finds a change of stream, a duplicate or a gap: after
// those the timestamp step and the delay say nothing.
RtpEngine::StreamCheck RtpEngine::CheckStream(const rtp::RTPPacket &packet,
                                              const rtp::RTPTime &receiveTime) {
  const std::uint32_t ssrc = packet.GetSSRC();
  // Junk from other SSRCs may fill the session's table; this stream keeps its place.
  receiveSession_.FollowSource(ssrc);
  if (ssrc != lastSsrc_) {
    if (lastSsrc_ != 0) {
      Warn(ssrcLimiter_, "RTP SSRC changed", [&] {
        LOG_RT(plog::warning) << "RTP SSRC changed: " << std::hex << ssrc << " (was " << lastSsrc_
                              << ")";
      });
    }
    lastSsrc_ = ssrc;
    timestampMode_ = TimestampMode::Unknown;
    duplicateFilter_.Reset();
    (void)duplicateFilter_.Seen(packet.GetSequenceNumber(), packet.GetTimestamp());
    return StreamCheck::NewStream;
  }

  const std::uint16_t sequence = packet.GetSequenceNumber();
  // A second copy of a packet (the network sent it twice) would be processed twice: it is
  // dropped without a trace in the bookkeeping, so the packet after it is in sequence.
  if (duplicateFilter_.Seen(sequence, packet.GetTimestamp())) {
    Warn(sequenceLimiter_, "RTP sequence",
         [&] { LOG_RT(plog::warning) << "RTP sequence: duplicate " << sequence << " dropped"; });
    return StreamCheck::Duplicate;
  }
  if (sequence != expectedSequence_) {
    Warn(sequenceLimiter_, "RTP sequence", [&] {
      LOG_RT(plog::warning) << "RTP sequence: number break: " << sequence << " but expected "
                            << expectedSequence_;
    });
    return StreamCheck::SameStream;
  }

  // Modulo 2^32: timestamps wrap.
  const std::uint32_t timestamp = packet.GetTimestamp();
  const std::uint32_t step = timestamp - lastTimestamp_;
  switch (timestampMode_) {
  case TimestampMode::FrameClock:
    if (step != lastFrames_) {
      Warn(timestampLimiter_, "RTP timestamp", [&] {
        LOG_RT(plog::warning) << "RTP timestamp: does not match the expected one: " << std::hex
                              << timestamp << " after " << lastTimestamp_ << std::dec << " for "
                              << lastFrames_ << " frames";
      });
    }
    break;
  case TimestampMode::Unknown:
    if (step == lastFrames_) {
      timestampMode_ = TimestampMode::FrameClock;
      LOG_RT(plog::verbose4) << "RTP timestamp: is using frames rate as clock";
    } else {
      timestampMode_ = TimestampMode::OtherClock;
      LOG_RT(plog::info) << "RTP timestamp: is *NOT* using frames rate as clock";
    }
    break;
  case TimestampMode::OtherClock:
    break;
  }

  // Time since the transport read the datagram, on the clock it stamped it with.
  const double delay = (clock_.WallClock() - receiveTime).GetDouble();
  if (delay > alertDelay_) {
    Warn(loadLimiter_, "RTP load", [&] {
      LOG_RT(plog::warning) << "RTP load: handle RTP packet after " << delay * 1000
                            << " ms (CPU overload)";
    });
  }
  return StreamCheck::SameStream;
}

// True when an instance may process the packet. The instance is compared with the wanted
// size on the first packet and once a new size has lasted; a differing chunk makes the engine
// ask the worker for a new instance, while the current one goes on with every packet (the
// FIFO path takes any size). The new one takes over at the first packet after it is there,
// and the worker tears the old one down.
bool RtpEngine::PrepareInstance(std::uint16_t want) {
  if (want == candidateFrames_) {
    ++candidateRun_;
    if (candidateRun_ >= kPacketsForNewSize && requestedFrames_ != want) {
      checkInstance_ = true;
    }
  } else {
    candidateFrames_ = want;
    candidateRun_ = 1;
  }

  if (HasPendingRequest()) {
    TakeReplacement();
  }
  if (checkInstance_ && Instance() && !HasPendingRequest()) {
    const unsigned chunk = lumatrek_GetProcessChunkFrames(Instance()->Process());
    checkInstance_ = false;
    if (chunk != want) {
      // Said once for a size: a request that failed is made again without a word.
      if (requestedFrames_ != want) {
        LOG_RT(plog::warning) << "Re-creating instance for chunk size " << want << " instead of "
                              << chunk;
      }
      requestedFrames_ = want;
      RequestReplacement(want);
    }
  }
  if (Instance()) {
    return true;
  }
  // No instance at all (the first could not be made): packets wait for one.
  if (!HasPendingRequest()) {
    RequestInstance(want);
    checkInstance_ = false;
    requestedFrames_ = want;
  }
  // An instance that the factory could not make (empty) is asked for again next packet.
  return PollInstance() == 1 && Instance();
}

// Takes the worker's result when it is there and the FIFOs are empty, so that the new
// instance starts on a packet of its own and the stream can take the direct path from there
// on. A steady stream empties the FIFOs every few packets; after an odd packet it may never,
// and after a while the new instance takes over the frames held (those still to be
// processed go through it, after the old one's), padding nothing. A replacement that failed
// (the factory made nothing, or threw) leaves the current instance in place, and the next
// packet asks again.
void RtpEngine::TakeReplacement() {
  // Packets. A steady stream that began on empty FIFOs empties them again within as many
  // packets as the old chunk has frames at most: 64 for the instance the engine starts with.
  constexpr std::uint32_t kTakeoverPatience = 64;
  const ProcessingInstance *current = Instance().get();
  if (current == nullptr) {
    return; // PrepareInstance's own request, taken there
  }
  if (!PendingRequestDone()) {
    return;
  }
  if (HoldsFrames() && ++takeoverWait_ < kTakeoverPatience) {
    return;
  }
  takeoverWait_ = 0;
  try {
    if (PollInstance() == 0 || Instance().get() != current) {
      return;
    }
  } catch (const std::exception &error) {
    Warn(
        instanceFailureLimiter_, "Re-creating instance failed",
        [&] { LOG_RT(plog::error) << "Re-creating instance failed: " << error.what(); },
        plog::error);
  }
  checkInstance_ = true;
}

} // namespace engine
