// The packet thread's processing of one accepted packet and the sending of the result.
#include "engine/RtpEngine.h"

#include "RtpEngineWarn.h"

#include <plog/Log.h>
#include <rtp/RTPErrors.h>

namespace engine {

// A packet of whole chunks that is itself the wanted size goes straight from the payload
// through the library's buffers into the outgoing packet.
void RtpEngine::ProcessDirect(const std::uint8_t *payload, unsigned frames, unsigned chunk) {
  const ProcessHandle process = Instance()->Process();
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  const SampleFormat format = config_.sampleFormat;
  const std::size_t chunkBytes = std::size_t{chunk} * config_.frameBytes;
  std::uint8_t *const payloadOut = OutgoingPayload(std::size_t{frames / chunk} * chunkBytes);
  std::uint8_t *packet = payloadOut;
  for (unsigned done = 0; done < frames; done += chunk) {
    // Sample counts are twice the frames: the stream is always stereo.
    lumatrek_AudioConvertFrom(payload, in, 2 * chunk, format);
    lumatrek_ProcessAudio(process, in, out);
    lumatrek_AudioConvertTo(out, packet, 2 * chunk, format);
    payload += chunkBytes;
    packet += chunkBytes;
  }
  SendProcessed(payloadOut, std::size_t{frames / chunk} * chunkBytes,
                static_cast<std::uint16_t>(frames));
}

// Any other packet goes through the frame FIFOs, which bridge the chunk and cut the processed
// audio into packets of the wanted size; what does not fill a packet waits for the next one.
void RtpEngine::ProcessThroughFifo(const std::uint8_t *payload, unsigned frames, std::uint16_t want,
                                   unsigned chunk) {
  if (frames == 0) {
    return;
  }
  // AddAudio stops once the output ring has no room for another chunk, and the loop below
  // drains only whole packets: unless a packet fits into what the ring holds when it stops,
  // neither would ever move again.
  if (want == 0 || chunk == 0 || chunk > MaxFrames() || want > MaxFrames() - chunk + 1) {
    Warn(sizeLimiter_, "RTP packet size", [&] {
      LOG_RT(plog::warning) << "RTP packet size: " << want << " frames do not fit " << MaxFrames()
                            << " frames of chunk " << chunk << ", dropped";
    });
    return;
  }
  const SampleFormat format = config_.sampleFormat;
  const std::size_t frameBytes = config_.frameBytes;
  for (;;) {
    const unsigned left = AddAudio(payload, frames, format, config_.monoStream);
    payload += (frames - left) * frameBytes;
    while (AvailableFrames() >= want) {
      // Without a sender the processed audio is taken out all the same, and dropped. All
      // `want` frames are there, so all are written.
      std::uint8_t *const payloadOut = OutgoingPayload(want * frameBytes);
      (void)GetAudio(payloadOut, want, format, config_.monoStream);
      if (sendSession_.IsActive()) {
        SendProcessed(payloadOut, want * frameBytes, want);
      }
    }
    if (left == 0) {
      return;
    }
    frames = left;
  }
}

std::uint8_t *RtpEngine::OutgoingPayload(std::size_t bytes) noexcept {
  std::uint8_t *inPlace = sendSession_.SendPayloadBuffer();
  return inPlace != nullptr && bytes <= sendSession_.GetSendPayloadCapacity() ? inPlace
                                                                              : sendBuffer_.data();
}

void RtpEngine::SendProcessed(const std::uint8_t *payload, std::size_t bytes,
                              std::uint16_t frames) {
  if (sendDeadline_ != nullptr && !MaySend(*sendDeadline_, clock_.MonotonicNanoseconds())) {
    return;
  }
  const int status =
      payload == sendSession_.SendPayloadBuffer()
          ? sendSession_.SendPayload(bytes, config_.payloadTypeOut, false, frames)
          : sendSession_.SendPacket(payload, bytes, config_.payloadTypeOut, false, frames);
  if (status < 0) {
    // Without a sender every packet fails the same way: its text is made once.
    if (status != lastSendError_) {
      lastSendErrorText_ = rtp::RTPGetErrorString(status);
      lastSendError_ = status;
    }
    Warn(
        sendFailureLimiter_, "RTP SendPacket",
        [&] { LOG_RT(plog::error) << "RTP SendPacket: " << lastSendErrorText_; }, plog::error);
  }
}

} // namespace engine
