#pragma once

#include "webfront/Settings.h"

#include "lumatrek.h"

#include <cstdint>
#include <optional>

namespace webfront {

// The JSON port handed to the library. The library takes a 16-bit port: a larger setting
// would otherwise wrap to an unrelated port (70000 to 4464), so it becomes 0, which no
// instance listens on and which the console reports as unreachable.
std::uint16_t JsonPortFor(std::uint32_t processingPort) noexcept;

// The library's web server for the remote instance, started with the settings' ports,
// address and parameters (each logged at VERB3 before it is passed on); then one line per
// non-zero listening port on whether it came up. A port that did not come up does not stop
// the program. The handle is passed on as the library gives it; empty only when no parameter
// set could be made.
std::optional<WebserverHandle> StartRemoteWebserver(const Settings &settings);

} // namespace webfront
