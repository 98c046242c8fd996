#pragma once

#include "engine/AudioEngine.h"
#include "engine/InstanceFactory.h"
#include "engine/SendDeadline.h"
#include "rtpproc/ProcessorSettings.h"

#include <cstdint>
#include <memory>

namespace rtpproc {

// The auxiliary output the instance creation activated (floats 0: none).
struct AuxOutput {
  float *buffer = nullptr;
  std::uint32_t floats = 0;
};

// Makes the engine of the settings' mode with its first instance and configures it: raw
// audio on standard input and output (or only the auxiliary output on standard output), the
// test signal, or the RTP stream (outputPayloadType 0 = as received). Empty after an ERROR
// line when the configuration is refused or the engine cannot be made; the engine and its
// instance are gone by then. aux is read once the first instance exists. The RTP engine sends
// only before sendDeadline when one is given (it must outlive the engine).
std::shared_ptr<engine::AudioEngine> CreateEngine(const ProcessorSettings &settings,
                                                  std::uint8_t outputPayloadType,
                                                  const engine::InstanceFactory &factory,
                                                  const AuxOutput &aux,
                                                  const engine::SendDeadline *sendDeadline);

} // namespace rtpproc
