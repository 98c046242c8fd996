#pragma once

#include "rtpproc/ElectionSettings.h"
#include "rtpproc/ProcessorSettings.h"
#include "rtpproc/StartupMessages.h"

namespace rtpproc {

// Everything the settings stage of main fills.
struct ProgramSettings {
  ProcessorSettings processor;
  ElectionSettings election;
  StartupMessages startupMessages;
};

} // namespace rtpproc
