// SIGINT, SIGTERM and SIGHUP as a request to stop, never as an abrupt end.
//
// Killed between two line changes, the program would leave the switch
// mid-transfer (the clock may stay high, and the next program's first line
// changes complete that transfer into some register) or with 0x01 in the
// commit register. While an instance lives, the three signals only raise a
// flag that the transfer passes check between two transfers, and make a
// pipe readable so that an event loop learns of them too.
#pragma once

#include <signal.h>

#include <atomic>

namespace app {

class StopSignals {
 public:
  // How long the handlers stay in force.
  enum class Scope {
    // Until the instance goes, which puts back the dispositions and the
    // signal mask found at construction.
    kInstance,
    // Until the process ends. The program's own, made first thing in main():
    // a signal after the work is done and reported, while buffers are
    // flushed and the libraries shut down, is one more stop request that
    // nothing reads, where the default action would end the process with
    // another status than the one it reported.
    kProcess,
  };

  // Installs the handlers and unblocks the three signals in the calling
  // thread, so that one that came while they were blocked (by the program
  // that started this one, across its exec) is taken now; one instance at a
  // time.
  explicit StopSignals(Scope scope = Scope::kInstance);
  // kInstance: puts the dispositions and the mask found at construction
  // back. kProcess: leaves the handlers and their pipe to the process's end.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Raised by the first of the three signals; stays raised.
  const std::atomic<bool>& requested() const;
  bool Requested() const { return requested().load(); }
  // The first signal caught; 0 before any.
  int signal_number() const;
  // Readable once a signal was caught (for QSocketNotifier or poll).
  int notify_fd() const { return pipe_[0]; }

 private:
  Scope scope_;
  int pipe_[2] = {-1, -1};
  // Those of the three that the calling thread had blocked.
  sigset_t blocked_before_{};
};

// "SIGTERM" and so on; "signal N" for another number.
const char* SignalName(int signal_number);

}  // namespace app
