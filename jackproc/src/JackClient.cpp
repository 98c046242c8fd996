/*
 * Opens and sets up jackproc's JACK client: open, callbacks, instance from the period, four ports,
 * activation, then optional physical connections. It also provides the process and shutdown
 * callbacks that JACK's threads call with the shared state. Each set-up failure is logged, closes
 * the client through the handle's reset and returns false. The real-time callback reads only
 * values fixed before activation.
 */
#include "jackproc/JackClient.h"

#include "engine/SampleRate.h"
#include "jackproc/ProcessPeriod.h"
#include "plog/Log.h"

#include <cstdio>
#include <exception>

namespace jackproc {
namespace {

// A list from jack_get_ports, released with jack_free.
struct PortListFree {
  // jack_get_ports returns a list the caller must release with jack_free; the unique_ptr does this
  // on every return path.
  void operator()(const char **ports) const noexcept { jack_free(ports); }
};
using PortList = std::unique_ptr<const char *, PortListFree>;

// On a failed open only the status bits are logged. On success the server-started and
// renamed-client notes are logged, because JACK may change the requested name when it is not
// unique.
void LogOpenStatus(jack_client_t *client, jack_status_t status) {
  if (client == nullptr) {
    LOG_CONSOLE(plog::error) << "jack_client_open() failed, status = 0x" << std::hex
                             << static_cast<unsigned>(status);
    if ((status & JackServerFailed) != 0) {
      LOG_CONSOLE(plog::error) << "Unable to connect to JACK server";
    }
    return;
  }
  if ((status & JackServerStarted) != 0) {
    LOG_CONSOLE(plog::info) << "JACK server started";
  }
  if ((status & JackNameNotUnique) != 0) {
    const char *unique = jack_get_client_name(client);
    LOG_CONSOLE(plog::info) << "unique name '" << (unique != nullptr ? unique : "(null)")
                            << "' assigned to jack client";
  }
}

// Makes the instance from the period. An exception of the factory (no memory for the
// parameter set, no thread for the update service) fails the set-up like an empty result.
std::shared_ptr<engine::ProcessingInstance> CreateInstance(const engine::InstanceFactory &factory,
                                                           jack_nframes_t period) {
  // Any std::exception from the factory is logged as fatal and turned into a null instance, so the
  // set-up fails the same way as an empty result.
  try {
    return factory(period);
  } catch (const std::exception &error) {
    LOG_CONSOLE(plog::fatal) << "Failed to create the processing instance: " << error.what();
    return nullptr;
  }
}

bool RegisterPorts(JackClientState &state) {
  jack_client_t *client = state.activeJackClient.get();
  // Inputs are registered before outputs, and each array is filled in index order.
  const struct {
    std::array<jack_port_t *, 2> &ports;
    const char *format;
    unsigned long flags;
  } kinds[] = {{state.jackInputPorts, "in_%zu", JackPortIsInput},
               {state.jackOutputPorts, "out_%zu", JackPortIsOutput}};
  for (const auto &kind : kinds) {
    for (std::size_t i = 0; i < kind.ports.size(); ++i) {
      char name[32];
      // i + 1 makes the names in_1, in_2, out_1 and out_2. The 32-byte buffer holds them easily.
      std::snprintf(name, sizeof name, kind.format, i + 1);
      kind.ports[i] = jack_port_register(client, name, JACK_DEFAULT_AUDIO_TYPE, kind.flags, 0);
      if (kind.ports[i] == nullptr) {
        // A port that cannot be registered stops the loop at once. Ports already registered stay
        // in the state until the client is closed.
        return false;
      }
    }
  }
  return true;
}

// One side of the connection to the physical ports: the first two physical ports of the
// kind given, each to (or from) our port of the same index. Failures are reported only.
struct ConnectionSide {
  unsigned long physicalFlags; // which physical ports: capture (outputs) or playback (inputs)
  // True when the physical port feeds ours, which decides the argument order of jack_connect.
  bool physicalIsSource;
  const char *noPortsWarning;
  const char *noPortError;
  const char *portError; // followed by the index
  const char *kind;      // "input" or "output", for the connected-only line
};

void ConnectSide(jack_client_t *client, const std::array<jack_port_t *, 2> &ours,
                 const ConnectionSide &side) {
  // Asks for physical ports of the chosen direction. A null list means none was found, and that is
  // only a warning.
  const PortList physical(
      jack_get_ports(client, nullptr, nullptr, JackPortIsPhysical | side.physicalFlags));
  if (!physical) {
    LOG_CONSOLE(plog::warning) << side.noPortsWarning;
    return;
  }
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // The list ends with a null entry. With a single physical port, port 0 connects and the loop
    // stops with "connected only 1 … ports".
    if (physical.get()[i] == nullptr) {
      if (i == 0) {
        LOG_CONSOLE(plog::error) << side.noPortError;
      } else {
        LOG_CONSOLE(plog::error) << "JACK: connected only " << i << " " << side.kind << " ports";
      }
      return;
    }
    const char *own = jack_port_name(ours[i]);
    const int failed = side.physicalIsSource ? jack_connect(client, physical.get()[i], own)
                                             : jack_connect(client, own, physical.get()[i]);
    // A failed connect is logged with its index, and the loop goes on to the next port.
    if (failed != 0) {
      LOG_CONSOLE(plog::error) << side.portError << i;
    }
  }
}

void ConnectPhysicalPorts(const JackClientState &state) {
  jack_client_t *client = state.activeJackClient.get();
  // Physical capture ports are outputs that feed our inputs. Physical playback ports are inputs
  // that our outputs feed.
  ConnectSide(client, state.jackInputPorts,
              {JackPortIsOutput, true, "JACK: no physical capture ports",
               "JACK: cannot connect input ports", "JACK: cannot connect input port ", "input"});
  ConnectSide(client, state.jackOutputPorts,
              {JackPortIsInput, false, "JACK: no physical playback ports",
               "JACK: cannot connect output ports", "JACK: cannot connect output port ", "output"});
}

} // namespace

// The steps run in this order because the callbacks must be set before activation, and the
// instance and ports must exist before activation lets OnJackProcess run.
bool SetupJackClient(JackClientState &state, const engine::InstanceFactory &factory,
                     const std::string &name, const std::string &session) {
  jack_status_t status{};
  if (session.empty()) {
    // The client goes into the handle at once, so every later failure closes it with reset().
    state.activeJackClient.reset(jack_client_open(name.c_str(), JackNullOption, &status));
  } else {
    state.activeJackClient.reset(
        jack_client_open(name.c_str(), JackSessionID, &status, session.c_str()));
  }
  jack_client_t *client = state.activeJackClient.get();
  LogOpenStatus(client, status);
  if (client == nullptr) {
    return false;
  }

  jack_set_process_callback(client, OnJackProcess, &state);
  jack_on_shutdown(client, OnJackShutdown, &state);

  const jack_nframes_t rate = jack_get_sample_rate(client);
  LOG_CONSOLE(plog::info) << "JACK engine sample rate: " << rate;
  // A sample-rate mismatch is only logged, and the set-up goes on.
  if (rate != engine::kSampleRate) {
    LOG_CONSOLE(plog::error) << "JACK is running at " << rate << " but process is for "
                             << engine::kSampleRate;
  }
  const jack_nframes_t period = jack_get_buffer_size(client);
  LOG_CONSOLE(plog::info) << "JACK engine buffer sze: " << period;

  state.activeInstance = CreateInstance(factory, period);
  if (!state.activeInstance) {
    // Closing the client here also leaves activeInstance as it is, so a failure after creation
    // leaves the instance for main to stop.
    state.activeJackClient.reset();
    return false;
  }
  // The chunk is read once here rather than on every period: it is fixed for the process.
  state.process = state.activeInstance->Process();
  state.chunk = lumatrek_GetProcessChunkFrames(state.process);

  if (!RegisterPorts(state)) {
    LOG_CONSOLE(plog::error) << "not enough JACK ports available";
    state.activeJackClient.reset();
    return false;
  }
  // Activation is the last step that can fail, and after it the process callback may run at any
  // time.
  if (jack_activate(client) != 0) {
    LOG_CONSOLE(plog::error) << "JACK: cannot activate client";
    state.activeJackClient.reset();
    return false;
  }
  // With a session the ports are left unconnected.
  if (session.empty()) {
    ConnectPhysicalPorts(state);
  }
  return true;
}

int OnJackProcess(jack_nframes_t frames, void *state) noexcept {
  // The state is read through a const reference: the callback only reads the process, chunk and
  // port fields set before activation.
  const auto &s = *static_cast<const JackClientState *>(state);
  const float *const in[2] = {
      static_cast<const float *>(jack_port_get_buffer(s.jackInputPorts[0], frames)),
      static_cast<const float *>(jack_port_get_buffer(s.jackInputPorts[1], frames))};
  float *const out[2] = {static_cast<float *>(jack_port_get_buffer(s.jackOutputPorts[0], frames)),
                         static_cast<float *>(jack_port_get_buffer(s.jackOutputPorts[1], frames))};
  // The port buffers for this period are passed in place, so the library reads the inputs and
  // writes the outputs for the same frames.
  ProcessPeriod(s.process, s.chunk, frames, in, out);
  return 0;
}

void OnJackShutdown(void *state) noexcept {
  auto &s = *static_cast<JackClientState *>(state);
  // The flag is stored before the quit flag is set, so main can tell a server loss from a signal
  // once it sees the quit.
  s.serverGone.store(true, std::memory_order_relaxed);
  engine::SetQuit(s.quit);
}

} // namespace jackproc
