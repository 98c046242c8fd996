/*
 * Writes option diagnostics to the given stream, and appends key=value options to a list while
 * refusing arguments that have no equals sign.
 */
#include "cli/OptionErrors.h"

namespace cli {

void ReportUnknownOption(std::ostream &err, int optopt) {
  err << " option ";
  if (optopt != 0) {
    // The cast makes the stream write the letter rather than its numeric code.
    err << static_cast<char>(optopt);
  }
  err << " is unknown" << std::endl;
}

bool AddKeyValueOption(char letter, const char *argument, KeyValueList &list, std::ostream &err) {
  std::optional<KeyValue> pair = SplitKeyValue(argument);
  if (!pair) {
    err << " option " << letter << " needs key=value format" << std::endl;
    return false;
  }
  list.push_back(std::move(*pair));
  return true;
}

} // namespace cli
