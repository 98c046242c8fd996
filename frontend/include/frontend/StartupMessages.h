#pragma once

#include <string>
#include <vector>

namespace frontend {

// Texts collected while the environment (and, in rtpproc, the addresses) are read; logged in
// order at VERB2 once the final verbosity is known, right after the version line.
using StartupMessages = std::vector<std::string>;

} // namespace frontend
