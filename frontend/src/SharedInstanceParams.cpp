/*
 * Copies the storage, state, parameter, metadata and port settings into the engine's instance
 * parameters. Fields not copied keep the defaults of InstanceParams.
 */
#include "frontend/SharedInstanceParams.h"

namespace frontend {

engine::InstanceParams MakeInstanceParams(const SharedSettings &s) {
  engine::InstanceParams params;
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
  return params;
}

} // namespace frontend
