#pragma once

#include "context.h"
#include "duration.h"

#include <kubeleader/leader.h>

#include <chrono>
#include <mutex>
#include <string>

extern "C" {
// The two trampolines through which every callback is called.
void callback(callback_t fn, unsigned int userdata);
void callbackstr(callbackstr_t fn, char *text, unsigned int userdata);
void callbacktime(callbacktime_t fn, int64_t time, unsigned int userdata);
}

namespace kubeleader {

// One election configuration. The setters write it before Leader_Start; a started election
// works on a copy of the settings (Settings()) and shares the object itself with the table,
// so that it outlives Leader_Stop until the election thread ends.
struct Config {
  struct Values {
    std::string LeaseName = "kubeleader";
    std::string NameSpace = "default";
    callback_t StartCallback = nullptr;
    callback_t StopCallback = nullptr;
    callbackstr_t ChangeCallback = nullptr;
    callbacktime_t LeadingUntilCallback = nullptr;
    unsigned int Userdata = 0;
    int LogLevel = 9;
    Duration LeaseDuration = std::chrono::seconds(3);
    Duration RenewDeadline = std::chrono::seconds(2);
    Duration RetryPeriod = std::chrono::seconds(1);
  };

  template <class F> void Change(F &&change) {
    const std::lock_guard lock(mutex);
    change(values);
  }
  Values Settings() const {
    const std::lock_guard lock(mutex);
    return values;
  }
  int LogLevel() const {
    const std::lock_guard lock(mutex);
    return values.LogLevel;
  }

  void StartLeading() const;
  void StopLeading() const;
  // Hands the callback a malloc'ed copy of the text and frees it when the callback returns.
  void ChangeLeader(const std::string &leader) const;
  // Hands the callback the time in nanoseconds of the election's clock.
  void LeadingUntil(Duration until) const;

  // The running election's token and its cancel function.
  void SetRunning(ContextPtr token, CancelFunc cancelFunc);
  void Cancel();

  mutable std::mutex mutex;
  Values values;
  ContextPtr ctx;
  CancelFunc cancel;
};

} // namespace kubeleader
