#include "engine/RawEngine.h"

#include <plog/Log.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

// How long a blocked output is waited for before the quit flag is looked at again.
constexpr int kOutputWaitMs = 100;

// Fills the buffer from fd. False at the end of the input, on a read error, and when the flag
// is set, in which case a partly read buffer is dropped. EAGAIN is retried at once, as is a
// read interrupted by a signal that did not ask us to quit.
bool ReadWhole(int fd, void *buffer, std::size_t bytes, const QuitFlag &quit) noexcept {
  auto *to = static_cast<unsigned char *>(buffer);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = read(fd, to + done, bytes - done);
    if (n == 0) {
      return false;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EINTR) {
      return false;
    }
    if (QuitRequested(quit)) {
      return false;
    }
  }
  return true;
}

// Writes a chunk whole or not at all. A reader sees frames, so once part of a chunk is out
// the rest must follow, or every later frame would be read shifted by a fraction of a frame;
// a non-blocking output that is full halfway through is therefore waited for. A write that
// gets nothing out drops the chunk.
bool WriteWhole(int fd, const void *data, std::size_t bytes, const QuitFlag &quit) noexcept {
  const auto *from = static_cast<const unsigned char *>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = write(fd, from + done, bytes - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && !QuitRequested(quit)) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN && done != 0) {
        pollfd out{fd, POLLOUT, 0};
        poll(&out, 1, kOutputWaitMs);
        continue;
      }
    }
    return false;
  }
  return true;
}

} // namespace

RawEngine::RawEngine(const InstanceFactory &factory) : AudioEngine(factory) {
  RequestInstance(0);
  WaitInstance();
  if (!Instance()) {
    LOG_CONSOLE(plog::error) << "Failed to create instance";
  }
}

RawEngine::~RawEngine() = default;

int RawEngine::SetFds(int input, int output, int aux) {
  inputFd_ = input;
  outputFd_ = output;
  auxFd_ = aux;
  return 0;
}

void RawEngine::SetAuxOutput(float *buffer, std::uint32_t floatsPerChunk) {
  auxBuffer_ = buffer;
  auxFloatsPerChunk_ = floatsPerChunk;
}

int RawEngine::Run(QuitFlag *quit) {
  if (!Instance()) {
    return -1;
  }
  ProcessHandle process = Instance()->Process();
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  const std::size_t chunkBytes =
      std::size_t{lumatrek_GetProcessChunkFrames(process)} * 2 * sizeof(float);
  const std::size_t auxBytes = std::size_t{auxFloatsPerChunk_} * sizeof(float);

  while (!QuitRequested(*quit)) {
    if (!ReadWhole(inputFd_, in, chunkBytes, *quit)) {
      return 0;
    }
    lumatrek_ProcessAudio(process, in, out);
    if (outputFd_ >= 0 && !WriteWhole(outputFd_, out, chunkBytes, *quit)) {
      LOG_RT(plog::error) << "Failed to write audio output";
    }
    if (auxFd_ >= 0 && !WriteWhole(auxFd_, auxBuffer_, auxBytes, *quit)) {
      LOG_RT(plog::error) << "Failed to write audio output";
    }
  }
  return 0;
}
