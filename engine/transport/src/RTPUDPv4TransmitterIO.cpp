// Receiving, waiting and sending of RTPUDPv4Transmitter, and what it says about its host.

#include "transport/RTPUDPv4Transmitter.h"

#include "LocalAddresses.h"
#include "TransmitterTables.h"

#include <rtp/RTPErrors.h>
#include <rtp/RTPIPv4Address.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <typeinfo>

namespace transport {

using namespace rtp;

int RTPUDPv4Transmitter::Poll() {
  if (const int status = Check(); status < 0) {
    return status;
  }
  const bool backlog = rtpBacklog_;
  rtpBacklog_ = false;
  if (!readReadyOnly_ || rtpReady_) {
    const ReadOutcome read = ReadSocket(rtpSocket_, false, backlog ? kBatch : 2);
    rtpReady_ = rtpReady_ && !read.empty;
    rtpBacklog_ = read.full;
  }
  if (!Multiplexed() && (!readReadyOnly_ || rtcpReady_) &&
      ReadSocket(rtcpSocket_, true, kBatch).empty) {
    rtcpReady_ = false;
  }
  return 0;
}

// One recvmmsg of up to kBatch datagrams, straight into free buffers of the pool, each
// datagram into its slot's buffer (the pool's reservation keeps them in the order the pool
// hands them out). What a datagram has beyond a buffer spills over: the first one's into a
// large buffer, when one is free, just behind where its head will be copied; the others' (and
// the first one's without a large buffer) into the scratch, which keeps only the last of
// them. Each has 65535 bytes in all, more than any IPv4 datagram, so it is read whole. Without
// a free buffer one datagram is read into the scratch, to be dropped, so that the socket does
// not stay full.
class RTPUDPv4Transmitter::ReadBatch {
public:
  ReadBatch(RTPRawPacketPool &buffers, size_t wanted, RTPRawPacketPool &large,
            std::vector<uint8_t> &scratch)
      : reservation_(buffers.Reserve(wanted)), large_(large), spillBuffer_(large.FreeBuffer()),
        scratch_(scratch), size_(buffers.GetBufferSize()),
        asked_(std::max<size_t>(reservation_.Count(), 1)) {
    for (size_t i = 0; i < asked_; ++i) {
      messages_[i] = mmsghdr{};
      msghdr &message = messages_[i].msg_hdr;
      message.msg_name = &from_[i];
      message.msg_namelen = sizeof from_[i];
      message.msg_iov = parts_[i];
      message.msg_iovlen = 1;
      parts_[i][0] = {scratch_.data(), scratch_.size()};
      if (reservation_.Count() != 0) {
        parts_[i][0] = {reservation_.Buffer(i), size_};
        parts_[i][1] = {i == 0 && spillBuffer_ != nullptr ? spillBuffer_ + size_ : scratch_.data(),
                        scratch_.size() - size_};
        message.msg_iovlen = 2;
      }
    }
  }

  // Datagrams read, or -1 with errno.
  int Receive(int fd) noexcept {
    const int received =
        recvmmsg(fd, messages_, static_cast<unsigned>(asked_), MSG_DONTWAIT, nullptr);
    lastSpill_ = 0;
    for (size_t i = 1; i < static_cast<size_t>(std::max(received, 0)); ++i) {
      lastSpill_ = messages_[i].msg_len > size_ ? i : lastSpill_;
    }
    return received;
  }
  size_t Asked() const noexcept { return asked_; }
  size_t Length(size_t slot) const noexcept { return messages_[slot].msg_len; }
  RTPIPv4Address Sender(size_t slot) const noexcept {
    return RTPIPv4Address(ntohl(from_[slot].sin_addr.s_addr), ntohs(from_[slot].sin_port));
  }
  // The datagram's first bytes; null when it went into the scratch, to be dropped.
  const uint8_t *Head(size_t slot) const noexcept {
    return reservation_.Count() != 0 ? reservation_.Buffer(slot) : nullptr;
  }

  // The whole datagram of that slot as a packet; null when the buffers it needs are all held,
  // or its spill was overwritten by a later one's.
  std::unique_ptr<RTPRawPacket> Keep(size_t slot, const RTPTime &receiveTime, bool isRTP) noexcept {
    const size_t length = Length(slot);
    if (Head(slot) == nullptr) {
      return nullptr;
    }
    if (length <= size_) {
      return reservation_.Keep(slot, length, Sender(slot), receiveTime, isRTP);
    }
    uint8_t *whole = large_.FreeBuffer();
    const bool spillKept = slot == 0 ? spillBuffer_ != nullptr : slot == lastSpill_;
    if (whole == nullptr || !spillKept) {
      return nullptr;
    }
    // The first slot's spill is already where it belongs, behind the head.
    std::memcpy(whole, reservation_.Buffer(slot), size_);
    if (slot != 0) {
      std::memcpy(whole + size_, scratch_.data(), length - size_);
    }
    return large_.Take(length, Sender(slot), receiveTime, isRTP);
  }

private:
  RTPRawPacketPool::Reservation reservation_;
  RTPRawPacketPool &large_;
  uint8_t *const spillBuffer_;
  std::vector<uint8_t> &scratch_;
  const size_t size_;
  const size_t asked_;
  size_t lastSpill_ = 0;
  iovec parts_[kBatch][2];
  sockaddr_in from_[kBatch];
  mmsghdr messages_[kBatch];
};

// One datagram, or when reading ready sockets only up to `wanted` of them in one call (all
// that wait, most often: a stream that keeps pace leaves one).
RTPUDPv4Transmitter::ReadOutcome RTPUDPv4Transmitter::ReadSocket(int fd, bool rtcpSocket,
                                                                 size_t wanted) {
  ReadBatch batch(buffers_, readReadyOnly_ ? wanted : 1, largeBuffers_, scratch_);
  const int received = batch.Receive(fd);
  // Nothing waiting, or an error: this socket is done for this Poll.
  if (received < 0) {
    return {errno == EAGAIN || errno == EWOULDBLOCK, false};
  }
  const RTPTime receiveTime = RTPTime::CurrentTime();
  for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
    QueueDatagram(batch, i, rtcpSocket, receiveTime);
  }
  const bool empty = static_cast<size_t>(received) < batch.Asked();
  return {empty, !empty && batch.Asked() > 1};
}

void RTPUDPv4Transmitter::QueueDatagram(ReadBatch &batch, size_t slot, bool rtcpSocket,
                                        const RTPTime &receiveTime) {
  const size_t length = batch.Length(slot);
  const RTPIPv4Address sender = batch.Sender(slot);
  // An empty datagram, or one of a sender not accepted: consumed, nothing kept.
  if (length == 0 ||
      (receiveMode_ != AcceptAll && !SenderAccepted(sender.GetIP(), sender.GetPort()))) {
    return;
  }
  const uint8_t *head = batch.Head(slot);
  bool isRTP = !rtcpSocket;
  if (Multiplexed() && head != nullptr) {
    // RTCP packet types 200-204 sit where RTP has its marker and payload type.
    isRTP = length <= 4 || head[1] < 200 || head[1] > 204;
  }
  std::unique_ptr<RTPRawPacket> packet = batch.Keep(slot, receiveTime, isRTP);
  if (packet == nullptr) {
    ++droppedPackets_; // every buffer it needs is held by packets not yet deleted
    return;
  }
  queue_.PushBack(std::move(packet));
}

int RTPUDPv4Transmitter::WaitForIncomingData(const RTPTime &delay, bool *dataAvailable) {
  return Wait(delay, {}, dataAvailable);
}

int RTPUDPv4Transmitter::WaitTogether(const RTPTime &delay,
                                      std::span<RTPTransmitter *const> others) {
  RTPUDPv4Transmitter *udp[kMaxWaitTogether];
  size_t count = 0;
  for (RTPTransmitter *other : others) {
    // The class is final: its type tells, for less than a search of the class tree.
    if (other == nullptr || typeid(*other) != typeid(RTPUDPv4Transmitter)) {
      continue;
    }
    auto *o = static_cast<RTPUDPv4Transmitter *>(other);
    if (o != this && o->initialised_ && o->created_ && count < std::size(udp)) {
      udp[count++] = o;
    }
  }
  return Wait(delay, std::span(udp, count), nullptr);
}

// The set keeps the others' sockets from one wait to the next: only a change of the others
// (one created, destroyed or created anew) costs epoll_ctl calls. The old ones are taken out
// by descriptor number, never through the transmitter, which may be gone: its sockets were
// closed then, which took them out of the set already, and the removal only fails.
void RTPUDPv4Transmitter::WatchOthers(std::span<RTPUDPv4Transmitter *const> others) {
  bool same = others.size() == watchedCount_;
  for (size_t i = 0; same && i < others.size(); ++i) {
    same = watched_[i].transmitter == others[i] && watched_[i].generation == others[i]->generation_;
  }
  if (same) {
    return;
  }
  for (size_t i = 0; i < watchedCount_; ++i) {
    ChangeWaitSet(EPOLL_CTL_DEL, watched_[i].rtpSocket, 0);
    if (watched_[i].rtcpSocket != watched_[i].rtpSocket) {
      ChangeWaitSet(EPOLL_CTL_DEL, watched_[i].rtcpSocket, 0);
    }
  }
  watchedCount_ = 0;
  for (size_t i = 0; i < others.size(); ++i) {
    RTPUDPv4Transmitter *o = others[i];
    ChangeWaitSet(EPOLL_CTL_ADD, o->rtpSocket_, WaitTag(i + 1, false));
    if (!o->Multiplexed()) {
      ChangeWaitSet(EPOLL_CTL_ADD, o->rtcpSocket_, WaitTag(i + 1, true));
    }
    watched_[watchedCount_++] = {o, o->generation_, o->rtpSocket_, o->rtcpSocket_};
  }
}

bool RTPUDPv4Transmitter::ChangeWaitSet(int operation, int fd, std::uint64_t tag) noexcept {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return epoll_ctl(waitSet_.Get(), operation, fd, &event) == 0;
}

int RTPUDPv4Transmitter::Wait(const RTPTime &delay, std::span<RTPUDPv4Transmitter *const> others,
                              bool *dataAvailable) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  if (waiting_.exchange(true)) {
    return ERR_RTP_UDPV4TRANS_ALREADYWAITING;
  }
  // The last Poll took in a whole batch from the RTP socket: more most likely wait there, and
  // a wait would only cost a system call. The next Poll reads it again, until a read finds it
  // empty. Every kMaxWaitsSkipped-th wait is made all the same, so that the other sockets are
  // heard while a backlog lasts.
  if (readReadyOnly_ && rtpBacklog_ && waitsSkipped_ < kMaxWaitsSkipped) {
    ++waitsSkipped_;
    waiting_ = false;
    if (dataAvailable != nullptr) {
      *dataAvailable = true;
    }
    return 0;
  }
  waitsSkipped_ = 0;
  WatchOthers(others);
  int timeout = -1;
  const double seconds = delay.GetDouble();
  if (seconds >= 0.0) {
    timeout = seconds > 2147483.647 ? INT_MAX : static_cast<int>(seconds * 1000.0);
  }
  epoll_event events[2 * (kMaxWaitTogether + 1) + 1];
  int count = epoll_wait(waitSet_.Get(), events, static_cast<int>(std::size(events)), timeout);
  if (count < 0) {
    if (errno != EINTR) {
      waiting_ = false;
      return ERR_RTP_POLL_FAILED;
    }
    count = 0; // a signal ends the wait like a time-out
  }
  waiting_ = false;
  if (!created_) {
    return 0; // destroyed while we waited
  }
  rtpReady_ = rtcpReady_ = false;
  for (RTPUDPv4Transmitter *other : others) {
    other->rtpReady_ = other->rtcpReady_ = false;
  }
  bool available = false;
  for (int i = 0; i < count; ++i) {
    // Errors and hang-ups count as readable: the read finds out what they are.
    const std::uint64_t tag = events[i].data.u64;
    if (tag == kAbortTag) {
      abortDescriptors_->ReadSignallingByte();
      continue;
    }
    const size_t slot = tag / 2;
    if (slot > others.size()) {
      continue; // cannot happen: the set holds only this one and the others given
    }
    RTPUDPv4Transmitter *t = slot == 0 ? this : others[slot - 1];
    const bool rtcp = (tag & 1) != 0;
    (rtcp ? t->rtcpReady_ : t->rtpReady_) = true;
    available = available || t == this;
  }
  if (dataAvailable != nullptr) {
    *dataAvailable = available;
  }
  return 0;
}

int RTPUDPv4Transmitter::AbortWait() {
  if (const int status = Check(); status < 0) {
    return status;
  }
  if (!waiting_) {
    return ERR_RTP_UDPV4TRANS_NOTWAITING;
  }
  abortDescriptors_->SendAbortSignal();
  return 0;
}

int RTPUDPv4Transmitter::Send(const void *data, size_t length, bool rtcp) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  if (length > maximumPacketSize_) {
    return ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG;
  }
  const int fd = rtcp ? rtcpSocket_ : rtpSocket_;
  if (!rtcp) {
    if (connectionStale_) {
      UpdateConnection();
    }
    if (connected_) {
      // A refusal (the peer's port closed) comes back here or on the next read; either way
      // it costs one packet and clears.
      send(fd, data, length, 0);
      return 0;
    }
  }
  destinations_->ForEach([&](const impl::Destination &d) {
    const sockaddr_in &to = rtcp ? d.rtcp : d.rtp;
    // A failed send loses this packet for this destination only; UDP promises no more.
    sendto(fd, data, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  });
  return 0;
}

void RTPUDPv4Transmitter::UpdateConnection() noexcept {
  connectionStale_ = false;
  // Not disconnected otherwise: a socket whose port was picked by the system loses that port
  // when it disconnects. Sends then name each destination, which a connected socket allows.
  connected_ = false;
  if (!connectSingleDestination_ || destinations_->Size() != 1) {
    return;
  }
  destinations_->ForEach([&](const impl::Destination &d) {
    connected_ = connect(rtpSocket_, reinterpret_cast<const sockaddr *>(&d.rtp), sizeof d.rtp) == 0;
  });
}

int RTPUDPv4Transmitter::SendRTPData(const void *data, size_t length) {
  return Send(data, length, false);
}

int RTPUDPv4Transmitter::SendRTCPData(const void *data, size_t length) {
  return Send(data, length, true);
}

bool RTPUDPv4Transmitter::NewDataAvailable() { return initialised_ && created_ && !queue_.Empty(); }

std::unique_ptr<RTPRawPacket> RTPUDPv4Transmitter::GetNextPacket() {
  if (!initialised_ || !created_) {
    return nullptr;
  }
  return queue_.PopFront();
}

int RTPUDPv4Transmitter::GetLocalHostName(uint8_t *buffer, size_t *length) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  if (localHostName_.empty()) {
    if (localIPs_.empty()) {
      return ERR_RTP_UDPV4TRANS_NOLOCALIPS;
    }
    const std::string name = impl::ChooseLocalHostName(localIPs_);
    localHostName_.assign(name.begin(), name.end());
  }
  if (*length < localHostName_.size()) {
    *length = localHostName_.size();
    return ERR_RTP_UDPV4TRANS_CANTGETLOCALHOSTNAME_TOOSMALL;
  }
  std::copy(localHostName_.begin(), localHostName_.end(), buffer);
  *length = localHostName_.size();
  return 0;
}

bool RTPUDPv4Transmitter::ComesFromThisTransmitter(const RTPAddress *address) {
  if (!initialised_ || !created_ || address == nullptr ||
      address->GetAddressType() != RTPAddress::IPv4Address) {
    return false;
  }
  const auto &ipv4 = static_cast<const RTPIPv4Address &>(*address);
  const uint16_t port = ipv4.GetPort();
  return (port == rtpPort_ || port == rtcpPort_) &&
         std::find(localIPs_.begin(), localIPs_.end(), ipv4.GetIP()) != localIPs_.end();
}

} // namespace transport
