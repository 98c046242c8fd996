// The fixed audio format of the library and the chunk sizes a process may run with.
#include "lumatrek.h"

namespace {
// Ascending, ending in 0. Small sizes serve low-latency hosts, large ones PipeWire's bigger
// quanta, so that most quanta find a direct divider or multiple.
constexpr unsigned kChunkSizes[] = {16,  32,  48,  64,  96,   128,  192,
                                    256, 384, 512, 768, 1024, 2048, 0};
} // namespace

// Constants only: nothing here can throw, so these need no guard.
extern "C" {

unsigned lumatrek_GetSampleRate(void) { return 48000; }
unsigned lumatrek_GetChunkSizeInFrames(void) { return 64; }
unsigned lumatrek_GetChannelCount(void) { return 2; }
unsigned lumatrek_GetAudioInputCount(void) { return 1; }
unsigned lumatrek_GetAudioOutputCount(void) { return 1; }
const unsigned *lumatrek_GetPossibleChunkSizeInFrames(void) { return kChunkSizes; }
}
