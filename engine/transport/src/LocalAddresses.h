#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transport::impl {

// Every IPv4 address of the host's interfaces in the interface list's order, or, when there
// is none, the addresses the host name resolves to; 127.0.0.1 is added unless present. Host
// byte order.
std::vector<uint32_t> ListLocalIPv4Addresses();

// The host name for the first of the addresses that resolves to a name with a dot in it
// (reverse look-ups; of the names found, the first in byte order), else the first address
// in dotted form. Empty when the list is empty.
std::string ChooseLocalHostName(const std::vector<uint32_t> &localIPs);

} // namespace transport::impl
