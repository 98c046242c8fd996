#pragma once

#include <atomic>

namespace engine {

// Whether the "not supported" payload error has been written: one line per process, until a
// fallback payload type is accepted. Only the thread that runs the RTP engine touches it; the
// atomic costs nothing there and keeps several engines in one process (tests) well-defined.
inline std::atomic<bool> payloadErrorLogged{false};

} // namespace engine
