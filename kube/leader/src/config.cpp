/*
 * Provides the flat C setters for the configuration and the calls through which an election
 * reaches the user's callbacks. Each setter looks up its handle in the configuration table inside
 * Guarded and changes the values under the Config's mutex. An unknown handle is ignored. The
 * callback methods copy the settings first, so each callback runs without the mutex held.
 */
#include "config.h"

#include "duration.h"
#include "gateway.h"

#include <cstdlib>
#include <cstring>

extern "C" void callback(callback_t fn, unsigned int userdata) { fn(userdata); }

extern "C" void callbackstr(callbackstr_t fn, char *text, unsigned int userdata) {
  fn(text, userdata);
}

extern "C" void callbacktime(callbacktime_t fn, int64_t time, unsigned int userdata) {
  fn(time, userdata);
}

namespace kubeleader {
namespace {

// A null text counts as empty, as the header promises.
std::string Text(const char *text) { return text != nullptr ? text : ""; }

// An unknown or forgotten handle makes this a no-op. change runs with the Config's mutex held, so
// it must not call back into the same Config.
template <class F> void Set(std::uint64_t handle, F &&change) {
  Guarded([&] {
    if (const auto config = Configurations().Get(handle)) {
      config->Change(change);
    }
  });
}

// A text that does not parse is stored as zero, and only Leader_Start reports it.
Duration ParsedOrZero(const char *text) {
  return ParseDuration(Text(text)).value_or(Duration::zero());
}

} // namespace

void Config::StartLeading() const {
  // The copy takes the lock only briefly, so a callback may call the setters for this same handle.
  const Values v = Settings();
  if (v.StartCallback != nullptr) {
    callback(v.StartCallback, v.Userdata);
  }
}

void Config::StopLeading() const {
  const Values v = Settings();
  if (v.StopCallback != nullptr) {
    callback(v.StopCallback, v.Userdata);
  }
}

void Config::ChangeLeader(const std::string &leader) const {
  const Values v = Settings();
  if (v.ChangeCallback == nullptr) {
    return;
  }
  // Every call gets its own writable copy, which is freed after the callback returns. An empty
  // leader gives a one-byte buffer holding only the terminator. If the allocation fails, the
  // callback is skipped.
  char *copy = static_cast<char *>(std::malloc(leader.size() + 1));
  if (copy == nullptr) {
    return;
  }
  std::memcpy(copy, leader.c_str(), leader.size() + 1);
  callbackstr(v.ChangeCallback, copy, v.Userdata);
  std::free(copy);
}

void Config::LeadingUntil(Duration until) const {
  const Values v = Settings();
  if (v.LeadingUntilCallback != nullptr) {
    // Passes the raw count of the election clock's Duration.
    callbacktime(v.LeadingUntilCallback, until.count(), v.Userdata);
  }
}

void Config::SetRunning(ContextPtr token, CancelFunc cancelFunc) {
  // Token and cancel function are stored together, so Cancel on another thread never sees one
  // without the other.
  const std::lock_guard lock(mutex);
  ctx = std::move(token);
  cancel = std::move(cancelFunc);
}

void Config::Cancel() {
  CancelFunc cancelFunc;
  {
    const std::lock_guard lock(mutex);
    // The copy is made under the lock and called outside it, so the cancel path may lock this
    // Config again. If no election has been set running, cancelFunc is empty and nothing happens.
    cancelFunc = cancel;
  }
  if (cancelFunc) {
    cancelFunc();
  }
}

} // namespace kubeleader

using kubeleader::Config;
using kubeleader::Set;

extern "C" {

uint64_t Leader_NewConfig(void) {
  return kubeleader::Guarded(
      UINT64_MAX, [] { return kubeleader::Configurations().Add(std::make_shared<Config>()); });
}

void Leader_SetConfigLeaseName(uint64_t handle, const char *name) {
  Set(handle, [&](Config::Values &v) { v.LeaseName = kubeleader::Text(name); });
}

void Leader_SetConfigNamespace(uint64_t handle, const char *ns) {
  Set(handle, [&](Config::Values &v) { v.NameSpace = kubeleader::Text(ns); });
}

void Leader_SetLeaseDuration(uint64_t handle, const char *duration) {
  Set(handle, [&](Config::Values &v) { v.LeaseDuration = kubeleader::ParsedOrZero(duration); });
}

void Leader_SetRenewDeadline(uint64_t handle, const char *duration) {
  Set(handle, [&](Config::Values &v) { v.RenewDeadline = kubeleader::ParsedOrZero(duration); });
}

void Leader_SetRetryPeriod(uint64_t handle, const char *duration) {
  Set(handle, [&](Config::Values &v) { v.RetryPeriod = kubeleader::ParsedOrZero(duration); });
}

void Leader_SetConfigStartCallback(uint64_t handle, callback_t fn, unsigned int userdata) {
  Set(handle, [&](Config::Values &v) {
    v.StartCallback = fn;
    // The start, stop, change and leading-until callbacks all receive the user data given here.
    v.Userdata = userdata;
  });
}

void Leader_SetConfigStopCallback(uint64_t handle, callback_t fn) {
  Set(handle, [&](Config::Values &v) { v.StopCallback = fn; });
}

void Leader_SetConfigChangeCallback(uint64_t handle, callbackstr_t fn) {
  Set(handle, [&](Config::Values &v) { v.ChangeCallback = fn; });
}

void Leader_SetConfigLeadingUntilCallback(uint64_t handle, callbacktime_t fn) {
  Set(handle, [&](Config::Values &v) { v.LeadingUntilCallback = fn; });
}

bool Leader_IsDuration(const char *text) {
  // Uses the same parser as the duration setters, and false is the fallback.
  return kubeleader::Guarded(
      false, [&] { return kubeleader::ParseDuration(kubeleader::Text(text)).has_value(); });
}

void Leader_SetConfigLogLevel(uint64_t handle, int severity) {
  Set(handle, [&](Config::Values &v) { v.LogLevel = severity; });
}

} // extern "C"
