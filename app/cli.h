// The commands for scripts: backup, restore, verify, show and test, run on
// the console with no display. Results go to `out`, progress and errors to
// `err`; a failure never prints success.
#pragma once

#include <chrono>
#include <iosfwd>

#include "app/command_line.h"
#include "core/serial_link.h"

namespace app {

struct CommandOptions {
  // Between the two commit writes of a restore; tests shorten it.
  std::chrono::milliseconds commit_wait{3000};
};

// Runs `line.command` (not the window) on `link`, whose port is already
// selected; returns the exit code. Stops between two transfers when the
// link's stop request is raised, and then says what the switch got.
int RunCommand(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err,
               const CommandOptions& options = {});

}  // namespace app
