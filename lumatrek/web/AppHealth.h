#pragma once

// Application health of each process, as its host last reported it. The web console's
// health path answers with it; Kubernetes probes and the leader election read it there.

#include "lumatrek.h"

#include <string>

namespace lumatrek::web {

struct AppHealth {
  int code = 200;
  std::string contentType = "text/plain; charset=UTF-8";
  std::string text = "OK";
};

// False (and nothing stored) for a code outside 200-599 or a content type that could not
// stand in an HTTP header.
bool SetAppHealth(ProcessHandle process, int code, const char *contentType, const char *text);

// The last health set for the process, or the default before the first call.
AppHealth AppHealthOf(ProcessHandle process);

// Drops what was stored for a process that is going away.
void ForgetAppHealth(ProcessHandle process);

} // namespace lumatrek::web
