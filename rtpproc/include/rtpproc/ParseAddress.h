#pragma once

#include "frontend/StartupMessages.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace rtpproc {

using frontend::StartupMessages;

// Looks a host name up: its IPv4 address in network order, or nothing. The program uses the
// system's resolver; tests give their own, so that no case depends on the machine's names
// or its name servers.
using HostResolver = std::function<std::optional<std::uint32_t>(const std::string &name)>;

// The system's resolver (gethostbyname_r).
std::optional<std::uint32_t> SystemHostResolver(const std::string &name);

// Multicast group of Livewire channel N: 239.192.0.0 + N, wrapping at 2^32. Network order.
std::uint32_t LivewireChannelAddress(std::uint32_t channel);

// Dotted-decimal text of an address in network byte order.
std::string DottedAddress(std::uint32_t networkOrder);

// Reads an address given as empty text, Livewire channel number, dotted IPv4 address,
// host name (through resolve) or network interface name, tried in that order. Sets address
// (network order) and livewire first, then fills them. Returns 0 when accepted, 1 when
// refused. With a label an accepted text appends a description to messages and a refused
// one logs an ERROR line; without one (null) nothing is appended or logged.
[[nodiscard]] int ParseAddress(const std::string &text, std::uint32_t &address, bool &livewire,
                               const char *label, StartupMessages &messages,
                               const HostResolver &resolve = SystemHostResolver);

} // namespace rtpproc
