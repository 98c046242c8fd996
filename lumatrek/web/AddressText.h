#pragma once

// The text of a client's IP address ("192.0.2.7", "2001:db8::1"): what the web console
// counts connection places by and writes in its log lines.

#include <sys/socket.h>

#include <string>

namespace lumatrek::web {

// Empty for anything but IPv4 and IPv6.
std::string AddressText(const sockaddr *address);

} // namespace lumatrek::web
