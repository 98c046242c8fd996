// WaitForIncomingData woken from another thread: by AbortWait and by a signal.

#include "Loopback.h"

#include <rtp/RTPErrors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace transport::test {
namespace {

class WaitTest : public ::testing::Test {
protected:
  void SetUp() override {
    RTPUDPv4TransmissionParams p;
    p.SetPortbase(0);
    p.SetBindIP(kLoopback);
    ASSERT_EQ(t.Init(false), 0);
    ASSERT_EQ(t.Create(1400, &p), 0);
  }

  // Waits without limit on a thread of its own; the result lands in status and available.
  void StartWaiting() {
    waiter = std::thread([this] {
      bool flag = true;
      status = t.WaitForIncomingData(rtp::RTPTime(-1.0), &flag);
      available = flag;
      done = true;
    });
  }

  RTPUDPv4Transmitter t;
  std::thread waiter;
  std::atomic<int> status{1};
  std::atomic<bool> available{true};
  std::atomic<bool> done{false};
};

TEST_F(WaitTest, AbortWaitEndsAnUnlimitedWait) {
  StartWaiting();
  // AbortWait refuses until the other thread is inside the wait.
  while (t.AbortWait() == rtp::ERR_RTP_UDPV4TRANS_NOTWAITING) {
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(available);
}

// AbortWait on the transmitter that waits for several ends that wait too.
TEST_F(WaitTest, AbortWaitEndsAWaitTogether) {
  RTPUDPv4Transmitter other;
  RTPUDPv4TransmissionParams p;
  p.SetPortbase(0);
  p.SetBindIP(kLoopback);
  ASSERT_EQ(other.Init(false), 0);
  ASSERT_EQ(other.Create(1400, &p), 0);
  waiter = std::thread([this, &other] {
    rtp::RTPTransmitter *const others[] = {&other};
    status = t.WaitTogether(rtp::RTPTime(-1.0), others);
    done = true;
  });
  while (t.AbortWait() == rtp::ERR_RTP_UDPV4TRANS_NOTWAITING) {
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(status, 0);
}

void IgnoreSignal(int) {}

TEST_F(WaitTest, ASignalEndsTheWaitLikeATimeout) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal; // no SA_RESTART: poll() sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  StartWaiting();
  // A signal that comes before poll() starts is lost, so keep sending until the wait ends.
  while (!done) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::yield();
  }
  waiter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(available);
}

} // namespace
} // namespace transport::test
