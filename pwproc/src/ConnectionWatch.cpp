#include "ConnectionWatch.h"

#include "plog/Log.h"

#include <spa/utils/result.h>

#include <string>

namespace pwproc::impl {

ConnectionWatch::ConnectionWatch(pw_filter *filter, pw_main_loop *loop) : loop_(loop) {
  static const pw_filter_events kFilterEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = OnStateChanged;
    return events;
  }();
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = OnCoreError;
    return events;
  }();
  pw_filter_add_listener(filter, &filterListener_, &kFilterEvents, this);
  if (pw_core *core = pw_filter_get_core(filter)) {
    pw_core_add_listener(core, &coreListener_, &kCoreEvents, this);
    coreWatched_ = true;
  }
}

ConnectionWatch::~ConnectionWatch() {
  if (coreWatched_) {
    spa_hook_remove(&coreListener_);
  }
  spa_hook_remove(&filterListener_);
}

void ConnectionWatch::OnStateChanged(void *data, pw_filter_state, pw_filter_state state,
                                     const char *error) noexcept {
  if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) {
    static_cast<ConnectionWatch *>(data)->ConnectionLost(error, 0);
  }
}

// An error on another object reaches the filter as an error state of its own when it concerns
// the filter; an error on the core object itself is the connection's.
void ConnectionWatch::OnCoreError(void *data, std::uint32_t id, int, int res,
                                  const char *message) noexcept {
  if (id == PW_ID_CORE) {
    static_cast<ConnectionWatch *>(data)->ConnectionLost(message, res);
  }
}

void ConnectionWatch::ConnectionLost(const char *reason, int res) noexcept {
  // The core's error and the filter's fall to unconnected come together; one line says it.
  if (lost_) {
    return;
  }
  lost_ = true;
  pw_main_loop_quit(loop_);
  try {
    std::string text = reason != nullptr && reason[0] != '\0' ? reason : "no reason given";
    if (res < 0) {
      text += std::string(" (") + spa_strerror(res) + ")";
    }
    LOG_CONSOLE(plog::error) << "PipeWire connection lost: " << text;
  } catch (...) {
    // Out of memory for the line: the loop is quit all the same.
  }
}

} // namespace pwproc::impl
