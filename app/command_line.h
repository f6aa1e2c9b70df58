// The utility's command line.
#pragma once

#include <string>
#include <vector>

namespace app {

struct CommandLine {
  bool emulate = false;    // the built-in emulated switch instead of a port
  bool direct_io = false;  // direct port I/O (root only) instead of ppdev
  bool help = false;
  bool version = false;
  std::string error;       // non-empty: a usage error
};

// `args` excludes the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);
inline constexpr const char* kVersionText = "trebo-utility 1.1";

}  // namespace app
