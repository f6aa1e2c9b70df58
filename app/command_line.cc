// The utility's command line.
#include "app/command_line.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "app/confirmed_change.h"
#include "core/settle_time.h"

namespace app {
namespace {

// One row of the command table. With takes_file set, the parser takes the argument after the
// command as its file before it looks at options again, so setting it for a command without a file
// would swallow the option that follows.
struct CommandName {
  const char* name;
  Command command;
  bool takes_file;
};

// The words ParseCommandLine accepts as a command. The window has no row, since it is what
// CommandLine holds when no command is named. A command added here is recognised at once, but the
// checks at the end of ParseCommandLine and the text in UsageText name commands by hand and have
// to be extended with it.
constexpr CommandName kCommands[] = {
    {"backup", Command::kBackup, true},   {"apply", Command::kApply, true},     {"restore", Command::kRestore, true},
    {"verify", Command::kVerify, true},   {"plan", Command::kPlan, true},       {"show", Command::kShow, false},
    {"test", Command::kTest, false},      {"status", Command::kStatus, false},  {"confirm", Command::kConfirm, false},
    {"cancel", Command::kCancel, false},
};

// Takes decimal digits and nothing else: from_chars accepts no sign, blank or prefix for an
// unsigned value, reports a value too large for the type as an error, and has to stop exactly at
// the end of the text. So "3" gives 3, while "3x", "-1", " 3" and "" give nullopt.
std::optional<unsigned> ParseNumber(const std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "/dev/parportN" for N = 0..3.
std::optional<unsigned> ParseDevice(const std::string& device) {
  const std::string prefix = "/dev/parport";
  // rfind from position 0 can match at the start alone, so this is a prefix test.
  if (device.rfind(prefix, 0) != 0) return std::nullopt;
  const std::optional<unsigned> n = ParseNumber(device.substr(prefix.size()));
  // The same four ports that --lpt reaches with 1 to 4. "/dev/parport" without a number leaves an
  // empty text, which ParseNumber has refused by now.
  if (!n || *n > 3) return std::nullopt;
  return n;
}

}  // namespace

// Compares the spelling alone: another path to the same stream, such as /dev/fd/0, counts as an
// ordinary file name.
bool NamesStandardInput(const std::string& file) { return file == "-" || file == "/dev/stdin"; }

// Reads the arguments once from left to right, with `i` as a cursor that the loop and the lambdas
// share. A bad argument ends the parse with line.error set. Checks that need the whole line, such
// as which command an option goes with, wait until the loop is done, because an option may stand
// before its command. Look at `error` first: after a failure the other fields hold what had been
// read up to then.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool have_command = false;
  bool options_ended = false;
  std::size_t i = 0;
  // A usage error is a JSON document too when --json stands among the
  // arguments not yet read (a file named "--json" after a command is not).
  const auto fail = [&](std::string message) {
    line.error = std::move(message);
    // With "--bogus --json" the error becomes a JSON document; with "--bogus -- --json" it does
    // not. After the loop `i` equals args.size(), so a failure of the closing checks scans nothing
    // here, and needs no scan because the loop has seen the whole line.
    for (std::size_t j = i + 1; j < args.size() && !options_ended && args[j] != "--"; ++j) {
      if (args[j] == "--json") line.json = true;
    }
    return line;
  };
  const auto verbosity = [&](Verbosity chosen) {
    // "-q -q" passes; "-q -v" sets the error, which the end of the loop body turns into a failure.
    if (line.verbosity != Verbosity::kNormal && line.verbosity != chosen)
      line.error = "-q and -v exclude each other";
    line.verbosity = chosen;
  };
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    // The first "--" is dropped. After it, words that start with '-' go to the command branch like
    // plain words, and so does a second "--".
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    // --option=value: the value is what follows the first '='.
    std::optional<std::string> attached;
    // "--port=/dev/parport1" becomes the option "--port" with "/dev/parport1" attached. Short
    // options are not split, so "-q=x" stays whole and ends as an unknown argument.
    if (!options_ended && arg.rfind("--", 0) == 0) {
      if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
        attached = arg.substr(equals + 1);
        arg.resize(equals);
      }
    }
    // Taking the next argument moves `i`, so an option may call this once. The next argument is
    // taken whatever it looks like: "--trace --json" names a trace file "--json". An attached
    // value wins even when it is empty, so "--trace=" does not reach for the next argument.
    const auto value = [&]() -> std::optional<std::string> {
      if (attached) return attached;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // A lone "-" is too short to be an option. Where it stands for a file it was consumed together
    // with its command, so one that arrives here is refused as an unknown command.
    const bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
    // For options without a value. It returns true even when a value was attached, so that its own
    // branch is chosen and the error set here is reported, instead of the argument falling through
    // to "unknown argument".
    const auto flag = [&](const char* name) {
      if (arg != name) return false;
      if (attached) line.error = std::string(name) + " takes no value, not '" + *attached + "'";
      return true;
    };
    if (!is_option) {
      // Reached by a second plain word too: the command's file has been consumed with the command,
      // so nothing more is expected.
      if (have_command || arg.empty()) return fail("unknown argument '" + args[i] + "'");
      const CommandName* found = nullptr;
      for (const CommandName& c : kCommands) {
        if (arg == c.name) found = &c;
      }
      if (found == nullptr) return fail("unknown argument '" + arg + "'");
      have_command = true;
      line.command = found->command;
      if (found->takes_file) {
        // "--" right after the command ends the options; the file follows.
        if (!options_ended && i + 1 < args.size() && args[i + 1] == "--") {
          options_ended = true;
          ++i;
        }
        // An empty file name is refused like a missing one. Otherwise the name is taken without a
        // look at its form, so "backup --json" writes to a file called "--json".
        if (i + 1 >= args.size() || args[i + 1].empty())
          return fail(arg + " needs a file (- for standard " + (found->command == Command::kBackup ? "output)" : "input)"));
        line.file = args[++i];
      }
    } else if (flag("--emulate")) {
      line.emulate = true;
    } else if (flag("--emulate-factory")) {
      line.emulate = true;
      line.emulate_factory = true;
    } else if (arg == "--emulate-state") {
      const auto file = value();
      if (!file || file->empty()) return fail("--emulate-state needs a file");
      // A state file implies the emulated switch, so --emulate need not be given as well.
      line.emulate = true;
      line.emulate_state = *file;
    } else if (flag("--accept-bad-checksum")) {
      line.accept_bad_checksum = true;
    } else if (flag("--force")) {
      line.force = true;
    } else if (flag("--replace")) {
      line.replace = true;
    } else if (flag("--words")) {
      line.words = true;
    } else if (arg == "--confirm-within") {
      const auto text = value();
      // A missing value goes on as empty text, so ParseConfirmWithin words the reason for that
      // case as well.
      const DurationChoice choice = ParseConfirmWithin(text ? *text : std::string());
      if (!choice.duration) return fail("--confirm-within " + choice.reason);
      line.confirm_within = choice.duration;
    } else if (flag("--direct-io")) {
      line.direct_io = true;
    } else if (arg == "--port") {
      const auto device = value();
      if (!device) return fail("--port needs a device such as /dev/parport0");
      const std::optional<unsigned> n = ParseDevice(*device);
      if (!n) return fail("--port takes /dev/parport0 to /dev/parport3, not '" + *device + "'");
      // port_chosen tells a repeated choice, which port_index could not: 0 is both LPT1 and the
      // default.
      if (line.port_chosen) return fail("choose the port once, with --port or --lpt");
      line.port_index = *n;
      line.port_chosen = true;
    } else if (arg == "--lpt") {
      const auto number = value();
      const std::optional<unsigned> n = number ? ParseNumber(*number) : std::nullopt;
      if (!n || *n < 1 || *n > 4) return fail("--lpt takes a port number from 1 to 4");
      if (line.port_chosen) return fail("choose the port once, with --port or --lpt");
      // --lpt counts from 1 and port_index from 0, so "--lpt 2" and "--port /dev/parport1" both
      // give 1. The lower bound checked above keeps this subtraction from wrapping around.
      line.port_index = *n - 1;
      line.port_chosen = true;
    } else if (arg == "--trace") {
      const auto file = value();
      if (!file || file->empty()) return fail("--trace needs a file");
      // Refused before anything is done: the trace's files are named after
      // it, and a directory would only fail once the run was over.
      std::error_code ec;
      // The form with an error code does not throw; a path that does not exist yet, or cannot be
      // examined, counts as no directory and passes.
      if (std::filesystem::is_directory(*file, ec)) return fail("--trace: " + *file + " is a directory; name a file");
      line.trace = *file;
    } else if (arg == "--settle-us") {
      const auto number = value();
      if (!number) return fail("--settle-us needs a number of microseconds from 1 to 1000");
      const core::SettleTimeChoice choice = core::ParseSettleTime(*number);
      if (!choice.settle) return fail("--settle-us " + *number + ": " + choice.reason);
      line.settle_us = static_cast<unsigned>(choice.settle->count());
    } else if (flag("--json")) {
      line.json = true;
    } else if (flag("--quiet") || arg == "-q") {
      verbosity(Verbosity::kQuiet);
    } else if (flag("--verbose") || arg == "-v") {
      verbosity(Verbosity::kVerbose);
    } else if (flag("--help") || arg == "-h") {
      line.help = true;
    } else if (flag("--version")) {
      line.version = true;
    } else {
      return fail("unknown argument '" + args[i] + "'");
    }
    // flag and verbosity record their errors without leaving the loop. They are picked up here,
    // before the next argument is read, so that `i` still marks where fail has to start its scan.
    if (!line.error.empty()) return fail(line.error);
  }
  if (line.emulate && line.direct_io) return fail("--emulate and --direct-io exclude each other");
  // The checks that tie an option to commands also refuse it when no command was given, since the
  // command is then kWindow.
  if (line.force && line.command != Command::kRestore && line.command != Command::kApply)
    return fail("--force is for apply and restore only");
  if (line.replace && line.command != Command::kApply && line.command != Command::kRestore &&
      line.command != Command::kVerify && line.command != Command::kPlan)
    return fail("--replace is for apply, restore, verify and plan, which take a settings file in words");
  if (line.words && line.command != Command::kShow && line.command != Command::kBackup)
    return fail("--words is for show and backup only");
  if (line.confirm_within && line.command != Command::kRestore && line.command != Command::kApply)
    return fail("--confirm-within is for a command that saves to the switch (apply, restore)");
  // With --help or --version the pair passes even though no command was named.
  if (line.json && line.command == Command::kWindow && !line.help && !line.version)
    return fail("--json is for the commands, not the window");
  // Standard output carries one document: the configuration cannot share it.
  if (line.json && line.command == Command::kBackup && line.file == "-")
    return fail("backup --json writes the configuration to a file; name one instead of -");
  return line;
}

// `program` goes into the first line alone. Commands, ranges and exit codes are written out by
// hand, so a change to kCommands, to a limit in the parser or to the exit codes needs its line
// here changed too.
std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [OPTIONS] [COMMAND]\n"
         "Configures the 26-port switch on the parallel port. Without a command it opens the window.\n"
         "\n"
         "Commands (no display needed):\n"
         "  backup FILE    read the switch and write its configuration to FILE (with\n"
         "                 --words, as a settings file in words)\n"
         "  apply FILE     list what FILE changes on the switch, then write it, read it\n"
         "                 back and commit it (3 s); a switch that already holds FILE is\n"
         "                 left alone unless --force is given\n"
         "  restore FILE   write FILE to the switch, read it back, commit it (3 s); a switch\n"
         "                 that already holds FILE is left alone unless --force is given\n"
         "  verify FILE    list how the switch differs from FILE\n"
         "  plan FILE      list what apply or restore FILE would change; writes nothing\n"
         "  show           the switch's settings in words (with --words, as a settings\n"
         "                 file in words that apply takes back)\n"
         "  test           the parallel port test\n"
         "  status         what waits to be confirmed, and when it is saved back\n"
         "  confirm        keep the change made with --confirm-within\n"
         "  cancel         save back now what the switch held before that change\n"
         "\n"
         "Options:\n"
         "  --port DEVICE         the port by device, /dev/parport0 to /dev/parport3\n"
         "  --lpt N               the port by number, 1 to 4 (LPT1 is /dev/parport0)\n"
         "  --emulate             the built-in emulated switch (no hardware needed); it keeps\n"
         "                        its settings in $XDG_STATE_HOME/trebo-utility/emulated-switch.conf\n"
         "  --emulate-state FILE  keep the emulated switch's settings in FILE instead\n"
         "  --emulate-factory     start the emulated switch from factory values\n"
         "  --direct-io           direct port I/O instead of /dev/parportN (root only)\n"
         "  --trace FILE          record the wire (VCD) to FILE and the transfers to a log\n"
         "                        beside it: wire.vcd gives wire.log, any other name gets\n"
         "                        .log added; neither file may exist yet\n"
         "  --settle-us N         wait N microseconds after every line change (default 10)\n"
         "  --accept-bad-checksum backup, verify and show take settings that do not add up to\n"
         "                        the checksum the switch keeps (a warning says so)\n"
         "  --force               apply and restore write and commit FILE also when the\n"
         "                        switch holds it\n"
         "  --replace             a settings file in words gives every setting it does not\n"
         "                        name its factory value, not the switch's (apply, restore,\n"
         "                        verify, plan)\n"
         "  --words               show and backup write a settings file in words\n"
         "  --confirm-within DURATION\n"
         "                        keep what the switch holds, then apply or restore; unless\n"
         "                        confirm runs within DURATION (90s, 5m, 1h30m; 1s to 24h) a\n"
         "                        process of its own saves the kept settings back, also\n"
         "                        after a logout\n"
         "  --json                write the command's result as one JSON document on standard\n"
         "                        output (backup then needs a FILE other than -)\n"
         "  -q, --quiet           write only errors on stderr: no progress, no notes\n"
         "  -v, --verbose         also write on stderr what was done: the link check, each\n"
         "                        pass over the registers with its time, the commit's times\n"
         "  --help                show this help\n"
         "  --version             show the version\n"
         "\n"
         "FILE is a configuration file or a settings file in words, told apart by its\n"
         "content; a settings file in words names only the settings it changes, and the\n"
         "others keep what the switch holds (see --replace). FILE - is standard input\n"
         "(standard output for backup). Options take their value as --option VALUE or\n"
         "--option=VALUE; -- ends the options.\n"
         "\n"
         "Exit codes:\n"
         "  0  success (verify: no difference; plan: nothing would change; apply and\n"
         "     restore: also when the switch already held FILE; test: both tests passed)\n"
         "  1  verify found differences, plan found changes, or the port test failed; or no\n"
         "     display for the window; status: a change waits for you (its deadline passed\n"
         "     with nothing to save it back, or that failed); confirm: nothing was pending\n"
         "  2  usage error\n"
         "  3  the file was refused or could not be written\n"
         "  4  the port could not be used, the switch did not answer, or its settings could\n"
         "     not be read reliably; or a change waits to be confirmed on the port; nothing\n"
         "     was written\n"
         "  5  the settings were written but not confirmed (see the message)\n"
         "  6  ended by SIGINT, SIGTERM or SIGHUP (stderr says what the switch got)\n"
         "\n"
         "Through /dev/parportN your user needs access to the device (the group lp, or\n"
         "the installed udev rule for the logged-in user).\n";
}

}  // namespace app
