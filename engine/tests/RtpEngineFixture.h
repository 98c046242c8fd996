#pragma once

// An RtpEngine running on loopback between a test sender and a test receiver.
//
// The engine handles packets in order on its own thread, and none of the checks here may
// sleep, so the test marks points in the stream with Sync: a packet of an unknown payload type
// from a new SSRC, which the engine drops without touching its state, after the receive
// session has logged the new source. Once that line is there, every packet sent before has
// been handled, and whatever the engine sent for them is in the receiver's socket (loopback
// delivers within sendto).

#include "RtpTestSupport.h"

#include "../src/PayloadErrorLog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>

namespace rtptest {

using namespace engine;

// The stream a test sends: consecutive packets of the test signal.
struct TestStream {
  SampleFormat format = SAMPLE_FORMAT_S16_BE;
  std::uint8_t payloadType = 96;
  std::uint32_t ssrc = 0x11223344;
  std::uint16_t sequence = 1000;
  std::uint32_t timestamp = 0x00abcdef;
  std::size_t nextFrame = 0;
  // Makes the frames from the index of the first on.
  std::vector<float> (*makeFrames)(std::size_t first, std::size_t count) = TestFrames;
  // First frame of each packet made so far.
  std::vector<std::size_t> packetStarts;

  std::vector<std::uint8_t> Next(unsigned frames) {
    const RtpHeader header{payloadType, sequence, timestamp, ssrc};
    packetStarts.push_back(nextFrame);
    const std::vector<std::uint8_t> payload = Encode(makeFrames(nextFrame, frames), format);
    ++sequence;
    timestamp += frames;
    nextFrame += frames;
    return BuildRtp(header, payload);
  }
};

struct EngineSettings {
  SampleFormat format = SAMPLE_FORMAT_S16_BE;
  std::uint8_t payloadTypeIn = 96;
  std::uint8_t payloadTypeOut = 0;
  std::uint16_t framesPerPacket = 0;
  // Where the engine listens (the sender sends there) and where it sends: the receiver's
  // port on destination, or without one and with sendPort set, whoever sends first.
  std::uint32_t listen = 0; // 0 = an address of the test's own in 127/8
  std::uint32_t destination = kLoopback;
  bool sendPort = true;
  // 0 = the receiver's.
  std::uint16_t destinationPort = 0;
  std::uint32_t inputBind = 0;
  std::uint32_t outputBind = 0;
  const SendDeadline *sendDeadline = nullptr;
};

class RtpEngineFixture : public testing::Test {
protected:
  static constexpr std::uint8_t kSyncPayloadType = 125;

  RtpEngineFixture() { payloadErrorLogged.store(false); }
  ~RtpEngineFixture() override { Stop(); }

  // The library's own chunk choice for each hint.
  InstanceFactory LibraryFactory() {
    return [this](std::uint32_t hint) {
      return CreateProcessingInstance(TestInstanceParams(store), hint);
    };
  }
  // Chunk 64 whatever the hint.
  InstanceFactory Chunk64Factory() {
    return [this](std::uint32_t hint) {
      return CreateProcessingInstance(TestInstanceParams(store), hint, OnlyChunk64);
    };
  }

  // Builds, configures and starts the engine; returns once its receiver exists.
  void Start(const EngineSettings &settings, const InstanceFactory &factory) {
    engine = std::make_unique<RtpEngine>(
        [this, factory](std::uint32_t hint) {
          std::shared_ptr<ProcessingInstance> instance = factory(hint);
          {
            const std::lock_guard lock(factoryMutex);
            ++instancesMade;
          }
          instanceMade.notify_all();
          return instance;
        },
        clock);
    ASSERT_TRUE(engine->Instance());
    if (settings.listen != 0) {
      listenAddress = settings.listen;
    }
    ASSERT_EQ(engine->Configure(listenAddress, sourcePort, settings.destination,
                                !settings.sendPort              ? 0
                                : settings.destinationPort != 0 ? settings.destinationPort
                                                                : receiver.port,
                                2, settings.format, settings.payloadTypeIn, settings.payloadTypeOut,
                                48000, settings.framesPerPacket, settings.inputBind,
                                settings.outputBind),
              0);
    engine->SetSendDeadline(settings.sendDeadline);
    // Each Sync moves the clock on by a limiter window, which would end the stream at every
    // Sync: here a stream ends only at a new SSRC, at its BYE and when the engine stops.
    engine->SetStreamSilence(std::numeric_limits<std::int64_t>::max());
    running = std::make_unique<EngineThread>(*engine);
    ASSERT_TRUE(console.WaitFor(" Created RTP receiver")) << console.Text();
  }
  void Start(const EngineSettings &settings = {}) { Start(settings, LibraryFactory()); }

  int Stop() { return running ? running->Stop() : -2; }

  void Send(const std::vector<std::uint8_t> &packet, const UdpSocket &from) {
    ASSERT_TRUE(from.SendTo(listenAddress, sourcePort, packet));
  }
  void Send(const std::vector<std::uint8_t> &packet) { Send(packet, sender); }

  // Returns once the engine has handled everything sent before. The new source's line goes
  // through a limiter of five lines a window: once it is there (and so everything sent before
  // was handled), the clock moves past the window, so that the next Sync's line is written as
  // long as the test itself brings fewer than five new sources in between. Every limiter's
  // window ends with it, as if the test had moved the clock then.
  //
  // A Sync packet that finds the engine's socket full is dropped there (only when a loaded
  // machine held the engine up for long): one that is not handled within a couple of seconds
  // is followed by another, and the first handled of them all ends the Sync.
  void Sync(const UdpSocket &from) {
    const std::uint32_t first = syncSsrc + 1;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint32_t ssrc = ++syncSsrc;
      Send(BuildRtp({kSyncPayloadType, 1, 0, ssrc}, {}), from);
      const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < retry) {
        for (std::uint32_t sent = first; sent <= ssrc; ++sent) {
          char line[64];
          std::snprintf(line, sizeof line, "Adding destination SSRC %x ", sent);
          if (realtime.WaitFor(line, std::chrono::milliseconds(100))) {
            clock.Advance(LogLimiter::kWindowNanoseconds);
            return;
          }
        }
      }
    }
    FAIL() << "the engine handled none of the Sync packets";
  }
  void Sync() { Sync(sender); }

  // The engine's packets waiting at the receiver.
  std::vector<RtpDatagram> Outputs() {
    std::vector<RtpDatagram> outputs;
    for (const std::vector<std::uint8_t> &datagram : receiver.rtp.TakeAll()) {
      std::optional<RtpDatagram> parsed = ParseRtp(datagram);
      EXPECT_TRUE(parsed) << "not an RTP packet";
      if (parsed) {
        outputs.push_back(std::move(*parsed));
      }
    }
    return outputs;
  }

  // Waits until the factory has returned that many instances in all (the first is the
  // constructor's).
  void AwaitInstances(int count) {
    std::unique_lock lock(factoryMutex);
    ASSERT_TRUE(instanceMade.wait_for(lock, kPatience, [&] { return instancesMade >= count; }))
        << "the worker made no new instance";
  }

  // Sends packets of that size, each followed by a Sync, until the engine has sent that many
  // packets (or a thousand went without). The number of the engine's packets at the receiver
  // after each, and the packets themselves.
  struct Played {
    std::vector<std::size_t> outputsAfter;
    std::vector<RtpDatagram> outputs;
  };
  Played Play(TestStream &stream, unsigned frames, std::size_t outputs) {
    Played played;
    for (int i = 0; i < 1000 && played.outputs.size() < outputs; ++i) {
      Send(stream.Next(frames));
      Sync();
      for (RtpDatagram &packet : Outputs()) {
        played.outputs.push_back(std::move(packet));
      }
      played.outputsAfter.push_back(played.outputs.size());
    }
    return played;
  }

  // Sends one packet, which makes the engine ask for an instance for the packet size, waits
  // until the factory has made the new one, then plays. The instance the engine started with
  // processes the packets until the new one takes over at the next packet.
  Played PlayAfterRecreation(TestStream &stream, unsigned frames, std::size_t outputs) {
    Send(stream.Next(frames));
    Sync();
    EXPECT_EQ(realtime.StartingWith("Re-creating instance").size(), 1u);
    AwaitInstances(2);
    return Play(stream, frames, outputs);
  }

  StoreDir store;
  LogWatch<0> console;
  LogWatch<1> realtime;
  TestClock clock;
  Receiver receiver;
  UdpSocket sender;
  std::uint32_t listenAddress = OwnLoopback();
  std::uint16_t sourcePort = FreeUdpPortPair();
  std::mutex factoryMutex;
  std::condition_variable instanceMade;
  int instancesMade = 0;
  std::unique_ptr<RtpEngine> engine;
  std::unique_ptr<EngineThread> running;
  std::uint32_t syncSsrc = 0x5c000000;
};

// The payloads, in order, as one byte stream.
inline std::vector<std::uint8_t> Concatenated(const std::vector<RtpDatagram> &packets) {
  std::vector<std::uint8_t> bytes;
  for (const RtpDatagram &packet : packets) {
    bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
  }
  return bytes;
}

// Index of the stream packet from which on the engine processed everything: the outputs are
// exactly the start of what a fresh process with that chunk makes of the frames from that
// packet on. -1 when no packet fits.
inline int FirstHandledPacket(const StoreDir &store, unsigned chunk, const TestStream &stream,
                              const std::vector<RtpDatagram> &outputs) {
  const std::vector<std::uint8_t> sent = Concatenated(outputs);
  for (std::size_t s = 0; s < stream.packetStarts.size(); ++s) {
    const std::size_t first = stream.packetStarts[s];
    const std::vector<std::uint8_t> expected =
        Reference(store, chunk, TestFrames(first, stream.nextFrame - first), stream.format);
    if (!sent.empty() && sent.size() <= expected.size() &&
        std::equal(sent.begin(), sent.end(), expected.begin())) {
      return static_cast<int>(s);
    }
  }
  return -1;
}

// Every packet carries that many frames and the stream's header fields run on without a gap.
inline void ExpectContinuousStream(const std::vector<RtpDatagram> &outputs, unsigned frames,
                                   SampleFormat format, std::uint8_t payloadType) {
  const std::size_t bytes = std::size_t{frames} * 2 * AudioEngine::BytesPerSample(format);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const RtpHeader &header = outputs[i].header;
    EXPECT_EQ(outputs[i].payload.size(), bytes) << "packet " << i;
    EXPECT_EQ(header.payloadType, payloadType) << "packet " << i;
    if (i > 0) {
      const RtpHeader &previous = outputs[i - 1].header;
      EXPECT_EQ(header.ssrc, previous.ssrc);
      EXPECT_EQ(header.sequence, static_cast<std::uint16_t>(previous.sequence + 1));
      EXPECT_EQ(header.timestamp - previous.timestamp, frames) << "packet " << i;
    }
  }
}

// Sets an environment variable for the life of the guard.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  const char *name_;
};

} // namespace rtptest
