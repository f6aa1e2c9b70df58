// A command run in-process on an emulated switch of its own: the command
// line parsed, its standard input given, the commit wait shortened, and
// what it wrote on stdout and stderr kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/command_line.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace app_test {

// One emulated switch on its own port and link, LPT1 selected.
struct Bench {
  Bench() : port(device), link(port, std::chrono::microseconds(10)) { link.SelectPort(0); }
  emu::EmulatedSwitch device;
  emu::EmulatedPort port;
  core::SerialLink link;
};

struct Result {
  int code;
  std::string out;
  std::string err;
};

// `args` must parse; `input` is the command's standard input, for a FILE
// of "-".
inline Result RunOnBench(Bench& bench, const std::vector<std::string>& args, const std::string& input,
                         std::chrono::milliseconds commit_wait) {
  const app::CommandLine line = app::ParseCommandLine(args);
  EXPECT_EQ(line.error, "");
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in(input);
  app::CommandOptions options;
  options.commit_wait = commit_wait;
  options.in = &in;
  const int code = app::RunCommand(line, bench.link, out, err, options);
  return {code, out.str(), err.str()};
}

}  // namespace app_test
