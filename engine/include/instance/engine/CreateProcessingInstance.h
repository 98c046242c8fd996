#pragma once

#include "engine/InstanceParams.h"
#include "engine/ProcessingInstance.h"

#include <cstdint>
#include <memory>

namespace engine {

// Source of the library's usable chunk sizes: a list ending in 0. Tests give their own.
using ChunkSizeList = const unsigned *(*)();

// Frames per chunk for the target T: T itself when the library offers it, else the last
// offered size below T that divides it, else the first offered multiple of T above it, else
// 64 (for the library's ascending list: the largest divider, then the smallest multiple).
// T 0 takes 64 without reading the list. Logs its choice at INFO on the console logger.
unsigned ChooseFramesPerChunk(unsigned target,
                              ChunkSizeList sizes = lumatrek_GetPossibleChunkSizeInFrames);

// Creates a ready ProcessingInstance: chunk chosen from the configured frames or the hint,
// parameters and metadata given, beforeProcessCreated, process started, update thread
// serving, web server up when a port is asked for; then, where the params ask for them, the
// metadata listing and the auxiliary outputs, and onInstanceCreated. Returns empty after a
// FATAL line when a step fails, having torn down what existed. Throws std::bad_alloc when the
// library cannot make a parameter set, the platform's error when the update thread cannot
// start, and what a hook throws. Blocks the calling thread for up to the library's readiness
// wait; logs through the console logger.
std::shared_ptr<ProcessingInstance>
CreateProcessingInstance(const InstanceParams &params, std::uint32_t framesHint,
                         ChunkSizeList sizes = lumatrek_GetPossibleChunkSizeInFrames);

} // namespace engine
