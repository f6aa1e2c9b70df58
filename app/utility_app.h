// The application object: picks the port backend and runs the main dialog.
#pragma once

#include <string>

#include "app/command_line.h"

namespace app {

class CUtilityApp {
 public:
  // Runs the whole program; returns the process exit code.
  int Run(int argc, char** argv);

 private:
  // A command for scripts: no Qt at all.
  int RunConsoleCommand(const CommandLine& line, const std::string& program);
};

}  // namespace app
