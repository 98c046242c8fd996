// rtpproc between real peers: ffmpeg sends a WAV file as RTP, rtpproc processes it and sends
// it on, GStreamer receives the result into a WAV file. Unicast on loopback addresses of the
// test's own, and Livewire channels as multicast on the loopback interface of a network
// namespace.

#include "ProcessTestSupport.h"
#include "WavFile.h"
#include "testsupport/MissingPeer.h"
#include "testsupport/NetworkNamespace.h"
#include "testsupport/Sockets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace rtpproctest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::kSafetyLimit;

constexpr std::size_t kFrames = 2 * 48000;
// 1 ms packets, as Livewire and AES67 streams carry them.
constexpr int kPacketFrames = 48;

// Two seconds of noise, different on each channel, well below full scale.
std::vector<std::int16_t> InputSamples() {
  std::vector<std::int16_t> samples(2 * kFrames);
  std::uint32_t state = 777;
  for (std::int16_t &sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) % 20000 - 10000);
  }
  return samples;
}

struct Stream {
  std::vector<std::string> prefix;  // how to enter the namespace, if any
  std::vector<std::string> options; // rtpproc's stream options
  std::string readyLine;            // rtpproc's line once it can receive
  std::string encoding;             // "L16" or "L24"
  std::string sendTo;               // ffmpeg's destination host:port
  std::string receiveAddress;       // GStreamer's address
  std::uint16_t receivePort = 0;
  double gainDb = 0.0; // set through the control port before the stream
};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether a socket of the process's network namespace is bound to the UDP port.
bool UdpPortBound(pid_t pid, std::uint16_t port) {
  char needle[8];
  std::snprintf(needle, sizeof needle, ":%04X ", port);
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
  for (std::string line; std::getline(table, line);) {
    const std::size_t at = line.find(needle);
    if (at != std::string::npos && at < 40) {
      return true;
    }
  }
  return false;
}

class RtpEndToEnd : public testing::Test {
protected:
  void SetUp() override {
    for (const char *peer : {"ffmpeg", "gst-launch-1.0"}) {
      if (!testsupport::OnPath(peer)) {
        return testsupport::MissingPeer(std::string(peer) + " is not installed");
      }
    }
    input = InputSamples();
    WriteWav16(dir.File("in.wav"), input);
  }

  // Runs the three programs and gives the received samples (24-bit values).
  std::vector<std::int32_t> Run(const Stream &stream) {
    const std::string got = dir.File("got.wav");
    ChildOptions receiverOptions;
    // No jitter buffer: on loopback nothing arrives out of order, and one would drop what
    // arrives late on a busy machine.
    receiverOptions.argv = Join(
        Join(stream.prefix, RealTimePeer()),
        {"gst-launch-1.0", "-e", "udpsrc", "address=" + stream.receiveAddress,
         "port=" + std::to_string(stream.receivePort), "multicast-iface=lo",
         "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=" + stream.encoding +
             ",channels=2,payload=96",
         "!", "rtp" + stream.encoding + "depay", "!", "audioconvert", "!",
         "audio/x-raw,format=S24LE", "!", "wavenc", "!", "filesink", "location=" + got});
    receiverOptions.stderrPath = dir.File("gst.log");
    receiverOptions.stdoutPath = dir.File("gst.out");
    ChildProcess receiver(receiverOptions);
    EXPECT_TRUE(PollUntil([&] { return UdpPortBound(receiver.Pid(), stream.receivePort); }))
        << ReadFile(dir.File("gst.log"));

    const std::uint16_t jsonPort = FreeTcpPort();
    ChildProcess processor(Command(Join(
        stream.prefix, Join({kRtpproc, "-vvvvv", "-D", dir.Path(), "-j", std::to_string(jsonPort)},
                            stream.options))));
    EXPECT_TRUE(processor.AwaitStderr(stream.readyLine)) << processor.Stderr();
    if (stream.gainDb != 0.0) {
      const std::string answer = testsupport::ControlRequest(
          "127.0.0.1", jsonPort, R"({"set":{"in":{"gain":)" + std::to_string(stream.gainDb) + "}}}",
          testsupport::kSocketLimit);
      EXPECT_NE(answer.find("gain"), std::string::npos) << answer;
    }

    const int bytes = stream.encoding == "L16" ? 2 : 3;
    ChildOptions senderOptions;
    senderOptions.argv =
        Join(Join(stream.prefix, RealTimePeer()),
             {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", dir.File("in.wav"), "-af",
              "asetnsamples=n=" + std::to_string(kPacketFrames) + ":p=0", "-c:a",
              bytes == 2 ? "pcm_s16be" : "pcm_s24be", "-f", "rtp", "-payload_type", "96",
              "rtp://" + stream.sendTo +
                  "?ttl=1&pkt_size=" + std::to_string(12 + kPacketFrames * 2 * bytes)});
    senderOptions.stderrPath = dir.File("ffmpeg.log");
    const ExitStatus sent = ChildProcess(senderOptions).Wait();
    EXPECT_TRUE(sent.exited && sent.code == 0) << ReadFile(dir.File("ffmpeg.log"));

    // The last packets reach the file a little later; wait until it stops growing before the
    // receiver is told to finish it (a tail cut short is allowed for).
    std::uintmax_t size = 0;
    int steady = 0;
    PollUntil(
        [&] {
          std::error_code ignored;
          const std::uintmax_t now = std::filesystem::file_size(got, ignored);
          steady = now == size && now != 0 ? steady + 1 : 0;
          size = now;
          return steady >= 15;
        },
        kSafetyLimit);
    receiver.Signal(SIGINT);
    receiver.Wait();

    processor.Signal(SIGINT);
    const ExitStatus end = processor.Wait();
    EXPECT_TRUE(end.exited && end.code == 0) << processor.Stderr();
    EXPECT_NE(processor.Stderr().find("VERB5 MAIN stopping\n"), std::string::npos);
    processorLog = processor.Stderr();

    int bits = 0;
    std::vector<std::int32_t> samples = ReadWavSamples(got, bits);
    EXPECT_EQ(bits, 24);
    return samples;
  }

  // The received frames must be one stretch of the input, scaled by the gain: the start may
  // be missing (packets dropped while the instance was made anew for the stream's packet
  // size) and so may the end (a last partial packet). The frames inside the first chunks are
  // skipped, since a gain set before the stream is ramped in over the first chunk.
  void ExpectInputStretch(const std::vector<std::int32_t> &received, double gainDb) {
    const double gain = std::pow(10.0, gainDb / 20.0);
    const double tolerance = gainDb == 0.0 ? 0.0 : 2.0 * 256;
    const std::size_t frames = received.size() / 2;
    constexpr std::size_t kSkip = 2 * kPacketFrames;
    ASSERT_GT(frames, kFrames * 8 / 10);
    const auto matches = [&](std::size_t offset, std::size_t frame) {
      for (int c = 0; c < 2; ++c) {
        const double expected = input[2 * (offset + frame) + c] * 256.0 * gain;
        if (std::fabs(received[2 * frame + c] - expected) > tolerance) {
          return false;
        }
      }
      return true;
    };
    std::size_t offset = 0;
    for (; offset + frames <= kFrames; ++offset) {
      bool all = true;
      for (std::size_t frame = kSkip; frame < kSkip + 16 && all; ++frame) {
        all = matches(offset, frame);
      }
      if (all) {
        break;
      }
    }
    ASSERT_LE(offset + frames, kFrames) << "the output is not a stretch of the input";
    double inPower = 0.0;
    double outPower = 0.0;
    for (std::size_t frame = kSkip; frame < frames; ++frame) {
      ASSERT_TRUE(matches(offset, frame)) << "frame " << frame << " of " << frames;
      for (int c = 0; c < 2; ++c) {
        inPower += std::pow(input[2 * (offset + frame) + c] * 256.0, 2);
        outPower += std::pow(static_cast<double>(received[2 * frame + c]), 2);
      }
    }
    EXPECT_NEAR(10.0 * std::log10(outPower / inPower), gainDb, 0.05);
  }

  TempDir dir;
  std::vector<std::int16_t> input;
  std::string processorLog;
};

// A unicast stream between addresses of this process's own: rtpproc listens on one and sends
// to GStreamer on the other.
Stream UnicastStream() {
  const std::uint32_t listen = OwnLoopback();
  const std::uint32_t receive = OwnLoopback();
  const std::uint16_t in = FreeUdpPortPair();
  const std::uint16_t out = FreeUdpPortPair();
  Stream stream;
  stream.options = {"-i", DottedText(listen),  "-p", std::to_string(in),
                    "-I", DottedText(receive), "-P", std::to_string(out)};
  stream.readyLine = " Created RTP receiver";
  stream.encoding = "L16";
  stream.sendTo = DottedText(listen) + ":" + std::to_string(in);
  stream.receiveAddress = DottedText(receive);
  stream.receivePort = out;
  return stream;
}

// The whole stream comes back, its first frames and its last: no packet is lost while the
// instance for the packet size is made, and none is held back once the stream has ended.
TEST_F(RtpEndToEnd, UnicastStreamComesBackUnchangedAndWhole) {
  const std::vector<std::int32_t> received = Run(UnicastStream());
  ExpectInputStretch(received, 0.0);
  EXPECT_EQ(received.size() / 2, kFrames);
  // The first instance has the default chunk; the stream's packets ask for another one.
  EXPECT_NE(processorLog.find("Selecting processing frames per chunk=48"), std::string::npos);
}

TEST_F(RtpEndToEnd, InputGainSetThroughTheControlPortLowersTheOutput) {
  Stream stream = UnicastStream();
  // Frames given: the first instance already fits the packets and keeps the gain.
  stream.options.insert(stream.options.end(), {"-f", std::to_string(kPacketFrames)});
  stream.gainDb = -6.0;
  ExpectInputStretch(Run(stream), -6.0);
}

TEST_F(RtpEndToEnd, LivewireChannelsAsMulticastOnLoopback) {
  const testsupport::NetworkNamespace ns("rtpproc-e2e");
  if (!ns.Ok() || !ns.Ip("route add 224.0.0.0/4 dev lo")) {
    return testsupport::MissingPeer("cannot make a network namespace here (root and iproute2)");
  }
  Stream stream;
  stream.prefix = ns.Exec();
  stream.options = {"-i", "1000", "-I", "2000"};
  stream.readyLine = " Joined multicast group 239.192.3.232";
  stream.encoding = "L24";
  stream.sendTo = "239.192.3.232:5004";
  stream.receiveAddress = "239.192.7.208";
  stream.receivePort = 5004;
  ExpectInputStretch(Run(stream), 0.0);
  EXPECT_NE(processorLog.find("VERB  Livewire: force sample format to S24_BE"), std::string::npos);
}

} // namespace
