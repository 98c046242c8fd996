// The stop request: the first SIGTERM or SIGINT sets the flag and puts the default actions
// back, so that a second one ends the process at once.

#include "webfront/Signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace webfront;

void (*HandlerOf(int signal))(int) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

bool RestartsCalls(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return (action.sa_flags & SA_RESTART) != 0;
}

TEST(WebfrontSignals, FirstSignalSetsTheFlagAndRestoresTheDefaults) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ProgramQuitFlag().store(0);
    InstallSignalHandlers();
    ASSERT_NE(HandlerOf(signal), SIG_DFL);
    // An interrupted sleep must come back to the wait loop, not be restarted blindly.
    EXPECT_FALSE(RestartsCalls(signal));
    std::raise(signal);
    EXPECT_EQ(ProgramQuitFlag().load(), 1);
    for (const int reset : {SIGABRT, SIGINT, SIGTERM}) {
      EXPECT_EQ(HandlerOf(reset), SIG_DFL) << reset;
    }
    WaitForQuit(ProgramQuitFlag()); // returns at once: the flag is set
  }
  ProgramQuitFlag().store(0);
}

} // namespace
