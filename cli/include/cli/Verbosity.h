#pragma once

#include <optional>

namespace cli {

// PROC_VERB: exactly "-v" to "-vvvvvv" give the verbosities 5 to 10; any other text nothing
// (the caller warns and keeps its verbosity).
std::optional<int> VerbosityFromText(const char *text);

} // namespace cli
