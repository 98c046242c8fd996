#pragma once

// Port numbers for servers that a test starts by number rather than by socket: the library's
// listeners and the programs run as child processes. A number is handed out once per test
// process and to no other test process while this one runs: the numbers lie outside the
// kernel's ephemeral range (so no bind to port 0 and no outgoing connection takes them), in
// blocks that a test process holds with a lock file until it ends, and each one is free on
// every address, for TCP and UDP, when it is handed out (no listener, no TIME_WAIT).

#include <cstdint>

namespace testsupport {

// A port for a TCP (or UDP) server. Throws when every block is held by other test processes.
std::uint16_t FreeTcpPort();

// An even port whose successor is free too: RTP on it, RTCP on the next.
std::uint16_t FreeUdpPortPair();

} // namespace testsupport
