#include "engine/ProcessingInstance.h"

#include <memory>

namespace engine {

ProcessingInstance::~ProcessingInstance() {
  StopProcess();
  if (parameterSet_ != nullptr) {
    lumatrek_FreeParameters(parameterSet_);
    parameterSet_ = nullptr;
  }
  pendingMetadata_.clear();
}

void ProcessingInstance::StopProcess() noexcept {
  if (process_ == nullptr) {
    return;
  }
  // The web server talks to the process and the update thread serves it: both go first.
  // The stop result is of no use here, the handle is gone either way.
  if (webserver_ != -1) {
    lumatrek_Webserver_Stop(webserver_, 1000);
    webserver_ = -1;
  }
  if (updateThread_.joinable()) {
    lumatrek_StopUpdateThread(process_);
    updateThread_.join();
  }
  lumatrek_ExitProcess(process_);
  process_ = nullptr;
}

void RunUpdateThread(ProcessingInstance *instance, std::uint16_t jsonPort) {
  instance->OnUpdateThreadStart();
  lumatrek_StartUpdateThread(instance->Process(), jsonPort);
  instance->OnUpdateThreadStop();
}

KeyValueList ReadMetadataInfos(const ProcessingInstance &instance) {
  KeyValueList list;
  const char **infos = lumatrek_GetMetadataInfos(instance.Process());
  if (infos == nullptr) {
    return list;
  }
  auto release = [process = instance.Process()](const char **list) {
    lumatrek_FreeMetadataInfos(process, list);
  };
  const std::unique_ptr<const char *, decltype(release)> owned(infos, release);
  // A flat array of name, description, name, description, ... ending in NULL. A name
  // without its description ends the list as well: that name is dropped.
  for (const char **pair = infos; pair[0] != nullptr && pair[1] != nullptr; pair += 2) {
    list.emplace_back(pair[0], pair[1]);
  }
  return list;
}

} // namespace engine
