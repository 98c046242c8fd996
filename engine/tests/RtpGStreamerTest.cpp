// End to end: a GStreamer sender streams 48 kHz stereo L24 in 1 ms packets through the RTP
// engine, with its default settings, to a GStreamer receiver.
#include "engine/IPv4Text.h"

#include "RtpEngineFixture.h"

#include <testsupport/ChildProcess.h>
#include <testsupport/MissingPeer.h>
#include <testsupport/PollUntil.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace engine;

using namespace rtptest;
using testsupport::ChildProcess;
using testsupport::PollUntil;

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

// What the kernel counts for the UDP socket bound to ip:port: datagrams waiting to be read
// (bytes) and datagrams dropped because its buffer was full.
struct SocketCounts {
  bool found = false;
  unsigned long queued = 0;
  unsigned long drops = 0;
};

SocketCounts Counts(std::uint32_t ip, std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line); // the header
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", htonl(ip), port);
  SocketCounts counts;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode, refs,
        pointer;
    unsigned long drops = 0;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode >> refs >> pointer >> drops;
    if (address == local) {
      counts.found = true;
      counts.queued += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      counts.drops += drops;
    }
  }
  return counts;
}

// The frames of the received stream, in packets of 48 frames: for each packet, the index of
// the packet of the signal it is, or -1 when it is none.
std::vector<long> PacketsOfSignal(const std::vector<std::uint8_t> &signal,
                                  const std::vector<std::uint8_t> &got) {
  constexpr std::size_t kPacketBytes = 48 * kFrameBytes;
  std::vector<long> found;
  std::size_t next = 0;
  for (std::size_t at = 0; at + kPacketBytes <= got.size(); at += kPacketBytes) {
    const auto piece = got.begin() + static_cast<std::ptrdiff_t>(at);
    std::size_t k = next;
    while (k * kPacketBytes + kPacketBytes <= signal.size() &&
           !std::equal(piece, piece + kPacketBytes,
                       signal.begin() + static_cast<std::ptrdiff_t>(k * kPacketBytes))) {
      ++k;
    }
    if (k * kPacketBytes + kPacketBytes > signal.size()) {
      found.push_back(-1);
      continue;
    }
    found.push_back(static_cast<long>(k));
    next = k + 1;
  }
  return found;
}

using RtpGStreamerTest = RtpEngineFixture;

// Every packet arrives exactly as it was sent and in order. A loaded machine may keep a
// program from reading its socket long enough for the socket to overflow; the kernel counts
// each datagram dropped so. Every packet missing must be one of those (the GStreamer
// receiver's socket keeps the system's default, some 160 ms of this stream): the engine
// itself loses none.
TEST_F(RtpGStreamerTest, L24StreamArrivesSampleExactAndInOrder) {
  if (!testsupport::OnPath("gst-launch-1.0")) {
    return testsupport::MissingPeer("gst-launch-1.0 is not installed");
  }
  StoreDir files;
  const std::vector<std::uint8_t> signal = Signal();
  const std::string signalPath = (files.Path() / "signal.raw").string();
  std::ofstream(signalPath, std::ios::binary)
      .write(reinterpret_cast<const char *>(signal.data()),
             static_cast<std::streamsize>(signal.size()));

  const std::uint16_t outputPort = FreeUdpPortPair();
  // What it decodes goes to a file, so that it never waits on a pipe.
  testsupport::ChildOptions receiverCommand = testsupport::Command(
      {"gst-launch-1.0", "-q", "-e", "udpsrc", "address=127.0.0.1",
       "port=" + std::to_string(outputPort),
       "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,"
       "payload=96",
       "!", "rtpL24depay", "!", "fdsink", "fd=1"});
  receiverCommand.stdoutPath = (files.Path() / "received.raw").string();
  ChildProcess receiving(receiverCommand);
  // Until its socket is bound, what the engine sends it is lost and counted nowhere (GStreamer
  // takes a while to start on a loaded machine).
  ASSERT_TRUE(PollUntil([&] { return Counts(kLoopback, outputPort).found; }))
      << "the receiver never bound its port";

  InstanceParams params;
  params.storePath = store.Path();
  params.storageReadOnly = true;
  Start({.format = SAMPLE_FORMAT_S24_BE, .destinationPort = outputPort},
        [params](std::uint32_t hint) { return CreateProcessingInstance(params, hint); });

  const testsupport::Finished sent = testsupport::RunToEnd(testsupport::Command(
      {"gst-launch-1.0", "-q", "filesrc", "location=" + signalPath, "!", "rawaudioparse",
       "format=pcm", "pcm-format=s24be", "sample-rate=48000", "num-channels=2", "!", "rtpL24pay",
       "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
       "host=" + std::string(FormatIPv4(listenAddress).c_str()),
       "port=" + std::to_string(sourcePort)}));
  ASSERT_TRUE(sent.status.exited && sent.status.code == 0)
      << "the GStreamer sender failed: " << sent.err;
  // Everything the engine made of the stream is on its way to the receiver now, in its
  // socket or counted as dropped there.
  Sync();
  const SocketCounts engineSocket = Counts(listenAddress, sourcePort);
  ASSERT_TRUE(engineSocket.found);
  // The receiver has taken in all it will (what it drops is counted); its end of stream then
  // lets out what is still in its pipeline.
  SocketCounts receiverSocket;
  PollUntil([&] {
    receiverSocket = Counts(kLoopback, outputPort);
    return !receiverSocket.found || receiverSocket.queued == 0;
  });
  ASSERT_EQ(receiverSocket.queued, 0u) << "the receiver stopped reading";
  receiving.Signal(SIGINT);
  receiving.Wait();
  const std::string received = testsupport::ReadFile(receiverCommand.stdoutPath);
  const std::vector<std::uint8_t> got(received.begin(), received.end());

  const std::vector<long> packets = PacketsOfSignal(signal, got);
  ASSERT_EQ(got.size() % (48 * kFrameBytes), 0u) << "the output does not end on a packet";
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_GE(packets[i], 0) << "received packet " << i << " is not the next part of the signal";
  }
  // The stream starts on the FIFO path (the engine's first instance has another chunk), where
  // it may keep less than a packet at its end: the last packet may not be out.
  const std::size_t missing = kFrames / 48 - packets.size();
  const bool lastHeldBack = packets.empty() || packets.back() + 1 < static_cast<long>(kFrames / 48);
  const unsigned long dropped = engineSocket.drops + receiverSocket.drops;
  EXPECT_LE(missing, dropped + (lastHeldBack ? 1 : 0))
      << missing << " packets missing, " << engineSocket.drops
      << " dropped by the engine's socket and " << receiverSocket.drops << " by the receiver's";
  if (dropped > 0) {
    std::cout << "[ NOTE     ] a loaded machine: " << dropped
              << " packets dropped by full sockets\n";
  }
  EXPECT_EQ(Stop(), 0);
}

} // namespace
