#pragma once

namespace rtp {

// A pipe that wakes a thread blocked in a transmitter's WaitForIncomingData: the waiting call
// polls the read end, SendAbortSignal writes one byte from any thread. Both ends are
// non-blocking and closed by the destructor.
class RTPAbortDescriptors {
public:
  RTPAbortDescriptors() = default;
  ~RTPAbortDescriptors();
  RTPAbortDescriptors(const RTPAbortDescriptors &) = delete;
  RTPAbortDescriptors &operator=(const RTPAbortDescriptors &) = delete;

  [[nodiscard]] int Init();
  void Destroy();
  bool IsInitialized() const { return readFd_ >= 0; }
  // Descriptor to poll for reading; -1 when not initialised.
  int GetAbortSocket() const { return readFd_; }
  // Safe from any thread and from a signal handler.
  int SendAbortSignal();
  // Consumes the pending signal bytes; never blocks.
  int ReadSignallingByte();

private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

} // namespace rtp
