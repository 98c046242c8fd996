#pragma once

// An RtpEngine over the in-memory network (FakeNetwork.h), run on a thread of its own, with
// the test stream and the frames that carry their own index.
#include "FakeNetwork.h"
#include "RtpEngineFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace rtptest {

using namespace engine;

constexpr std::uint32_t kDestination = 0x0a000009;
constexpr std::uint16_t kDestinationPort = 5006;
constexpr std::uint32_t kStreamSsrc = 0x51515151;

// The test's stream: L24 stereo packets with consecutive header fields.
inline TestStream L24Stream() {
  TestStream stream;
  stream.format = SAMPLE_FORMAT_S24_BE;
  stream.ssrc = kStreamSsrc;
  stream.timestamp = 0x12345;
  return stream;
}

class RtpFakeNetworkTest : public testing::Test {
protected:
  RtpFakeNetworkTest() { payloadErrorLogged.store(false); }
  ~RtpFakeNetworkTest() override { Stop(); }

  void Start(InstanceFactory factory, std::uint16_t framesPerPacket = 0,
             std::uint32_t destination = kDestination) {
    engine = std::make_unique<RtpEngine>(
        [this, factory](std::uint32_t hint) {
          std::shared_ptr<ProcessingInstance> instance = factory(hint);
          ++instancesMade;
          return instance;
        },
        clock, network.Factory());
    ASSERT_TRUE(engine->Instance());
    ASSERT_EQ(engine->Configure(kLoopback, 5004, destination,
                                destination != 0 ? kDestinationPort : 0, 2, SAMPLE_FORMAT_S24_BE,
                                96, 0, 48000, framesPerPacket, 0, 0),
              0);
    thread = std::thread([this] { status = engine->Run(&quit); });
  }

  // Instances that pass the audio unchanged (the library's own settings): of the library's
  // chunk for the hint, or of that chunk whatever the hint.
  InstanceFactory PassThroughFactory(unsigned chunk = 0) {
    return [this, chunk](std::uint32_t hint) {
      InstanceParams params;
      params.storePath = store.Path();
      params.storageReadOnly = true;
      return CreateProcessingInstance(params, chunk != 0 ? chunk : hint);
    };
  }

  int Stop() {
    if (thread.joinable()) {
      SetQuit(quit);
      network.Wake();
      thread.join();
    }
    return status;
  }

  // Stops the engine and starts a new one on the same network, with nothing of the first
  // run's outputs kept.
  void Restart(InstanceFactory factory, std::uint16_t framesPerPacket = 0) {
    ASSERT_EQ(Stop(), 0);
    network.Rearm();
    collected.clear();
    quit.store(0);
    status = -2;
    Start(std::move(factory), framesPerPacket);
  }

  // The chunk of the engine's current instance, read on the engine's thread.
  unsigned CurrentChunk() {
    unsigned chunk = 0;
    network.OnEngineThread([&] {
      chunk =
          engine->Instance() ? lumatrek_GetProcessChunkFrames(engine->Instance()->Process()) : 0;
    });
    EXPECT_TRUE(network.AwaitIdle());
    return chunk;
  }

  // Plays packets of that size until the engine's current instance has the chunk (a new one
  // takes over at the first packet after the worker made it); false when that has not
  // happened after a minute, which only keeps a broken engine from hanging the test.
  bool PlayUntilChunk(TestStream &stream, unsigned frames, unsigned chunk) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (CurrentChunk() != chunk) {
      if (std::chrono::steady_clock::now() > limit) {
        return false;
      }
      network.Deliver(stream.Next(frames));
      if (!network.AwaitIdle()) {
        return false;
      }
      // A loaded machine makes the worker slow: the packets played meanwhile may be more
      // than the network keeps room for.
      CollectOutputs();
    }
    return true;
  }

  // Hands the packet to the engine and returns once it has been handled.
  void Play(std::vector<std::uint8_t> packet) {
    network.Deliver(std::move(packet));
    ASSERT_TRUE(network.AwaitIdle());
  }

  // Everything the engine sent so far, parsed.
  std::vector<RtpDatagram> Outputs() {
    CollectOutputs();
    return collected;
  }
  void CollectOutputs() {
    for (const std::vector<std::uint8_t> &bytes : network.TakeSent()) {
      std::optional<RtpDatagram> parsed = ParseRtp(bytes);
      EXPECT_TRUE(parsed);
      if (parsed) {
        collected.push_back(std::move(*parsed));
      }
    }
  }

  StoreDir store;
  LogWatch<0> console;
  LogWatch<1> realtime;
  TestClock clock;
  FakeNetwork network{clock};
  std::vector<RtpDatagram> collected;
  std::atomic<int> instancesMade{0};
  std::unique_ptr<RtpEngine> engine;
  QuitFlag quit{0};
  int status = -2;
  std::thread thread;
};

// Frames that carry their own index, exactly, through a library at its default settings
// (which pass the audio unchanged).
inline std::vector<float> IndexFrames(std::size_t first, std::size_t count) {
  std::vector<float> samples;
  for (std::size_t i = first; i < first + count; ++i) {
    const float value = static_cast<float>(i % (1u << 21)) / static_cast<float>(1u << 23);
    samples.push_back(value);
    samples.push_back(-value);
  }
  return samples;
}

inline std::vector<long> FrameIndices(const std::vector<RtpDatagram> &outputs) {
  std::vector<long> indices;
  for (const RtpDatagram &packet : outputs) {
    for (std::size_t at = 0; at + 6 <= packet.payload.size(); at += 6) {
      const std::uint8_t *s = packet.payload.data() + at;
      indices.push_back(static_cast<long>(s[0]) << 16 | static_cast<long>(s[1]) << 8 | s[2]);
    }
  }
  return indices;
}

} // namespace rtptest
