/*
 * Runs the processing library on a generated test signal instead of received audio. The
 * constructor requests an instance sized to TestSignal's block and blocks until the worker
 * delivers it. SetTestType records which signal to generate and reports whether the instance's
 * chunk differs from that block. Run then fills, processes and advances one block at a time until
 * the signal's time reaches the test duration or a quit is requested, and the output is never
 * read. ChunkFits guards both, because the signal only comes in fixed blocks of kBlockFrames.
 */
#include "engine/TestEngine.h"

#include "engine/TestSignal.h"

#include <plog/Log.h>

#include <cstdlib>

namespace engine {

namespace {

constexpr float kDefaultSeconds = 10.0f;

// TESTING_SECONDS when set and not empty, read like strtol (no digits gives 0), in 64 bits
// so that 32-bit targets read what 64-bit ones do.
float TestSeconds() {
  const char *text = std::getenv("TESTING_SECONDS");
  if (text == nullptr || text[0] == '\0') {
    return kDefaultSeconds;
  }
  return static_cast<float>(std::strtoll(text, nullptr, 10));
}

// Types 1 to 4 match the cases in TestSignal::Fill, and any other type gets the sine text, just as
// Fill falls back to the sine.
const char *Announcement(std::int32_t type) {
  switch (type) {
  case 1:
    return " seconds audio (1s sine, silence)...";
  case 2:
    return " seconds audio (~1s silence, +/- stereo impulse level 2., silence)...";
  case 3:
    return " seconds audio (specific test lookahead)...";
  case 4:
    return " seconds audio (random)...";
  default:
    return " seconds audio (sine)...";
  }
}

// Looks at plog's logger of instance 0, which may not exist. The hint about TESTING_SECONDS is
// added only when that logger lets verbose5 through.
bool ConsoleShows(plog::Severity severity) {
  const plog::Logger<0> *console = plog::get<0>();
  return console != nullptr && console->checkSeverity(severity);
}

} // namespace

TestEngine::TestEngine(const InstanceFactory &factory) : AudioEngine(factory) {
  RequestInstance(TestSignal::kBlockFrames);
  WaitInstance();
  if (!Instance()) {
    LOG_CONSOLE(plog::error) << "Failed to create instance";
  }
}

TestEngine::~TestEngine() = default;

bool TestEngine::ChunkFits() const {
  const unsigned chunk = lumatrek_GetProcessChunkFrames(Instance()->Process());
  if (chunk == TestSignal::kBlockFrames) {
    return true;
  }
  LOG_CONSOLE(plog::error) << "Test mode generates blocks of " << TestSignal::kBlockFrames
                           << " frames, but the processing chunk is " << chunk
                           << " frames (do not set the frames with -f in test mode)";
  return false;
}

int TestEngine::SetTestType(std::int32_t type) {
  testType_ = type;
  // Returns 1 only when there is an instance and its chunk does not match. With no instance it
  // returns 0, and Run later fails with -1.
  return Instance() && !ChunkFits() ? 1 : 0;
}

int TestEngine::Run(QuitFlag *quit) {
  if (!Instance() || !ChunkFits()) {
    return -1;
  }
  const float seconds = TestSeconds();
  LOG_CONSOLE(plog::verbose) << " Test for " << seconds << Announcement(testType_)
                             << (ConsoleShows(plog::verbose5)
                                     ? " (use TESTING_SECONDS to change duration)"
                                     : "");

  ProcessHandle process = Instance()->Process();
  float *in = lumatrek_GetBufferIn(process);
  float *out = lumatrek_GetBufferOut(process);
  TestSignal signal(testType_);
  while (signal.Time() < seconds && !QuitRequested(*quit)) {
    signal.Fill(in);
    // Quit is checked again after Fill, so a quit that arrives while a block is being generated
    // skips the library call for that block.
    if (!QuitRequested(*quit)) {
      lumatrek_ProcessAudio(process, in, out);
    }
    signal.Advance();
  }
  return 0;
}

} // namespace engine
