#pragma once

// Where a test cannot run because the machine lacks something it needs (a peer program such as
// ffmpeg, gst-launch-1.0 or chromium, the openssl command, root for network namespaces or
// real-time scheduling), it ends through MissingPeer and returns at once:
//
//   if (!testsupport::OnPath("ffmpeg")) {
//     return testsupport::MissingPeer("ffmpeg is not installed");
//   }
//
// Run by hand, the test is skipped and says why. Where REQUIRE_TEST_PEERS is set, as
// scripts/test.sh sets it, the same place is a failure: a broken scripts/install-deps.sh must
// not leave CI green with those tests never run.

#include "testsupport/Emulator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

inline constexpr const char *kRequirePeersVariable = "REQUIRE_TEST_PEERS";

inline bool PeersRequired() {
  const char *value = std::getenv(kRequirePeersVariable);
  return value != nullptr && *value != '\0';
}

inline void MissingPeer(const std::string &what) {
  if (PeersRequired()) {
    GTEST_FAIL() << what << " (" << kRequirePeersVariable
                 << " is set: this run needs every peer that scripts/install-deps.sh installs, "
                    "and root)";
  }
  GTEST_SKIP() << what;
}

// For what the user-mode emulator of the cross build cannot show (a socket option it does not
// pass on, the signal handlers of the program it runs): a skip there, and natively, where the
// limit does not exist, a failure.
inline void EmulatorCannot(const std::string &what) {
  if (!RunsUnderEmulator()) {
    GTEST_FAIL() << what;
  }
  GTEST_SKIP() << "under the emulator: " << what;
}

} // namespace testsupport
