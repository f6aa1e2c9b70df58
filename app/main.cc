// trebo-utility: configuration utility for the 26-port switch.
#include "app/stop_signals.h"
#include "app/utility_app.h"

int main(int argc, char** argv) {
  // First of all, before the command line is read and long before Qt
  // starts: from here to the process's end SIGINT, SIGTERM and SIGHUP are
  // stop requests, for the window and for every command. One that came
  // while the libraries were still being loaded and that the starting
  // program held blocked is taken here too.
  app::StopSignals stop_signals(app::StopSignals::Scope::kProcess);
  app::CUtilityApp application(stop_signals);
  return application.Run(argc, argv);
}
