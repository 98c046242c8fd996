#include "rtpproc/Signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>

namespace {

using namespace rtpproc;

void (*Disposition(int signal))(int) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

// The first SIGINT or SIGTERM asks to quit; the defaults come back, so a second one ends the
// process at once (not tried here: it would end the test).
TEST(OnSignal, SetsTheQuitFlagAndRestoresTheDefaults) {
  std::array<struct sigaction, 3> saved{};
  const int signals[] = {SIGABRT, SIGINT, SIGTERM};
  for (int i = 0; i < 3; ++i) {
    sigaction(signals[i], nullptr, &saved[i]);
  }

  for (int sent : {SIGINT, SIGTERM}) {
    ProgramQuitFlag() = 0;
    InstallSignalHandlers();
    EXPECT_NE(Disposition(SIGINT), SIG_DFL);
    EXPECT_NE(Disposition(SIGTERM), SIG_DFL);
    ASSERT_EQ(raise(sent), 0);
    EXPECT_TRUE(engine::QuitRequested(ProgramQuitFlag())) << sent;
    for (int signal : signals) {
      EXPECT_EQ(Disposition(signal), SIG_DFL) << signal;
    }
  }

  ProgramQuitFlag() = 0;
  for (int i = 0; i < 3; ++i) {
    sigaction(signals[i], &saved[i], nullptr);
  }
}

} // namespace
