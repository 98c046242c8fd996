// The transmitter's receive buffers and its watch on the RTCP socket: bounded storage with a
// stated policy when it runs out, datagrams of any length kept whole, and the same datagrams
// per Poll with or without the watch.

#include "TransmitterFixture.h"

#include <rtp/RTPErrors.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <future>
#include <thread>

namespace transport::test {
namespace {

// A fixed port where the point is that it can be bound again at once.
constexpr uint16_t kRebindPortBase = 23030;

Bytes Pattern(size_t length) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) {
    b[i] = static_cast<uint8_t>(i * 7 + length);
  }
  return b;
}

TEST_F(TransmitterTest, DatagramsOfAnyLengthArriveWhole) {
  ASSERT_EQ(Create(t), 0); // maximum packet size 1400
  const Ports ports = PortsOf(t);
  for (const size_t length : {1u, 1399u, 1400u, 1401u, 5000u, 20000u}) {
    ASSERT_TRUE(peer.SendTo(ports.rtp, Pattern(length))) << length;
    ASSERT_EQ(t.Poll(), 0);
    EXPECT_EQ(Drain(t), std::vector<Bytes>{Pattern(length)}) << length;
  }
  EXPECT_EQ(t.GetDroppedPacketCount(), 0u);
}

TEST_F(TransmitterTest, WhenEveryBufferIsHeldADatagramIsReadDroppedAndCounted) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetPacketBufferCount(2);
  ASSERT_EQ(Create(t, p), 0);
  const Ports ports = PortsOf(t);
  for (uint8_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(peer.SendTo(ports.rtp, Bytes(20, i)));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(t.Poll(), 0); // one datagram per Poll, buffer or not
  }
  EXPECT_EQ(t.GetDroppedPacketCount(), 1u);
  auto first = t.GetNextPacket();
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(20, 2)});
  first.reset(); // both buffers back

  ASSERT_EQ(t.Poll(), 0);
  EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(20, 4)}); // the third was the one dropped

  // Longer than the maximum packet size: two large buffers, then the same policy.
  std::vector<std::unique_ptr<rtp::RTPRawPacket>> held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer.SendTo(ports.rtp, Pattern(3000)));
    ASSERT_EQ(t.Poll(), 0);
    while (auto packet = t.GetNextPacket()) {
      held.push_back(std::move(packet));
    }
  }
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(t.GetDroppedPacketCount(), 2u);
  EXPECT_EQ(Bytes(held[1]->GetData(), held[1]->GetData() + held[1]->GetDataLength()),
            Pattern(3000));
}

TEST_F(TransmitterTest, PacketsOutliveTheTransmitterThatReadThem) {
  auto transmitter = std::make_unique<RTPUDPv4Transmitter>();
  ASSERT_EQ(Create(*transmitter), 0);
  ASSERT_TRUE(peer.SendTo(PortsOf(*transmitter).rtp, Pattern(100)));
  ASSERT_EQ(transmitter->Poll(), 0);
  auto packet = transmitter->GetNextPacket();
  ASSERT_NE(packet, nullptr);
  transmitter.reset();
  EXPECT_EQ(Bytes(packet->GetData(), packet->GetData() + packet->GetDataLength()), Pattern(100));
}

class RTCPSocketTest : public TransmitterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RTCPSocketTest, EachPollTakesOneRTCPDatagramOldestFirst) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetWatchRTCPArrivals(GetParam());
  ASSERT_EQ(Create(t, p), 0);
  const Ports ports = PortsOf(t);
  std::vector<bool> isRTP;
  for (uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(peer.SendTo(ports.rtcp, Bytes(8, i)));
  }
  for (uint8_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(t.Poll(), 0);
    EXPECT_EQ(Drain(t, &isRTP), std::vector<Bytes>{Bytes(8, i)});
  }
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_TRUE(Drain(t).empty());

  // After the socket was found empty, what arrives next is read by the next Poll, beside the
  // RTP socket's datagram and after it.
  ASSERT_TRUE(peer.SendTo(ports.rtcp, Bytes(8, 4)));
  ASSERT_TRUE(peer.SendTo(ports.rtp, Bytes(12, 5)));
  ASSERT_EQ(t.Poll(), 0);
  EXPECT_EQ(Drain(t, &isRTP), (std::vector<Bytes>{Bytes(12, 5), Bytes(8, 4)}));
  EXPECT_EQ(isRTP, (std::vector<bool>{false, false, false, true, false}));
}

TEST_P(RTCPSocketTest, DestroyLetsGoOfThePortsAtOnce) {
  // Each variant has ports of its own: ctest runs them at the same time.
  const uint16_t portBase = GetParam() ? kRebindPortBase : kRebindPortBase + 2;
  RTPUDPv4TransmissionParams p;
  p.SetPortbase(portBase);
  p.SetBindIP(kLoopback);
  p.SetWatchRTCPArrivals(GetParam());
  ASSERT_EQ(t.Init(false), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(t.Create(1400, &p), 0) << "round " << i;
    ASSERT_TRUE(peer.SendTo(static_cast<uint16_t>(portBase + 1), Bytes(8, 1)));
    ASSERT_EQ(t.Poll(), 0);
    t.Destroy();
  }
}

// The watch began on a thread that then waits, or ends, while another thread polls.
TEST_P(RTCPSocketTest, RTCPIsReadWhenAnotherThreadCreatedTheTransmitter) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetWatchRTCPArrivals(GetParam());
  std::promise<void> release;
  std::promise<int> created;
  std::thread creator([&] {
    created.set_value(Create(t, p));
    release.get_future().wait();
  });
  ASSERT_EQ(created.get_future().get(), 0);
  const Ports ports = PortsOf(t);
  for (uint8_t round = 1; round <= 2; ++round) {
    for (uint8_t i = 1; i <= 2; ++i) {
      ASSERT_TRUE(peer.SendTo(ports.rtcp, Bytes(8, static_cast<uint8_t>(round * 10 + i))));
    }
    for (uint8_t i = 1; i <= 2; ++i) {
      ASSERT_EQ(t.Poll(), 0);
      EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(8, static_cast<uint8_t>(round * 10 + i))});
    }
    ASSERT_EQ(t.Poll(), 0);
    EXPECT_TRUE(Drain(t).empty());
    if (round == 1) {
      release.set_value(); // the creating thread ends
      creator.join();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WatchedOrNot, RTCPSocketTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Watched" : "ReadEachPoll"; });

TEST_F(TransmitterTest, OnlySeparateRTCPSocketsAreWatched) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetWatchRTCPArrivals(false);
  ASSERT_EQ(Create(t, p), 0);
  EXPECT_FALSE(t.WatchesRTCPArrivals());
  t.Destroy();
  p.SetWatchRTCPArrivals(true);
  p.SetRTCPMultiplexing(true);
  ASSERT_EQ(t.Create(1400, &p), 0);
  EXPECT_FALSE(t.WatchesRTCPArrivals());
  t.Destroy();
  p.SetRTCPMultiplexing(false);
  ASSERT_EQ(t.Create(1400, &p), 0);
  if (!t.WatchesRTCPArrivals()) {
    GTEST_SKIP() << "the kernel offers no io_uring here: Poll reads the RTCP socket every time";
  }
}

// Makes io_uring_setup fail with ENOSYS on the calling thread (and threads it starts), as a
// container profile without io_uring does. The filter cannot be taken back: call it on a
// thread of its own.
bool ForbidIoUringOnThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// The watch is asked for but the kernel refuses io_uring: Poll falls back to reading the RTCP
// socket every time and misses nothing.
TEST_F(TransmitterTest, WithoutIoUringEachPollReadsTheRTCPSocket) {
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetWatchRTCPArrivals(true);
  std::promise<int> created;
  std::thread creator([&] {
    if (!ForbidIoUringOnThisThread()) {
      created.set_value(1);
      return;
    }
    created.set_value(Create(t, p));
  });
  const int status = created.get_future().get();
  creator.join();
  if (status == 1) {
    GTEST_SKIP() << "seccomp filters are not allowed here";
  }
  ASSERT_EQ(status, 0);
  EXPECT_FALSE(t.WatchesRTCPArrivals());

  const Ports ports = PortsOf(t);
  for (uint8_t round = 1; round <= 2; ++round) {
    for (uint8_t i = 1; i <= 2; ++i) {
      ASSERT_TRUE(peer.SendTo(ports.rtcp, Bytes(8, static_cast<uint8_t>(round * 10 + i))));
    }
    for (uint8_t i = 1; i <= 2; ++i) {
      ASSERT_EQ(t.Poll(), 0);
      EXPECT_EQ(Drain(t), std::vector<Bytes>{Bytes(8, static_cast<uint8_t>(round * 10 + i))});
    }
    ASSERT_EQ(t.Poll(), 0);
    EXPECT_TRUE(Drain(t).empty()); // found empty, and the next datagram is still read
  }
  t.Destroy();
  EXPECT_EQ(t.Create(1400, &p), 0) << "created again, now with the watch where io_uring exists";
}

TEST_F(TransmitterTest, ZeroPacketBuffersAreRefusedBeforeAnySocket) {
  const size_t before = OpenDescriptorCount();
  RTPUDPv4TransmissionParams p = Automatic();
  p.SetPacketBufferCount(0);
  EXPECT_EQ(Create(t, p), rtp::ERR_RTP_UDPV4TRANS_ILLEGALPARAMETERS);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

} // namespace
} // namespace transport::test
