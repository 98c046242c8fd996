/*
 * Parses option arguments for ports and addresses after skipping leading whitespace. Both parsers
 * leave the target untouched when the argument is empty or only blanks, so an earlier value
 * survives.
 */
#include "webfront/OptionText.h"

#include <cctype>
#include <limits>

namespace webfront {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char *SkipSpace(const char *text) {
  while (IsSpace(*text)) {
    ++text;
  }
  return text;
}

} // namespace

// Reads leading decimal digits and stops at the first other character, saturating at the 32-bit
// maximum: "5011x" gives 5011, "abc" and "-5" give 0, and "99999999999" gives 4294967295.
void ReadPortOption(const char *argument, std::uint32_t &port) {
  const char *text = SkipSpace(argument);
  if (*text == '\0') {
    return;
  }
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  for (; IsDigit(*text); ++text) {
    // Once past the limit the value stays there, however many digits follow.
    value = value > kLimit ? value : value * 10 + static_cast<std::uint64_t>(*text - '0');
  }
  port = static_cast<std::uint32_t>(value > kLimit ? kLimit : value);
}

void ReadAddressOption(const char *argument, std::string &address) {
  const char *begin = SkipSpace(argument);
  const char *end = begin;
  while (*end != '\0' && !IsSpace(*end)) {
    ++end;
  }
  if (begin != end) {
    address.assign(begin, end);
  }
}

} // namespace webfront
