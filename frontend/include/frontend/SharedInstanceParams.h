#pragma once

#include "frontend/SharedSettings.h"

#include "engine/InstanceParams.h"

namespace frontend {

// The record a processing instance is created from, with the shared settings in it. The
// fields that only rtpproc sets keep their defaults, which leave rtpproc's own steps of the
// creation out: the chunk follows the factory's hint (the quantum, the period).
engine::InstanceParams MakeInstanceParams(const SharedSettings &settings);

} // namespace frontend
