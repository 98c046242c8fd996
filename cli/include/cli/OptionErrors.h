#pragma once

#include "cli/KeyValue.h"

#include <ostream>

namespace cli {

// Writes " option X is unknown" and a line end, after getopt_long's own diagnostic, for an
// option not in the table or one missing its argument. An unknown long option reports no
// letter (optopt 0), and then none is written rather than a zero byte.
void ReportUnknownOption(std::ostream &err, int optopt);

// Appends the pair of a key=value option (split as SplitKeyValue does). False, after writing
// " option X needs key=value format" and a line end, when the argument has no "=".
[[nodiscard]] bool AddKeyValueOption(char letter, const char *argument, KeyValueList &list,
                                     std::ostream &err);

} // namespace cli
