// Preloaded into rtpproc by the tests: counts the processing calls the program makes and
// writes the count to the file named by PROCESS_COUNT_FILE when the process ends.

#include "lumatrek.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long> gCalls{0};

using ProcessAudioFunction = void (*)(ProcessHandle, const float *, float *);

__attribute__((destructor)) void WriteCount() {
  if (const char *path = std::getenv("PROCESS_COUNT_FILE")) {
    if (FILE *file = std::fopen(path, "w")) {
      std::fprintf(file, "%lu\n", gCalls.load());
      std::fclose(file);
    }
  }
}

} // namespace

extern "C" void lumatrek_ProcessAudio(ProcessHandle process, const float *in, float *out) {
  static const auto next =
      reinterpret_cast<ProcessAudioFunction>(dlsym(RTLD_NEXT, "lumatrek_ProcessAudio"));
  gCalls.fetch_add(1, std::memory_order_relaxed);
  next(process, in, out);
}
