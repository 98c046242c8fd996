#include "rtpproc/InstanceSetup.h"

#include "rtpproc/LeaderState.h"

namespace rtpproc {

engine::InstanceParams MakeInstanceParams(const ProcessorSettings &s, float **auxBuffer,
                                          std::uint32_t *auxFloats) {
  engine::InstanceParams params;
  params.auxBufferOut = auxBuffer;
  params.auxFloatsOut = auxFloats;
  params.framesPerChunk = s.framesPerPacket;
  params.fileModeSeconds = s.durationSeconds;
  params.stateFilename = s.stateFilename;
  params.stateOnAir = s.stateOnAir;
  params.storageReadOnly = s.storageReadOnly;
  params.stateReadOnly = s.stateReadOnly;
  params.parameters = s.parameters;
  params.metadata = s.metadata;
  params.storePath = s.storePath;
  params.jsonPort = s.jsonPort;
  params.httpPort = s.httpPort;
  params.httpsPort = s.httpsPort;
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
