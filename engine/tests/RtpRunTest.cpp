// The RTP engine's run loop on loopback: its end, its senders and the sources it notes.
#include "MulticastInterfaceOption.h"
#include "RtpEngineFixture.h"

#include <rtp/RTPErrors.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace engine;

using namespace rtptest;

using RtpRunTest = RtpEngineFixture;

TEST_F(RtpRunTest, QuitFlagEndsTheLoopAndTheSenderSaysBye) {
  Start();
  TestStream stream;
  Send(stream.Next(64));
  Sync();
  ASSERT_EQ(Outputs().size(), 1u);

  // The loop sees the flag within its one-second wait.
  EXPECT_EQ(Stop(), 0);
  bool bye = false;
  while (!bye) {
    const std::optional<std::vector<std::uint8_t>> report = receiver.rtcp.Receive();
    ASSERT_TRUE(report) << "no BYE from the send session";
    bye = HasBye(*report);
  }
}

// A sender resumed past the time granted to it (rtpproc's leader held up beyond its term)
// says nothing more to the destination: no RTCP report, although the session's first one
// falls due between one and about three seconds after its start, and no BYE at its end.
TEST_F(RtpRunTest, PastTheGrantedTimeNeitherReportsNorSaysBye) {
  constexpr std::int64_t kHour = 3'600'000'000'000;
  SendDeadline deadline{clock.MonotonicNanoseconds() + kHour};
  Start({.sendDeadline = &deadline});
  clock.Advance(2 * kHour);
  (void)receiver.rtcp.TakeAll(); // what the session said within its time
  TestStream stream;
  Send(stream.Next(64));
  Sync();
  EXPECT_TRUE(Outputs().empty());
  // Four seconds of passes of the loop, which wakes at least once a second.
  EXPECT_FALSE(receiver.rtcp.Receive(std::chrono::seconds(4))) << "an RTCP report went out";
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(receiver.rtcp.TakeAll().empty()) << "a BYE went out";
}

TEST_F(RtpRunTest, QuitFlagSetBeforehandStillSetsUpAndEnds) {
  RtpEngine quitting(LibraryFactory(), clock);
  ASSERT_EQ(quitting.Configure(listenAddress, sourcePort, kLoopback, receiver.port, 2,
                               SAMPLE_FORMAT_S16_BE, 96, 0, 48000, 0, 0, 0),
            0);
  QuitFlag quit{1};
  EXPECT_EQ(quitting.Run(&quit), 0);
  EXPECT_FALSE(console.StartingWith(" Created RTP receiver").empty());
  EXPECT_TRUE(console.Messages(plog::fatal).empty());
}

TEST_F(RtpRunTest, WithoutDestinationPacketsAreProcessedAndNotSent) {
  Start({.destination = 0, .sendPort = false}, Chunk64Factory());
  EXPECT_TRUE(console.StartingWith(" Waiting to receive RTP").empty());
  TestStream stream;
  // Whole chunks go the direct way, whose send fails with an error line per packet.
  for (int i = 0; i < 3; ++i) {
    Send(stream.Next(64));
  }
  Sync();
  const std::string failure =
      "RTP SendPacket: " + rtp::RTPGetErrorString(rtp::ERR_RTP_SESSION_NOTCREATED);
  EXPECT_EQ(realtime.Messages(plog::error), std::vector<std::string>(3, failure));

  // Through the FIFO the processed audio is taken out in packets and dropped without a word:
  // 2000 frames make 31 chunks, 19 packets of 100 frames and 84 frames left over.
  for (int i = 0; i < 20; ++i) {
    Send(stream.Next(100));
  }
  Sync();
  EXPECT_EQ(realtime.Messages(plog::error).size(), 3u);
  EXPECT_TRUE(receiver.rtp.TakeAll().empty());
  // The stream ends with the run: the 84 frames held are taken out and dropped the same way.
  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(engine->HoldsFrames());
  EXPECT_EQ(realtime.Messages(plog::error).size(), 3u);
  EXPECT_TRUE(receiver.rtp.TakeAll().empty());
}

TEST_F(RtpRunTest, PendingSenderIsMadeForTheFirstSourceAndFollowsIt) {
  Start({.destination = 0});
  ASSERT_TRUE(console.WaitFor(" Waiting"));
  EXPECT_EQ(console.StartingWith(" Waiting"),
            std::vector<std::string>{" Waiting to receive RTP to configure RTP sender"});
  TestStream stream;
  Send(stream.Next(64));
  Sync();
  EXPECT_EQ(
      realtime.Messages(plog::info),
      std::vector<std::string>{" Received RTP, configure RTP sender now to send to 127.0.0.1"});
  EXPECT_EQ(Outputs().size(), 1u);

  // The same stream from another address: the output goes there, to the same port.
  UdpSocket otherSender(kLoopback2);
  UdpSocket otherReceiver(kLoopback2, receiver.port);
  Send(stream.Next(64), otherSender);
  Send(stream.Next(64), otherSender);
  Sync(otherSender);
  EXPECT_EQ(
      realtime.StartingWith(" Source RTP IP changed"),
      std::vector<std::string>{" Source RTP IP changed, RTP sender will now send to 127.0.0.2"});
  EXPECT_TRUE(Outputs().empty());
  EXPECT_EQ(otherReceiver.TakeAll().size(), 2u);
  EXPECT_EQ(Stop(), 0);
}

// The interface option is set for any destination with an output bind address.
TEST_F(RtpRunTest, OutputBindAddressSetsTheMulticastInterfaceForUnicastToo) {
  if (!MulticastInterfaceOptionWorks()) {
    return testsupport::EmulatorCannot("the system does not take IP_MULTICAST_IF");
  }
  Start({.outputBind = kLoopback});
  ASSERT_TRUE(console.WaitFor("  IP_MULTICAST_IF"));
  EXPECT_EQ(console.StartingWith("  IP_MULTICAST_IF"),
            std::vector<std::string>{"  IP_MULTICAST_IF configured for transmitter"});
  EXPECT_TRUE(console.StartingWith("  Joining").empty());
  TestStream stream;
  Send(stream.Next(64));
  Sync();
  EXPECT_EQ(Outputs().size(), 1u);
}

TEST_F(RtpRunTest, SourcesAreNotedAsTheyComeAndLeave) {
  Start();
  TestStream stream;
  Send(stream.Next(64));
  const std::string from = " from IP:127.0.0.1:" + std::to_string(sender.Port());
  ASSERT_TRUE(realtime.WaitFor("Adding destination SSRC 11223344" + from));

  // An empty receiver report and a BYE, from the same socket, to the RTCP port.
  const std::vector<std::uint8_t> bye{0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44,
                                      0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44};
  ASSERT_TRUE(sender.SendTo(listenAddress, static_cast<std::uint16_t>(sourcePort + 1), bye));
  ASSERT_TRUE(realtime.WaitFor("Deleting destination (BYE) SSRC 11223344" + from));
}

} // namespace
