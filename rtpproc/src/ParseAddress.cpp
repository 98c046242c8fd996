#include "rtpproc/ParseAddress.h"

#include "plog/Log.h"

#include <common/UniqueFd.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace rtpproc {
namespace {

constexpr std::uint32_t kLivewireBase = 0xEFC00000u; // 239.192.0.0

// The text as a whole unsigned 32-bit number, read the way strtoul does on the 32-bit
// targets: leading blanks, an optional sign (a minus negates modulo 2^32), then digits
// up to the end. A value beyond 32 bits is a range error, so such a text is tried as a
// host name instead, whatever the width of long on the build machine.
std::optional<std::uint32_t> ReadChannelNumber(const std::string &text) {
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos == text.size()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) {
      return std::nullopt;
    }
  }
  const auto number = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

std::optional<std::uint32_t> InterfaceAddress(const std::string &name) {
  ifreq request{};
  // The request's name field holds IFNAMSIZ - 1 characters and a zero; a longer name
  // cannot be an interface, and cutting it could name a different one.
  if (name.size() >= sizeof request.ifr_name) {
    return std::nullopt;
  }
  const common::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock) {
    return std::nullopt;
  }
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  request.ifr_addr.sa_family = AF_INET;
  if (::ioctl(sock.Get(), SIOCGIFADDR, &request) < 0) {
    return std::nullopt;
  }
  sockaddr_in in{};
  std::memcpy(&in, &request.ifr_addr, sizeof in);
  return in.sin_addr.s_addr;
}

} // namespace

std::optional<std::uint32_t> SystemHostResolver(const std::string &name) {
  hostent entry{};
  hostent *result = nullptr;
  int error = 0;
  std::vector<char> buffer(1024);
  while (gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &error) ==
             ERANGE &&
         buffer.size() < 65536) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
    return std::nullopt;
  }
  std::uint32_t address = 0;
  std::memcpy(&address, result->h_addr_list[0], sizeof address);
  return address;
}

std::uint32_t LivewireChannelAddress(std::uint32_t channel) {
  return htonl(kLivewireBase + channel);
}

std::string DottedAddress(std::uint32_t networkOrder) {
  in_addr in{};
  in.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

int ParseAddress(const std::string &text, std::uint32_t &address, bool &livewire, const char *label,
                 StartupMessages &messages, const HostResolver &resolve) {
  address = 0;
  livewire = false;
  if (text.empty()) {
    return 0;
  }
  // Only a labelled caller collects what each accepted text turned out to be.
  const auto accept = [&](std::uint32_t value, const std::string &description) {
    address = value;
    if (label != nullptr) {
      messages.push_back(label + description);
    }
    return 0;
  };

  // Digits alone are a channel number, never a host name.
  if (const std::optional<std::uint32_t> channel = ReadChannelNumber(text)) {
    if (*channel == 0) {
      return 0;
    }
    livewire = true;
    const std::uint32_t group = LivewireChannelAddress(*channel);
    // GCC 12 at -O3 reports -Wrestrict for `" " + std::string&&` (the insert of a one-byte
    // literal at the front of a temporary): a copy of 2^63 bytes or more whose source and
    // destination may overlap. It is false: the inserted source is a string literal, which
    // no string's buffer overlaps, and the length is checked against max_size() before any
    // copy. Two lines show it without this file: a function returning `" " + std::move(s)`
    // warns the same at -O3 and is quiet at -O2 and with clang.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    return accept(group,
                  " " + DottedAddress(group) + " (LW channel " + std::to_string(*channel) + ")");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }

  if (text.find('.') != std::string::npos) {
    in_addr in{};
    if (::inet_aton(text.c_str(), &in) != 0) {
      return accept(in.s_addr, " (IP) " + DottedAddress(in.s_addr));
    }
  }

  if (const std::optional<std::uint32_t> host = resolve(text)) {
    return accept(*host, " (hostname) " + text + " = " + DottedAddress(*host));
  }

  if (const std::optional<std::uint32_t> interface = InterfaceAddress(text)) {
    return accept(*interface, " (interface) " + text + " = " + DottedAddress(*interface));
  }

  if (label != nullptr) {
    LOG_CONSOLE(plog::error) << label << " '" << text << "' is invalid";
  }
  return 1;
}

} // namespace rtpproc
