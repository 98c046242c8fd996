#pragma once

// The PipeWire shell around FilterProcessCore: the filter's user data, its process handler,
// and the objects main creates (properties, ports, process latency, connection).

#include "pwproc/FilterProcessCore.h"

#include <pipewire/pipewire.h>

#include <array>
#include <string>

namespace pwproc::impl {

// The filter's user data. main fills loop, filter and the ports before the connection; from
// then on only the data thread touches core, until main has destroyed the filter.
struct FilterState {
  explicit FilterState(engine::InstanceFactory factory) : core(std::move(factory)) {}

  pw_main_loop *loop = nullptr;
  pw_filter *filter = nullptr;
  // Port data of input FL, FR and output FL, FR; null for a port that could not be added.
  std::array<void *, 2> inputPorts{};
  std::array<void *, 2> outputPorts{};
  FilterProcessCore core;
};

// Real-time data thread: the filter's process handler. A cycle without position information
// has no quantum and is skipped, touching nothing.
void OnFilterProcess(void *data, spa_io_position *position) noexcept;

// The filter named "TARNIX LUMATREK.ZT" on the main loop, with its properties and the four
// ports; null when PipeWire cannot make it. The filter refers to state as its user data.
pw_filter *CreateFilter(FilterState &state, const std::string &clientName,
                        const std::string &iconPath);

// Connects with real-time processing and a process latency of 10 ms; PipeWire's result.
int ConnectFilter(pw_filter *filter);

} // namespace pwproc::impl
