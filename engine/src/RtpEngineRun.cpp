// Set-up of the RTP engine's two sessions and its receive loop.
#include "engine/IPv4Text.h"
#include "engine/RtpEngine.h"
#include "engine/SampleRate.h"

#include <plog/Log.h>
#include <rtp/RTPErrors.h>
#include <rtp/RTPIPv4Address.h>
#include <transport/RTPUDPv4TransmissionInfo.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace engine {

namespace {

constexpr double kTimestampUnit = 1.0 / kSampleRate;
constexpr double kByeWaitSeconds = 1.0;

// What the receive socket holds while the packet thread is held up (a loaded machine, a page
// fault storm): 200 ms of the largest stream the engine takes, 48 kHz stereo of 4-byte
// samples in AES67's shortest packets, 125 us (6 frames, 8000 a second). Each datagram is
// counted as the kernel charges it: its bytes with the IP, UDP and RTP headers, and about a
// kilobyte of its own bookkeeping (the socket buffer structures and the rounding of the
// allocation: some 800 bytes for such a datagram on loopback, more behind some network
// drivers).
constexpr double kBufferedSeconds = 0.2;
constexpr int kLargestStreamPacketsPerSecond = 8000;
constexpr int kLargestStreamDatagramBytes = 20 + 8 + 12 + 6 * 2 * 4;
constexpr int kKernelBytesPerDatagram = 1024;
constexpr int kWantedReceiveBuffer =
    static_cast<int>(kBufferedSeconds * kLargestStreamPacketsPerSecond) *
    (kLargestStreamDatagramBytes + kKernelBytesPerDatagram);

// The receive buffer a socket has unasked: net.core.rmem_default. 0 when it cannot be read.
int DefaultReceiveBuffer() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 0;
  socklen_t length = sizeof size;
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) {
    size = 0;
  }
  if (fd >= 0) {
    close(fd);
  }
  return size;
}

// 224.0.0.0 and above, the three top bits set: class D (multicast) and class E (reserved)
// alike, as the engine has always told a group from a unicast address.
bool IsClassDOrE(std::uint32_t address) { return (address & 0xe0000000u) == 0xe0000000u; }

// Sets an IPPROTO_IP option on the RTP socket of a created session; false when refused.
template <typename Value>
bool SetRtpSocketOption(rtp::RTPSession &session, int option, const Value &value) {
  std::unique_ptr<rtp::RTPTransmissionInfo> info = session.GetTransmissionInfo();
  const auto *udp = dynamic_cast<const transport::RTPUDPv4TransmissionInfo *>(info.get());
  const bool done = udp != nullptr &&
                    setsockopt(udp->GetRTPSocket(), IPPROTO_IP, option, &value, sizeof value) == 0;
  session.DeleteTransmissionInfo(std::move(info));
  return done;
}

} // namespace

rtp::RTPSessionParams RtpEngine::SessionParams() const {
  rtp::RTPSessionParams params;
  params.SetOwnTimestampUnit(kTimestampUnit);
  // This layer has no poll thread to turn off; false is always accepted.
  (void)params.SetUsePollThread(false);
  params.SetMaximumPacketSize(std::size_t{MaxFrames()} * config_.streamChannels * 2);
  // A new stream is taken with its first packet.
  params.SetProbationType(rtp::RTPSources::NoProbation);
  params.SetMaximumSources(kMaximumSources);
  // The packet handler does all there is to do with a packet, inside the hook.
  params.SetQueuePackets(false);
  return params;
}

// Automatic ports, multicast TTL 1, no port reuse. The bind and interface addresses are set
// by the caller.
transport::RTPUDPv4TransmissionParams RtpEngine::SenderTransmissionParams() const {
  transport::RTPUDPv4TransmissionParams params;
  params.SetPortbase(0);
  params.SetMulticastTTL(1);
  params.reusePort = false;
  params.anyRtcpPort = false;
  // Read only when the loop's wait found something: nothing but RTCP comes back.
  params.SetReadReadySocketsOnly(true);
  params.SetConnectToSingleDestination(true);
  return params;
}

int RtpEngine::Run(QuitFlag *quit) {
  if (!Instance()) {
    return -1;
  }
  if (CreateReceiver() != 0) {
    return -1;
  }
  if (IsClassDOrE(config_.listenAddress) && JoinListenGroup() != 0) {
    return -1;
  }
  if (config_.destinationAddress == 0) {
    if (config_.destinationPort != 0) {
      LOG_CONSOLE(plog::info) << " Waiting to receive RTP to configure RTP sender";
      senderPending_ = true;
    }
  } else if (CreateStartupSender() != 0) {
    return -1;
  }

  const int status = ReceiveLoop(*quit);
  EndStream();

  receiveSession_.BYEDestroy(rtp::RTPTime(kByeWaitSeconds), nullptr, 0);
  // A sender made by the packet handler ends with the engine, without a BYE. Past the time
  // granted to send, the sender leaves without one too, and it never waits beyond that time
  // to say it: another process may be the destination's sender by then.
  if (config_.destinationAddress != 0) {
    const std::int64_t left = SendTimeLeft();
    if (left > 0) {
      sendSession_.BYEDestroy(
          rtp::RTPTime(std::min(kByeWaitSeconds, static_cast<double>(left) / 1e9)), nullptr, 0);
    } else {
      sendSession_.Destroy();
    }
  }
  return status;
}

std::int64_t RtpEngine::SendTimeLeft() const noexcept {
  if (sendDeadline_ == nullptr) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return sendDeadline_->load(std::memory_order_relaxed) - clock_.MonotonicNanoseconds();
}

int RtpEngine::CreateReceiver() {
  transport::RTPUDPv4TransmissionParams transmission;
  transmission.SetPortbase(config_.sourcePort);
  transmission.SetBindIP(config_.listenAddress);
  if (config_.inputBindAddress != 0) {
    transmission.SetMulticastInterfaceIP(config_.inputBindAddress);
  }
  transmission.SetMulticastTTL(IsClassDOrE(config_.listenAddress) ? 8 : 1);
  // Several processes may listen to the same group and port.
  transmission.reusePort = true;
  transmission.anyRtcpPort = false;
  transmission.SetReadReadySocketsOnly(true);
  // Never less than the system's default; the kernel doubles what it is asked for.
  const int wanted = std::max(kWantedReceiveBuffer, DefaultReceiveBuffer());
  transmission.SetRTPReceiveBuffer((wanted + 1) / 2);

  LOG_CONSOLE(plog::verbose4) << " Create RTP receiver...";
  const int status =
      receiveSession_.Create(SessionParams(), &transmission, rtp::RTPTransmitter::IPv4UDPProto);
  if (status < 0) {
    LOG_CONSOLE(plog::fatal) << "ERROR: creating RTP receiver: " << rtp::RTPGetErrorString(status);
    return -1;
  }
  LOG_CONSOLE(plog::verbose5) << " Created RTP receiver";
  CheckReceiveBuffer(wanted);
  return 0;
}

void RtpEngine::CheckReceiveBuffer(int wanted) {
  std::unique_ptr<rtp::RTPTransmissionInfo> info = receiveSession_.GetTransmissionInfo();
  const auto *udp = dynamic_cast<const transport::RTPUDPv4TransmissionInfo *>(info.get());
  int granted = 0;
  socklen_t length = sizeof granted;
  const bool known = udp != nullptr &&
                     getsockopt(udp->GetRTPSocket(), SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0;
  receiveSession_.DeleteTransmissionInfo(std::move(info));
  if (!known) {
    return;
  }
  LOG_CONSOLE(plog::verbose) << "RTP receive buffer: " << granted << " bytes";
  if (granted < wanted) {
    LOG_CONSOLE(plog::warning) << "RTP receive buffer: " << granted << " bytes instead of "
                               << wanted << ", the system maximum (net.core.rmem_max) is lower";
  }
}

int RtpEngine::JoinListenGroup() {
  const IPv4Text group = FormatIPv4(config_.listenAddress);
  LOG_CONSOLE(plog::verbose4) << "  Joining multicast group " << group << "...";
  const int status = receiveSession_.JoinMulticastGroup(
      rtp::RTPIPv4Address(config_.listenAddress, config_.sourcePort));
  if (status < 0) {
    LOG_CONSOLE(plog::fatal) << "ERROR: Joining multicast group " << group << ": "
                             << rtp::RTPGetErrorString(status);
    return -1;
  }
  LOG_CONSOLE(plog::verbose5) << " Joined multicast group " << group;
  return 0;
}

int RtpEngine::CreateStartupSender() {
  LOG_CONSOLE(plog::verbose4) << " Create RTP sender...";
  transport::RTPUDPv4TransmissionParams transmission = SenderTransmissionParams();
  // A group is bound to itself, so the session also hears the group's RTCP. A unicast
  // destination may be any host: the sockets bind to the output interface when one is
  // given, else to no particular address (binding to a remote destination would fail).
  transmission.SetBindIP(IsClassDOrE(config_.destinationAddress) ? config_.destinationAddress
                                                                 : config_.outputBindAddress);
  if (config_.outputBindAddress != 0) {
    transmission.SetMulticastInterfaceIP(config_.outputBindAddress);
  }
  const int status =
      sendSession_.Create(SessionParams(), &transmission, rtp::RTPTransmitter::IPv4UDPProto);
  if (status < 0) {
    LOG_CONSOLE(plog::fatal) << "ERROR: creating RTP sender " << rtp::RTPGetErrorString(status);
    return -1;
  }
  // Not checked: it fails only for a destination the new session already has.
  (void)sendSession_.AddDestination(
      rtp::RTPIPv4Address(config_.destinationAddress, config_.destinationPort));
  SetSenderSocketOptions();
  sendSession_.SetDefaultMark(false);
  return 0;
}

void RtpEngine::SetSenderSocketOptions() {
  if (IsClassDOrE(config_.destinationAddress)) {
    LOG_CONSOLE(plog::verbose4) << "  Joining multicast group "
                                << FormatIPv4(config_.destinationAddress) << "...";
    // Not checked: the sender sends to the group whether or not it also listens to it.
    (void)sendSession_.JoinMulticastGroup(
        rtp::RTPIPv4Address(config_.destinationAddress, config_.destinationPort));
    // Other listeners of the group on this host, another rtpproc among them, hear it too.
    const int loop = 1;
    if (!SetRtpSocketOption(sendSession_, IP_MULTICAST_LOOP, loop)) {
      LOG_CONSOLE(plog::warning) << "Failed to configure IP_MULTICAST_LOOP on transmitter";
    } else {
      LOG_CONSOLE(plog::verbose4) << "  Allowed to send loopback multicast";
    }
  }
  if (config_.outputBindAddress != 0) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(config_.destinationAddress);
    request.imr_interface.s_addr = htonl(config_.outputBindAddress);
    if (!SetRtpSocketOption(sendSession_, IP_MULTICAST_IF, request)) {
      LOG_CONSOLE(plog::warning) << "Failed to configure IP_MULTICAST_IF on transmitter";
    } else {
      LOG_CONSOLE(plog::verbose4) << "  IP_MULTICAST_IF configured for transmitter";
    }
  }
}

// Each pass waits for data on both sessions' sockets at once, lets the receive session read
// what its readable sockets hold, a batch at a time (the packet handler runs inside that Poll),
// lets the send session take in its RTCP and send its own when due, and frees any packet the
// session queued. Errors go to the real-time logger: this is the packet thread.
int RtpEngine::ReceiveLoop(const QuitFlag &quit) {
  while (!QuitRequested(quit)) {
    // Past the time granted to send, the send session is left alone (its Poll would send
    // RTCP reports): what comes back to it waits unread instead of waking every pass.
    int status = SendTimeLeft() > 0
                     ? receiveSession_.WaitForIncomingData(WaitTime(), {&sendSession_})
                     : receiveSession_.WaitForIncomingData(WaitTime());
    if (status < 0) {
      LOG_RT(plog::error) << "RTP WaitForIncomingData: " << rtp::RTPGetErrorString(status);
      DrainReceived(true);
      return -1;
    }
    bool failed = false;
    const std::uint64_t packetsBefore = streamPackets_;
    status = receiveSession_.Poll();
    if (status < 0) {
      LOG_RT(plog::error) << "RTP Rec Poll: " << rtp::RTPGetErrorString(status);
      failed = true;
    }
    if (!failed && QuitRequested(quit)) {
      return 0;
    }
    NoteStreamPass(streamPackets_ != packetsBefore);
    // Once a pass, also for a sender the packet handler made: it reads what comes back (RTCP)
    // and sends the session's own reports.
    if (sendSession_.IsActive() && SendTimeLeft() > 0) {
      status = sendSession_.Poll();
      if (status < 0) {
        LOG_RT(plog::error) << "RTP Send Poll: " << rtp::RTPGetErrorString(status);
        failed = true;
      }
    }
    if (QuitRequested(quit)) {
      return failed ? -1 : 0;
    }
    DrainReceived(failed);
    if (failed) {
      return -1;
    }
  }
  return 0;
}

// The packets were handled in OnRTPPacket already. The receive session is set up to queue
// none, so this finds nothing; it frees what a session that does queue would keep per source.
void RtpEngine::DrainReceived(bool firstSourceOnly) {
  receiveSession_.BeginDataAccess();
  if (receiveSession_.GotoFirstSourceWithData()) {
    do {
      while (std::unique_ptr<rtp::RTPPacket> packet = receiveSession_.GetNextPacket()) {
        receiveSession_.DeletePacket(std::move(packet));
      }
    } while (!firstSourceOnly && receiveSession_.GotoNextSourceWithData());
  }
  receiveSession_.EndDataAccess();
}

} // namespace engine
