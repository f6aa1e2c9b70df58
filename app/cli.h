// The commands for scripts: backup, apply, restore, verify, plan, show and test, run on
// the console with no display. Results go to `out`, progress and errors to
// `err`; a failure never prints success. Under --json `out` gets one JSON
// document instead of the results; -q leaves only errors on `err`, -v adds
// what the session did. The command line's door to the session: its
// options and its words; the policy is the session's.
#pragma once

#include <chrono>
#include <iosfwd>

#include "app/command_line.h"
#include "core/config_transfer.h"
#include "core/serial_link.h"
#include "session/session.h"

namespace app {

struct CommandOptions {
  // Between the two commit writes of a restore; tests shorten it.
  std::chrono::milliseconds commit_wait{core::CommitWaitMs};
  // Where a FILE of "-" or /dev/stdin is read from; nullptr: std::cin.
  std::istream* in = nullptr;
};

// Runs `line.command` (not the window) on `link`, whose port is already
// selected; returns the exit code. Stops between two transfers when the
// link's stop request is raised, and then says what the switch got.
int RunCommand(const CommandLine& line, core::SerialLink& link, std::ostream& out, std::ostream& err,
               const CommandOptions& options = {});
// The same on a session the caller holds, whose link's port is selected;
// what the command found stays in the session (its last_save()).
int RunCommand(const CommandLine& line, session::Session& session, std::ostream& out, std::ostream& err);
// The same with standard input for a FILE of "-" or /dev/stdin read from
// `in`. Every line on `err` starts with "trebo-utility: ".
int RunCommand(const CommandLine& line, session::Session& session, std::istream& in, std::ostream& out,
               std::ostream& err);

// The exit code, as --help lists them, of what a session step left on the
// switch.
int ExitCodeOf(session::Kind kind);

}  // namespace app
