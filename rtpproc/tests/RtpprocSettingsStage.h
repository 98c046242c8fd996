#pragma once

#include "rtpproc/CommandLine.h"
#include "testsupport/SettingsStage.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rtpproctest {

using StageRun = testsupport::StageRun<rtpproc::ProgramSettings>;

// rtpproc's settings stage, invoked as program, with an environment and streams of the test's
// own and no host names at all, so that none goes to the machine's resolver (an interface
// name such as "lo" still reaches the interface).
inline StageRun Load(const std::map<std::string, std::string> &env,
                     const std::vector<std::string> &args, const char *program = "rtpproc") {
  return testsupport::RunSettingsStage<rtpproc::ProgramSettings, rtpproc::SettingsIo>(
      program, env, args,
      [](int argc, char **argv, rtpproc::ProgramSettings &settings, rtpproc::SettingsIo io) {
        io.resolve = [](const std::string &) { return std::optional<std::uint32_t>(); };
        return rtpproc::LoadSettings(argc, argv, settings, io);
      });
}

} // namespace rtpproctest
