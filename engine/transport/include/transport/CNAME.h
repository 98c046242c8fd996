#pragma once

#include <rtp/RTPTransmitter.h>

#include <cstddef>
#include <cstdint>

namespace transport {

// Where the CNAME rule gets the user and host names; tests give their own.
struct CNAMESystem {
  int (*getLogin)(char *buffer, size_t length);
  const char *(*getEnv)(const char *name);
  int (*getHostName)(char *buffer, size_t length);
};

// The system's calls: getlogin_r, getenv, gethostname.
const CNAMESystem &DefaultCNAMESystem();

// The session CNAME: user, an at sign, host. The user is the login name, else $LOGNAME, else
// $HOSTNAME, else "unknown"; the host is the transmitter's local host name when resolve is
// set, else gethostname ("localhost" when that fails). At most 255 bytes (the SDES limit).
// *length in: size of buffer, out: length of the CNAME (no terminating zero counted).
// Fails only with resolve, with the transmitter's error.
[[nodiscard]] int CreateCNAME(uint8_t *buffer, size_t *length, bool resolve,
                              rtp::RTPTransmitter &transmitter,
                              const CNAMESystem &system = DefaultCNAMESystem());

} // namespace transport
