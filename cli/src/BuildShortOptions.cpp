/*
 * Builds getopt_long's short-option string by walking the long-option rows in order, writing one
 * letter per row.
 */
#include "cli/BuildShortOptions.h"

namespace cli {

std::string BuildShortOptions(std::span<const option> table) {
  std::string text;
  for (const option &entry : table) {
    text += static_cast<char>(entry.val);
    if (entry.has_arg == required_argument) {
      text += ':';
    } else if (entry.has_arg == optional_argument) {
      text += "::";
    }
  }
  return text;
}

} // namespace cli
