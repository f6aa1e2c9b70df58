// The utility's command line: four options, nothing else.
#include "app/command_line.h"

namespace app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (const std::string& arg : args) {
    if (arg == "--emulate") {
      line.emulate = true;
    } else if (arg == "--direct-io") {
      line.direct_io = true;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else {
      line.error = "unknown argument '" + arg + "'";
      return line;
    }
  }
  if (line.emulate && line.direct_io) line.error = "--emulate and --direct-io exclude each other";
  return line;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [--emulate | --direct-io]\n"
         "Configures the 26-port switch on the parallel port.\n"
         "\n"
         "  --emulate    use the built-in emulated switch (no hardware needed)\n"
         "  --direct-io  direct port I/O instead of /dev/parportN (root only)\n"
         "  --help       show this help\n"
         "  --version    show the version\n"
         "\n"
         "Without options the utility uses /dev/parport0 to /dev/parport3 (LPT1 to LPT4);\n"
         "your user needs access to them (usually the group lp).\n";
}

}  // namespace app
