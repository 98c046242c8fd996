#pragma once

// Helpers for tests on real loopback sockets.

#include <transport/RTPUDPv4TransmissionInfo.h>
#include <transport/RTPUDPv4Transmitter.h>

#include <rtp/RTPSession.h>
#include <testsupport/Sockets.h>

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

using testsupport::kLoopback;
using testsupport::kLoopback2;
using testsupport::UdpSocket;

// The RTP port the session's transmitter bound.
inline uint16_t RTPPort(rtp::RTPSession &s) {
  auto info = s.GetTransmissionInfo();
  const uint16_t port = static_cast<const RTPUDPv4TransmissionInfo &>(*info).GetRTPPort();
  s.DeleteTransmissionInfo(std::move(info));
  return port;
}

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
