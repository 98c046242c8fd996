#include "rtpproc/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace rtpproc {

namespace {

// True when fd was closed and now holds /dev/null.
bool Reopen(int fd) noexcept {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
    return false;
  }
  // The lowest free number is fd itself: the ones below it are open by now.
  const int opened = open("/dev/null", O_RDWR);
  if (opened >= 0 && opened != fd) {
    dup2(opened, fd);
    close(opened);
  }
  return true;
}

} // namespace

ClosedAtStart ReopenClosedStandardDescriptors() noexcept {
  ClosedAtStart closed;
  closed.input = Reopen(STDIN_FILENO);
  closed.output = Reopen(STDOUT_FILENO);
  closed.error = Reopen(STDERR_FILENO);
  return closed;
}

} // namespace rtpproc
