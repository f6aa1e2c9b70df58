// The utility's command line.
#include "app/command_line.h"

#include <charconv>

#include "core/settle_time.h"

namespace app {
namespace {

struct CommandName {
  const char* name;
  Command command;
  bool takes_file;
};

constexpr CommandName kCommands[] = {
    {"backup", Command::kBackup, true}, {"restore", Command::kRestore, true}, {"verify", Command::kVerify, true},
    {"show", Command::kShow, false},    {"test", Command::kTest, false},
};

std::optional<unsigned> ParseNumber(const std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "/dev/parportN" for N = 0..3.
std::optional<unsigned> ParseDevice(const std::string& device) {
  const std::string prefix = "/dev/parport";
  if (device.rfind(prefix, 0) != 0) return std::nullopt;
  const std::optional<unsigned> n = ParseNumber(device.substr(prefix.size()));
  if (!n || *n > 3) return std::nullopt;
  return n;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool have_command = false;
  const auto fail = [&line](std::string message) {
    line.error = std::move(message);
    return line;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&](const char* option) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      static_cast<void>(option);
      return args[++i];
    };
    if (arg == "--emulate") {
      line.emulate = true;
    } else if (arg == "--emulate-factory") {
      line.emulate = true;
      line.emulate_factory = true;
    } else if (arg == "--emulate-state") {
      const auto file = value("--emulate-state");
      if (!file || file->empty()) return fail("--emulate-state needs a file");
      line.emulate = true;
      line.emulate_state = *file;
    } else if (arg == "--accept-bad-checksum") {
      line.accept_bad_checksum = true;
    } else if (arg == "--direct-io") {
      line.direct_io = true;
    } else if (arg == "--port") {
      const auto device = value("--port");
      if (!device) return fail("--port needs a device such as /dev/parport0");
      const std::optional<unsigned> n = ParseDevice(*device);
      if (!n) return fail("--port takes /dev/parport0 to /dev/parport3, not '" + *device + "'");
      if (line.port_chosen) return fail("choose the port once, with --port or --lpt");
      line.port_index = *n;
      line.port_chosen = true;
    } else if (arg == "--lpt") {
      const auto number = value("--lpt");
      const std::optional<unsigned> n = number ? ParseNumber(*number) : std::nullopt;
      if (!n || *n < 1 || *n > 4) return fail("--lpt takes a port number from 1 to 4");
      if (line.port_chosen) return fail("choose the port once, with --port or --lpt");
      line.port_index = *n - 1;
      line.port_chosen = true;
    } else if (arg == "--trace") {
      const auto file = value("--trace");
      if (!file || file->empty()) return fail("--trace needs a file");
      line.trace = *file;
    } else if (arg == "--settle-us") {
      const auto number = value("--settle-us");
      if (!number) return fail("--settle-us needs a number of microseconds from 1 to 1000");
      const core::SettleTimeChoice choice = core::ParseSettleTime(*number);
      if (!choice.settle) return fail("--settle-us " + *number + ": " + choice.reason);
      line.settle_us = static_cast<unsigned>(choice.settle->count());
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (!arg.empty() && arg[0] != '-' && !have_command) {
      const CommandName* found = nullptr;
      for (const CommandName& c : kCommands) {
        if (arg == c.name) found = &c;
      }
      if (found == nullptr) return fail("unknown argument '" + arg + "'");
      have_command = true;
      line.command = found->command;
      if (found->takes_file) {
        if (i + 1 >= args.size() || args[i + 1].empty()) return fail(arg + " needs a file");
        line.file = args[++i];
      }
    } else {
      return fail("unknown argument '" + arg + "'");
    }
  }
  if (line.emulate && line.direct_io) return fail("--emulate and --direct-io exclude each other");
  return line;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [OPTIONS] [COMMAND]\n"
         "Configures the 26-port switch on the parallel port. Without a command it opens the window.\n"
         "\n"
         "Commands (no display needed):\n"
         "  backup FILE    read the switch and write its configuration to FILE\n"
         "  restore FILE   write FILE to the switch, read it back, commit it (3 s)\n"
         "  verify FILE    list how the switch differs from FILE\n"
         "  show           the switch's settings in words\n"
         "  test           the parallel port test\n"
         "\n"
         "Options:\n"
         "  --port DEVICE         the port by device, /dev/parport0 to /dev/parport3\n"
         "  --lpt N               the port by number, 1 to 4 (LPT1 is /dev/parport0)\n"
         "  --emulate             the built-in emulated switch (no hardware needed); it keeps\n"
         "                        its settings in $XDG_STATE_HOME/trebo-utility/emulated-switch.conf\n"
         "  --emulate-state FILE  keep the emulated switch's settings in FILE instead\n"
         "  --emulate-factory     start the emulated switch from factory values\n"
         "  --direct-io           direct port I/O instead of /dev/parportN (root only)\n"
         "  --trace FILE          record the wire (VCD) to FILE and the transfers to FILE.log\n"
         "  --settle-us N         wait N microseconds after every line change (default 10)\n"
         "  --accept-bad-checksum backup, verify and show take settings that do not add up to\n"
         "                        the checksum the switch keeps (a warning says so)\n"
         "  --help                show this help\n"
         "  --version             show the version\n"
         "\n"
         "Exit codes:\n"
         "  0  success (verify: no difference; test: both tests passed)\n"
         "  1  verify found differences, or the port test failed; or no display for the window\n"
         "  2  usage error\n"
         "  3  the file was refused or could not be written\n"
         "  4  the port could not be used, the switch did not answer, or its settings could\n"
         "     not be read reliably; nothing was written\n"
         "  5  the settings were written but not confirmed (see the message)\n"
         "  6  ended by SIGINT, SIGTERM or SIGHUP (stderr says what the switch got)\n"
         "\n"
         "Through /dev/parportN your user needs access to the device (the group lp, or\n"
         "the installed udev rule for the logged-in user).\n";
}

}  // namespace app
