// Life cycle of RTPUDPv4Transmitter: Init, Create with explicit, automatic or existing
// sockets, and Destroy.

#include "transport/RTPUDPv4Transmitter.h"

#include "LocalAddresses.h"
#include "SocketHelpers.h"
#include "TransmitterTables.h"

#include <rtp/RTPErrors.h>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace transport {

using namespace rtp;

namespace {
// The most socket pairs tried when the system picks the ports, before failing with
// ERR_RTP_AUTOPORT_EXHAUSTED.
constexpr int kAutomaticPortAttempts = 1024;
// The largest UDP payload length. It is also the size of the scratch and of each large buffer.
constexpr size_t kLargestDatagram = 65535;
// Datagrams longer than the maximum packet size are rare (a peer that ignores it): two
// buffers keep them whole for a session that drains its queues after each Poll.
constexpr size_t kLargeBufferCount = 2;
// Tells the sockets of one creation from those of another at the same address.
std::atomic<std::uint64_t> nextGeneration{0};
} // namespace

RTPUDPv4Transmitter::RTPUDPv4Transmitter()
    : destinations_(std::make_unique<impl::AddressHashTable<impl::Destination>>()),
      groups_(std::make_unique<impl::AddressHashTable<uint32_t>>()),
      filters_(std::make_unique<impl::AddressHashTable<impl::PortFilter>>()) {}

RTPUDPv4Transmitter::~RTPUDPv4Transmitter() { Destroy(); }

// Thread safety is refused without initialising, so Init can be called again with false.
int RTPUDPv4Transmitter::Init(bool threadsafe) {
  if (initialised_) {
    return ERR_RTP_UDPV4TRANS_ALREADYINIT;
  }
  if (threadsafe) {
    return ERR_RTP_NOTHREADSUPPORT;
  }
  initialised_ = true;
  return 0;
}

// Shared precondition: Init has succeeded, and Create has run since the last Destroy.
int RTPUDPv4Transmitter::Check() const {
  if (!initialised_) {
    return ERR_RTP_UDPV4TRANS_NOTINIT;
  }
  if (!created_) {
    return ERR_RTP_UDPV4TRANS_NOTCREATED;
  }
  return 0;
}

int RTPUDPv4Transmitter::ChooseAutomaticPorts(const RTPUDPv4TransmissionParams &params) {
  const uint32_t bindIP = params.GetBindIP();
  const bool mux = params.GetRTCPMultiplexing();
  // With RTCP multiplexed and an odd port base allowed, one socket on any system-chosen port is
  // enough.
  if (mux && params.GetAllowOddPortbase()) {
    common::UniqueFd socket = impl::NewUDPSocket();
    if (!socket.Valid()) {
      return ERR_RTP_UDPV4TRANS_CANTCREATESOCKET;
    }
    if (!impl::BindIPv4(socket.Get(), bindIP, 0)) {
      return ERR_RTP_AUTOPORT_CANTBIND;
    }
    uint16_t port = 0;
    if (const int status = impl::ReadBoundPort(socket.Get(), port); status < 0) {
      return status;
    }
    rtpSocket_ = rtcpSocket_ = socket.Release();
    rtpPort_ = rtcpPort_ = port;
    return 0;
  }

  // Sockets of failed attempts stay open until the search ends, so that the system does not
  // offer their ports again; leaving this scope closes them, on success or failure.
  std::vector<common::UniqueFd> kept;
  // Each attempt binds a first socket to a system-chosen port and then tries to complete the pair.
  // With multiplexing, the port must be even; without it, the partner port must also bind.
  for (int attempt = 0; attempt < kAutomaticPortAttempts; ++attempt) {
    common::UniqueFd first = impl::NewUDPSocket();
    if (!first.Valid()) {
      return ERR_RTP_UDPV4TRANS_CANTCREATESOCKET;
    }
    if (!impl::BindIPv4(first.Get(), bindIP, 0)) {
      return ERR_RTP_AUTOPORT_CANTBIND;
    }
    uint16_t p = 0;
    if (const int status = impl::ReadBoundPort(first.Get(), p); status < 0) {
      return status;
    }
    if (mux) {
      if (p % 2 == 0) {
        rtpSocket_ = rtcpSocket_ = first.Release();
        rtpPort_ = rtcpPort_ = p;
        return 0;
      }
      kept.push_back(std::move(first));
      continue;
    }
    common::UniqueFd second = impl::NewUDPSocket();
    if (!second.Valid()) {
      return ERR_RTP_UDPV4TRANS_CANTCREATESOCKET;
    }
    uint16_t q = 0;
    if (!params.anyRtcpPort) {
      // The partner is the other port of the even/odd pair: 5000 gives 5001, and 5001 gives 5000.
      q = p % 2 == 0 ? static_cast<uint16_t>(p + 1) : static_cast<uint16_t>(p - 1);
    }
    // Port 1 would need partner 0, which bind takes as any port, so that attempt is kept and
    // skipped.
    const bool bound = (params.anyRtcpPort || p != 1) && impl::BindIPv4(second.Get(), bindIP, q);
    if (!bound) {
      kept.push_back(std::move(first));
      kept.push_back(std::move(second));
      continue;
    }
    if (params.anyRtcpPort) {
      if (const int status = impl::ReadBoundPort(second.Get(), q); status < 0) {
        return status;
      }
      rtpPort_ = p;
      rtcpPort_ = q;
      rtpSocket_ = first.Release();
      rtcpSocket_ = second.Release();
    } else if (p < q) {
      rtpPort_ = p;
      rtcpPort_ = q;
      rtpSocket_ = first.Release();
      rtcpSocket_ = second.Release();
    } else {
      rtpPort_ = q;
      rtcpPort_ = p;
      rtpSocket_ = second.Release();
      rtcpSocket_ = first.Release();
    }
    return 0;
  }
  return ERR_RTP_AUTOPORT_EXHAUSTED;
}

int RTPUDPv4Transmitter::CreateSockets(const RTPUDPv4TransmissionParams &params) {
  const uint16_t portbase = params.GetPortbase();
  // A port base of 0 means the system chooses the ports.
  if (portbase == 0) {
    return ChooseAutomaticPorts(params);
  }
  if (portbase % 2 != 0 && !params.GetAllowOddPortbase()) {
    return ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN;
  }
  common::UniqueFd rtpSocket = impl::NewUDPSocket();
  if (!rtpSocket.Valid()) {
    return ERR_RTP_UDPV4TRANS_CANTCREATESOCKET;
  }
  common::UniqueFd rtcpSocket;
  if (!params.GetRTCPMultiplexing()) {
    rtcpSocket = impl::NewUDPSocket();
    if (!rtcpSocket.Valid()) {
      return ERR_RTP_UDPV4TRANS_CANTCREATESOCKET;
    }
  }
  if (params.reusePort) {
    impl::SetReusePort(rtpSocket.Get());
  }
  if (!impl::BindIPv4(rtpSocket.Get(), params.GetBindIP(), portbase)) {
    return ERR_RTP_UDPV4TRANS_CANTBINDRTPSOCKET;
  }
  uint16_t rtcpPort = portbase;
  if (rtcpSocket.Valid()) {
    // A forced RTCP port takes precedence over port base plus one. It applies only when RTCP has
    // its own socket.
    rtcpPort = params.GetForcedRTCPPort();
    if (rtcpPort == 0) {
      // The port above 65535 does not exist: the RTCP port then stays on the port base.
      rtcpPort = portbase == 65535 ? portbase : static_cast<uint16_t>(portbase + 1);
    }
    if (params.reusePort) {
      impl::SetReusePort(rtcpSocket.Get());
    }
    if (!impl::BindIPv4(rtcpSocket.Get(), params.GetBindIP(), rtcpPort)) {
      return ERR_RTP_UDPV4TRANS_CANTBINDRTCPSOCKET;
    }
  }
  rtpPort_ = portbase;
  rtcpPort_ = rtcpPort;
  rtpSocket_ = rtpSocket.Release();
  // With multiplexing, both descriptors name the same socket and both ports are the port base.
  // CloseSockets relies on this to close that socket only once.
  rtcpSocket_ = rtcpSocket.Valid() ? rtcpSocket.Release() : rtpSocket_;
  return 0;
}

namespace {
bool SetBuffer(int fd, int option, int size) {
  return setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0;
}
} // namespace

int RTPUDPv4Transmitter::Create(size_t maximumPacketSize, const RTPTransmissionParams *params) {
  if (!initialised_) {
    return ERR_RTP_UDPV4TRANS_NOTINIT;
  }
  if (created_) {
    return ERR_RTP_UDPV4TRANS_ALREADYCREATED;
  }
  const RTPUDPv4TransmissionParams defaults;
  const RTPUDPv4TransmissionParams *p = &defaults;
  if (params != nullptr) {
    // Parameters of another protocol or another class are refused. Null parameters mean defaults.
    p = dynamic_cast<const RTPUDPv4TransmissionParams *>(params);
    if (params->GetTransmissionProtocol() != TransmissionProtocol::IPv4UDPProto || p == nullptr) {
      return ERR_RTP_UDPV4TRANS_ILLEGALPARAMETERS;
    }
  }
  if (p->GetPacketBufferCount() == 0) {
    return ERR_RTP_UDPV4TRANS_ILLEGALPARAMETERS;
  }

  int status = 0;
  int existingRTP = 0;
  int existingRTCP = 0;
  if (p->GetUseExistingSockets(existingRTP, existingRTCP)) {
    // Sockets handed over by the caller are never closed here. Their ports are read back from the
    // sockets.
    closeSocketsWhenDone_ = false;
    if ((status = impl::ReadBoundPort(existingRTP, rtpPort_)) < 0 ||
        (status = impl::ReadBoundPort(existingRTCP, rtcpPort_)) < 0) {
      return status;
    }
    rtpSocket_ = existingRTP;
    rtcpSocket_ = existingRTCP;
  } else {
    closeSocketsWhenDone_ = true;
    if ((status = CreateSockets(*p)) < 0) {
      return status;
    }
    // Buffer sizes are set only on sockets made here. The first failure closes the sockets and
    // returns its own error.
    if (!SetBuffer(rtpSocket_, SO_RCVBUF, p->GetRTPReceiveBuffer())) {
      status = ERR_RTP_UDPV4TRANS_CANTSETRTPRECEIVEBUF;
    } else if (!SetBuffer(rtpSocket_, SO_SNDBUF, p->GetRTPSendBuffer())) {
      status = ERR_RTP_UDPV4TRANS_CANTSETRTPTRANSMITBUF;
    } else if (!Multiplexed() && !SetBuffer(rtcpSocket_, SO_RCVBUF, p->GetRTCPReceiveBuffer())) {
      status = ERR_RTP_UDPV4TRANS_CANTSETRTCPRECEIVEBUF;
    } else if (!Multiplexed() && !SetBuffer(rtcpSocket_, SO_SNDBUF, p->GetRTCPSendBuffer())) {
      status = ERR_RTP_UDPV4TRANS_CANTSETRTCPTRANSMITBUF;
    }
    if (status < 0) {
      CloseSockets();
      return status;
    }
  }

  // An empty address list in the parameters means the interfaces are listed now. The list feeds
  // ComesFromThisTransmitter and the host name.
  localIPs_ = p->GetLocalIPList();
  if (localIPs_.empty()) {
    localIPs_ = impl::ListLocalIPv4Addresses();
  }

  const int ttl = p->GetMulticastTTL();
  // Multicast counts as supported only when every socket in use accepts the TTL. A failure here
  // does not fail Create.
  supportsMulticasting_ =
      setsockopt(rtpSocket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
  if (!Multiplexed()) {
    supportsMulticasting_ =
        setsockopt(rtcpSocket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
        supportsMulticasting_;
  }

  // This is checked after the sockets exist, so this path must close them again.
  if (maximumPacketSize > kLargestDatagram) {
    CloseSockets();
    return ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG;
  }
  // An abort descriptor pair given by the caller must already be initialised and is only borrowed.
  // Otherwise the transmitter initialises its own pair.
  if (RTPAbortDescriptors *given = p->GetCreatedAbortDescriptors()) {
    if (!given->IsInitialized()) {
      CloseSockets();
      return ERR_RTP_ABORTDESC_NOTINIT;
    }
    abortDescriptors_ = given;
  } else {
    if ((status = ownAbortDescriptors_.Init()) < 0) {
      CloseSockets();
      return status;
    }
    abortDescriptors_ = &ownAbortDescriptors_;
  }
  // Large buffers are made only when the normal ones are shorter than a maximal datagram. The wait
  // set comes last because it watches the sockets and the abort socket. Any failure undoes every
  // step taken so far.
  if ((status = buffers_.Create(p->GetPacketBufferCount(), maximumPacketSize)) < 0 ||
      (maximumPacketSize < kLargestDatagram &&
       (status = largeBuffers_.Create(kLargeBufferCount, kLargestDatagram)) < 0) ||
      (status = CreateWaitSet()) < 0) {
    buffers_.Destroy();
    largeBuffers_.Destroy();
    ownAbortDescriptors_.Destroy();
    abortDescriptors_ = nullptr;
    CloseSockets();
    return status;
  }

  maximumPacketSize_ = maximumPacketSize;
  multicastTTL_ = p->GetMulticastTTL();
  multicastInterfaceIP_ = p->GetMulticastInterfaceIP();
  receiveMode_ = AcceptAll;
  // Cleared so that GetLocalHostName chooses the name anew from this creation's address list.
  localHostName_.clear();
  // The scratch takes the overflow of oversized datagrams and the datagrams dropped for want of a
  // buffer.
  scratch_.resize(kLargestDatagram);
  droppedPackets_ = 0;
  readReadyOnly_ = p->GetReadReadySocketsOnly();
  rtpBacklog_ = false;
  waitsSkipped_ = 0;
  // Sockets handed over by the caller are left as they were given.
  connectSingleDestination_ =
      p->GetConnectToSingleDestination() && closeSocketsWhenDone_ && !Multiplexed();
  // Both sockets start out as ready, so the first Poll reads them even when only ready sockets are
  // read.
  rtpReady_ = rtcpReady_ = true;
  connected_ = connectionStale_ = false;
  waiting_ = false;
  created_ = true;
  return 0;
}

int RTPUDPv4Transmitter::CreateWaitSet() {
  waitSet_ = common::UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  watchedCount_ = 0;
  // Each creation gets a new generation, starting at 1. This lets WatchOthers in another
  // transmitter notice this one being created anew.
  generation_ = nextGeneration.fetch_add(1) + 1;
  // This transmitter's sockets are tagged as slot 0, with RTP and RTCP told apart by the tag. The
  // abort socket gets its own tag, so AbortWait can end a wait.
  if (!waitSet_.Valid() || !ChangeWaitSet(EPOLL_CTL_ADD, rtpSocket_, WaitTag(0, false)) ||
      (!Multiplexed() && !ChangeWaitSet(EPOLL_CTL_ADD, rtcpSocket_, WaitTag(0, true))) ||
      !ChangeWaitSet(EPOLL_CTL_ADD, abortDescriptors_->GetAbortSocket(), kAbortTag)) {
    waitSet_.Reset();
    return ERR_RTP_POLL_FAILED;
  }
  return 0;
}

void RTPUDPv4Transmitter::CloseSockets() {
  // Closing the wait set drops every watch it held. watchedCount_ is reset so that the next wait
  // adds the other transmitters' sockets again.
  waitSet_.Reset();
  watchedCount_ = 0;
  if (closeSocketsWhenDone_) {
    // A multiplexed socket appears as both descriptors and is closed only once.
    if (rtcpSocket_ >= 0 && rtcpSocket_ != rtpSocket_) {
      close(rtcpSocket_);
    }
    if (rtpSocket_ >= 0) {
      close(rtpSocket_);
    }
  }
  rtpSocket_ = rtcpSocket_ = -1;
}

void RTPUDPv4Transmitter::Destroy() {
  // Destroy does nothing unless the transmitter was created, so the destructor can always call it.
  if (!initialised_ || !created_) {
    return;
  }
  localHostName_.clear();
  CloseSockets();
  // Closing the sockets ends the memberships; no drop is sent.
  destinations_->Clear();
  groups_->Clear();
  queue_.Clear();
  // Packets still held elsewhere keep their buffers until they are deleted.
  buffers_.Destroy();
  largeBuffers_.Destroy();
  filters_->Clear();
  localIPs_.clear();
  created_ = false;
  // A wait still running is woken through the abort socket before the own pair is destroyed. That
  // wait then finds created_ false and returns 0.
  if (waiting_) {
    abortDescriptors_->SendAbortSignal();
  }
  ownAbortDescriptors_.Destroy();
  abortDescriptors_ = nullptr;
}

std::unique_ptr<RTPTransmissionInfo> RTPUDPv4Transmitter::GetTransmissionInfo() {
  // Needs only Init, not Create.
  if (!initialised_) {
    return nullptr;
  }
  return std::make_unique<RTPUDPv4TransmissionInfo>(localIPs_, rtpSocket_, rtcpSocket_, rtpPort_,
                                                    rtcpPort_);
}

void RTPUDPv4Transmitter::DeleteTransmissionInfo(std::unique_ptr<RTPTransmissionInfo> info) {
  info.reset();
}

// Only the limit that Send enforces changes here. The receive buffers keep the size given to
// Create.
int RTPUDPv4Transmitter::SetMaximumPacketSize(size_t size) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  if (size > kLargestDatagram) {
    return ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG;
  }
  maximumPacketSize_ = size;
  return 0;
}

} // namespace transport
