#pragma once

#include "engine/InstanceFactory.h"
#include "engine/InstanceWorker.h"
#include "engine/ProcessingInstance.h"
#include "engine/QuitFlag.h"

#include <lumatrek.h>

#include <cstdint>
#include <future>
#include <memory>

namespace engine {

struct FrameFifo;

// Base of the stream engines (RTP, raw, test). It holds the current ProcessingInstance,
// a worker that creates instances through the InstanceFactory, and the frame FIFOs that let
// packets of any size meet the library's fixed chunk.
//
// Threads: everything here runs on the engine's owner thread (in rtpproc the main thread,
// which also runs the packet path inside Run), except the instance jobs, which run on the
// worker thread. The owner requests an instance and waits for it or polls for it without
// blocking; an exception of the factory is rethrown on the owner thread. The current
// instance, the pending request and the FIFOs belong to the owner thread and are not locked.
// An instance that a newer one replaces is torn down on the worker; any other on whichever
// thread lets go of it last: the owner, or the worker when a result is never taken.
class AudioEngine {
public:
  // Starts the worker and allocates the FIFOs; requests no instance.
  explicit AudioEngine(const InstanceFactory &factory);
  // Frees the FIFOs, drops the pending request, stops the worker (waiting for a running job;
  // queued jobs never run) and then releases the current instance, whose teardown runs here
  // when the engine held the last reference.
  virtual ~AudioEngine();
  AudioEngine(const AudioEngine &) = delete;
  AudioEngine &operator=(const AudioEngine &) = delete;

  // The engine's processing loop; returns when *quit is set or the engine ends by itself.
  [[nodiscard]] virtual int Run(QuitFlag *quit) = 0;

  // Releases the current instance at once (its teardown runs here when this was the last
  // reference) and asks the worker for a new one; a request still pending is dropped and its
  // result released on the worker. Allocates.
  void RequestInstance(std::uint32_t framesHint);
  // Asks the worker for an instance to replace the current one, which goes on serving until
  // the new one is taken (PollInstance, WaitInstance). A request still pending is dropped as
  // above. Allocates.
  void RequestReplacement(std::uint32_t framesHint);
  // Blocks until the pending request is done and takes its result; rethrows the factory's
  // exception. Returns at once when none is pending. A new instance becomes the current one,
  // and the one it replaces goes to the worker for its teardown (which allocates a job); an
  // empty result leaves the current instance as it is.
  void WaitInstance();
  // Like WaitInstance but never blocks: 1 when a finished request was taken (its result may
  // be empty), 0 when none is pending or it is not done yet.
  [[nodiscard]] int PollInstance();
  bool HasPendingRequest() const noexcept { return pending_.valid(); }
  // A request is pending and its result is there to take; never blocks.
  bool PendingRequestDone() const noexcept;

  // Real-time, no allocation, no lock. Runs the source frames (interleaved stereo in the
  // given format) through the input FIFO and the library, one chunk per processing call,
  // oldest frames first; processed frames go to the output FIFO. Returns how many trailing
  // source frames were not consumed because the output FIFO had no room for another chunk
  // (0 when all were). Needs a current instance; without one the frames are dropped.
  // Only stereo streams are handled: mono must be false.
  [[nodiscard]] unsigned AddAudio(const void *source, unsigned frames, SampleFormat format,
                                  bool mono) noexcept;
  // Real-time, no allocation, no lock. Processes what waits in the input FIFO for a whole
  // chunk, the last part padded with silence, and puts the frames that came in (not the
  // padding's) into the output FIFO: the end of a stream, which no more frames will follow.
  // Returns how many frames still wait because the output FIFO had no room for another chunk
  // (0 when none do). Needs a current instance; without one the frames are dropped.
  [[nodiscard]] unsigned FlushQueued() noexcept;
  // Real-time, no allocation, no lock. Converts up to frames processed frames into the
  // destination; returns how many it wrote. Only stereo: mono must be false.
  [[nodiscard]] unsigned GetAudio(void *destination, unsigned frames, SampleFormat format,
                                  bool mono) noexcept;
  // Processed frames waiting in the output FIFO.
  unsigned AvailableFrames() const noexcept;
  // Frames waiting in the input FIFO for a whole chunk.
  unsigned QueuedFrames() const noexcept;
  // Either FIFO holds frames: processed ones not yet taken, or ones waiting for a chunk.
  bool HoldsFrames() const noexcept { return QueuedFrames() != 0 || AvailableFrames() != 0; }
  // Capacity of the output FIFO.
  static constexpr unsigned MaxFrames() noexcept { return 4096; }
  // Bytes of one sample: 2, 3 or 4; 0 (with an ERROR line on the real-time logger) for a
  // code outside 1 to 8.
  static int BytesPerSample(SampleFormat format) noexcept;

  // Empty when the engine has none (never asked, creation failed, or released).
  const std::shared_ptr<ProcessingInstance> &Instance() const noexcept { return instance_; }

protected:
  // Lets go of the current instance; its teardown runs here when this was the last reference.
  void ReleaseInstance() noexcept { instance_.reset(); }

private:
  void TakeResult();

  std::shared_ptr<ProcessingInstance> instance_;
  InstanceWorker worker_;
  InstanceFactory factory_;
  std::future<std::shared_ptr<ProcessingInstance>> pending_;
  // Chunk of the instance that left the frames in the input FIFO. Frames of a larger chunk
  // carried over to an instance with a smaller one may make a chunk or more; frames left by
  // the instance in use never do.
  unsigned queuedChunk_ = 0;
  // Declared last, so it is freed first.
  std::unique_ptr<FrameFifo> fifo_;
};

} // namespace engine
