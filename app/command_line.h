// The utility's command line: the window by default, or one command for
// scripts, with the options that choose the port and the link.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace app {

enum class Command { kWindow, kBackup, kRestore, kVerify, kPlan, kShow, kTest, kApply, kStatus, kConfirm, kCancel };

// How much a command says on stderr: kQuiet only its errors, kVerbose also
// what the session did (the link check, each pass, the commit's times).
enum class Verbosity { kNormal, kQuiet, kVerbose };

struct CommandLine {
  Command command = Command::kWindow;
  // backup, apply, restore, verify, plan; "-" is standard input (standard
  // output for backup), see NamesStandardInput.
  std::string file;
  // apply and restore write and commit a file the switch already holds.
  bool force = false;
  // A settings file in words gives every setting it does not name its
  // factory value, instead of what the switch holds (apply, restore,
  // verify, plan).
  bool replace = false;
  // show and backup write a settings file in words instead of the table or
  // the configuration file.
  bool words = false;
  // The save is undone this long after it, unless `confirm` keeps it.
  std::optional<std::chrono::seconds> confirm_within;
  // The port as an LPT index (0 = LPT1, /dev/parport0); LPT1 unless chosen
  // with --port or --lpt.
  unsigned port_index = 0;
  bool port_chosen = false;
  bool emulate = false;          // the built-in emulated switch instead of a port
  std::string emulate_state;     // its state file; empty: the default place
  bool emulate_factory = false;  // the emulated switch starts from factory values
  bool direct_io = false;        // direct port I/O (root only) instead of ppdev
  std::string trace;             // --trace FILE; empty: no trace
  std::optional<unsigned> settle_us;
  // backup and verify take a read whose settings do not add up to the
  // checksum the switch keeps (and say so); refused otherwise.
  bool accept_bad_checksum = false;
  // The command's result as one JSON document on stdout; set also on a
  // usage error when --json was among the arguments, so that the error is
  // one too.
  bool json = false;
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false;
  bool version = false;
  std::string error;  // non-empty: a usage error
};

// `args` excludes the program name. Options come anywhere, also as
// --option=value; the argument after a command that takes a file is its
// file, whatever it is; "--" ends the options.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
// The file a command reads is the process's standard input: "-" or
// "/dev/stdin", which may be a pipe.
bool NamesStandardInput(const std::string& file);
// The program's name at the start of every line it writes to stderr.
inline constexpr const char* kProgramName = "trebo-utility";
std::string UsageText(const std::string& program);
inline constexpr const char* kVersionText = "trebo-utility 1.1";

}  // namespace app
