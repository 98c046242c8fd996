#include "engine/AudioEngine.h"

#include "FrameFifo.h"

#include <plog/Log.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace engine {

static_assert(AudioEngine::MaxFrames() == FrameFifo::kOutputFrames);

AudioEngine::AudioEngine(const InstanceFactory &factory)
    : factory_(factory), fifo_(std::make_unique<FrameFifo>()) {}

// Members go in reverse order: FIFO, pending request, factory, worker (joined), instance.
AudioEngine::~AudioEngine() = default;

void AudioEngine::RequestInstance(std::uint32_t framesHint) {
  instance_.reset();
  RequestReplacement(framesHint);
}

void AudioEngine::RequestReplacement(std::uint32_t framesHint) {
  InstanceJob job = InstanceJob::Create(factory_, framesHint);
  std::future<std::shared_ptr<ProcessingInstance>> result = job.promise.get_future();
  worker_.Post(std::move(job));
  pending_ = std::move(result);
}

void AudioEngine::WaitInstance() {
  if (pending_.valid()) {
    TakeResult();
  }
}

bool AudioEngine::PendingRequestDone() const noexcept {
  return pending_.valid() &&
         pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

int AudioEngine::PollInstance() {
  if (!PendingRequestDone()) {
    return 0;
  }
  TakeResult();
  return 1;
}

void AudioEngine::TakeResult() {
  // The request is cleared before a stored exception leaves, so the owner can ask again.
  std::future<std::shared_ptr<ProcessingInstance>> request = std::move(pending_);
  std::shared_ptr<ProcessingInstance> made = request.get();
  if (!made) {
    return;
  }
  std::shared_ptr<ProcessingInstance> replaced = std::exchange(instance_, std::move(made));
  if (replaced) {
    // Its teardown stops its web server and joins its update thread: on the worker, which
    // has nothing else to do, rather than on this thread, which carries the audio.
    worker_.Post(InstanceJob::Teardown(std::move(replaced)));
  }
}

unsigned AudioEngine::AddAudio(const void *source, unsigned frames, SampleFormat format,
                               bool /*mono*/) noexcept {
  if (!instance_) {
    return 0;
  }
  ProcessHandle process = instance_->Process();
  const unsigned chunk = lumatrek_GetProcessChunkFrames(process);
  if (chunk == 0) {
    return 0;
  }
  FrameRing<FrameFifo::kInputFrames> &queued = fifo_->input;
  FrameRing<FrameFifo::kOutputFrames> &processed = fifo_->output;

  // A chunk or more waits after a new instance with a smaller chunk took over what the one
  // before left: those frames are older than the source and go first, one chunk per pass.
  // Frames that this chunk left behind are always fewer.
  if (queued.count >= chunk && queuedChunk_ == chunk) {
    LOG_RT(plog::error) << "AddAudio internal error: too much in queue";
  }
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  const int bytesPerSample = BytesPerSample(format);
  if (bytesPerSample == 0) {
    return 0;
  }
  const std::size_t bytesPerFrame = 2 * static_cast<std::size_t>(bytesPerSample);

  const auto *from = static_cast<const unsigned char *>(source);
  unsigned remaining = frames;
  while (queued.count + remaining >= chunk) {
    // Processed frames are never overwritten: stop and let the caller drain and come back.
    if (processed.count + chunk > FrameFifo::kOutputFrames) {
      queuedChunk_ = queued.count < chunk ? chunk : queuedChunk_;
      return remaining;
    }
    if (queued.count > chunk) {
      queued.Take(in, chunk);
    } else {
      const unsigned fromQueue = queued.count;
      const unsigned fromSource = chunk - fromQueue;
      queued.Take(in, fromQueue);
      if (fromSource != 0) {
        lumatrek_AudioConvertFrom(from, in + 2 * fromQueue, 2 * fromSource, format);
        from += fromSource * bytesPerFrame;
        remaining -= fromSource;
      }
    }
    lumatrek_ProcessAudio(process, in, out);
    processed.Put(out, chunk);
  }
  queuedChunk_ = chunk;
  if (remaining == 0) {
    return 0;
  }
  // Less than a chunk is left: keep it for the next call. Frames that the input ring cannot
  // hold (only with chunks above its size) are the oldest; they are skipped unconverted.
  const unsigned kept = std::min(remaining, queued.Room());
  from += (remaining - kept) * bytesPerFrame;
  lumatrek_AudioConvertFrom(from, fifo_->scratch, 2 * kept, format);
  queued.Put(fifo_->scratch, kept);
  return 0;
}

unsigned AudioEngine::FlushQueued() noexcept {
  FrameRing<FrameFifo::kInputFrames> &queued = fifo_->input;
  FrameRing<FrameFifo::kOutputFrames> &processed = fifo_->output;
  const ProcessHandle process = instance_ ? instance_->Process() : nullptr;
  const unsigned chunk = process != nullptr ? lumatrek_GetProcessChunkFrames(process) : 0;
  // Without an instance, or with a chunk the output ring could never take, what waits can
  // not be processed: it is dropped rather than waited on for ever.
  if (chunk == 0 || chunk > FrameFifo::kOutputFrames) {
    queued.Take(fifo_->scratch, queued.count);
    return 0;
  }
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  while (queued.count != 0) {
    if (processed.count + chunk > FrameFifo::kOutputFrames) {
      return queued.count;
    }
    // The library always takes a whole chunk: silence after the last frames, as if the
    // stream went quiet, and the output for that silence is not kept.
    const unsigned frames = std::min(queued.count, chunk);
    queued.Take(in, frames);
    std::fill(in + std::size_t{2} * frames, in + std::size_t{2} * chunk, 0.0f);
    lumatrek_ProcessAudio(process, in, out);
    processed.Put(out, frames);
  }
  return 0;
}

unsigned AudioEngine::GetAudio(void *destination, unsigned frames, SampleFormat format,
                               bool /*mono*/) noexcept {
  const unsigned n = std::min(frames, fifo_->output.count);
  fifo_->output.Take(fifo_->scratch, n);
  lumatrek_AudioConvertTo(fifo_->scratch, destination, 2 * n, format);
  return n;
}

unsigned AudioEngine::AvailableFrames() const noexcept { return fifo_->output.count; }

unsigned AudioEngine::QueuedFrames() const noexcept { return fifo_->input.count; }

int AudioEngine::BytesPerSample(SampleFormat format) noexcept {
  switch (format) {
  case SAMPLE_FORMAT_S16_LE:
  case SAMPLE_FORMAT_S16_BE:
    return 2;
  case SAMPLE_FORMAT_S24_LE:
  case SAMPLE_FORMAT_S24_BE:
    return 3;
  case SAMPLE_FORMAT_S32_LE:
  case SAMPLE_FORMAT_S32_BE:
  case SAMPLE_FORMAT_F32_LE:
  case SAMPLE_FORMAT_F32_BE:
    return 4;
  default:
    LOG_RT(plog::error) << "  unhandled format of audio";
    return 0;
  }
}

} // namespace engine
