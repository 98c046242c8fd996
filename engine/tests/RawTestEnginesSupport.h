#pragma once

#include "engine/InstanceFactory.h"

#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

#include <cstdint>
#include <string>

namespace enginetest {

using namespace engine;

// What rtpproc hands the raw and test engines: real library instances in a storage directory
// of their own, without network ports, and the auxiliary output written back to the fixture.
struct StreamInstanceFixture {
  testsupport::TempDir store;
  testsupport::LogCapture<0> console;
  testsupport::LogCapture<1> realtime;
  float *auxBuffer = nullptr;
  std::uint32_t auxFloats = 0;

  InstanceFactory Factory(std::uint16_t framesPerChunk = 0, const std::string &auxName = {}) {
    InstanceParams params;
    params.listMetadata = true;
    params.setUpAuxiliaryOutputs = true;
    params.storePath = store.Path();
    params.framesPerChunk = framesPerChunk;
    params.auxRequested = !auxName.empty();
    params.auxName = auxName;
    params.auxBufferOut = &auxBuffer;
    params.auxFloatsOut = &auxFloats;
    return MakeInstanceFactory(params);
  }
};

} // namespace enginetest
