// Preloaded into a program by the tests: counts the processing calls it makes and writes the
// counts when the process ends.
//   PROCESS_COUNT_FILE: the number of lumatrek_ProcessAudio calls (interleaved), one line.
//   PLANAR_COUNT_FILE:  "calls runs shortest longest" for lumatrek_ProcessAudio_Planar, where
//                       a run is a sequence of calls each on the chunk right after the previous
//                       call's (a host that processes a buffer of n chunks in place makes one
//                       run of n calls per buffer).
// The planar counters are touched only by the thread that processes (one at a time) and read
// at exit, after the program has stopped that thread.

#include "lumatrek.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long> gCalls{0};

struct PlanarRuns {
  unsigned long calls = 0;
  unsigned long runs = 0;
  unsigned long shortest = 0;
  unsigned long longest = 0;
  unsigned long current = 0;
  const float *expectedNext = nullptr;

  void EndRun() {
    if (current == 0) {
      return;
    }
    ++runs;
    shortest = (shortest == 0 || current < shortest) ? current : shortest;
    longest = current > longest ? current : longest;
    current = 0;
  }
};
PlanarRuns gPlanar;

using ProcessAudioFunction = void (*)(ProcessHandle, const float *, float *);
using ProcessPlanarFunction = void (*)(ProcessHandle, const float *const[2], float *const[2]);
using ChunkFramesFunction = unsigned (*)(ProcessHandle);

void WriteFile(const char *variable, const char *format, unsigned long a, unsigned long b = 0,
               unsigned long c = 0, unsigned long d = 0) {
  if (const char *path = std::getenv(variable)) {
    if (FILE *file = std::fopen(path, "w")) {
      std::fprintf(file, format, a, b, c, d);
      std::fclose(file);
    }
  }
}

__attribute__((destructor)) void WriteCounts() {
  WriteFile("PROCESS_COUNT_FILE", "%lu\n", gCalls.load());
  gPlanar.EndRun();
  WriteFile("PLANAR_COUNT_FILE", "%lu %lu %lu %lu\n", gPlanar.calls, gPlanar.runs, gPlanar.shortest,
            gPlanar.longest);
}

} // namespace

extern "C" void lumatrek_ProcessAudio(ProcessHandle process, const float *in, float *out) {
  static const auto next =
      reinterpret_cast<ProcessAudioFunction>(dlsym(RTLD_NEXT, "lumatrek_ProcessAudio"));
  gCalls.fetch_add(1, std::memory_order_relaxed);
  next(process, in, out);
}

extern "C" void lumatrek_ProcessAudio_Planar(ProcessHandle process, const float *const in[2],
                                             float *const out[2]) {
  static const auto next =
      reinterpret_cast<ProcessPlanarFunction>(dlsym(RTLD_NEXT, "lumatrek_ProcessAudio_Planar"));
  static const auto chunkFrames =
      reinterpret_cast<ChunkFramesFunction>(dlsym(RTLD_DEFAULT, "lumatrek_GetProcessChunkFrames"));
  ++gPlanar.calls;
  if (in[0] != gPlanar.expectedNext) {
    gPlanar.EndRun();
  }
  ++gPlanar.current;
  gPlanar.expectedNext = in[0] + chunkFrames(process);
  next(process, in, out);
}
