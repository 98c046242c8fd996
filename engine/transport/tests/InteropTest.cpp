// Sessions on the system's transport against real peers: ffmpeg sends L16 with RTCP to a
// session; GStreamer's RTP manager receives L16 and L24 from a session, decodes it and sends
// its receiver reports back.

#include "Loopback.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/FreePort.h"
#include "testsupport/MissingPeer.h"
#include "testsupport/TempDir.h"

#include <transport/RTPUDPv4Session.h>

#include <rtp/RTPIPv4Address.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace transport::test {
namespace {

using Bytes = std::vector<uint8_t>;
using rtp::RTPTime;

// A fresh folder for a peer's files, removed with everything in it at the end of the test.
using TempDir = testsupport::TempDir;
using testsupport::ChildProcess;

// A peer's command, with its standard output and error in the log file.
testsupport::ChildOptions PeerCommand(std::vector<std::string> argv, const std::string &log) {
  testsupport::ChildOptions options = testsupport::Command(std::move(argv));
  options.stdoutPath = log;
  options.stderrToStdout = true;
  return options;
}

Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string &path) {
  const Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// Whether some socket of this host is bound to the UDP port (the peer is listening).
bool UDPPortBound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char needle[16];
  std::snprintf(needle, sizeof needle, ":%04X ", port);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos && line.find(needle) < 40) {
      return true;
    }
  }
  return false;
}

rtp::RTPSessionParams AudioParams() {
  rtp::RTPSessionParams p;
  p.SetOwnTimestampUnit(1.0 / 48000);
  p.SetProbationType(rtp::RTPSources::NoProbation);
  p.SetMaximumPacketSize(1500);
  p.SetMinimumRTCPTransmissionInterval(RTPTime(0.1));
  return p;
}

RTPUDPv4TransmissionParams LoopbackPorts() {
  RTPUDPv4TransmissionParams p;
  p.SetPortbase(0);
  p.SetBindIP(kLoopback);
  // ffmpeg sends its packets in bursts; a slow (sanitizer, loaded CI) test loop must not
  // lose any of them to a full socket buffer.
  p.SetRTPReceiveBuffer(1 << 20);
  return p;
}

class CollectingSession : public RTPUDPv4Session {
public:
  Bytes payload;
  size_t packets = 0;
  size_t wrongType = 0;

protected:
  void OnRTPPacket(rtp::RTPPacket *p, const RTPTime &, const rtp::RTPAddress *) override {
    ++packets;
    wrongType += p->GetPayloadType() == 96 ? 0 : 1;
    payload.insert(payload.end(), p->GetPayloadData(), p->GetPayloadData() + p->GetPayloadLength());
  }
};

TEST(Interop, FfmpegL16SenderReachesOnRTPPacketAndTellsItsCNAME) {
  if (!testsupport::OnPath("ffmpeg")) {
    return testsupport::MissingPeer("ffmpeg is not installed");
  }
  const TempDir dir;
  CollectingSession receiver;
  const auto transmission = LoopbackPorts();
  ASSERT_EQ(receiver.Create(AudioParams(), &transmission), 0);
  const uint16_t port = RTPPort(receiver);

  // ffmpeg puts an SDES CNAME into its sender reports only when it is given one.
  const std::string kCNAME = "ffmpeg@interop.test";
  // One source, split: one copy goes out as RTP (RTCP to port + 1), the other into a file.
  ChildProcess ffmpeg(
      PeerCommand({"timeout",
                   "60",
                   "ffmpeg",
                   "-nostdin",
                   "-hide_banner",
                   "-re",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=frequency=1000:sample_rate=48000:duration=1",
                   "-filter_complex",
                   "[0:a]aformat=channel_layouts=stereo,asetnsamples=n=48:p=0,asplit=2[net][ref]",
                   "-map",
                   "[net]",
                   "-c:a",
                   "pcm_s16be",
                   "-f",
                   "rtp",
                   "-payload_type",
                   "96",
                   "-cname",
                   kCNAME,
                   "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=204",
                   "-map",
                   "[ref]",
                   "-c:a",
                   "pcm_s16be",
                   "-f",
                   "s16be",
                   "-y",
                   dir.File("ref.raw")},
                  dir.File("ffmpeg.log")));
  ASSERT_GT(ffmpeg.Pid(), 0);
  while (!ffmpeg.Ended()) {
    ASSERT_EQ(receiver.WaitForIncomingData(RTPTime(0.05)), 0);
    ASSERT_EQ(receiver.Poll(), 0);
    DrainQueues(receiver);
  }
  // The sender is gone: what it sent is in the socket buffers.
  for (bool available = true; available;) {
    ASSERT_EQ(receiver.WaitForIncomingData(RTPTime(0.2), &available), 0);
    ASSERT_EQ(receiver.Poll(), 0);
    DrainQueues(receiver);
  }
  const testsupport::ExitStatus ffmpegEnd = ffmpeg.Wait();
  ASSERT_TRUE(ffmpegEnd.exited && ffmpegEnd.code == 0) << ReadText(dir.File("ffmpeg.log"));

  const Bytes reference = ReadFile(dir.File("ref.raw"));
  ASSERT_EQ(reference.size(), 48000u * 4);
  EXPECT_EQ(receiver.packets, reference.size() / 192);
  EXPECT_EQ(receiver.wrongType, 0u);
  EXPECT_TRUE(receiver.payload == reference);

  ASSERT_TRUE(receiver.GotoFirstSource());
  const rtp::RTPSourceData *source = receiver.GetCurrentSourceInfo();
  EXPECT_FALSE(receiver.GotoNextSource()); // one sender, known by RTP and RTCP alike
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->SDES_GetCNAME(), kCNAME);
  EXPECT_TRUE(source->SR_HasInfo());
  EXPECT_EQ(source->INF_GetNumPacketsLost(), 0);
}

struct GstFormat {
  const char *encoding;
  size_t bytesPerSample;
  friend void PrintTo(const GstFormat &f, std::ostream *os) { *os << f.encoding; }
};

class GStreamerReceiver : public ::testing::TestWithParam<GstFormat> {};

TEST_P(GStreamerReceiver, DecodesExactlyTheSamplesSentAndReportsOnOurSR) {
  if (!testsupport::OnPath("gst-launch-1.0")) {
    return testsupport::MissingPeer("gst-launch-1.0 is not installed");
  }
  const GstFormat format = GetParam();
  const TempDir dir;

  RTPUDPv4Session sender;
  const auto transmission = LoopbackPorts();
  ASSERT_EQ(sender.Create(AudioParams(), &transmission), 0);
  const uint16_t ourRTCP = static_cast<uint16_t>(RTPPort(sender) + 1);

  const uint16_t gstPort = testsupport::FreeUdpPortPair();
  const std::string encoding = format.encoding;
  const std::string depay = "rtp" + encoding + "depay";
  ChildProcess gst(PeerCommand(
      // A latency of a second: on a loaded machine gst-launch may not run for a while, and a
      // packet read after the jitter buffer gave it up for lost would be dropped as late.
      {"timeout", "60", "gst-launch-1.0", "-e", "rtpbin", "name=rb", "latency=1000", "udpsrc",
       "address=127.0.0.1", "port=" + std::to_string(gstPort),
       "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=" + encoding +
           ",channels=2,payload=96",
       "!", "rb.recv_rtp_sink_0", "rb.", "!", depay, "!", "filesink",
       // Unbuffered, so every decoded sample is in the file even when
       // gst-launch stumbles while it shuts down on a loaded machine.
       "buffer-mode=unbuffered", "location=" + dir.File("out.raw"), "udpsrc", "address=127.0.0.1",
       "port=" + std::to_string(gstPort + 1), "!", "rb.recv_rtcp_sink_0", "rb.send_rtcp_src_0", "!",
       "udpsink", "host=127.0.0.1", "port=" + std::to_string(ourRTCP), "sync=false", "async=false"},
      dir.File("gst.log")));
  ASSERT_GT(gst.Pid(), 0);
  const RTPTime guard = RTPTime::CurrentTime() + RTPTime(30.0);
  while (!(UDPPortBound(gstPort) && UDPPortBound(static_cast<uint16_t>(gstPort + 1)))) {
    ASSERT_FALSE(gst.Ended()) << ReadText(dir.File("gst.log"));
    ASSERT_LT(RTPTime::CurrentTime(), guard);
    RTPTime::Wait(RTPTime(0.01));
  }
  ASSERT_EQ(sender.AddDestination(rtp::RTPIPv4Address(kLoopback, gstPort)), 0);

  // Two seconds of 1 ms packets, paced like a live source; every sample value differs.
  constexpr int kPackets = 2000;
  constexpr size_t kFrames = 48;
  const size_t packetBytes = kFrames * 2 * format.bytesPerSample;
  Bytes sent;
  uint32_t sample = 0;
  const RTPTime start = RTPTime::CurrentTime();
  for (int i = 0; i < kPackets; ++i) {
    Bytes payload;
    for (size_t s = 0; s < kFrames * 2; ++s, sample += 977) {
      for (size_t b = format.bytesPerSample; b-- > 0;) {
        payload.push_back(static_cast<uint8_t>(sample >> (8 * b)));
      }
    }
    ASSERT_EQ(payload.size(), packetBytes);
    ASSERT_EQ(sender.SendPacket(payload.data(), payload.size(), 96, false, kFrames), 0);
    sent.insert(sent.end(), payload.begin(), payload.end());
    const RTPTime due = start + RTPTime((i + 1) * 0.001);
    for (RTPTime now = RTPTime::CurrentTime(); now < due; now = RTPTime::CurrentTime()) {
      ASSERT_EQ(sender.WaitForIncomingData(due - now), 0);
      ASSERT_EQ(sender.Poll(), 0);
    }
  }

  // GStreamer's receiver report names our SSRC and the time of an SR of ours it took in.
  auto reportedOurSR = [&] {
    for (bool more = sender.GotoFirstSource(); more; more = sender.GotoNextSource()) {
      const rtp::RTPSourceData *s = sender.GetCurrentSourceInfo();
      if (s->RR_HasInfo() && s->RR_GetLastSRTimestamp() != 0) {
        return true;
      }
    }
    return false;
  };

  // The jitter buffer hands on the last packets only once its latency has passed; an end of
  // stream before that drops them.
  auto decodedBytes = [&] {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(dir.File("out.raw"), error);
    return error ? std::uintmax_t{0} : size;
  };
  while (!(reportedOurSR() && decodedBytes() >= sent.size()) && RTPTime::CurrentTime() < guard) {
    ASSERT_EQ(sender.WaitForIncomingData(RTPTime(0.05)), 0);
    ASSERT_EQ(sender.Poll(), 0);
    DrainQueues(sender);
  }
  EXPECT_TRUE(reportedOurSR()) << ReadText(dir.File("gst.log"));

  gst.Signal(SIGINT);
  gst.Wait();
  const Bytes decoded = ReadFile(dir.File("out.raw"));
  EXPECT_EQ(decoded.size(), sent.size());
  EXPECT_TRUE(decoded == sent);
  sender.BYEDestroy(RTPTime(0.1), nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, GStreamerReceiver,
                         ::testing::Values(GstFormat{"L16", 2}, GstFormat{"L24", 3}),
                         [](const auto &info) { return std::string(info.param.encoding); });

} // namespace
} // namespace transport::test
