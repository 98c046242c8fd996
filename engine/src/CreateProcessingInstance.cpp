/*
 * Builds a ProcessingInstance for the processing library and returns it, or nullptr when a
 * start-up step fails. CreateProcessingInstance picks the chunk size, then drives InstanceBuilder
 * through a fixed order: make and fill the parameter set, hold metadata until the process exists,
 * run the caller's hook on the parameter set, then start the process, the update thread and the
 * web server. A failed step leaves the half-built instance to its shared_ptr, whose destruction
 * tears down what was started. Metadata listing, auxiliary outputs and the onInstanceCreated hook
 * run only after every start-up step succeeded.
 */
#include "engine/CreateProcessingInstance.h"
#include "engine/SampleRate.h"

#include <plog/Log.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace engine {

namespace impl {

// Fills in a ProcessingInstance step by step. Any step that fails returns false after its
// FATAL line; the caller then drops the instance, whose destructor tears down what exists.
class InstanceBuilder {
public:
  InstanceBuilder(const InstanceParams &params, ProcessingInstance &instance, unsigned chunk)
      : params_(params), instance_(instance), chunk_(chunk) {}

  // Unlike the later steps, a failure here throws std::bad_alloc instead of returning false, so it
  // leaves CreateProcessingInstance as an exception.
  void NewParameterSet() {
    instance_.parameterSet_ = lumatrek_NewParameters();
    if (instance_.parameterSet_ == nullptr) {
      throw std::bad_alloc();
    }
  }

  void SetParameters() {
    ParametersHandle set = instance_.parameterSet_;
    // A negative value means not set; 0 is still passed on, e.g. 30 becomes "30".
    if (params_.fileModeSeconds >= 0) {
      lumatrek_SetParameter(set, "FILE_MODE", std::to_string(params_.fileModeSeconds).c_str());
    }
    if (!params_.stateFilename.empty()) {
      lumatrek_SetParameter(set, "STATE_FILENAME", params_.stateFilename.c_str());
    }
    if (!params_.stateOnAir.empty()) {
      lumatrek_SetParameter(set, "STATE_ONAIR", params_.stateOnAir.c_str());
    }
    if (params_.storageReadOnly) {
      lumatrek_SetParameter(set, "STORAGE_RO", "1");
    }
    if (params_.stateReadOnly) {
      lumatrek_SetParameter(set, "STATE_RO", "1");
    }
    // The free-form parameters go in after the named ones.
    for (const auto &[key, value] : params_.parameters) {
      LOG_CONSOLE(plog::verbose3) << "Adding parameter " << key << "=" << value;
      lumatrek_SetParameter(set, key.c_str(), value.c_str());
    }
  }

  // The process does not exist yet when the metadata is given, so it waits until then.
  void AddMetadata() {
    for (const auto &[key, value] : params_.metadata) {
      LOG_CONSOLE(plog::verbose3) << "Adding metadata " << key << "=" << value;
      if (instance_.process_ != nullptr) {
        lumatrek_SetMetadata(instance_.process_, key.c_str(), value.c_str());
      } else {
        instance_.pendingMetadata_.emplace_back(key, value);
      }
    }
  }

  void BeforeProcessCreated() {
    if (params_.beforeProcessCreated) {
      params_.beforeProcessCreated(instance_.parameterSet_);
    }
  }

  bool StartProcess() {
    const std::string storePath = params_.storePath.string();
    // The chosen chunk is handed to the library here; the process handle is stored before it is
    // checked, so a null result leaves nothing to tear down.
    instance_.process_ = lumatrek_InitProcess3(storePath.c_str(), instance_.parameterSet_, chunk_);
    if (instance_.process_ == nullptr) {
      LOG_CONSOLE(plog::fatal) << "Error creating the process, aborting";
      return false;
    }
    // Metadata that AddMetadata queued because no process existed yet is applied now, then dropped
    // so it is never applied twice.
    for (const auto &[key, value] : instance_.pendingMetadata_) {
      lumatrek_SetMetadata(instance_.process_, key.c_str(), value.c_str());
    }
    instance_.pendingMetadata_.clear();
    return true;
  }

  bool StartUpdateThread() {
    // The thread object is stored in the instance before the wait, so it still exists for the
    // teardown to deal with if the wait fails; a negative result counts as failure.
    instance_.updateThread_ = std::thread(RunUpdateThread, &instance_, params_.jsonPort);
    if (lumatrek_WaitUpdateThreadReady(instance_.process_, 5000) < 0) {
      LOG_CONSOLE(plog::fatal) << "Error creating the process, aborting";
      return false;
    }
    return true;
  }

  bool StartWebserver() {
    if (params_.httpPort == 0 && params_.httpsPort == 0) {
      return true;
    }
    // Kept at once, so that the teardown stops a server that came up only in part.
    instance_.webserver_ =
        lumatrek_Webserver(params_.httpPort, params_.httpsPort, instance_.process_);
    // Bit 1 of the status goes with the HTTP port and bit 2 with the HTTPS port; a port of 0 needs
    // no bit. With both ports set and a status of 1, the web server counts as failed.
    bool up = instance_.webserver_ != -1;
    if (up) {
      const int status = lumatrek_Webserver_Status(instance_.webserver_);
      up = (params_.httpPort == 0 || (status & 1) != 0) &&
           (params_.httpsPort == 0 || (status & 2) != 0);
    }
    if (!up) {
      LOG_CONSOLE(plog::fatal) << "Error starting web server, aborting";
    }
    return up;
  }

  void ListMetadata() {
    const KeyValueList infos = ReadMetadataInfos(instance_);
    LOG_CONSOLE(plog::verbose2) << "Supported metadata:";
    for (const auto &[name, description] : infos) {
      LOG_CONSOLE(plog::verbose2) << name << ": " << description;
    }
  }

  void SetUpAuxiliaryOutputs() {
    const std::vector<AuxOutput> outputs = ReadAuxiliaryOutputs();
    if (outputs.empty()) {
      return;
    }
    LOG_CONSOLE(plog::verbose2) << "Supported auxiliary outputs:";
    for (const AuxOutput &output : outputs) {
      LOG_CONSOLE(plog::verbose2) << " + " << output.name << "[" << output.description << "] "
                                  << output.channels << "-ch @" << output.sampleRate
                                  << "Hz ptr=" << static_cast<const void *>(output.buffer);
      // An output is activated only when one was requested and its name matches exactly.
      if (params_.auxRequested && output.name == params_.auxName) {
        Activate(output);
      }
    }
  }

private:
  struct AuxOutput {
    std::string name;
    std::string description;
    unsigned sampleRate;
    unsigned channels;
    float *buffer;
  };

  std::vector<AuxOutput> ReadAuxiliaryOutputs() {
    std::vector<AuxOutput> outputs;
    AuxiliaryAudioOutputInfo **infos = lumatrek_GetAuxiliaryAudioOutputInfos(instance_.process_);
    if (infos == nullptr) {
      return outputs;
    }
    // The library's list is freed with its own free function on every way out of this method,
    // after the names are copied into strings; only the buffer pointer is kept as it is.
    const std::unique_ptr<AuxiliaryAudioOutputInfo *, void (*)(AuxiliaryAudioOutputInfo **)> owned(
        infos, lumatrek_FreeAuxiliaryAudioInfos);
    for (AuxiliaryAudioOutputInfo **info = infos; *info != nullptr; ++info) {
      outputs.push_back({(*info)->name, (*info)->description, (*info)->sampleRate,
                         (*info)->channels, (*info)->buffer});
    }
    return outputs;
  }

  // Every output of that name is activated; the out-values keep the last one.
  void Activate(const AuxOutput &output) {
    // Integer division: chunk 64, 2 channels and an output at twice kSampleRate give 64 × 2 × 2 =
    // 256 floats, i.e. 128 frames. An output below kSampleRate gives 0.
    const std::uint32_t floats = chunk_ * output.channels * (output.sampleRate / kSampleRate);
    // Guards the division against an output that reports 0 channels.
    const std::uint32_t frames = output.channels != 0 ? floats / output.channels : 0;
    LOG_CONSOLE(plog::verbose) << "Using auxiliary audio ouput " << output.name << "["
                               << output.description << "] "
                               << " with " << frames << " frames"
                               << " of " << output.channels << " channels"
                               << " at " << output.sampleRate << "Hz";
    // The out-pointers are optional; each one that is null is skipped.
    if (params_.auxBufferOut != nullptr) {
      *params_.auxBufferOut = output.buffer;
    }
    if (params_.auxFloatsOut != nullptr) {
      *params_.auxFloatsOut = floats;
    }
    lumatrek_ActivateAuxiliaryAudioID(instance_.process_, params_.auxName.c_str(), output.buffer);
  }

  const InstanceParams &params_;
  ProcessingInstance &instance_;
  const unsigned chunk_;
};

} // namespace impl

std::shared_ptr<ProcessingInstance> CreateProcessingInstance(const InstanceParams &params,
                                                             std::uint32_t framesHint,
                                                             ChunkSizeList sizes) {
  // A nonzero framesPerChunk from the parameters wins over the caller's hint; 0 in both gives
  // ChooseFramesPerChunk its default.
  const unsigned target = params.framesPerChunk != 0 ? params.framesPerChunk : framesHint;
  const unsigned chunk = ChooseFramesPerChunk(target, sizes);

  // From here on a failure drops the instance, which tears down whatever was started.
  auto instance = std::make_shared<ProcessingInstance>();
  impl::InstanceBuilder builder(params, *instance, chunk);
  builder.NewParameterSet();
  builder.SetParameters();
  builder.AddMetadata();
  builder.BeforeProcessCreated();
  // Short-circuit order: the update thread needs the process, and the web server is given the
  // process.
  if (!builder.StartProcess() || !builder.StartUpdateThread() || !builder.StartWebserver()) {
    return nullptr;
  }
  if (params.listMetadata) {
    builder.ListMetadata();
  }
  if (params.setUpAuxiliaryOutputs) {
    builder.SetUpAuxiliaryOutputs();
  }
  // The hook sees the instance only once it is fully set up, auxiliary output included.
  if (params.onInstanceCreated) {
    params.onInstanceCreated(instance);
  }
  return instance;
}

} // namespace engine
