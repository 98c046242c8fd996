/*
 * Builds the filter and its four DSP ports on the main loop, connects it with real-time processing
 * and a fixed process latency, and supplies the per-cycle handler. CreateFilter stores the port
 * handles in FilterState before ConnectFilter runs. Each cycle, the handler looks up every port's
 * buffer for the cycle's duration and passes all four to the state's core, which reacts to a
 * changed duration.
 */
#include "FilterNode.h"

#include "engine/SampleRate.h"
#include "pwproc/EmbeddedIcons.h"

#include <spa/param/latency-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <string>

namespace pwproc::impl {
namespace {

constexpr const char *kFilterName = "TARNIX LUMATREK.ZT";

// Version 1, with the process handler only.
pw_filter_events FilterEvents() {
  // Zero-initialised, so every callback but process stays null; the version tells PipeWire which
  // fields the struct carries.
  pw_filter_events events{};
  events.version = PW_VERSION_FILTER_EVENTS;
  events.process = OnFilterProcess;
  return events;
}
// A namespace-scope object, so the address handed to pw_filter_new_simple stays valid as long as
// the filter.
const pw_filter_events kFilterEvents = FilterEvents();

float *DspBuffer(void *port, std::uint32_t n) noexcept {
  // A null port yields a null buffer. The core then writes silence for a missing input and skips a
  // missing output.
  return port != nullptr ? static_cast<float *>(pw_filter_get_dsp_buffer(port, n)) : nullptr;
}

void *AddPort(pw_filter *filter, spa_direction direction, const char *name) {
  const std::string rate = std::to_string(engine::kSampleRate);
  // A single-entry list, so a rate R gives "[ R ]" and the port accepts only that rate.
  const std::string allowedRates = "[ " + rate + " ]";
  pw_properties *props = pw_properties_new(
      PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, name, PW_KEY_AUDIO_CHANNEL,
      name, PW_KEY_AUDIO_RATE, rate.c_str(), "audio.allowed-rates", allowedRates.c_str(),
      PW_KEY_AUDIO_FORMAT, "f32", nullptr);
  // Nobody reads the port data: the pointer only names the port in later calls.
  return pw_filter_add_port(filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 4, props, nullptr,
                            0);
}

} // namespace

void OnFilterProcess(void *data, spa_io_position *position) noexcept {
  if (position == nullptr) {
    return;
  }
  FilterState &state = *static_cast<FilterState *>(data);
  // The clock duration is the cycle's quantum in frames. Every buffer lookup and the core use it,
  // so a change of quantum reaches the core here.
  const auto n = static_cast<std::uint32_t>(position->clock.duration);
  float *const inLeft = DspBuffer(state.inputPorts[0], n);
  float *const inRight = DspBuffer(state.inputPorts[1], n);
  float *const outLeft = DspBuffer(state.outputPorts[0], n);
  float *const outRight = DspBuffer(state.outputPorts[1], n);
  state.core.Process(n, inLeft, inRight, outLeft, outRight);
}

pw_filter *CreateFilter(FilterState &state, const std::string &clientName,
                        const std::string &iconPath) {
  pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           "Filter", PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_APP_NAME,
                                           clientName.c_str(), PW_KEY_APP_ICON, EmbeddedIconIco,
                                           PW_KEY_APP_ICON_NAME, iconPath.c_str(), nullptr);
  // Takes the properties, also when it fails.
  pw_filter *filter = pw_filter_new_simple(pw_main_loop_get_loop(state.loop), kFilterName, props,
                                           &kFilterEvents, &state);
  if (filter == nullptr) {
    return nullptr;
  }
  // Any AddPort may return null; the handler copes with that per port, so creation still succeeds.
  state.inputPorts = {AddPort(filter, PW_DIRECTION_INPUT, "FL"),
                      AddPort(filter, PW_DIRECTION_INPUT, "FR")};
  state.outputPorts = {AddPort(filter, PW_DIRECTION_OUTPUT, "FL"),
                       AddPort(filter, PW_DIRECTION_OUTPUT, "FR")};
  return filter;
}

int ConnectFilter(pw_filter *filter) {
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  // Quantum and rate parts are zero, so the reported latency is a fixed 10 ms whatever the
  // quantum.
  const spa_process_latency_info latency{.quantum = 0.0f, .rate = 0, .ns = 10'000'000};
  const spa_pod *params[] = {
      spa_process_latency_build(&builder, SPA_PARAM_ProcessLatency, &latency)};
  // A negative value means failure; the caller treats it as unable to connect.
  return pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, params, 1);
}

} // namespace pwproc::impl
