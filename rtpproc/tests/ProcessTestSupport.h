#pragma once

// What the tests of the built rtpproc share: a scratch directory, ports that no other test
// process is handed, and the command line that keeps a run to itself. rtpproc's receive sockets
// share their port (SO_REUSEPORT): a run that receives listens on an address of this process's own
// (testsupport::OwnLoopback), never on the wildcard address.

#include "testsupport/ChildProcess.h"
#include "testsupport/FreePort.h"
#include "testsupport/OwnLoopback.h"
#include "testsupport/PollUntil.h"
#include "testsupport/TempDir.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtpproctest {

inline const std::string kRtpproc = RTPPROC_BINARY;

using TempDir = testsupport::TempDir;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::Command;
using testsupport::DottedText;
using testsupport::Environment;
using testsupport::ExitStatus;
using testsupport::Finished;
using testsupport::OwnLoopback;
using testsupport::PollUntil;
using testsupport::ReadFile;
using testsupport::RunToEnd;

using testsupport::FreeTcpPort;
using testsupport::FreeUdpPortPair;

// The command prefix that runs a stream's peer (sender or receiver) with real-time scheduling
// where the system allows it, as rtpproc runs itself; empty elsewhere. On a busy machine a
// peer at normal priority stalls, then sends its backlog in one burst or leaves its socket
// unread, and the sockets overflow: packets lost for reasons that are no program's.
inline std::vector<std::string> RealTimePeer() {
  static const bool allowed = std::system("chrt -f 5 true >/dev/null 2>&1") == 0;
  return allowed ? std::vector<std::string>{"chrt", "-f", "5"} : std::vector<std::string>{};
}

// Interleaved stereo float frames in [-0.9, 0.9], different on each channel, never limited.
inline std::vector<float> TestAudio(std::size_t frames) {
  std::vector<float> samples(2 * frames);
  std::uint32_t state = 12345;
  for (float &sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 1.8f;
  }
  return samples;
}

inline void WriteFloats(const std::string &path, const std::vector<float> &samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

} // namespace rtpproctest
