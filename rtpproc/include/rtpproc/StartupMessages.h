#pragma once

#include <string>
#include <vector>

namespace rtpproc {

// Texts collected while the environment and the addresses are read; main logs them in
// order once the final verbosity is known.
using StartupMessages = std::vector<std::string>;

} // namespace rtpproc
