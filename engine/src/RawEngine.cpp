#include "engine/RawEngine.h"

#include <plog/Log.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace engine {

namespace {

// The longest a wait for input or output lasts before the quit flag is looked at again: a
// quit that comes from a thread other than this one (a signal taken by another thread, the
// election) interrupts no system call here.
constexpr int kWaitMs = 1000;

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

// Waits until fd is ready for the event (or reports an error or hang-up, which the call that
// follows finds out about) or the quit flag is set. True when ready.
bool AwaitReady(int fd, short event, const QuitFlag &quit) noexcept {
  while (!QuitRequested(quit)) {
    pollfd wait{fd, event, 0};
    const int ready = poll(&wait, 1, kWaitMs);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return true; // let the read or write report it
    }
  }
  return false;
}

} // namespace

RawEngine::Output RawEngine::Output::For(int fd) noexcept {
  Output output;
  output.fd = fd;
  if (fd < 0) {
    return output;
  }
  output.chunkPerCall = SizeOfCallsShows(fd);
  int type = 0;
  socklen_t length = sizeof type;
  output.socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
  struct stat status {};
  const int flags = fcntl(fd, F_GETFL);
  // A blocking pipe takes a write of up to PIPE_BUF bytes without blocking once poll finds
  // room; a longer one could block halfway when the reader stops.
  output.pipeBufferPieces = !output.socket && fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
                            flags >= 0 && (flags & O_NONBLOCK) == 0 && !output.chunkPerCall;
  return output;
}

// Writes count chunks of chunkBytes each, in as few calls as the descriptor allows. A reader
// sees frames, so once part of a chunk is out the rest must follow, or every later frame
// would be read shifted: a full output is waited for (poll, so that a quit is seen within a
// second), never dropped. An error other than a full output is the output's end (a closed
// pipe, a full disk, a descriptor not open for writing): it will not write again.
RawEngine::WriteResult RawEngine::WriteChunks(const Output &output, const unsigned char *data,
                                              std::size_t chunkBytes, std::size_t count,
                                              const QuitFlag &quit) noexcept {
  const std::size_t total = chunkBytes * count;
  std::size_t done = 0;
  while (done < total) {
    if (!AwaitReady(output.fd, POLLOUT, quit)) {
      return WriteResult::Quit;
    }
    std::size_t piece = total - done;
    if (output.chunkPerCall) {
      piece = (done / chunkBytes + 1) * chunkBytes - done;
    } else if (output.pipeBufferPieces) {
      piece = std::min<std::size_t>(piece, PIPE_BUF);
    }
    // A socket is never waited on inside the call, and its peer's end raises no SIGPIPE.
    const ssize_t n = output.socket
                          ? send(output.fd, data + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : write(output.fd, data + done, piece);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return WriteResult::Failed;
    }
  }
  return WriteResult::Written;
}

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
  outputFd_ = Output::For(output);
  auxFd_ = Output::For(aux);
  inputChunkPerCall_ = SizeOfCallsShows(input);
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
  const bool writeOutput = outputFd_.fd >= 0;
  // With no auxiliary floats there is nothing to write, and no call is made.
  const bool writeAux = auxFd_.fd >= 0 && auxBytes != 0;
  if (QuitRequested(*quit)) {
    return 0;
  }
  if (inputFd_ < 0) {
    LOG_RT(plog::error) << "Failed to read audio input"; // nothing to read from
    return -1;
  }

  // Bytes in input_; what is left after the complete chunks is the start of the next chunk.
  std::size_t have = 0;
  while (!QuitRequested(*quit)) {
    // A read returns what is there without waiting for the batch to fill, so a slow live
    // producer's chunks are processed and written as soon as they are complete. The wait
    // before it keeps a non-blocking input from spinning and lets a quit be seen.
    if (!AwaitReady(inputFd_, POLLIN, *quit)) {
      return 0;
    }
    const std::size_t room = inputChunkPerCall_ ? chunkBytes_ - have : input_.size() - have;
    const ssize_t n = read(inputFd_, input_.data() + have, room);
    if (n == 0) {
      return 0; // the end of the input
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      LOG_RT(plog::error) << "Failed to read audio input";
      return -1;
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
    WriteResult result = WriteResult::Written;
    if (writeOutput) {
      result = WriteChunks(outputFd_, output_.data(), chunkBytes_, processed, *quit);
    }
    if (writeAux && result == WriteResult::Written) {
      result = WriteChunks(auxFd_, aux_.data(), auxBytes, processed, *quit);
    }
    if (result == WriteResult::Quit) {
      return 0;
    }
    if (result == WriteResult::Failed) {
      LOG_RT(plog::error) << "Failed to write audio output";
      return -1;
    }

    const std::size_t used = processed * chunkBytes_;
    std::memmove(input_.data(), input_.data() + used, have - used);
    have -= used;
  }
  return 0;
}

} // namespace engine
