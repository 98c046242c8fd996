#pragma once

#include "plog/Severity.h"

#include <cli/KeyValue.h>

#include <cstdint>
#include <string>

namespace frontend {

// Where the processing library keeps its state when neither STATE_DIR nor -D names a place.
inline constexpr const char *kDefaultStorePath = "/usr/share/tarnix/lumatrek";

// The JSON control port of a program that is given no port at all (no JSON, HTTP or HTTPS
// port), which could not be reached otherwise; webfront looks for it there by default.
inline constexpr std::uint16_t kDefaultJsonPort = 5010;

// The settings every audio program takes from the shared variables and options, and hands to
// each processing instance it creates. Each program's own settings record derives from it.
struct SharedSettings {
  std::string storePath = kDefaultStorePath; // STATE_DIR, -D
  // PROC_PORT, -j; kDefaultJsonPort once start-up is over, when no port at all was given
  std::uint16_t jsonPort = 0;
  std::int32_t httpPort = 0;             // HTTP_PORT, -w; 0: no HTTP server
  std::int32_t httpsPort = 0;            // HTTPS_PORT, -s; 0: no HTTPS server
  plog::Severity verbosity = plog::info; // PROC_VERB, -v
  std::string stateFilename;             // -N
  std::string stateOnAir;                // -O
  bool storageReadOnly = false;          // -R
  bool stateReadOnly = false;            // --statero, under a letter of the program's own
  cli::KeyValueList parameters;          // -a
  cli::KeyValueList metadata;            // -m
};

} // namespace frontend
