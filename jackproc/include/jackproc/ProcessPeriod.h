#pragma once

#include <lumatrek.h>

#include <cstdint>

namespace jackproc {

// The library's planar processing of one chunk; tests give their own.
using ProcessChunk = void (*)(ProcessHandle process, const float *const in[2], float *const out[2]);

// Real-time thread (JACK's process thread): the whole JACK-free work of one period. Runs
// processChunk frames / chunk times, in place on the port buffers, each call on the next chunk
// of all four. A period that is not a multiple of the chunk is not processed: it logs
// "JACK bad number of frames " on the real-time logger and writes silence to both outputs,
// which would otherwise carry whatever they last held. No lock, no system call, and no
// allocation once the thread has logged before.
void ProcessPeriod(ProcessHandle process, unsigned chunk, std::uint32_t frames,
                   const float *const in[2], float *const out[2],
                   ProcessChunk processChunk = lumatrek_ProcessAudio_Planar) noexcept;

} // namespace jackproc
