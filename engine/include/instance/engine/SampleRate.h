#pragma once

namespace engine {

// The one rate the processing library runs at, in frames per second: every stream, port and
// client of the programs is set to it, and an auxiliary output's rate is a multiple of it.
inline constexpr int kSampleRate = 48000;

} // namespace engine
