// The utility's command line: the window by default, or one command for
// scripts, with the options that choose the port and the link.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

enum class Command { kWindow, kBackup, kRestore, kVerify, kShow, kTest };

struct CommandLine {
  Command command = Command::kWindow;
  std::string file;  // backup, restore, verify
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
  bool help = false;
  bool version = false;
  std::string error;  // non-empty: a usage error
};

// `args` excludes the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);
inline constexpr const char* kVersionText = "trebo-utility 1.1";

}  // namespace app
