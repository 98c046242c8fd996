#pragma once

// Helpers for tests of the RTP engine on real loopback sockets: UDP sockets, RTP packets built
// and parsed by the test, a log watcher that can be waited on, a clock the test moves, the
// engine running on its own thread, and a reference process to compute what the engine must
// send.

#include "engine/AudioEngine.h"
#include "engine/CreateProcessingInstance.h"
#include "engine/PacketClock.h"
#include "engine/QuitFlag.h"
#include "engine/RtpEngine.h"

#include <lumatrek.h>
#include <rtp/RTPTime.h>
#include <testsupport/FreePort.h>
#include <testsupport/LogCapture.h>
#include <testsupport/OwnLoopback.h>
#include <testsupport/Sockets.h>
#include <testsupport/TempDir.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rtptest {

using namespace engine;

using testsupport::kLoopback;
using testsupport::kLoopback2;
// Upper bound for anything awaited; reached only when the engine misbehaves.
constexpr std::chrono::seconds kPatience{20};

// ---------------------------------------------------------------- sockets

using testsupport::UdpSocket;

// An address of its own in 127/8 for this process's engine to listen on: its receive sockets
// take SO_REUSEPORT, and another test process's engine on the same address and port would
// share its datagrams.
using testsupport::OwnLoopback;

using testsupport::FreeTcpPort;
using testsupport::FreeUdpPortPair;

// A receiver for the engine's output: its RTP socket and the RTCP socket just above it.
struct Receiver {
  std::uint16_t port = FreeUdpPortPair();
  UdpSocket rtp{kLoopback, port};
  UdpSocket rtcp{kLoopback, static_cast<std::uint16_t>(port + 1)};
};

// ---------------------------------------------------------------- RTP packets

struct RtpHeader {
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

struct RtpDatagram {
  RtpHeader header;
  std::vector<std::uint8_t> payload;
};

// The 24-bit stereo frames that the datagrams carry in all.
inline std::size_t FramesIn(const std::vector<RtpDatagram> &outputs) {
  return std::accumulate(outputs.begin(), outputs.end(), std::size_t{0},
                         [](std::size_t n, const RtpDatagram &p) { return n + p.payload.size(); }) /
         6;
}

inline std::vector<std::uint8_t> BuildRtp(const RtpHeader &header,
                                          const std::vector<std::uint8_t> &payload) {
  std::vector<std::uint8_t> packet(12 + payload.size());
  packet[0] = 0x80;
  packet[1] = header.payloadType;
  for (int i = 0; i < 2; ++i) {
    packet[2 + i] = static_cast<std::uint8_t>(header.sequence >> (8 - 8 * i));
  }
  for (int i = 0; i < 4; ++i) {
    packet[4 + i] = static_cast<std::uint8_t>(header.timestamp >> (24 - 8 * i));
    packet[8 + i] = static_cast<std::uint8_t>(header.ssrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), packet.begin() + 12);
  return packet;
}

// A plain RTP packet (no CSRC, extension or padding), as the engine sends them.
inline std::optional<RtpDatagram> ParseRtp(const std::vector<std::uint8_t> &packet) {
  if (packet.size() < 12 || packet[0] != 0x80) {
    return std::nullopt;
  }
  RtpDatagram datagram;
  datagram.header.payloadType = packet[1] & 0x7f;
  datagram.header.sequence = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  datagram.header.timestamp = std::uint32_t{packet[4]} << 24 | std::uint32_t{packet[5]} << 16 |
                              std::uint32_t{packet[6]} << 8 | packet[7];
  datagram.header.ssrc = std::uint32_t{packet[8]} << 24 | std::uint32_t{packet[9]} << 16 |
                         std::uint32_t{packet[10]} << 8 | packet[11];
  datagram.payload.assign(packet.begin() + 12, packet.end());
  return datagram;
}

// True when an RTCP compound holds a BYE.
inline bool HasBye(const std::vector<std::uint8_t> &compound) {
  std::size_t at = 0;
  while (at + 4 <= compound.size()) {
    if (compound[at + 1] == 203) {
      return true;
    }
    at += 4 * (std::size_t{compound[at + 2]} << 8 | compound[at + 3]) + 4;
  }
  return false;
}

// ---------------------------------------------------------------- audio

// Interleaved stereo frames [first, first + count) of the test signal: every frame differs
// from its neighbours, and every value is exact in 16 and 24 bits.
inline std::vector<float> TestFrames(std::size_t first, std::size_t count) {
  std::vector<float> samples;
  samples.reserve(2 * count);
  for (std::size_t i = first; i < first + count; ++i) {
    const auto value = static_cast<float>(static_cast<int>((i * 7919) % 20000) + 1000) / 32768.0f;
    samples.push_back(value);
    samples.push_back(-value);
  }
  return samples;
}

inline std::vector<std::uint8_t> Encode(const std::vector<float> &samples, SampleFormat format) {
  std::vector<std::uint8_t> bytes(samples.size() * AudioEngine::BytesPerSample(format));
  lumatrek_AudioConvertTo(samples.data(), bytes.data(), static_cast<unsigned>(samples.size()),
                          format);
  return bytes;
}

// A temporary storage directory for the library, removed at the end.
using StoreDir = testsupport::TempDir;

// The gain the instances run with, so that processed audio differs from what went in.
inline const char *kTestGainDb = "-6";

inline InstanceParams TestInstanceParams(const StoreDir &store) {
  InstanceParams params;
  params.storePath = store.Path();
  params.storageReadOnly = true;
  params.parameters = {{"in.gain", kTestGainDb}};
  return params;
}

// What a fresh library process with the test settings and that chunk makes of the frames,
// whole chunks only, in the stream format.
inline std::vector<std::uint8_t> Reference(const StoreDir &store, unsigned chunk,
                                           const std::vector<float> &samples, SampleFormat format) {
  ParametersHandle parameters = lumatrek_NewParameters();
  lumatrek_SetParameter(parameters, "STORAGE_RO", "1");
  lumatrek_SetParameter(parameters, "in.gain", kTestGainDb);
  ProcessHandle process = lumatrek_InitProcess3(store.Path().c_str(), parameters, chunk);
  if (process == nullptr) {
    lumatrek_FreeParameters(parameters);
    throw std::runtime_error("reference process failed");
  }
  std::vector<float> processed;
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  for (std::size_t at = 0; at + 2 * chunk <= samples.size(); at += 2 * chunk) {
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at),
              samples.begin() + static_cast<std::ptrdiff_t>(at + 2 * chunk), in);
    lumatrek_ProcessAudio(process, in, out);
    processed.insert(processed.end(), out, out + 2 * chunk);
  }
  lumatrek_ExitProcess(process);
  lumatrek_FreeParameters(parameters);
  return Encode(processed, format);
}

// ---------------------------------------------------------------- logs

using testsupport::LogLine;

// testsupport::LogCapture of logger N (0 console, 1 real-time) whose Messages leave out the
// traces of Sync packets, and which waits for a message that starts with a prefix.
template <int instance> class LogWatch final : public testsupport::LogCapture<instance> {
public:
  using testsupport::LogCapture<instance>::Messages;
  std::vector<std::string> Messages(plog::Severity severity) const {
    std::vector<std::string> texts = testsupport::LogCapture<instance>::Messages(severity);
    std::erase_if(texts, IsSyncTrace);
    return texts;
  }
  // Waits until a message starts with the prefix; false after the patience.
  bool WaitFor(const std::string &prefix,
               std::chrono::milliseconds patience = std::chrono::milliseconds(kPatience)) const {
    return this->WaitForPrefix(prefix, patience);
  }

  // The lines of the sources that come and go (the Sync packets' among them), and of the
  // Sync packets' payload type.
  static bool IsSyncTrace(const std::string &message) {
    for (const char *prefix :
         {"Adding destination SSRC ",
          "(Adding destination SSRC: ", "Deleting destination (LOST) SSRC ",
          "(Deleting destination (LOST) SSRC: ", "Payload 125 not supported"}) {
      if (message.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
};

// ---------------------------------------------------------------- clock

// The engine's clock, moved only by the test. Its monotonic time moves with Advance. Its wall
// clock is either the test's own, which moves with Advance and jumps with StepWallClock, and
// is far in the past of the system's (a packet that the UDP transport stamps never seems
// late), or, once SetHandlingDelay is called, the system's plus a delay (every packet that
// the UDP transport stamps seems that late).
class TestClock final : public PacketClock {
public:
  std::int64_t MonotonicNanoseconds() const noexcept override {
    return monotonic_.load(std::memory_order_relaxed);
  }
  rtp::RTPTime WallClock() const noexcept override {
    const double delay = delay_.load(std::memory_order_relaxed);
    if (delay >= 0) {
      return rtp::RTPTime::CurrentTime() + rtp::RTPTime(delay);
    }
    return rtp::RTPTime(static_cast<double>(MonotonicNanoseconds()) * 1e-9 +
                        wallStep_.load(std::memory_order_relaxed));
  }
  void Advance(std::int64_t nanoseconds) { monotonic_.fetch_add(nanoseconds); }
  void StepWallClock(double seconds) { wallStep_.store(wallStep_.load() + seconds); }
  void SetHandlingDelay(double seconds) { delay_.store(seconds); }

private:
  std::atomic<std::int64_t> monotonic_{1'000'000'000};
  std::atomic<double> wallStep_{0.0};
  std::atomic<double> delay_{-1.0};
};

// ---------------------------------------------------------------- engine

// Chunk lists for the factory: the library's own, or only 64, which makes every instance use
// chunk 64 whatever size is asked for.
inline const unsigned *OnlyChunk64() {
  static const unsigned sizes[] = {64, 0};
  return sizes;
}

// Runs AudioEngine::Run on its own thread until Stop; Stop joins it.
class EngineThread {
public:
  explicit EngineThread(AudioEngine &engine)
      : thread_([this, &engine] { status_ = engine.Run(&quit_); }) {}
  ~EngineThread() { Stop(); }
  EngineThread(const EngineThread &) = delete;
  EngineThread &operator=(const EngineThread &) = delete;

  // Sets the quit flag and waits for Run to return; its result.
  int Stop() {
    SetQuit(quit_);
    if (thread_.joinable()) {
      thread_.join();
    }
    return status_;
  }

private:
  QuitFlag quit_{0};
  int status_ = -2;
  std::thread thread_;
};

} // namespace rtptest
