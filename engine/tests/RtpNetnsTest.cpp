// The RTP engine with multicast streams and with a remote unicast destination, inside a
// network namespace of its own: only its loopback interface exists, so nothing leaves the
// machine, and a route sends a documentation network out through loopback, where a packet
// socket sees what the engine sends there.
#include "MulticastInterfaceOption.h"
#include "RtpEngineFixture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace engine;

using namespace rtptest;

constexpr std::uint32_t kGroupIn = 0xef450101;  // 239.69.1.1
constexpr std::uint32_t kGroupOut = 0xef450102; // 239.69.1.2
constexpr std::uint32_t kRemote = 0x0a630005;   // 10.99.0.5, routed out through loopback

// Why the namespace could not be made; empty when the process runs in it.
std::string SetUpPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq interface {};
  std::strncpy(interface.ifr_name, "lo", IFNAMSIZ - 1);
  interface.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST;
  std::string failure;
  if (ioctl(fd, SIOCSIFFLAGS, &interface) != 0) {
    failure = std::string("bringing lo up: ") + std::strerror(errno);
  } else {
    rtentry route{};
    auto *destination = reinterpret_cast<sockaddr_in *>(&route.rt_dst);
    auto *mask = reinterpret_cast<sockaddr_in *>(&route.rt_genmask);
    destination->sin_family = AF_INET;
    destination->sin_addr.s_addr = htonl(kRemote & 0xffffff00u);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xffffff00u);
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (ioctl(fd, SIOCADDRT, &route) != 0) {
      failure = std::string("adding the route: ") + std::strerror(errno);
    }
  }
  close(fd);
  return failure;
}

// Before main, so that every socket of the tests and of the engine's threads lives in it.
const std::string networkFailure = SetUpPrivateNetwork();

class RtpNetnsTest : public RtpEngineFixture {
protected:
  void SetUp() override {
    if (!networkFailure.empty()) {
      return testsupport::MissingPeer("needs a private network namespace (root): " +
                                      networkFailure);
    }
  }
};

// Multicast goes out of and into the loopback interface.
void UseLoopbackForMulticast(const UdpSocket &socket) {
  in_addr interface { htonl(kLoopback) };
  ASSERT_EQ(setsockopt(socket.Fd(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface), 0);
}

TEST_F(RtpNetnsTest, MulticastStreamInAndOut) {
  if (!MulticastInterfaceOptionWorks()) {
    return testsupport::EmulatorCannot("the system does not take IP_MULTICAST_IF");
  }
  UseLoopbackForMulticast(sender);
  // A listener of the output group on this host, as another rtpproc would be.
  UdpSocket listener(kGroupOut, receiver.port);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(kGroupOut);
  membership.imr_interface.s_addr = htonl(kLoopback);
  ASSERT_EQ(
      setsockopt(listener.Fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);

  Start({.listen = kGroupIn,
         .destination = kGroupOut,
         .inputBind = kLoopback,
         .outputBind = kLoopback});
  ASSERT_TRUE(console.WaitFor("  IP_MULTICAST_IF"));
  const std::vector<std::string> expected{
      "  Joining multicast group 239.69.1.1...", " Joined multicast group 239.69.1.1",
      "  Joining multicast group 239.69.1.2...", "  Allowed to send loopback multicast",
      "  IP_MULTICAST_IF configured for transmitter"};
  std::vector<std::string> setUp;
  for (const char *prefix : {"  Joining", " Joined", "  Allowed", "  IP_MULTICAST_IF"}) {
    for (const std::string &line : console.StartingWith(prefix)) {
      setUp.push_back(line);
    }
  }
  std::sort(setUp.begin(), setUp.end());
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(setUp, sorted);

  TestStream stream;
  for (int i = 0; i < 3; ++i) {
    Send(stream.Next(64));
  }
  Sync();
  std::vector<RtpDatagram> outputs;
  for (const std::vector<std::uint8_t> &datagram : listener.TakeAll()) {
    if (std::optional<RtpDatagram> packet = ParseRtp(datagram)) {
      outputs.push_back(std::move(*packet));
    }
  }
  ASSERT_EQ(outputs.size(), 3u);
  ExpectContinuousStream(outputs, 64, stream.format, 96);
  EXPECT_EQ(FirstHandledPacket(store, 64, stream, outputs), 0);
  EXPECT_EQ(Stop(), 0);
}

// IPv4 UDP datagrams that leave through loopback, as a packet socket sees them.
class LoopbackCapture {
public:
  LoopbackCapture() : fd_(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))) {
    if (fd_ < 0) {
      throw std::runtime_error("packet socket failed");
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd_);
      throw std::runtime_error("packet socket bind failed");
    }
  }
  ~LoopbackCapture() { close(fd_); }
  LoopbackCapture(const LoopbackCapture &) = delete;
  LoopbackCapture &operator=(const LoopbackCapture &) = delete;

  // UDP payloads sent to (ip, port) that have passed so far.
  std::vector<std::vector<std::uint8_t>> SentTo(std::uint32_t ip, std::uint16_t port) {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint8_t> frame(65536);
    for (;;) {
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, frame.data(), frame.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &length);
      if (n < 0) {
        return payloads;
      }
      if (static_cast<std::size_t>(n) < sizeof(iphdr)) {
        continue;
      }
      iphdr header{};
      std::memcpy(&header, frame.data(), sizeof header);
      const std::size_t headerBytes = std::size_t{header.ihl} * 4;
      if (header.protocol != IPPROTO_UDP || ntohl(header.daddr) != ip ||
          static_cast<std::size_t>(n) < headerBytes + sizeof(udphdr)) {
        continue;
      }
      udphdr udp{};
      std::memcpy(&udp, frame.data() + headerBytes, sizeof udp);
      // A datagram may pass twice, out and back in: its IP identification tells.
      if (ntohs(udp.dest) == port && (seen_.empty() || seen_.back() != header.id)) {
        seen_.push_back(header.id);
        payloads.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(headerBytes + 8),
                              frame.begin() + n);
      }
    }
  }

private:
  int fd_;
  std::vector<std::uint16_t> seen_;
};

// Binding the start-up sender to a destination that is no address of this host would fail;
// it sends there all the same.
TEST_F(RtpNetnsTest, StartUpSenderReachesARemoteUnicastDestination) {
  LoopbackCapture capture;
  Start({.destination = kRemote});
  TestStream stream;
  for (int i = 0; i < 3; ++i) {
    Send(stream.Next(64));
  }
  Sync();
  EXPECT_TRUE(console.Messages(plog::fatal).empty());
  std::vector<RtpDatagram> outputs;
  for (const std::vector<std::uint8_t> &datagram : capture.SentTo(kRemote, receiver.port)) {
    if (std::optional<RtpDatagram> packet = ParseRtp(datagram)) {
      outputs.push_back(std::move(*packet));
    }
  }
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(FirstHandledPacket(store, 64, stream, outputs), 0);
  EXPECT_EQ(Stop(), 0);
}

} // namespace
