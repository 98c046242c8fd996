#pragma once

#include "engine/AudioEngine.h"

#include <cstdint>

namespace engine {

// Feeds generated test signals (see TestSignal) through the processing as fast as it runs,
// for profiling, and throws the output away. rtpproc's test mode.
//
// The signals come in blocks of 64 frames, so the engine works only with an instance whose
// chunk is 64 frames (the hint it asks for, unless frames per chunk were configured); with
// any other chunk it refuses to run rather than fill the library's buffer wrongly.
//
// Threads: everything runs on the owner thread (rtpproc's main thread); only the quit flag is
// shared, set by a signal handler or another thread at any time.
class TestEngine final : public AudioEngine {
public:
  // Requests the first instance with the hint 64 and waits for it; logs ERROR
  // "Failed to create instance" when there is none.
  explicit TestEngine(const InstanceFactory &factory);
  ~TestEngine() override;

  // Chooses the signal. Returns 0; 1 after an ERROR line when the instance's chunk is not
  // the signal's block size.
  [[nodiscard]] int SetTestType(std::int32_t type);

  // Generates, processes and drops blocks for TESTING_SECONDS (default 10) seconds or until
  // *quit is set. Returns -1 without a usable instance, else 0.
  [[nodiscard]] int Run(QuitFlag *quit) override;

private:
  bool ChunkFits() const;

  std::int32_t testType_ = -1;
};

} // namespace engine
