#pragma once

#include "frontend/SharedSettings.h"
#include "frontend/StartupMessages.h"

#include <cli/SettingsIo.h>

namespace frontend {

// Reads STATE_DIR (whenever it is present, also when empty), then PROC_PORT, HTTP_PORT,
// HTTPS_PORT and PROC_VERB (each only when set: present and not empty), in this order, and
// appends one start-up text for each of the last four it takes. The ports are environment
// numbers (cli/Numbers.h); a PROC_VERB other than "-v" to "-vvvvvv" is logged at WARN at once
// and gives INFO. STATE_DIR leaves no text, so where a program reads these among its own
// variables shows only in the order of the texts.
void ReadSharedEnvironment(SharedSettings &settings, StartupMessages &messages,
                           const cli::EnvLookup &env);

} // namespace frontend
