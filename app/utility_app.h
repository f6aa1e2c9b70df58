// The application object: picks the port backend and runs the main dialog.
#pragma once

namespace app {

class CUtilityApp {
 public:
  // Runs the whole program; returns the process exit code.
  int Run(int argc, char** argv);
};

}  // namespace app
