// The update thread the host lends the library: Start serves on it until Stop.
#include "CApi.h"
#include "Internal.h"
#include "Process.h"
#include "Severity.h"
#include "UpdateService.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

using namespace lumatrek::detail;

namespace {

// Writes the state under the mutex and notifies after the lock is released, so a thread waiting in
// lumatrek_WaitUpdateThreadReady wakes and rechecks the new state.
void SetState(UpdateControl &update, UpdateControl::State state) {
  {
    std::lock_guard lock(update.mutex);
    update.state = state;
  }
  update.changed.notify_all();
}

// Moves the state from Idle to Running, then to Ready once the port is open, and finally to Ended;
// a failed Open goes through Failed first.
void Serve(ProcessHandle process, uint16_t port) {
  UpdateControl &update = process->update;
  {
    std::lock_guard lock(update.mutex);
    // Only the first start serves; any later call is logged and leaves the running service alone.
    if (update.state != UpdateControl::State::Idle) {
      LogLine(kError, "Update thread already started");
      return;
    }
    // A stop that came before the start (the host gave up waiting) ends the service at once.
    update.state =
        update.stopRequested ? UpdateControl::State::Ended : UpdateControl::State::Running;
    if (update.state == UpdateControl::State::Ended) {
      update.changed.notify_all();
      return;
    }
  }
  try {
    UpdateService service(process, port);
    if (!service.Open()) {
      // Both Failed and Ended settle a waiter with -1, whichever of the two it sees.
      SetState(update, UpdateControl::State::Failed);
      SetState(update, UpdateControl::State::Ended);
      return;
    }
    SetState(update, UpdateControl::State::Ready);
    service.Run();
  } catch (const std::exception &e) {
    LogLine(kError, std::string("Update thread failed: ") + e.what());
  }
  // Reached after Run returns and also after an exception, so a waiter never stays blocked on a
  // service that is gone.
  SetState(update, UpdateControl::State::Ended);
}

} // namespace

using lumatrek::detail::Guarded;

extern "C" {

void lumatrek_StartUpdateThread(ProcessHandle process, uint16_t jsonPort) {
  Guarded("lumatrek_StartUpdateThread", [&] {
    if (process != nullptr) {
      Serve(process, jsonPort);
    }
  });
}

void lumatrek_StopUpdateThread(ProcessHandle process) {
  Guarded("lumatrek_StopUpdateThread", [&] {
    if (process == nullptr) {
      return;
    }
    UpdateControl &update = process->update;
    std::lock_guard lock(update.mutex);
    // The flag covers a stop that comes before Serve has checked the state. The write to stopFd
    // wakes a service that is already running, and its result is ignored.
    update.stopRequested = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(update.stopFd.Get(), &one, sizeof one);
  });
}

// 0 once serving; -1 when the service failed or already ended; -2 when the time ran out.
int lumatrek_WaitUpdateThreadReady(ProcessHandle process, int timeoutMs) {
  return Guarded<int>("lumatrek_WaitUpdateThreadReady", -1, [&]() -> int {
    if (process == nullptr) {
      return -1;
    }
    UpdateControl &update = process->update;
    std::unique_lock lock(update.mutex);
    const bool settled =
        update.changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] {
          return update.state == UpdateControl::State::Ready ||
                 update.state == UpdateControl::State::Failed ||
                 update.state == UpdateControl::State::Ended;
        });
    if (!settled) {
      return -2;
    }
    return update.state == UpdateControl::State::Ready ? 0 : -1;
  });
}
}
