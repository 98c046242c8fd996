#pragma once

// What the tests of the built rtpproc share: a scratch directory, ports that are free right
// now (taken from the kernel's ephemeral range, so that parallel tests do not meet), and the
// command line that keeps a run to itself. rtpproc's receive sockets share their port
// (SO_REUSEPORT): a run that receives listens on an address of this process's own
// (testsupport::OwnLoopback), never on the wildcard address.

#include "testsupport/ChildProcess.h"
#include "testsupport/FreePort.h"
#include "testsupport/OwnLoopback.h"
#include "testsupport/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
using testsupport::ReadFile;
using testsupport::RunToEnd;

// A socket bound to an address (host order; by default all of them) and a port (0: one the
// kernel picks); closed on destruction.
class BoundSocket {
public:
  BoundSocket(int type, std::uint16_t port, std::uint32_t ip = INADDR_ANY)
      : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (bound_ && type == SOCK_STREAM) {
      bound_ = listen(fd_, 4) == 0;
    }
  }
  ~BoundSocket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  BoundSocket(const BoundSocket &) = delete;
  BoundSocket &operator=(const BoundSocket &) = delete;
  bool Bound() const { return bound_; }
  std::uint16_t Port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
  }

private:
  int fd_;
  bool bound_ = false;
};

// A TCP port nobody listens on now (for the library's control and web ports).
using testsupport::FreeTcpPort;

using testsupport::FreeUdpPortPair;

inline bool HaveProgram(const std::string &name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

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
