#pragma once

#include <cstdint>
#include <string>

namespace webfront {

// webfront reads its option arguments in its own way: an empty or all-blank argument leaves
// the setting as it was, where the other programs would read it as 0 or as an empty text.

// Leading white space skipped, then the decimal digits that follow (text after them is
// ignored); no digits give 0, a number beyond 32 bits gives the 32-bit limit.
void ReadPortOption(const char *argument, std::uint32_t &port);

// The first white-space-delimited word of the argument.
void ReadAddressOption(const char *argument, std::string &address);

} // namespace webfront
