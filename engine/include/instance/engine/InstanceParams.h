#pragma once

#include "engine/KeyValueList.h"

#include <lumatrek.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace engine {

class ProcessingInstance;

// What a ProcessingInstance is created from. Each program fills one record at start-up and
// hands it to its InstanceFactory, which keeps its own copy and never changes it.
//
// Every step of the creation that only some programs take follows from a field of its own,
// and each such field's default leaves its step out. The fields marked "rtpproc" are set by
// rtpproc only: pwproc and jackproc leave them at their defaults and so get their variant of
// the creation (chunk from the hint, no "FILE_MODE", no metadata listing, no auxiliary
// outputs, no hooks).
struct InstanceParams {
  // rtpproc: where the creation writes the buffer and the floats per chunk of the activated
  // auxiliary output. They point at the caller's variables, also in copies of the record.
  float **auxBufferOut = nullptr;
  std::uint32_t *auxFloatsOut = nullptr;
  // rtpproc: frames per chunk asked for on the command line; 0 lets the factory's hint decide.
  std::uint16_t framesPerChunk = 0;
  // rtpproc: value of "FILE_MODE"; negative leaves it unset.
  std::int32_t fileModeSeconds = -1;
  std::string stateFilename; // "STATE_FILENAME"; empty = not sent
  std::string stateOnAir;    // "STATE_ONAIR"; empty = not sent
  bool storageReadOnly = false;
  bool stateReadOnly = false;
  KeyValueList parameters; // free parameters, sent in order
  KeyValueList metadata;   // metadata, given in order
  std::filesystem::path storePath;
  std::uint16_t jsonPort = 0; // 0 = no control port
  std::int32_t httpPort = 0;  // 0 = no HTTP listener
  std::int32_t httpsPort = 0; // 0 = no HTTPS listener
  bool auxRequested = false;  // rtpproc: auxName is to be activated (with setUpAuxiliaryOutputs)
  std::string auxName;        // rtpproc

  // rtpproc: once the instance runs, logs the library's metadata descriptions at VERB2.
  bool listMetadata = false;
  // rtpproc: once the instance runs, logs the library's auxiliary outputs at VERB2 and, when
  // auxRequested, activates the one named auxName and writes it through the out-pointers.
  bool setUpAuxiliaryOutputs = false;
  // rtpproc: called on the creating thread with the parameter set once the parameters and the
  // metadata are given, just before the process is created from it: the last point where a
  // parameter still counts. An exception from it fails the creation, as below.
  std::function<void(ParametersHandle)> beforeProcessCreated;
  // rtpproc: called with each new instance once it is complete (after the listings and the
  // auxiliary outputs), on the creating thread, before the creation returns it (this is where
  // the election attaches its health report). An exception from it fails the creation and
  // tears the instance down.
  std::function<void(const std::shared_ptr<ProcessingInstance> &)> onInstanceCreated;
};

} // namespace engine
