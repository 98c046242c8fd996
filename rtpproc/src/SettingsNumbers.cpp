/*
 * Reads a decimal number as strtol does; any trailing text is ignored.
 */
#include "rtpproc/SettingsNumbers.h"

#include <cstdlib>

namespace rtpproc {

long EnvironmentNumber(const char *text) { return std::strtol(text, nullptr, 10); }

} // namespace rtpproc
