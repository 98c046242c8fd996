#include "pwproc/PwprocMain.h"

#include "ConnectionWatch.h"
#include "FilterNode.h"
#include "cli/StopSignals.h"
#include "engine/QuitFlag.h"
#include "frontend/FrontendStart.h"
#include "plog/Log.h"
#include "plog/ReplayDrainThread.h"
#include "pwproc/DecodeBase64.h"
#include "pwproc/EmbeddedIcons.h"
#include "pwproc/IconFile.h"

#include <pipewire/pipewire.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>

namespace pwproc {
namespace {

using impl::FilterState;

const frontend::FrontendProgram kPwproc{
    // PipeWire names the node after the client ("application.name"), so the default client
    // name is what gives the node the system's name.
    .defaultClientName = "TARNIX LUMATREK.ZT",
    .nameHelp = "  -C, --name=pw_name            PipeWire client name (current:",
    .sessionHelp = std::nullopt,
};

constinit engine::QuitFlag gQuit{0};

// The signal handler's way to the main loop: an eventfd that the loop watches. Writing to it
// is async-signal-safe, unlike any PipeWire call, and a signal that comes before the loop
// runs leaves it readable, so the loop ends on its first round. Created before the handler is
// installed and never closed, so the handler never writes to a descriptor reused for
// something else.
std::atomic<int> gWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in the signal handler");

void OnSignal(int) {
  const int savedErrno = errno;
  cli::RestoreDefaultStopActions();
  engine::SetQuit(gQuit);
  if (const int fd = gWakeFd.load(); fd >= 0) {
    const std::uint64_t one = 1;
    // A full counter is still readable; nothing else can go wrong that could be mended here.
    (void)!write(fd, &one, sizeof one);
  }
  errno = savedErrno;
}

void OnWake(void *data, int fd, std::uint32_t) {
  std::uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
  pw_main_loop_quit(static_cast<FilterState *>(data)->loop);
}

// PipeWire from pw_init to pw_deinit: the filter goes first, so that no process callback
// runs any more, then the main loop (with the wake source on it).
class PipeWireSession {
public:
  PipeWireSession(int *argc, char **argv[], FilterState &state) : state_(state) {
    pw_init(argc, argv);
  }
  ~PipeWireSession() {
    if (state_.filter != nullptr) {
      pw_filter_destroy(state_.filter);
      state_.filter = nullptr;
    }
    if (state_.loop != nullptr) {
      pw_main_loop_destroy(state_.loop);
      state_.loop = nullptr;
    }
    pw_deinit();
  }
  PipeWireSession(const PipeWireSession &) = delete;
  PipeWireSession &operator=(const PipeWireSession &) = delete;

private:
  FilterState &state_;
};

int CannotConnect() {
  std::cerr << "can't connect" << std::endl;
  return -1;
}

} // namespace

int RunPwproc(int argc, char *argv[]) {
  frontend::FrontendSettings settings;
  engine::InstanceFactory factory;
  if (std::optional<int> status = frontend::StartFrontend(argc, argv, kPwproc, settings, factory)) {
    return *status;
  }
  // Prints what the process callback logs; stopped, with a last drain, once the filter is gone.
  plog::ReplayDrainThread drain;

  gWakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  cli::InstallStopHandler(OnSignal);
  FilterState state(factory);
  bool connectionLost = false;

  {
    PipeWireSession session(&argc, &argv, state);
    state.loop = pw_main_loop_new(nullptr);
    if (state.loop == nullptr || gWakeFd.load() < 0 ||
        pw_loop_add_io(pw_main_loop_get_loop(state.loop), gWakeFd.load(), SPA_IO_IN, false, OnWake,
                       &state) == nullptr) {
      return CannotConnect();
    }
    const IconFile icon(DecodeBase64(EmbeddedIconPng));
    state.filter = impl::CreateFilter(state, settings.clientName, icon.Path());
    if (state.filter == nullptr || impl::ConnectFilter(state.filter) < 0) {
      return CannotConnect();
    }
    // Goes before the session destroys the filter.
    const impl::ConnectionWatch watch(state.filter, state.loop);
    // A signal before this point has set the flag (and left the wake descriptor readable).
    if (!engine::QuitRequested(gQuit)) {
      pw_main_loop_run(state.loop);
    }

    LOG_CONSOLE(plog::verbose) << "MAIN stopping";
    engine::SetQuit(gQuit);
    connectionLost = watch.Lost();
  }
  drain.stop();
  if (const auto &instance = state.core.Instance(); instance && instance->Process() != nullptr) {
    instance->StopProcess();
  }
  LOG_CONSOLE(plog::verbose) << "MAIN exiting now";
  // Without its daemon the node is gone for good: a failure, as when it could not connect.
  return connectionLost ? -1 : 0;
}

} // namespace pwproc
