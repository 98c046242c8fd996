#pragma once

#include <getopt.h>

#include <span>
#include <string>

namespace cli {

// The short-option string for getopt_long, built from the long-option table (without its
// terminating zero entry): each entry's letter followed by one ":" per required argument
// ("::" when optional).
std::string BuildShortOptions(std::span<const option> table);

} // namespace cli
