/*
 * Builds the engine's instance parameters from the processor settings. It starts from the shared
 * front-end defaults and adds the auxiliary-output pointers, chunk size, file-mode duration and
 * metadata flags. While leader election is on, it also sets a creation hook that hands each new
 * instance to the leader state.
 */
#include "rtpproc/InstanceSetup.h"

#include "frontend/SharedInstanceParams.h"
#include "rtpproc/LeaderState.h"

namespace rtpproc {

engine::InstanceParams MakeInstanceParams(const ProcessorSettings &s, float **auxBuffer,
                                          std::uint32_t *auxFloats) {
  engine::InstanceParams params = frontend::MakeInstanceParams(s);
  // The instance creation writes the auxiliary buffer and its float count through these two
  // pointers, so the caller's storage has to stay alive until that creation is done.
  params.auxBufferOut = auxBuffer;
  params.auxFloatsOut = auxFloats;
  params.framesPerChunk = s.framesPerPacket;
  params.fileModeSeconds = s.durationSeconds;
  params.auxRequested = s.auxRequested;
  params.auxName = s.auxName;
  params.listMetadata = true;
  params.setUpAuxiliaryOutputs = true;
  if (TheLeaderState().ElectionOn()) {
    // Each new instance reports the election state as its health from the start.
    params.onInstanceCreated = [](const std::shared_ptr<engine::ProcessingInstance> &instance) {
      TheLeaderState().AttachInstance(instance);
    };
  }
  return params;
}

} // namespace rtpproc
