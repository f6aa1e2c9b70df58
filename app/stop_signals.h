// SIGINT, SIGTERM and SIGHUP as a request to stop, never as an abrupt end.
//
// Killed between two line changes, the program would leave the switch
// mid-transfer (the clock may stay high, and the next program's first line
// changes complete that transfer into some register) or with 0x01 in the
// commit register. While an instance lives, the three signals only raise a
// flag that the transfer passes check between two transfers, and make a
// pipe readable so that an event loop learns of them too.
#pragma once

#include <atomic>

namespace app {

// Exit status of a program that a stop signal ended.
inline constexpr int kExitInterrupted = 6;

class StopSignals {
 public:
  // Installs the handlers; one instance at a time.
  StopSignals();
  // Puts the dispositions found at construction back.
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
  int pipe_[2] = {-1, -1};
};

// "SIGTERM" and so on; "signal N" for another number.
const char* SignalName(int signal_number);

}  // namespace app
