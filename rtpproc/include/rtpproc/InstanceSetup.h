#pragma once

#include "engine/InstanceParams.h"
#include "rtpproc/ProcessorSettings.h"

#include <cstdint>

namespace rtpproc {

// The record every processing instance of this run is created from. The instance creation
// writes the activated auxiliary output's buffer and floats per chunk through auxBuffer and
// auxFloats, which must outlive every factory made from the record. With the election on
// (set up before), each instance is attached to the program's LeaderState once it is made.
engine::InstanceParams MakeInstanceParams(const ProcessorSettings &settings, float **auxBuffer,
                                          std::uint32_t *auxFloats);

} // namespace rtpproc
