/*
 * C entry points: whether the process runs in a cluster, and an identity taken from an interface's
 * address or from the host name. The strings come from malloc, so the caller releases them with
 * free. On failure, or when an exception is caught, the result is null.
 */
#include <kubeleader/leader.h>

#include "gateway.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copies the terminating NUL as well; when malloc fails, the result is null.
char *MallocCopy(const std::string &text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text.c_str(), text.size() + 1);
  }
  return copy;
}

} // namespace

extern "C" {

bool Leader_CheckInNode(void) {
  const char *host = std::getenv("KUBERNETES_SERVICE_HOST");
  return host != nullptr && host[0] != '\0';
}

char *Leader_GetIDFromIP(const char *interfaceName) {
  return kubeleader::Guarded(static_cast<char *>(nullptr), [&]() -> char * {
    // A null interface name is compared as an empty name.
    const std::string name = interfaceName != nullptr ? interfaceName : "";
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
      return nullptr;
    }
    std::string address;
    // Stops at the first IPv4 or IPv6 address of the named interface, in the order that getifaddrs
    // lists them; entries of other families are skipped.
    for (const ifaddrs *entry = list; entry != nullptr && address.empty();
         entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || name != entry->ifa_name) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
          address = text;
        }
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
          address = text;
        }
      }
    }
    freeifaddrs(list);
    return address.empty() ? nullptr : MallocCopy(address);
  });
}

char *Leader_GetIDFromHostname(void) {
  return kubeleader::Guarded(static_cast<char *>(nullptr), []() -> char * {
    char name[256] = {};
    // The buffer is zeroed and one byte is kept back, so the name ends in a NUL even when
    // gethostname truncates it without one.
    if (gethostname(name, sizeof name - 1) != 0) {
      return nullptr;
    }
    return MallocCopy(name);
  });
}

} // extern "C"
