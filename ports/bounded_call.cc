// The bound on a blocking call: a per-thread POSIX timer that sends SIGURG.
#include "ports/bounded_call.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// glibc names the thread-id member of struct sigevent only in the kernel's headers.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace ports {
namespace {

// SIGURG, because its default action is to ignore it: a tick that is still
// pending when the old action is put back is dropped, and ends nothing.
constexpr int kWakeSignal = SIGURG;

// Runs only so that the wait in the kernel returns EINTR.
void OnWake(int) {}

timespec ToTimespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace

int CallWithin(std::chrono::milliseconds bound, const std::function<int()>& call) {
  // A zero it_value would disarm the timer: the shortest bound is 1 ns.
  const std::chrono::nanoseconds first = std::max<std::chrono::nanoseconds>(bound, std::chrono::nanoseconds(1));
  // Taken before the timer is armed, so any tick of ours finds it passed.
  const auto deadline = std::chrono::steady_clock::now() + first;

  struct sigaction wake {};
  wake.sa_handler = OnWake;
  sigemptyset(&wake.sa_mask);
  wake.sa_flags = 0;  // no SA_RESTART
  struct sigaction old_action {};
  if (::sigaction(kWakeSignal, &wake, &old_action) < 0) return -errno;

  sigset_t wake_set;
  sigemptyset(&wake_set);
  sigaddset(&wake_set, kWakeSignal);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_UNBLOCK, &wake_set, &old_mask);

  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kWakeSignal;
  event.sigev_notify_thread_id = ::gettid();
  timer_t timer{};
  int result = 0;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) < 0) {
    result = -errno;
  } else {
    // The repeats catch a tick that came just before the call began to wait.
    itimerspec schedule{};
    schedule.it_value = ToTimespec(first);
    schedule.it_interval = ToTimespec(std::chrono::milliseconds(10));
    if (::timer_settime(timer, 0, &schedule, nullptr) < 0) {
      result = -errno;
    } else {
      for (;;) {
        result = call();
        if (result != -EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          result = -ETIMEDOUT;
          break;
        }
      }
    }
    ::timer_delete(timer);
  }

  ::sigaction(kWakeSignal, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

}  // namespace ports
