#pragma once

#include "frontend/StartupMessages.h"
#include "rtpproc/ElectionSettings.h"
#include "rtpproc/ProcessorSettings.h"

namespace rtpproc {

// Everything the settings stage of main fills.
struct ProgramSettings {
  ProcessorSettings processor;
  ElectionSettings election;
  frontend::StartupMessages startupMessages;
};

} // namespace rtpproc
