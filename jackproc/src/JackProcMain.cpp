#include "jackproc/JackProcMain.h"

#include "cli/StopSignals.h"
#include "engine/QuitFlag.h"
#include "frontend/FrontendStart.h"
#include "jackproc/JackClient.h"
#include "plog/Log.h"
#include "plog/ReplayDrainThread.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace jackproc {
namespace {

using engine::QuitFlag;
using engine::QuitRequested;
using engine::SetQuit;

const frontend::FrontendProgram kJackProgram{
    "lumatrek", "  -C, --name=jack_name          JACK client name (current:",
    "  -S, --session=jack_session    JACK session name"};

constinit QuitFlag gQuit{0};

void OnSignal(int /*signal*/) {
  cli::RestoreDefaultStopActions();
  SetQuit(gQuit);
}

void WaitForQuit(const QuitFlag &quit) {
  while (!QuitRequested(quit)) {
    // Not std::this_thread::sleep_for, which sleeps on after a signal: a signal that lands on
    // this thread ends the wait at once.
    timespec second{1, 0};
    nanosleep(&second, nullptr);
  }
}

// The stop handler is installed without SA_RESTART, so that it cuts the wait below short. A
// stop signal that landed on this thread while the client library waits for the JACK server's
// answer would break that request and so fail the set-up ("cannot activate client"). Held back
// here, a stop asked for meanwhile is taken by another thread, or by this one once the set-up
// is over; the threads that JACK and the instance start meanwhile keep the signals blocked.
bool SetUpWithStopsHeld(JackClientState &jack, const engine::InstanceFactory &factory,
                        const frontend::FrontendSettings &settings) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  const bool running = SetupJackClient(jack, factory, settings.clientName, settings.session);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return running;
}

} // namespace

int RunJackProc(int argc, char *argv[]) {
  frontend::FrontendSettings settings;
  engine::InstanceFactory factory;
  if (std::optional<int> status =
          frontend::StartFrontend(argc, argv, kJackProgram, settings, factory)) {
    return *status;
  }
  // Prints what the process callback logs; stopped once the client is closed.
  plog::ReplayDrainThread drain;
  cli::InstallStopHandler(OnSignal);

  JackClientState jack(gQuit);
  const bool running = SetUpWithStopsHeld(jack, factory, settings);
  if (running) {
    WaitForQuit(gQuit);
  }
  const bool serverGone = jack.serverGone.load(std::memory_order_relaxed);
  if (serverGone) {
    LOG_CONSOLE(plog::error) << "JACK server went away";
  }

  LOG_CONSOLE(plog::verbose5) << "MAIN stopping";
  if (!QuitRequested(gQuit)) {
    SetQuit(gQuit);
  }
  jack.activeJackClient.reset();
  drain.stop();
  if (jack.activeInstance) {
    jack.activeInstance->StopProcess();
  }
  LOG_CONSOLE(plog::verbose5) << "MAIN exiting now";
  // A failed set-up, or a server that went away under a running client, is a failure for
  // whatever supervises the program: restarting it is what brings the audio back.
  return running && !serverGone ? 0 : 1;
}

} // namespace jackproc
