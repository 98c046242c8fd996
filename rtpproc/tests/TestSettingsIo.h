#pragma once

#include "rtpproc/CommandLine.h"
#include "testsupport/CommandLineArgs.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace rtpproctest {

// The settings stage's environment and streams of a test's own, and no host names at all, so
// that none goes to the machine's resolver (an interface name such as "lo" still reaches the
// interface).
inline rtpproc::SettingsIo TestSettingsIo(const testsupport::FakeEnvironment &environment,
                                          std::ostream &out, std::ostream &err) {
  rtpproc::SettingsIo io;
  io.env = environment.Lookup();
  io.out = &out;
  io.err = &err;
  io.resolve = [](const std::string &) { return std::optional<std::uint32_t>(); };
  return io;
}

} // namespace rtpproctest
