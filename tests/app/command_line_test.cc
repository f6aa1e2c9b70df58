// Command line: the four options and the usage errors.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(CommandLineTest, AcceptsTheFourOptions) {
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
    EXPECT_EQ(line.emulate, c.emulate);
    EXPECT_EQ(line.direct_io, c.direct_io);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.version, c.version);
  }
}

TEST(CommandLineTest, RejectsAnythingElse) {
  const std::vector<std::string> cases[] = {
      {"--emulated"}, {"emulate"}, {"-"}, {""}, {"--emulate", "--direct-io"}, {"--help", "/dev/parport0"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_NE(ParseCommandLine(args).error, "");
  }
}

}  // namespace
}  // namespace app
