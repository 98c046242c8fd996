#pragma once

#include <string>

namespace frontend {

// "TARNIX LUMATREK.ZT Version " and the library's version, without a line end: what -V prints,
// the first line of every help and the first line of every log.
std::string VersionLine();

} // namespace frontend
