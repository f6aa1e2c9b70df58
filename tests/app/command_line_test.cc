// Command line: the window's options, the commands for scripts, and the
// usage errors.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app/temp_dir.h"

namespace app {
namespace {

// Feeds argument lists to ParseCommandLine and compares the fields of the CommandLine it returns,
// with no switch or process involved. An empty `error` means the line was accepted; the tables of
// refusals look for a fragment of `error`, so the wording around it may change. SCOPED_TRACE
// prints the arguments of the case a failed expectation belongs to. The tests share no state and
// can run in any order. One of them needs a real directory on disk, because the parser looks at
// what the --trace path names.
TEST(CommandLineTest, AcceptsTheWindowOptions) {
  struct Case {
    std::vector<std::string> args;
    // Rows list the flags in this order. In the last row --emulate and --help are both expected to
    // be true, so asking for help must not clear the other option.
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
    // Options alone, or no arguments, leave the command at kWindow.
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
    // Counts from 0, while --lpt counts from 1: "--lpt 2" gives 1. A device name already counts
    // from 0, so /dev/parport3 gives 3. Rows that name no port expect 0.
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
  // --emulate itself was not given: naming a state file is enough to turn emulation on.
  EXPECT_TRUE(line.emulate);
  EXPECT_EQ(line.emulate_state, "/tmp/s.conf");
  EXPECT_EQ(line.settle_us, 25u);
  EXPECT_EQ(line.trace, "t.vcd");
  EXPECT_TRUE(ParseCommandLine({"--emulate-factory"}).emulate_factory);
  // --emulate-factory also turns emulation on without --emulate beside it.
  EXPECT_TRUE(ParseCommandLine({"--emulate-factory"}).emulate);
}

TEST(CommandLineTest, RejectsAnythingElseSayingWhy) {
  struct Case {
    std::vector<std::string> args;
    // A piece that must occur in `error`. Rows that reach the same refusal by another route give
    // only its beginning, such as "--lpt takes".
    const char* says;
  };
  // Numbers are tried just outside their ranges: 0 and 5 around ports 1 to 4, 0 and 1001 around
  // settle times 1 to 1000. "1x" must be refused, not read as 1. --lpt 1 with /dev/parport0 is
  // refused although both name the same port. After "--" a word is no longer an option, so
  // "--emulate" there is one argument too many.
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
      {{"plan"}, "plan needs a file (- for standard input)"},
      {{"backup"}, "backup needs a file (- for standard output)"},
      {{"--emulate=yes"}, "--emulate takes no value, not 'yes'"},
      {{"--lpt="}, "--lpt takes a port number from 1 to 4"},
      {{"--trace="}, "--trace needs a file"},
      {{"--bogus=1"}, "unknown argument '--bogus=1'"},
      {{"--", "--emulate"}, "unknown argument '--emulate'"},
      {{"show", "--", "x"}, "unknown argument 'x'"},
      {{"--force", "verify", "a.conf"}, "--force is for apply and restore only"},
      {{"apply"}, "apply needs a file (- for standard input)"},
      {{"show", "--replace"}, "--replace is for apply, restore, verify and plan"},
      {{"backup", "a.conf", "--replace"}, "--replace is for apply, restore, verify and plan"},
      {{"apply", "a.toml", "--words"}, "--words is for show and backup only"},
      {{"--words"}, "--words is for show and backup only"},
      {{"--replace=yes", "apply", "a.toml"}, "--replace takes no value, not 'yes'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string error = ParseCommandLine(c.args).error;
    // A failure prints the whole message, since the fragment alone would not show which refusal
    // came instead.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// What scripts write: --option=value, "--" before a file that looks like an
// option, "-" for standard input or output, options after the command.
TEST(CommandLineTest, ScriptSpellings) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string file;
    unsigned port;
    bool force;
  };
  // "--" ends the options but not the command line: in {"--", "plan", "-x"} the next word is still
  // the command and "-x" its file. Port numbers shift here too, so "--lpt 4" after the file gives
  // index 3.
  const Case cases[] = {
      {{"--lpt=2", "restore", "b.conf"}, Command::kRestore, "b.conf", 1, false},
      {{"--port=/dev/parport3", "verify", "c.conf"}, Command::kVerify, "c.conf", 3, false},
      {{"restore", "--", "--lpt"}, Command::kRestore, "--lpt", 0, false},
      {{"--", "plan", "-x"}, Command::kPlan, "-x", 0, false},
      {{"backup", "-"}, Command::kBackup, "-", 0, false},
      {{"plan", "/dev/stdin", "--lpt", "4"}, Command::kPlan, "/dev/stdin", 3, false},
      {{"restore", "a.conf", "--force"}, Command::kRestore, "a.conf", 0, true},
      {{"--force", "restore", "-"}, Command::kRestore, "-", 0, true},
      {{"apply", "north.toml", "--force"}, Command::kApply, "north.toml", 0, true},
      {{"apply", "--", "--replace"}, Command::kApply, "--replace", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.command, c.command);
    EXPECT_EQ(line.file, c.file);
    EXPECT_EQ(line.port_index, c.port);
    EXPECT_EQ(line.force, c.force);
    // Matters most for the last row, where "--replace" follows "--" and is a file name, so the
    // flag must stay off.
    EXPECT_FALSE(line.replace);
  }
  // The settings file in words: merged unless --replace, and written by show
  // and backup with --words.
  for (const char* command : {"apply", "restore", "verify", "plan"}) {
    // The commands that the refusal of --replace names as taking it.
    SCOPED_TRACE(command);
    const CommandLine replace = ParseCommandLine({command, "a.toml", "--replace"});
    EXPECT_EQ(replace.error, "");
    EXPECT_TRUE(replace.replace);
    EXPECT_FALSE(replace.words);
  }
  // --words is accepted before the command as well as after the file, and also when backup writes
  // to standard output.
  EXPECT_TRUE(ParseCommandLine({"--words", "show"}).words);
  EXPECT_EQ(ParseCommandLine({"--words", "show"}).error, "");
  EXPECT_TRUE(ParseCommandLine({"backup", "-", "--words"}).words);
  // The "=" spelling must fill the same fields as the option and its value given as two arguments.
  const CommandLine line =
      ParseCommandLine({"--emulate-state=s=1.conf", "--settle-us=25", "--trace=t.vcd", "show"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.emulate_state, "s=1.conf") << "the value is what follows the first '='";
  EXPECT_EQ(line.settle_us, 25u);
  EXPECT_EQ(line.trace, "t.vcd");

  EXPECT_TRUE(NamesStandardInput("-"));
  EXPECT_TRUE(NamesStandardInput("/dev/stdin"));
  // "./-" is how a real file called "-" is named, so it must not be taken for standard input.
  EXPECT_FALSE(NamesStandardInput("./-"));
  EXPECT_FALSE(NamesStandardInput("a.conf"));
}

// What a script chooses for its own reading: the result as JSON on stdout,
// and how much goes to stderr.
TEST(CommandLineTest, JsonQuietAndVerbose) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    Verbosity verbosity;
  };
  // Giving the same level twice, as in "--quiet -q", is no conflict. --json without a command
  // passes when --help is there, while --json alone is a usage error.
  const Case cases[] = {
      {{"show"}, false, Verbosity::kNormal},
      {{"show", "--json"}, true, Verbosity::kNormal},
      {{"--json", "backup", "a.conf"}, true, Verbosity::kNormal},
      {{"-q", "restore", "a.conf"}, false, Verbosity::kQuiet},
      {{"test", "--quiet", "-q"}, false, Verbosity::kQuiet},
      {{"verify", "a.conf", "-v"}, false, Verbosity::kVerbose},
      {{"--verbose", "--json", "plan", "-"}, true, Verbosity::kVerbose},
      {{"backup", "--json"}, false, Verbosity::kNormal},  // the file is named --json
      {{"--json", "--help"}, true, Verbosity::kNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.json, c.json);
    EXPECT_EQ(line.verbosity, c.verbosity);
  }
}

// A usage error is reported as JSON when --json was asked for, wherever it
// stood; the refusals say what to do instead.
TEST(CommandLineTest, JsonAndVerbosityUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
    // Checked even though the parse failed, because the caller needs it to choose the form in
    // which the error is reported.
    bool json;
  };
  // In {"--bogus", "show", "--json"} the first word is already wrong, yet json must be true, so
  // the parser cannot stop looking at the first error. With "--" before it, --json is no longer an
  // option and json stays false. "--json=1" is refused but still counts as asking for JSON. "-qv"
  // is not split into -q and -v.
  const Case cases[] = {
      {{"-q", "-v", "show"}, "-q and -v exclude each other", false},
      {{"show", "--verbose", "--quiet"}, "-q and -v exclude each other", false},
      {{"--json", "-v", "-q", "show"}, "-q and -v exclude each other", true},
      {{"backup", "-", "--json"}, "name one instead of -", true},
      {{"--json", "backup", "-"}, "name one instead of -", true},
      {{"--json"}, "--json is for the commands", true},
      {{"--json=1", "show"}, "--json takes no value", true},
      {{"--bogus", "show", "--json"}, "unknown argument '--bogus'", true},
      {{"--bogus", "--", "--json"}, "unknown argument '--bogus'", false},
      {{"--bogus", "show"}, "unknown argument '--bogus'", false},
      {{"-qv", "show"}, "unknown argument '-qv'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_NE(line.error.find(c.says), std::string::npos) << line.error;
    EXPECT_EQ(line.json, c.json);
  }
  // The counterpart of the "name one instead of -" rows: the JSON result takes stdout, so backup
  // may be combined with it once the settings go to a named file.
  EXPECT_EQ(ParseCommandLine({"backup", "out.conf", "--json"}).error, "");
}

// Every option the parser takes is listed by --help, which the shell
// completions follow.
TEST(CommandLineTest, UsageListsTheOutputOptions) {
  const std::string usage = UsageText("trebo-utility");
  // The two leading spaces and the trailing one tie the match to an indented entry of the option
  // list; a mention inside a sentence would not pass.
  for (const char* option : {"  --json ", "  -q, --quiet ", "  -v, --verbose "}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// The trace's files are named after --trace's argument: a directory there
// is refused before anything runs, with a reason that names it.
TEST(CommandLineTest, TraceIntoADirectoryIsRefused) {
  app_test::TempDir dir;
  // The directory has to exist, since the refusal depends on what the path is on disk and not on
  // how it is spelled.
  const std::string path = dir.path();
  // Compared whole, because the message must name the path. Both spellings of the option have to
  // reach the same check.
  EXPECT_EQ(ParseCommandLine({"--trace", path, "show"}).error, "--trace: " + path + " is a directory; name a file");
  EXPECT_EQ(ParseCommandLine({"--trace=" + path, "show"}).error, "--trace: " + path + " is a directory; name a file");
  // A name inside the same directory is accepted although no such file exists yet.
  EXPECT_EQ(ParseCommandLine({"--trace", dir / "t.vcd", "show"}).error, "");
}

}  // namespace
}  // namespace app
