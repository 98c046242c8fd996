#pragma once

#include "AddressHashTable.h"

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace transport::impl {

struct Destination {
  uint32_t ip = 0; // host order
  sockaddr_in rtp{};
  sockaddr_in rtcp{};
  uint16_t RTPPort() const { return ntohs(rtp.sin_port); }
};

// Ports of one sender address: with allPorts clear the ports listed; with it set every port
// but those listed.
struct PortFilter {
  bool allPorts = false;
  std::vector<uint16_t> ports;
};

} // namespace transport::impl
