/*
 * Builds an RTCP CNAME of the form user@host into a caller's byte buffer. The user part is the
 * login name, else LOGNAME, else HOSTNAME, else "unknown". The host part comes from the
 * transmitter's own host-name choice or from the system host name, cut to fit. All system access
 * goes through a CNAMESystem, whose default forwards to the plain calls below.
 */
#include "transport/CNAME.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace transport {

namespace {
constexpr size_t kMaxCNAME = 255;
constexpr size_t kHostNameScratch = 1024;

int SystemGetLogin(char *buffer, size_t length) { return getlogin_r(buffer, length); }
const char *SystemGetEnv(const char *name) { return std::getenv(name); }
int SystemGetHostName(char *buffer, size_t length) { return gethostname(buffer, length); }
} // namespace

const CNAMESystem &DefaultCNAMESystem() {
  static const CNAMESystem system{SystemGetLogin, SystemGetEnv, SystemGetHostName};
  return system;
}

int CreateCNAME(uint8_t *buffer, size_t *length, bool resolve, rtp::RTPTransmitter &transmitter,
                const CNAMESystem &system) {
  // In: the capacity of the buffer. Out: the bytes of the CNAME, without a terminator.
  const size_t capacity = *length;
  if (capacity == 0) {
    return 0;
  }
  char *text = reinterpret_cast<char *>(buffer);
  text[0] = 0;
  if (system.getLogin(text, capacity) != 0 || text[0] == 0) {
    const char *user = system.getEnv("LOGNAME");
    if (user == nullptr) {
      user = system.getEnv("HOSTNAME");
    }
    std::strncpy(text, user != nullptr ? user : "unknown", capacity);
  }
  // strncpy leaves no terminator when the name fills the buffer, so this cuts the name to capacity
  // - 1.
  text[capacity - 1] = 0;
  const size_t n = std::strlen(text);

  // A user part that fills the buffer leaves no room for the at sign and the host.
  size_t total = n;
  if (n < capacity - 1) {
    text[n] = '@';
    // For example, capacity 10 and user "alice" put the '@' at index 5 and leave room 4. A host
    // "localhost" is then cut to "loca", and the length is 10.
    const size_t room = capacity - n - 1;
    if (resolve) {
      size_t hostLength = room;
      // The transmitter writes the host right behind the at sign. A host that does not fit fails
      // the whole call with the transmitter's error.
      if (const int status = transmitter.GetLocalHostName(buffer + n + 1, &hostLength);
          status < 0) {
        return status;
      }
      total = n + 1 + hostLength;
    } else {
      char host[kHostNameScratch] = "localhost";
      // On failure "localhost" stays.
      system.getHostName(host, sizeof host);
      host[sizeof host - 1] = 0;
      const size_t hostLength = std::min(std::strlen(host), room);
      std::memcpy(text + n + 1, host, hostLength);
      total = n + 1 + hostLength;
    }
  }
  *length = std::min(total, kMaxCNAME);
  return 0;
}

} // namespace transport
