// End to end: a GStreamer sender streams 48 kHz stereo L24 in 1 ms packets through the RTP
// engine, with its default settings, to a GStreamer receiver.
#include "engine/IPv4Text.h"

#include "PeerProcess.h"
#include "RtpEngineFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace engine;

using namespace rtptest;

constexpr std::size_t kFrames = 2 * 48000;
constexpr std::size_t kFrameBytes = 6;

// Two seconds of stereo noise at half scale, big-endian 24 bit: no frame repeats, and the
// default processing (unity gain, limiter above full scale) passes it unchanged.
std::vector<std::uint8_t> Signal() {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kFrames * kFrameBytes);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < 2 * kFrames; ++i) {
    state = state * 1664525u + 1013904223u;
    const auto sample = static_cast<std::int32_t>(state >> 9) - (1 << 22); // within +-2^22
    const auto bits = static_cast<std::uint32_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    bytes.push_back(static_cast<std::uint8_t>(bits));
  }
  return bytes;
}

// First frame of the signal at which the received bytes start, or -1.
long FindStart(const std::vector<std::uint8_t> &signal, const std::vector<std::uint8_t> &got) {
  const std::size_t probe = std::min<std::size_t>(got.size() / kFrameBytes, 8) * kFrameBytes;
  if (probe == 0) {
    return -1;
  }
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    const std::size_t at = frame * kFrameBytes;
    if (at + probe <= signal.size() &&
        std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(probe),
                   signal.begin() + static_cast<std::ptrdiff_t>(at))) {
      return static_cast<long>(frame);
    }
  }
  return -1;
}

using RtpGStreamerTest = RtpEngineFixture;

TEST_F(RtpGStreamerTest, L24StreamArrivesSampleExactAndInOrder) {
  if (!OnPath("gst-launch-1.0")) {
    GTEST_SKIP() << "gst-launch-1.0 is not installed";
  }
  StoreDir files;
  const std::vector<std::uint8_t> signal = Signal();
  const std::string signalPath = (files.Path() / "signal.raw").string();
  std::ofstream(signalPath, std::ios::binary)
      .write(reinterpret_cast<const char *>(signal.data()),
             static_cast<std::streamsize>(signal.size()));

  const std::uint16_t outputPort = FreePortPair();
  PeerProcess receiving({"gst-launch-1.0", "-q", "-e", "udpsrc", "address=127.0.0.1",
                         "port=" + std::to_string(outputPort),
                         "caps=application/x-rtp,media=audio,clock-rate=48000,"
                         "encoding-name=L24,channels=2,payload=96",
                         "!", "rtpL24depay", "!", "fdsink", "fd=1"});
  ASSERT_TRUE(receiving.Started());

  InstanceParams params;
  params.storePath = store.Path();
  params.storageReadOnly = true;
  Start({.format = SAMPLE_FORMAT_S24_BE, .destinationPort = outputPort},
        [params](std::uint32_t hint) { return CreateProcessingInstance(params, hint); });

  PeerProcess sending({"gst-launch-1.0", "-q", "filesrc", "location=" + signalPath, "!",
                       "rawaudioparse", "format=pcm", "pcm-format=s24be", "sample-rate=48000",
                       "num-channels=2", "!", "rtpL24pay", "pt=96", "min-ptime=1000000",
                       "max-ptime=1000000", "!", "udpsink",
                       "host=" + std::string(FormatIPv4(listenAddress).c_str()),
                       "port=" + std::to_string(sourcePort)});
  ASSERT_EQ(sending.Wait(), 0) << "the GStreamer sender failed";
  // Everything the engine made of the stream is on its way to the receiver now.
  Sync();

  const long start = FindStart(signal, receiving.Output(8 * kFrameBytes, kPatience));
  ASSERT_GE(start, 0) << "the received audio is not the signal";
  receiving.Output((kFrames - start) * kFrameBytes, std::chrono::seconds(5));
  receiving.Signal(SIGINT);
  receiving.Wait();
  // All of it, once the receiver has closed its output.
  const std::vector<std::uint8_t> got = receiving.Output(SIZE_MAX, kPatience);

  // Only packets at the start (while the instance is rebuilt for 48-frame packets) are
  // missing; every later frame arrives, unchanged and in order, to the very end.
  EXPECT_EQ(start % 48, 0) << "the output does not start at a packet";
  EXPECT_LT(start, static_cast<long>(kFrames / 4));
  ASSERT_EQ(got.size(), (kFrames - start) * kFrameBytes);
  EXPECT_TRUE(std::equal(got.begin(), got.end(),
                         signal.begin() + static_cast<std::ptrdiff_t>(start * kFrameBytes)));
  EXPECT_EQ(Stop(), 0);
}

} // namespace
