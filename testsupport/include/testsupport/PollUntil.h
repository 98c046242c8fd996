#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Asks until the condition holds, pausing between questions: for what a test can only look
// at from outside (a child's port, its answers). False once the limit has passed, which is a
// failure of the test, never a verdict on speed.
template <class Condition>
bool PollUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(120),
               std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
  }
  return true;
}

} // namespace testsupport
