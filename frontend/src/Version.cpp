/*
 * Builds the version line from the library's version text, with an empty text when the library
 * gives null.
 */
#include "frontend/Version.h"

#include "lumatrek.h"

namespace frontend {

std::string VersionLine() {
  const char *version = lumatrek_GetVersion();
  return std::string("TARNIX LUMATREK.ZT Version ") + (version != nullptr ? version : "");
}

} // namespace frontend
