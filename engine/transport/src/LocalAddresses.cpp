/*
 * Finds the host's IPv4 addresses and picks a host name for them. The addresses come from
 * getifaddrs, with a forward look-up of the host name as a fallback. The name comes from reverse
 * look-ups of those addresses: a dotted name is preferred, and otherwise the first address is
 * given in dotted-quad form.
 */
#include "LocalAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace transport::impl {

namespace {
constexpr uint32_t kLoopback = 0x7f000001;
// A resolver that keeps answering with new names must not keep us looking forever.
constexpr int kMaxLookupsPerAddress = 16;
} // namespace

std::vector<uint32_t> ListLocalIPv4Addresses() {
  std::vector<uint32_t> ips;
  ifaddrs *list = nullptr;
  // Addresses are kept in host byte order and in the list's order. Entries without an address, or
  // with a family other than IPv4, are skipped.
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
        ips.push_back(
            ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr));
      }
    }
    freeifaddrs(list);
  }
  if (ips.empty()) {
    char name[1024] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when
    // gethostname cuts it.
    if (gethostname(name, sizeof name - 1) == 0) {
      if (const hostent *host = gethostbyname(name);
          host != nullptr && host->h_addrtype == AF_INET && host->h_length == 4) {
        for (char **a = host->h_addr_list; *a != nullptr; ++a) {
          in_addr address{};
          std::copy_n(*a, 4, reinterpret_cast<char *>(&address));
          ips.push_back(ntohl(address.s_addr));
        }
      }
    }
  }
  if (std::find(ips.begin(), ips.end(), kLoopback) == ips.end()) {
    ips.push_back(kLoopback);
  }
  return ips;
}

std::string ChooseLocalHostName(const std::vector<uint32_t> &localIPs) {
  if (localIPs.empty()) {
    return {};
  }
  std::vector<std::string> names;
  for (const uint32_t ip : localIPs) {
    const in_addr address{htonl(ip)};
    bool repeated = false;
    // Each address is looked up again until a look-up yields a name already collected or the limit
    // is reached. A failed look-up ends the search for that address.
    for (int lookup = 0; !repeated && lookup < kMaxLookupsPerAddress; ++lookup) {
      const hostent *host = gethostbyaddr(&address, sizeof address, AF_INET);
      if (host == nullptr) {
        break;
      }
      auto add = [&](const char *name) {
        if (std::find(names.begin(), names.end(), name) != names.end()) {
          repeated = true;
        } else {
          names.emplace_back(name);
        }
      };
      add(host->h_name);
      for (char **alias = host->h_aliases; !repeated && *alias != nullptr; ++alias) {
        add(*alias);
      }
    }
  }
  // Sorting makes the result the first dotted name in byte order, not the first one found. For
  // example, "b.example" and "a.host" give "a.host".
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    if (name.find('.') != std::string::npos) {
      return name;
    }
  }
  char text[16];
  const uint32_t ip = localIPs.front();
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(ip >> 24),
                static_cast<int>((ip >> 16) & 0xff), static_cast<int>((ip >> 8) & 0xff),
                static_cast<int>(ip & 0xff));
  return text;
}

} // namespace transport::impl
