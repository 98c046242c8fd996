// Where a stream ends, in one place: after a silence, at a new SSRC, at its BYE and when the
// engine stops. Then, and only then, the frames held in the FIFOs leave: while a stream flows
// nothing is padded and every outgoing packet has the stream's size.
#include "engine/RtpEngine.h"

#include "RtpEngineWarn.h"

#include <plog/Log.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace engine {

namespace {

constexpr double kReceiveWaitSeconds = 1.0;

} // namespace

// While the FIFOs hold frames, the wait ends when the silence would end the stream (in whole
// milliseconds, the wait's unit, rounded up so that it never ends before): a stream that
// flows wakes the loop before that, and one that stopped wakes it once more.
rtp::RTPTime RtpEngine::WaitTime() const noexcept {
  if (!HoldsFrames()) {
    return rtp::RTPTime(kReceiveWaitSeconds);
  }
  const double left = static_cast<double>(silence_.Left(clock_.MonotonicNanoseconds())) * 1e-9;
  if (left <= 0.0) {
    return rtp::RTPTime(0.0);
  }
  return rtp::RTPTime(std::min(kReceiveWaitSeconds, (std::ceil(left * 1000.0) + 0.5) / 1000.0));
}

// Frames come to be held only on a pass that brought a packet of the stream, which notes its
// time: while nothing is held, the clock is not read.
void RtpEngine::NoteStreamPass(bool streamPacket) noexcept {
  if (!HoldsFrames()) {
    return;
  }
  const std::int64_t now = clock_.MonotonicNanoseconds();
  if (streamPacket) {
    silence_.Heard(now);
  } else if (silence_.Left(now) == 0) {
    EndStream();
  }
}

void RtpEngine::EndStream() noexcept {
  if (!HoldsFrames()) {
    return;
  }
  try {
    SendHeld(outgoingFrames_);
  } catch (const std::exception &error) {
    Warn(
        packetDroppedLimiter_, "RTP packet dropped",
        [&] { LOG_RT(plog::error) << "RTP packet dropped: " << error.what(); }, plog::error);
  }
}

void RtpEngine::SendHeld(std::uint16_t frames) {
  const SampleFormat format = config_.sampleFormat;
  const std::size_t frameBytes = config_.frameBytes;
  if (frames == 0 || frameBytes == 0) {
    frames = static_cast<std::uint16_t>(MaxFrames());
  }
  // The output FIFO holds the older frames: they go first, and what waits for a whole chunk
  // is put behind them; an output FIFO too full for another chunk is emptied in between.
  for (;;) {
    const unsigned left = FlushQueued();
    while (AvailableFrames() != 0) {
      const unsigned n = std::min<unsigned>(frames, AvailableFrames());
      std::uint8_t *const payloadOut = OutgoingPayload(n * frameBytes);
      (void)GetAudio(payloadOut, n, format, config_.monoStream);
      if (sendSession_.IsActive()) {
        SendProcessed(payloadOut, n * frameBytes, static_cast<std::uint16_t>(n));
      }
    }
    if (left == 0) {
      return;
    }
  }
}

} // namespace engine
