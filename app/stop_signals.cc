// The stop request behind SIGINT, SIGTERM and SIGHUP.
#include "app/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace app {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only lock-free atomics and write(2) are touched in the handler.
std::atomic<bool> stop_requested{false};
std::atomic<int> first_signal{0};
std::atomic<int> notify_write_fd{-1};
std::atomic<bool> installed{false};
struct sigaction previous[std::size(kSignals)];

void OnSignal(int number) {
  const int saved_errno = errno;
  int expected = 0;
  first_signal.compare_exchange_strong(expected, number);
  stop_requested.store(true);
  const int fd = notify_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals(Scope scope) : scope_(scope) {
  if (installed.exchange(true)) throw std::logic_error("StopSignals: one instance at a time");
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
  }
  stop_requested.store(false);
  first_signal.store(0);
  notify_write_fd.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Restarted system calls: a signal must not make a port ioctl or a file
  // write fail half-way.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previous[i]);

  sigset_t ours, before;
  sigemptyset(&ours);
  for (int number : kSignals) sigaddset(&ours, number);
  pthread_sigmask(SIG_UNBLOCK, &ours, &before);
  sigemptyset(&blocked_before_);
  for (int number : kSignals) {
    if (sigismember(&before, number) == 1) sigaddset(&blocked_before_, number);
  }
}

StopSignals::~StopSignals() {
  // The handler may run in any thread up to the process's last instruction;
  // it only ever touches the atomics and the pipe, which stay.
  if (scope_ == Scope::kProcess) return;
  pthread_sigmask(SIG_BLOCK, &blocked_before_, nullptr);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  notify_write_fd.store(-1);
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
  installed.store(false);
}

const std::atomic<bool>& StopSignals::requested() const { return stop_requested; }

int StopSignals::signal_number() const { return first_signal.load(); }

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace app
