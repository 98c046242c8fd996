#pragma once

// Helpers for tests on real loopback sockets.

#include <transport/RTPUDPv4TransmissionInfo.h>
#include <transport/RTPUDPv4Transmitter.h>

#include <rtp/RTPSession.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transport::test {

constexpr uint32_t kLoopback = 0x7f000001;

// The RTP port the session's transmitter bound.
inline uint16_t RTPPort(rtp::RTPSession &s) {
  auto info = s.GetTransmissionInfo();
  const uint16_t port = static_cast<const RTPUDPv4TransmissionInfo &>(*info).GetRTPPort();
  s.DeleteTransmissionInfo(std::move(info));
  return port;
}

// A UDP socket bound to (ip, any port) that sends datagrams to a loopback port.
class Peer {
public:
  explicit Peer(uint32_t ip = kLoopback) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool SendTo(uint16_t port, const std::vector<uint8_t> &data, uint32_t ip = kLoopback) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }
  // Blocks until a datagram arrives.
  std::vector<uint8_t> Receive() const {
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }

private:
  int fd_;
  uint16_t port_ = 0;
};

struct Ports {
  int rtpSocket;
  int rtcpSocket;
  uint16_t rtp;
  uint16_t rtcp;
};

inline Ports PortsOf(RTPUDPv4Transmitter &t) {
  auto info = t.GetTransmissionInfo();
  const auto &udp = static_cast<const RTPUDPv4TransmissionInfo &>(*info);
  Ports p{udp.GetRTPSocket(), udp.GetRTCPSocket(), udp.GetRTPPort(), udp.GetRTCPPort()};
  t.DeleteTransmissionInfo(std::move(info));
  return p;
}

// Deletes every packet the session's source queues hold, as the RTP engine's receive loop
// does after each Poll.
inline void DrainQueues(rtp::RTPSession &s) {
  s.BeginDataAccess();
  for (bool more = s.GotoFirstSourceWithData(); more; more = s.GotoNextSourceWithData()) {
    while (auto packet = s.GetNextPacket()) {
      s.DeletePacket(std::move(packet));
    }
  }
  s.EndDataAccess();
}

inline bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

inline size_t OpenDescriptorCount() {
  size_t count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    count += FdOpen(fd) ? 1 : 0;
  }
  return count;
}

} // namespace transport::test
