#pragma once

namespace rtpproc {

// Which of the standard descriptors were closed when the process started.
struct ClosedAtStart {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no descriptor the
// program opens later (a socket, an eventfd) takes that number and gets what is written to
// standard output or error, or read from standard input. Call it first thing.
ClosedAtStart ReopenClosedStandardDescriptors() noexcept;

} // namespace rtpproc
