// The stop request: what a signal does while an instance lives, after it is
// gone in either scope, and a signal that was pending before it existed.
// Each case runs in a child process of its own, since it changes the
// dispositions and the mask of the process.
#include "app/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace app {
namespace {

// Exit statuses of the children, each naming what went wrong.
constexpr int kAllWell = 0;
constexpr int kNotRequested = 10;
constexpr int kWrongNumber = 11;
constexpr int kMaskNotBack = 12;
constexpr int kPipeSilent = 13;

bool Blocked(int number) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, number) == 1;
}

TEST(StopSignalsTest, EachSignalRaisesTheRequestAndMakesThePipeReadable) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(number));
    EXPECT_EXIT(
        {
          StopSignals signals;
          if (signals.Requested()) std::_Exit(kNotRequested);
          raise(number);
          raise(SIGTERM);  // the first one is kept
          char byte = 0;
          if (!signals.Requested()) std::_Exit(kNotRequested);
          if (signals.signal_number() != number) std::_Exit(kWrongNumber);
          if (read(signals.notify_fd(), &byte, 1) != 1) std::_Exit(kPipeSilent);
          std::_Exit(kAllWell);
        },
        ::testing::ExitedWithCode(kAllWell), "");
  }
}

// A signal held blocked since before the instance (as across the exec of a
// program started with it blocked) is delivered when the instance unblocks
// it: a stop request from the first moment.
TEST(StopSignalsTest, ASignalPendingBeforeTheInstanceIsTakenAtOnce) {
  EXPECT_EXIT(
      {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        raise(SIGTERM);
        StopSignals signals(StopSignals::Scope::kProcess);
        if (!signals.Requested()) std::_Exit(kNotRequested);
        if (signals.signal_number() != SIGTERM) std::_Exit(kWrongNumber);
        std::_Exit(kAllWell);
      },
      ::testing::ExitedWithCode(kAllWell), "");
}

TEST(StopSignalsTest, AnInstanceGoneLeavesTheProcessAsItFoundIt) {
  EXPECT_EXIT(
      {
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &hup, nullptr);
        { StopSignals signals; }
        if (!Blocked(SIGHUP) || Blocked(SIGTERM)) std::_Exit(kMaskNotBack);
        raise(SIGTERM);  // the default action again
        std::_Exit(kAllWell);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// The program's own instance keeps the handlers after it is gone: a signal
// while the process ends is one more request, not the default action.
TEST(StopSignalsTest, TheProcessScopeKeepsTheHandlersToTheEnd) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(number));
    EXPECT_EXIT(
        {
          { StopSignals signals(StopSignals::Scope::kProcess); }
          raise(number);
          std::exit(kAllWell);
        },
        ::testing::ExitedWithCode(kAllWell), "");
  }
}

}  // namespace
}  // namespace app
