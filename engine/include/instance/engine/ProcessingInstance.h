#pragma once

#include "engine/KeyValueList.h"

#include <lumatrek.h>

#include <cstdint>
#include <thread>

namespace engine {

namespace impl {
class InstanceBuilder;
}

// One running process of the processing library with what belongs to it: its parameter set,
// the update thread that serves the library's update and JSON control service, the metadata
// waiting for the process, and the optional web server.
//
// Threads: created on the creating thread (engine worker, PipeWire data thread, jackproc's
// main thread); the update thread only runs RunUpdateThread; the teardown runs on whichever
// thread drops the last owning reference and joins the update thread.
//
// Instances are shared: made by CreateProcessingInstance, owned by an engine or a front-end.
class ProcessingInstance {
public:
  ProcessingInstance() = default;
  // Teardown: StopProcess, then the parameter set is freed and pending metadata discarded.
  virtual ~ProcessingInstance();
  ProcessingInstance(const ProcessingInstance &) = delete;
  ProcessingInstance &operator=(const ProcessingInstance &) = delete;

  // Run on the update thread just before and just after the library's update service.
  virtual void OnUpdateThreadStart() {}
  virtual void OnUpdateThreadStop() {}

  // Stops what runs, in this order: the web server (time limit 1000), the update thread
  // (stopped and joined), the process (exited). The parameter set stays until destruction.
  // Blocks for the web-server stop and the join. Used by the destructor and by the RTP
  // engine, which tears an instance down in place before it lets go of it.
  void StopProcess() noexcept;

  ProcessHandle Process() const noexcept { return process_; }
  ParametersHandle ParameterSet() const noexcept { return parameterSet_; }
  WebserverHandle Webserver() const noexcept { return webserver_; }
  bool UpdateThreadStarted() const noexcept { return updateThread_.joinable(); }

private:
  friend class impl::InstanceBuilder;

  ParametersHandle parameterSet_ = nullptr;
  ProcessHandle process_ = nullptr;
  std::thread updateThread_;
  KeyValueList pendingMetadata_;
  WebserverHandle webserver_ = -1;
};

// Body of the update thread: OnUpdateThreadStart, the library's update service (returns once
// it has been told to stop), OnUpdateThreadStop. The instance outlives the thread, since the
// teardown joins it first.
void RunUpdateThread(ProcessingInstance *instance, std::uint16_t jsonPort);

// The metadata the library describes for the instance's process, as (name, description)
// pairs in the library's order.
KeyValueList ReadMetadataInfos(const ProcessingInstance &instance);

} // namespace engine
