// Command line: the window's options, the commands for scripts, and the
// usage errors.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(CommandLineTest, AcceptsTheWindowOptions) {
  struct Case {
    std::vector<std::string> args;
    bool emulate, direct_io, help, version;
  };
  const Case cases[] = {
      {{}, false, false, false, false},
      {{"--emulate"}, true, false, false, false},
      {{"--direct-io"}, false, true, false, false},
      {{"--help"}, false, false, true, false},
      {{"-h"}, false, false, true, false},
      {{"--version"}, false, false, false, true},
      {{"--emulate", "--help"}, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.command, Command::kWindow);
    EXPECT_EQ(line.emulate, c.emulate);
    EXPECT_EQ(line.direct_io, c.direct_io);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.version, c.version);
  }
}

TEST(CommandLineTest, CommandsPortsAndLinkOptions) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string file;
    unsigned port;
  };
  const Case cases[] = {
      {{"backup", "a.conf"}, Command::kBackup, "a.conf", 0},
      {{"--lpt", "2", "restore", "b.conf"}, Command::kRestore, "b.conf", 1},
      {{"verify", "c.conf", "--port", "/dev/parport3"}, Command::kVerify, "c.conf", 3},
      {{"show", "--emulate"}, Command::kShow, "", 0},
      {{"--port", "/dev/parport1", "test"}, Command::kTest, "", 1},
      {{"backup", "--help"}, Command::kBackup, "--help", 0},  // a file may be named anything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.command, c.command);
    EXPECT_EQ(line.file, c.file);
    EXPECT_EQ(line.port_index, c.port);
  }
  const CommandLine line =
      ParseCommandLine({"--emulate-state", "/tmp/s.conf", "--settle-us", "25", "--trace", "t.vcd", "show"});
  EXPECT_EQ(line.error, "");
  EXPECT_TRUE(line.emulate);
  EXPECT_EQ(line.emulate_state, "/tmp/s.conf");
  EXPECT_EQ(line.settle_us, 25u);
  EXPECT_EQ(line.trace, "t.vcd");
  EXPECT_TRUE(ParseCommandLine({"--emulate-factory"}).emulate_factory);
  EXPECT_TRUE(ParseCommandLine({"--emulate-factory"}).emulate);
}

TEST(CommandLineTest, RejectsAnythingElseSayingWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--emulated"}, "unknown argument '--emulated'"},
      {{"emulate"}, "unknown argument 'emulate'"},
      {{"-"}, "unknown argument '-'"},
      {{""}, "unknown argument ''"},
      {{"--emulate", "--direct-io"}, "exclude each other"},
      {{"--help", "/dev/parport0"}, "unknown argument '/dev/parport0'"},
      {{"backup"}, "backup needs a file"},
      {{"show", "show"}, "unknown argument 'show'"},
      {{"--port", "/dev/parport4"}, "--port takes /dev/parport0 to /dev/parport3"},
      {{"--port", "/dev/lp0"}, "--port takes"},
      {{"--port"}, "--port needs a device"},
      {{"--lpt", "0"}, "--lpt takes a port number from 1 to 4"},
      {{"--lpt", "5"}, "--lpt takes"},
      {{"--lpt", "1x"}, "--lpt takes"},
      {{"--lpt", "1", "--port", "/dev/parport0"}, "choose the port once"},
      {{"--settle-us", "0"}, "--settle-us 0: A settle time of 0 leaves the switch no time"},
      {{"--settle-us", "1001"}, "give a whole number of microseconds from 1 to 1000"},
      {{"--settle-us", "-3"}, "cannot be negative"},
      {{"--settle-us"}, "--settle-us needs a number"},
      {{"--trace"}, "--trace needs a file"},
      {{"--emulate-state"}, "--emulate-state needs a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string error = ParseCommandLine(c.args).error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace app
