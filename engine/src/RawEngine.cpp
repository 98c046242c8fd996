#include "engine/RawEngine.h"

#include <plog/Log.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace engine {

namespace {

// How long a blocked output is waited for before the quit flag is looked at again.
constexpr int kOutputWaitMs = 100;

// Input taken per read when the input offers that much: large enough that the system calls
// no longer dominate (a pipe holds 64 KiB by default), small enough to stay in the cache.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Whether the size of each call shows at the other end of fd: a datagram or sequenced-packet
// socket, or a packet-mode (O_DIRECT) pipe, turns each write into one message and lets a read
// take at most one message, cutting off what does not fit. On such a descriptor, merging or
// enlarging calls would change what the peer sees, so it keeps one chunk per call.
bool SizeOfCallsShows(int fd) noexcept {
  if (fd < 0) {
    return false;
  }
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
    return type != SOCK_STREAM;
  }
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
}

// Writes count chunks of chunkBytes each, one write call for all of them unless chunkPerCall.
// A reader sees frames, so once part of a chunk is out the rest must follow, or every later
// frame would be read shifted by a fraction of a frame; a non-blocking output that is full
// halfway through a chunk is therefore waited for. A chunk that gets nothing out (or whose
// write fails) is dropped with one ERROR line, and the next chunk is tried as if it were
// written on its own, so batching changes neither which chunks go out nor the lines logged.
void WriteChunks(int fd, const unsigned char *data, std::size_t chunkBytes, std::size_t count,
                 bool chunkPerCall, const QuitFlag &quit) noexcept {
  const std::size_t total = chunkBytes * count;
  std::size_t done = 0;
  while (done < total) {
    const std::size_t chunkEnd = (done / chunkBytes + 1) * chunkBytes;
    const ssize_t n = write(fd, data + done, (chunkPerCall ? chunkEnd : total) - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && !QuitRequested(quit)) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN && done % chunkBytes != 0) {
        pollfd out{fd, POLLOUT, 0};
        poll(&out, 1, kOutputWaitMs);
        continue;
      }
    }
    LOG_RT(plog::error) << "Failed to write audio output";
    done = chunkEnd;
  }
}

} // namespace

RawEngine::RawEngine(const InstanceFactory &factory) : AudioEngine(factory) {
  RequestInstance(0);
  WaitInstance();
  if (!Instance()) {
    LOG_CONSOLE(plog::error) << "Failed to create instance";
    return;
  }
  chunkBytes_ =
      std::size_t{lumatrek_GetProcessChunkFrames(Instance()->Process())} * 2 * sizeof(float);
  batchChunks_ = std::max<std::size_t>(1, kBatchBytes / chunkBytes_);
  input_.resize(batchChunks_ * chunkBytes_);
  output_.resize(batchChunks_ * chunkBytes_);
}

RawEngine::~RawEngine() = default;

int RawEngine::SetFds(int input, int output, int aux) {
  inputFd_ = input;
  outputFd_ = output;
  auxFd_ = aux;
  inputChunkPerCall_ = SizeOfCallsShows(input);
  outputChunkPerCall_ = SizeOfCallsShows(output);
  auxChunkPerCall_ = SizeOfCallsShows(aux);
  return 0;
}

void RawEngine::SetAuxOutput(float *buffer, std::uint32_t floatsPerChunk) {
  auxBuffer_ = buffer;
  auxFloatsPerChunk_ = floatsPerChunk;
  aux_.resize(batchChunks_ * floatsPerChunk * sizeof(float));
}

int RawEngine::Run(QuitFlag *quit) {
  if (!Instance()) {
    return -1;
  }
  ProcessHandle process = Instance()->Process();
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  const std::size_t auxBytes = std::size_t{auxFloatsPerChunk_} * sizeof(float);
  const bool writeOutput = outputFd_ >= 0;
  // With no auxiliary floats there is nothing to write, and no call is made.
  const bool writeAux = auxFd_ >= 0 && auxBytes != 0;

  // Bytes in input_; what is left after the complete chunks is the start of the next chunk.
  std::size_t have = 0;
  while (!QuitRequested(*quit)) {
    // A read returns what is there without waiting for the batch to fill, so a slow live
    // producer's chunks are processed and written as soon as they are complete.
    const std::size_t room = inputChunkPerCall_ ? chunkBytes_ - have : input_.size() - have;
    const ssize_t n = read(inputFd_, input_.data() + have, room);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return 0;
    }
    // A quit that comes while reading drops what the read brought, complete chunks included,
    // so that a stop during a read never processes or writes anything more.
    if (QuitRequested(*quit)) {
      return 0;
    }
    if (n < 0) {
      continue;
    }
    have += static_cast<std::size_t>(n);

    // The library's interface promises nothing about memory other than its own one-chunk
    // buffers (their alignment, for one), so each chunk is copied through them; two copies of
    // a chunk cost little beside a system call.
    const std::size_t complete = have / chunkBytes_;
    std::size_t processed = 0;
    while (processed < complete) {
      std::memcpy(in, input_.data() + processed * chunkBytes_, chunkBytes_);
      lumatrek_ProcessAudio(process, in, out);
      if (writeOutput) {
        std::memcpy(output_.data() + processed * chunkBytes_, out, chunkBytes_);
      }
      if (writeAux) {
        std::memcpy(aux_.data() + processed * auxBytes, auxBuffer_, auxBytes);
      }
      ++processed;
      // A quit between chunks stops before the next one; those done so far still go out.
      if (QuitRequested(*quit)) {
        break;
      }
    }
    if (writeOutput) {
      WriteChunks(outputFd_, output_.data(), chunkBytes_, processed, outputChunkPerCall_, *quit);
    }
    if (writeAux) {
      WriteChunks(auxFd_, aux_.data(), auxBytes, processed, auxChunkPerCall_, *quit);
    }

    const std::size_t used = processed * chunkBytes_;
    std::memmove(input_.data(), input_.data() + used, have - used);
    have -= used;
  }
  return 0;
}

} // namespace engine
