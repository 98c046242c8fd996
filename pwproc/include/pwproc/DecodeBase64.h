#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pwproc {

// Decodes base64 in the standard alphabet (RFC 4648). Line feeds, carriage returns and blanks
// are skipped; the first other character outside the alphabet ("=" included) ends the text;
// bits that do not fill a last byte are dropped.
std::vector<std::uint8_t> DecodeBase64(std::string_view text);

} // namespace pwproc
