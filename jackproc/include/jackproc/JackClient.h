#pragma once

// jackproc's JACK client: two input ports (in_1, in_2) and two output ports (out_1, out_2),
// the library run on every period, in place on the port buffers.
//
// Threads: the main thread opens the client, creates the one ProcessingInstance from the
// period, registers the ports and activates the client (SetupJackClient), then waits for the
// quit flag and closes the client. JACK's real-time thread runs OnJackProcess, a JACK thread
// runs OnJackShutdown. Everything the process callback reads is set before the activation and
// stays constant until the client is closed; after jack_client_close returns no callback runs,
// so main stops the instance only then. OnJackShutdown only sets the quit flag.

#include "engine/InstanceFactory.h"
#include "engine/ProcessingInstance.h"
#include "engine/QuitFlag.h"

#include <jack/jack.h>
#include <lumatrek.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

namespace jackproc {

// Closing a client waits for a running callback to end; none runs afterwards.
struct JackClientCloser {
  void operator()(jack_client_t *client) const noexcept { jack_client_close(client); }
};
using JackClientHandle = std::unique_ptr<jack_client_t, JackClientCloser>;

// What the JACK side of jackproc holds; main owns one for the whole run, and the callbacks
// get its address.
struct JackClientState {
  explicit JackClientState(engine::QuitFlag &quitFlag) : quit(quitFlag) {}

  // Set by OnJackShutdown.
  engine::QuitFlag &quit;
  // Set by OnJackShutdown before it sets the quit flag: the run ended because the server went
  // away, which is a failure for whatever supervises the program.
  std::atomic<bool> serverGone{false};
  // The program's one instance, made from the period; kept after a failed set-up so that
  // main stops it.
  std::shared_ptr<engine::ProcessingInstance> activeInstance;
  // The instance's process and chunk, read by the process callback.
  ProcessHandle process = nullptr;
  unsigned chunk = 0;
  std::array<jack_port_t *, 2> jackInputPorts{};
  std::array<jack_port_t *, 2> jackOutputPorts{};
  // Last member, so that it is closed first: no callback may outlive the instance.
  JackClientHandle activeJackClient;
};

// Main thread. Opens the client named name (with the session identifier when session is not
// empty), registers the callbacks with the state, creates the instance through the factory
// with the period as its hint, registers the four ports, activates the client and, without a
// session, connects the ports to the physical ones. Logs each step's failure on the console
// logger; a failure closes the client it opened and returns false.
[[nodiscard]] bool SetupJackClient(JackClientState &state, const engine::InstanceFactory &factory,
                                   const std::string &name, const std::string &session);

// JACK's real-time thread: one period (ProcessPeriod on the port buffers). Always 0: JACK 2
// deactivates a client for good after one non-zero result.
int OnJackProcess(jack_nframes_t frames, void *state) noexcept;

// A JACK thread, when the server goes away: notes it and asks the program to stop.
void OnJackShutdown(void *state) noexcept;

} // namespace jackproc
