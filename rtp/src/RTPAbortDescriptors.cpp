/*
 * Provides a self-pipe that wakes a wait on sockets from another thread. Init creates a
 * non-blocking, close-on-exec pipe. SendAbortSignal writes one byte to its write end, and
 * ReadSignallingByte drains the read end so the next wait blocks again. Destroy closes both ends
 * and sets them to -1.
 */
#include "rtp/RTPAbortDescriptors.h"

#include "rtp/RTPErrors.h"

#include <fcntl.h>
#include <unistd.h>

namespace rtp {

RTPAbortDescriptors::~RTPAbortDescriptors() { Destroy(); }

int RTPAbortDescriptors::Init() {
  if (IsInitialized()) {
    return ERR_RTP_ABORTDESC_ALREADYINIT;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return ERR_RTP_ABORTDESC_CANTCREATEPIPE;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  return 0;
}

void RTPAbortDescriptors::Destroy() {
  if (readFd_ >= 0) {
    close(readFd_);
  }
  if (writeFd_ >= 0) {
    close(writeFd_);
  }
  readFd_ = writeFd_ = -1;
}

int RTPAbortDescriptors::SendAbortSignal() {
  if (!IsInitialized()) {
    return ERR_RTP_ABORTDESC_NOTINIT;
  }
  const char byte = '*';
  // A full pipe already holds a pending signal, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = write(writeFd_, &byte, 1);
  return 0;
}

int RTPAbortDescriptors::ReadSignallingByte() {
  if (!IsInitialized()) {
    return ERR_RTP_ABORTDESC_NOTINIT;
  }
  char buffer[64];
  // The read end is non-blocking, so this loop ends with -1 once the pipe is empty instead of
  // hanging. Several signals sent before a drain therefore collapse into one wake-up.
  while (read(readFd_, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

} // namespace rtp
