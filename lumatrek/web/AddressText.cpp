/*
 * Turns an IPv4 or IPv6 socket address into its printable text with inet_ntop; anything else
 * yields an empty string.
 */
#include "AddressText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace lumatrek::web {

std::string AddressText(const sockaddr *address) {
  // Zero-filled, so a buffer left unconverted returns as the empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) {
    return {};
  }
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

} // namespace lumatrek::web
