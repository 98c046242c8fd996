#pragma once

// The web console logs through the library's logger callback, at the library's severities.

#include "Internal.h"
#include "Severity.h"

#include <string>

namespace lumatrek::web {

using detail::kError;
using detail::kInfo;
using detail::kVerb;
using detail::kWarn;

inline void Log(int severity, const std::string &text) { detail::LogLine(severity, text); }

} // namespace lumatrek::web
