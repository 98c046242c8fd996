// The README's ffmpeg line, read from README.md and run as it stands, with a file that is not
// at 48 kHz: every packet it sends must carry 1 ms (48 frames), as the stream it feeds expects.

#include "ProcessTestSupport.h"
#include "WavFile.h"
#include "testsupport/MissingPeer.h"
#include "testsupport/Sockets.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace rtpproctest;

// The command that starts with "ffmpeg " in the README's indented blocks, its continued lines
// joined and split into words as the shell would (double quotes only: the line has no other).
std::vector<std::string> ReadmeFfmpegWords() {
  std::ifstream readme(README_PATH);
  std::string command;
  for (std::string line; std::getline(readme, line);) {
    const std::size_t start = line.find_first_not_of(' ');
    if (command.empty() && (start == std::string::npos || line.compare(start, 7, "ffmpeg ") != 0)) {
      continue;
    }
    command += line.substr(start) + ' ';
    if (line.empty() || line.back() != '\\') {
      break;
    }
    command.erase(command.size() - 2); // the backslash and its space
  }
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      if (inWord) {
        words.push_back(word);
      }
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  return words;
}

TEST(ReadmeFeed, SendsOneMillisecondPacketsFromA44100HzStereoFile) {
  if (!testsupport::OnPath("ffmpeg")) {
    return testsupport::MissingPeer("ffmpeg is not installed");
  }
  std::vector<std::string> words = ReadmeFfmpegWords();
  ASSERT_GE(words.size(), 2u) << "no ffmpeg line in " << README_PATH;

  // Half a second at 44.1 kHz: 24000 frames once resampled.
  constexpr std::uint32_t kRate = 44100;
  constexpr std::size_t kFrames = kRate / 2;
  std::vector<std::int16_t> samples(2 * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    samples[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    samples[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * t));
  }
  TempDir dir;
  const std::string wav = dir.File("in.wav");
  WriteWav16(wav, samples, kRate);

  // RTP on the pair's first port, and ffmpeg's RTCP reports on the next.
  const std::uint16_t port = FreeUdpPortPair();
  testsupport::UdpSocket rtp(testsupport::kLoopback, port);
  testsupport::UdpSocket rtcp(testsupport::kLoopback, static_cast<std::uint16_t>(port + 1));
  const std::string readmeUrl = "rtp://127.0.0.1:5000?";
  bool inputSet = false;
  bool urlSet = false;
  for (std::string &word : words) {
    if (word == "file.wav") {
      word = wav;
      inputSet = true;
    } else if (word.rfind(readmeUrl, 0) == 0) {
      word = "rtp://127.0.0.1:" + std::to_string(port) + "?" + word.substr(readmeUrl.size());
      urlSet = true;
    }
  }
  ASSERT_TRUE(inputSet && urlSet) << "the README's line no longer reads file.wav and sends to "
                                  << readmeUrl;
  words.insert(words.begin() + 1, {"-nostdin", "-loglevel", "error"});

  // Room for the whole stream, so that a reader the machine holds up loses nothing (beyond
  // the system's limit only as root).
  const int bufferBytes = 8 << 20;
  if (setsockopt(rtp.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0) {
    (void)setsockopt(rtp.Fd(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  }
  ChildProcess sender(Command(words));
  std::vector<testsupport::Bytes> packets;
  // Read while it sends, should the socket hold less.
  for (bool ended = false; !ended;) {
    ended = sender.Ended().has_value();
    for (testsupport::Bytes &packet : rtp.TakeAll()) {
      packets.push_back(std::move(packet));
    }
    if (auto packet = ended ? std::nullopt : rtp.Receive(std::chrono::milliseconds(50))) {
      packets.push_back(std::move(*packet));
    }
  }
  const ExitStatus status = sender.Wait();
  ASSERT_TRUE(status.exited && status.code == 0) << sender.Stderr();
  ASSERT_FALSE(packets.empty());

  // A 12-byte RTP header and 48 frames of two 16-bit samples. A packet of another size shifts
  // the timestamps of all later ones off the 48-frame grid, so a lost short packet shows too.
  constexpr std::size_t kPacketBytes = 12 + 48 * 2 * 2;
  const auto timestamp = [](const testsupport::Bytes &packet) {
    return static_cast<std::uint32_t>(packet[4] << 24 | packet[5] << 16 | packet[6] << 8 |
                                      packet[7]);
  };
  std::map<std::size_t, int> packetsBySize;
  int offGrid = 0;
  for (const testsupport::Bytes &packet : packets) {
    ++packetsBySize[packet.size()];
    if (packet.size() >= 12 &&
        static_cast<std::int32_t>(timestamp(packet) - timestamp(packets.front())) % 48 != 0) {
      ++offGrid;
    }
  }
  EXPECT_EQ(packetsBySize, (std::map<std::size_t, int>{{kPacketBytes, packets.size()}}))
      << "packets by size in bytes";
  EXPECT_EQ(offGrid, 0) << "packets whose timestamp is off the 48-frame grid";
  // Half a second of audio is 500 packets; fewer only where the socket's room is limited.
  EXPECT_LE(packets.size(), 500u);
}

} // namespace
