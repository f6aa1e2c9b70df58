// The bound on a blocking call, on this machine's own signals and timers.
#include "ports/bounded_call.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

namespace {

using ports::CallWithin;
using std::chrono::milliseconds;

// Blocks in the kernel until a signal arrives, as PPCLAIM does while the port is held.
int WaitForSignal() {
  ::poll(nullptr, 0, -1);
  return -errno;
}

bool WakeSignalBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGURG) == 1;
}

TEST(CallWithin, GivesBackWhatTheCallReturnedAtOnce) {
  int calls = 0;
  EXPECT_EQ(CallWithin(milliseconds(10000), [&] { return ++calls, 7; }), 7);
  EXPECT_EQ(CallWithin(milliseconds(10000), [&] { return ++calls, -EIO; }), -EIO);
  EXPECT_EQ(calls, 2);
}

TEST(CallWithin, ACallThatWouldBlockForeverIsCutShort) {
  for (const milliseconds bound : {milliseconds(0), milliseconds(1), milliseconds(30)}) {
    SCOPED_TRACE(bound.count());
    int interrupted = 0;
    EXPECT_EQ(CallWithin(bound,
                         [&] {
                           const int result = WaitForSignal();
                           interrupted += result == -EINTR;
                           return result;
                         }),
              -ETIMEDOUT);
    EXPECT_EQ(interrupted, 1);
  }
}

TEST(CallWithin, TheSignalComesAgainUntilTheCallReturns) {
  // A call that misses the first signals (it was not waiting yet, or it
  // waits again) still ends: the signal repeats.
  int waits = 0;
  EXPECT_EQ(CallWithin(milliseconds(5),
                       [&] {
                         while (WaitForSignal() == -EINTR && ++waits < 3) {
                         }
                         return 0;
                       }),
            0);
  EXPECT_EQ(waits, 3);
}

TEST(CallWithin, AnInterruptionBeforeTheBoundRunsTheCallAgain) {
  int calls = 0;
  EXPECT_EQ(CallWithin(milliseconds(30000), [&] { return ++calls < 3 ? -EINTR : 5; }), 5);
  EXPECT_EQ(calls, 3);
}

void OwnHandler(int) {}

TEST(CallWithin, PutsBackTheSignalActionAndMaskItFound) {
  // The default action, unblocked.
  ASSERT_FALSE(WakeSignalBlocked());
  EXPECT_EQ(CallWithin(milliseconds(1), WaitForSignal), -ETIMEDOUT);
  struct sigaction now {};
  ::sigaction(SIGURG, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  EXPECT_FALSE(WakeSignalBlocked());

  // A handler of the program's own, with the signal blocked: the call is
  // still cut short, and both come back.
  struct sigaction own {};
  own.sa_handler = OwnHandler;
  sigemptyset(&own.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGURG, &own, &saved), 0);
  sigset_t urg;
  sigemptyset(&urg);
  sigaddset(&urg, SIGURG);
  ::pthread_sigmask(SIG_BLOCK, &urg, nullptr);

  EXPECT_EQ(CallWithin(milliseconds(1), WaitForSignal), -ETIMEDOUT);
  ::sigaction(SIGURG, nullptr, &now);
  EXPECT_EQ(now.sa_handler, OwnHandler);
  EXPECT_TRUE(WakeSignalBlocked());

  ::pthread_sigmask(SIG_UNBLOCK, &urg, nullptr);
  ::sigaction(SIGURG, &saved, nullptr);
}

}  // namespace
