#pragma once

#include "engine/AudioEngine.h"
#include "engine/DuplicateFilter.h"
#include "engine/LogLimiter.h"
#include "engine/PacketClock.h"
#include "engine/RtpEngineSession.h"
#include "engine/RtpInputSession.h"
#include "engine/RtpStreamConfig.h"
#include "engine/SendDeadline.h"
#include "engine/StreamSilence.h"

#include <plog/Severity.h>
#include <rtp/RTPAddress.h>
#include <rtp/RTPPacket.h>
#include <rtp/RTPSourceData.h>
#include <rtp/RTPTime.h>
#include <transport/RTPUDPv4TransmissionParams.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// The stream engine of rtpproc's RTP mode: receives an RTP audio stream, runs it through the
// current ProcessingInstance and sends the result as RTP, paced by the incoming packets.
//
// Threads: Run, and inside it the receive session's Poll with HandlePacket, run on the thread
// that calls Run (rtpproc's main thread). Receiving, checking, processing and sending share
// that thread, without a poll thread and without locks; one wait serves both sessions'
// sockets. The packet path logs through the real-time logger, each kind of line that the
// network can set off at packet rate through a limiter of its own, and allocates nothing in
// steady state. The AudioEngine worker builds the instances the packet path asks for, and
// tears down the ones they replace; the current instance keeps processing meanwhile. The
// quit flag is written elsewhere and read once per pass of the receive loop, whose wait lasts
// 1 s at most.
//
// Hostile input: the receive session keeps at most kMaximumSources sources (the stream being
// followed is never the one evicted), whatever SSRCs arrive. A network duplicate of a packet
// (its SSRC, sequence number and timestamp) is dropped and counted.
//
// Frames held in the FIFOs (a packet size that is not a whole number of chunks, or the
// outgoing size set apart from the incoming one) leave only when the stream ends: after a
// silence of StreamSilence, at a change of SSRC, at the stream's BYE, and when Run ends. While
// a stream flows its audio is never padded and its outgoing packets keep their size, so what
// it becomes depends on its samples alone, never on when they came. A new instance takes over
// from the one in use on empty FIFOs when the stream lets it within a few packets, else with
// the frames held, which it processes after those the old one processed.
class RtpEngine final : public AudioEngine {
public:
  // Sources the receive session keeps: the stream, a new SSRC of its sender, what RTCP
  // names; more only ever come from junk.
  static constexpr std::size_t kMaximumSources = 16;

  // Reads ALERT_HANDLE_PACKET_DELAY_MS, then asks for the first instance and waits for it
  // (the factory's exception leaves the constructor). The clock must outlive the engine. The
  // transports of the two sessions come from `transports`, else the system's UDP/IPv4 one.
  explicit RtpEngine(const InstanceFactory &factory,
                     const PacketClock &clock = PacketClock::System(),
                     TransportFactory transports = {});
  // Destroys the send session, then the receive session, without a BYE.
  ~RtpEngine() override;

  // Stores the stream settings (addresses in host byte order; payloadTypeOut 0 = as in) and
  // checks them. 0 accepted; 1 refused (a channel count other than 2, or a sample format the
  // engine cannot size). A rate other than 48000 is logged and replaced by 48000; frames per
  // packet above 1440 bytes are truncated.
  [[nodiscard]] int Configure(std::uint32_t listenAddress, std::uint16_t sourcePort,
                              std::uint32_t destinationAddress, std::uint16_t destinationPort,
                              std::uint8_t channels, SampleFormat format,
                              std::uint8_t payloadTypeIn, std::uint8_t payloadTypeOut,
                              std::int32_t sampleRate, std::uint16_t framesPerPacket,
                              std::uint32_t inputBindAddress, std::uint32_t outputBindAddress);

  // Sets up both sessions, then receives, processes and sends until *quit is set or a
  // session call fails; ends both sessions with a BYE. 0 when the quit flag ended it; -1
  // without a current instance, when a session cannot be set up, or when the receive loop
  // failed. Called once.
  [[nodiscard]] int Run(QuitFlag *quit) override;

  // Packet thread, real-time. The work for one received RTP packet: payload type, sender,
  // stream checks, size and instance, processing and sending. Called by the receive session.
  // Never throws. In steady state it takes no lock and allocates nothing; it allocates when
  // it makes the send session on the first packet (when the destination follows the sender)
  // or asks the worker for a new instance, or hands it the replaced one (a changed packet
  // size), and it may then wait on the worker's queue lock for as long as a post takes.
  void HandlePacket(rtp::RTPPacket *packet, const rtp::RTPTime &receiveTime,
                    const rtp::RTPAddress *senderAddress) noexcept;

  // Packet thread, real-time. A source that the receive session added, lost (time-out or
  // eviction) or that said BYE: one line, through its limiter. The BYE of the stream being
  // followed ends it.
  enum class SourceEvent { Added, Lost, Bye };
  void NoteSource(SourceEvent event, const rtp::RTPSourceData &source) noexcept;

  // Before Run: from now on a processed packet is sent only while the clock's monotonic time
  // is before *deadline (which must outlive the engine); null (the default) sends always.
  void SetSendDeadline(const SendDeadline *deadline) noexcept { sendDeadline_ = deadline; }
  // Before Run: the silence after which a stream counts as ended, on the clock's monotonic
  // time (StreamSilence::kDefaultNanoseconds unless set).
  void SetStreamSilence(std::int64_t nanoseconds) noexcept { silence_.SetLength(nanoseconds); }

  const RtpStreamConfig &Config() const noexcept { return config_; }
  // The receive session's table: sources in it now, and sources evicted to make room. For
  // the thread that runs Run, or once it has returned.
  std::size_t ReceiveSourceCount() const noexcept { return receiveSession_.GetSourceCount(); }
  std::uint64_t EvictedSourceCount() const noexcept {
    return receiveSession_.GetEvictedSourceCount();
  }
  // Network duplicates dropped. For the thread that runs Run, or once it has returned.
  std::uint64_t DuplicateCount() const noexcept { return duplicates_; }

private:
  enum class TimestampMode { Unknown, FrameClock, OtherClock };
  // What the stream checks make of a packet.
  enum class StreamCheck { SameStream, NewStream, Duplicate };

  // Run's set-up steps; each logs its own failure and returns -1 on it.
  [[nodiscard]] int CreateReceiver();
  void CheckReceiveBuffer(int wanted);
  [[nodiscard]] int JoinListenGroup();
  [[nodiscard]] int CreateStartupSender();
  void SetSenderSocketOptions();
  // 0 when the quit flag ended it, -1 when a session call failed.
  [[nodiscard]] int ReceiveLoop(const QuitFlag &quit);
  // Nanoseconds left of the time granted to send (SetSendDeadline); plenty without a grant.
  [[nodiscard]] std::int64_t SendTimeLeft() const noexcept;
  void DrainReceived(bool firstSourceOnly);
  // The end of a stream, decided in one place (RtpStreamEnd.cpp). The receive loop's wait: 1 s,
  // or until the stream's silence ends it while the FIFOs hold frames.
  rtp::RTPTime WaitTime() const noexcept;
  // After each pass of the receive loop: a packet of the stream came, or the stream ends when
  // it has been silent long enough.
  void NoteStreamPass(bool streamPacket) noexcept;
  // The stream has ended: the frames held leave.
  void EndStream() noexcept;
  rtp::RTPSessionParams SessionParams() const;
  transport::RTPUDPv4TransmissionParams SenderTransmissionParams() const;

  // Steps of HandlePacket, all on the packet thread. Only the steps that make a session or
  // an instance can throw.
  void ProcessPacket(const rtp::RTPPacket &packet, const rtp::RTPTime &receiveTime,
                     const rtp::RTPAddress *senderAddress);
  bool AcceptPayloadType(std::uint8_t payloadType);
  void FollowSender(const rtp::RTPAddress *senderAddress);
  void CreatePendingSender(std::uint32_t ip);
  StreamCheck CheckStream(const rtp::RTPPacket &packet, const rtp::RTPTime &receiveTime);
  bool PrepareInstance(std::uint16_t want);
  void TakeReplacement();
  void ProcessDirect(const std::uint8_t *payload, unsigned frames, unsigned chunk);
  void ProcessThroughFifo(const std::uint8_t *payload, unsigned frames, std::uint16_t want,
                          unsigned chunk);
  // Where an outgoing payload of that many bytes is written: straight into the send session's
  // next packet when it is there, else into the engine's own buffer (whose send then fails).
  std::uint8_t *OutgoingPayload(std::size_t bytes) noexcept;
  void SendProcessed(const std::uint8_t *payload, std::size_t bytes, std::uint16_t frames);
  // Sends everything the FIFOs hold, in packets of that many frames and a last shorter one;
  // frames still waiting for a whole chunk are processed with silence after them.
  void SendHeld(std::uint16_t frames);
  template <typename WriteLine>
  void Warn(LogLimiter &limiter, const char *category, WriteLine &&writeLine,
            plog::Severity severity = plog::warning);

  RtpStreamConfig config_;
  // Second accepted payload type (96 under 97); 0 = none.
  std::uint8_t fallbackPayloadType_ = 0;
  // The send session is made by the packet handler for the first sender's address.
  bool senderPending_ = false;
  std::uint32_t senderDestination_ = 0;
  RtpInputSession receiveSession_;
  RtpEngineSession sendSession_{SessionRole::Send};

  // Packet checks.
  std::uint32_t lastSsrc_ = 0;
  std::uint32_t lastTimestamp_ = 0;
  std::uint32_t lastFrames_ = 0;
  std::uint16_t expectedSequence_ = 0;
  TimestampMode timestampMode_ = TimestampMode::Unknown;
  LogLimiter sequenceLimiter_;
  LogLimiter ssrcLimiter_;
  LogLimiter timestampLimiter_;
  LogLimiter loadLimiter_;
  LogLimiter sizeLimiter_;
  // Lines that any datagram can set off, each kind limited on its own.
  LogLimiter partialFrameLimiter_;
  LogLimiter sendFailureLimiter_;
  LogLimiter sourceAddedLimiter_;
  LogLimiter sourceLostLimiter_;
  LogLimiter sourceByeLimiter_;
  LogLimiter instanceFailureLimiter_;
  LogLimiter packetDroppedLimiter_;
  double alertDelay_ = 0.05; // seconds

  DuplicateFilter duplicateFilter_;
  std::uint64_t duplicates_ = 0;

  // When the stream ends by its silence; the size of the packets sent for it. Stream packets
  // handled so far, which tells the receive loop whether a pass brought one.
  StreamSilence silence_;
  std::uint16_t outgoingFrames_ = 0;
  std::uint64_t streamPackets_ = 0;

  // Chunk-size tracking.
  bool checkInstance_ = true;
  std::uint16_t candidateFrames_ = 0;
  std::uint16_t requestedFrames_ = 0;
  std::uint64_t candidateRun_ = 0;
  // Packets that a new instance, ready to take over, has waited for the FIFOs to empty.
  std::uint32_t takeoverWait_ = 0;

  const PacketClock &clock_;
  const SendDeadline *sendDeadline_ = nullptr;
  // One outgoing payload, sized once for the largest datagram.
  std::vector<std::uint8_t> sendBuffer_;
  // Text of the last SendPacket failure, kept so that a run of failures does not build it
  // again for every packet.
  int lastSendError_ = 0;
  std::string lastSendErrorText_;
};

} // namespace engine
