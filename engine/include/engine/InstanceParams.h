#pragma once

#include "engine/KeyValueList.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class ProcessingInstance;

// What a ProcessingInstance is created from. Each program fills one record at start-up and
// hands it to its InstanceFactory, which keeps its own copy and never changes it.
//
// rtpproc sets streamProcessor; pwproc and jackproc leave it false and ignore the fields
// marked "rtpproc", which the creation then never reads.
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
  bool auxRequested = false;  // rtpproc
  std::string auxName;        // rtpproc

  // The creation runs the steps only the stream processor has: the configured frames per
  // chunk, "FILE_MODE", the metadata listing, the auxiliary outputs and onInstanceCreated.
  bool streamProcessor = false;
  // rtpproc: called with each new instance once it is complete, on the creating thread, before
  // the creation returns it (this is where the election attaches its health report). An
  // exception from it fails the creation and tears the instance down.
  std::function<void(const std::shared_ptr<ProcessingInstance> &)> onInstanceCreated;
};
