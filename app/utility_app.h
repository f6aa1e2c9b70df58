// The application object: picks the port backend and runs the main dialog.
#pragma once

#include <string>

#include "app/command_line.h"

namespace app {

class StopSignals;

class CUtilityApp {
 public:
  // `stop_signals` are in force before this object exists and after it is
  // gone: the stop request of the whole run.
  explicit CUtilityApp(StopSignals& stop_signals) : stop_signals_(stop_signals) {}

  // Runs the whole program; returns the process exit code.
  int Run(int argc, char** argv);

 private:
  // A command for scripts: no Qt at all.
  int RunConsoleCommand(const CommandLine& line, const std::string& program);
  // Ends a run that a stop request reached before its first transfer.
  int EndBeforeAnyTransfer(const CommandLine& line, const std::string& program) const;

  StopSignals& stop_signals_;
};

}  // namespace app
