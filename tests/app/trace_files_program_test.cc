// The utility as a process with --trace: the log is written under the name
// that --help and the manual give it, and a trace never replaces files that
// are already there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "tests/app/json_schema_check.h"
#include "tests/app/program_stdout.h"
#include "tests/app/temp_dir.h"
#include "tests/support/run_utility.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunUtility;
using test_support::UtilityOutcome;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The --trace entry of --help, its continuation lines joined by one space.
std::string HelpTraceEntry(const std::string& help) {
  std::istringstream lines(help);
  std::string entry;
  bool in_entry = false;
  for (std::string line; std::getline(lines, line);) {
    const bool option_line = line.rfind("  -", 0) == 0;
    if (option_line) in_entry = line.rfind("  --trace ", 0) == 0;
    if (!in_entry) continue;
    if (!option_line && line.rfind("    ", 0) != 0) break;
    entry += " " + line;
  }
  return std::regex_replace(entry, std::regex("\\s+"), " ");
}

// The manual's --trace entry as a reader sees it: from ".BI \-\-trace" to the
// next ".TP", font macros dropped (".IR a b" shows "ab"), "\-" shown as "-".
std::string ManualTraceEntry(const std::string& roff) {
  std::istringstream lines(roff);
  std::string entry;
  bool in_entry = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".BI \\-\\-trace", 0) == 0) {
      in_entry = true;
      continue;
    }
    if (!in_entry) continue;
    if (line.rfind(".TP", 0) == 0 || line.rfind(".SH", 0) == 0) break;
    if (line.rfind(".", 0) == 0) {
      const std::size_t space = line.find(' ');
      const std::string macro = line.substr(0, space);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      // Two-font macros alternate their words with no space between.
      if (macro.size() == 3) rest.erase(std::remove(rest.begin(), rest.end(), ' '), rest.end());
      line = rest;
    }
    entry += " " + line;
  }
  entry = std::regex_replace(entry, std::regex("\\\\-"), "-");
  return std::regex_replace(entry, std::regex("\\s+"), " ");
}

// What a text promises: the log name for an example "A gives B", and the
// suffix added to any other name.
struct LogNaming {
  std::string vcd;
  std::string log;
  std::string other_suffix;
};

LogNaming PromisedNaming(const std::string& text) {
  LogNaming naming;
  std::smatch m;
  if (std::regex_search(text, m, std::regex("(\\S+\\.vcd) gives (\\S+?)\\s?,"))) {
    naming.vcd = m[1];
    naming.log = m[2];
  }
  if (std::regex_search(text, m, std::regex("any other name gets (\\S+) added"))) naming.other_suffix = m[1];
  return naming;
}

class TraceFiles : public ::testing::Test {
 protected:
  // A command traced into the test's folder; the emulated switch's state
  // kept in a folder of its own, so that only the trace lands here.
  UtilityOutcome Trace(const std::string& name, const std::string& command = "show") {
    return RunUtility({"--emulate-state", state_ / "state.conf", "--trace", traces_ / name, command});
  }

  app_test::TempDir traces_;
  app_test::TempDir state_;
};

TEST_F(TraceFiles, TheLogHasTheNameHelpAndTheManualGive) {
  const UtilityOutcome help = RunUtility({"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.output;
  const std::string entry = HelpTraceEntry(help.output);
  const LogNaming promised = PromisedNaming(entry);
  ASSERT_FALSE(promised.vcd.empty()) << "--help gives no example of the log's name: " << entry;
  ASSERT_FALSE(promised.other_suffix.empty()) << "--help does not say how other names are treated: " << entry;

  const std::string manual_entry = ManualTraceEntry(Slurp(TREBO_MAN_PAGE_SOURCE));
  const LogNaming manual = PromisedNaming(manual_entry);
  EXPECT_EQ(manual.vcd, promised.vcd) << manual_entry;
  EXPECT_EQ(manual.log, promised.log) << manual_entry;
  EXPECT_EQ(manual.other_suffix, promised.other_suffix) << manual_entry;

  const UtilityOutcome traced = Trace(promised.vcd);
  ASSERT_EQ(traced.exit_code, 0) << traced.output;
  std::vector<std::string> expected{promised.vcd, promised.log};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(traces_.path()), expected);
  EXPECT_NE(Slurp(traces_ / promised.log).find(" read 0xFFF 0xDA"), std::string::npos);

  // A name without .vcd, in a folder of its own.
  fs::remove(traces_ / promised.vcd);
  fs::remove(traces_ / promised.log);
  const UtilityOutcome other = Trace("capture");
  ASSERT_EQ(other.exit_code, 0) << other.output;
  EXPECT_EQ(Names(traces_.path()), (std::vector<std::string>{"capture", "capture" + promised.other_suffix}));
}

// A run that would replace an earlier trace or its log stops before it
// touches the switch: a restore that would commit leaves no state behind,
// and both earlier files keep their text.
TEST_F(TraceFiles, AnEarlierTraceOrLogIsRefusedBeforeAnythingIsDone) {
  const std::string config = state_ / "backup.conf";
  {
    const UtilityOutcome backup = RunUtility({"--emulate-state", state_ / "first.conf", "backup", config});
    ASSERT_EQ(backup.exit_code, 0) << backup.output;
  }
  struct Case {
    const char* name;
    bool vcd_exists;
    bool log_exists;
    std::string says;
  };
  const std::string vcd = traces_ / "restore.vcd";
  const std::string log = traces_ / "restore.log";
  const Case cases[] = {
      {"the VCD file", true, false, "would replace " + vcd + ", which exists already"},
      {"the log alone", false, true, "would replace " + log + ", which exists already"},
      {"both", true, true, "would replace " + vcd + " and " + log + ", which exist already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(vcd);
    fs::remove(log);
    if (c.vcd_exists) std::ofstream(vcd) << "earlier vcd";
    if (c.log_exists) std::ofstream(log) << "earlier log";
    const UtilityOutcome o = RunUtility(
        {"--emulate-state", state_ / "state.conf", "--force", "--trace", vcd, "restore", config});
    EXPECT_EQ(o.exit_code, app::kExitUsage) << o.output;
    EXPECT_NE(o.output.find("nothing was done: --trace " + vcd + " " + c.says), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("Move or remove the earlier trace, or name another file."), std::string::npos)
        << o.output;
    EXPECT_FALSE(fs::exists(state_ / "state.conf")) << "the emulated switch took a commit";
    EXPECT_EQ(fs::exists(vcd), c.vcd_exists);
    EXPECT_EQ(fs::exists(log), c.log_exists);
    if (c.vcd_exists) {
      EXPECT_EQ(Slurp(vcd), "earlier vcd");
    }
    if (c.log_exists) {
      EXPECT_EQ(Slurp(log), "earlier log");
    }
    EXPECT_EQ(Names(traces_.path()).size(), (c.vcd_exists ? 1u : 0u) + (c.log_exists ? 1u : 0u))
        << "a new file was left beside the earlier one";
  }
}

// Under --json the refusal is the run's one document on standard output, a
// usage error as the schema has it.
TEST_F(TraceFiles, TheRefusalIsADocumentUnderJson) {
  std::ofstream(traces_ / "show.log") << "earlier log";
  const app_test::StdoutRun run = app_test::RunForStdout(
      {"--emulate-state", state_ / "state.conf", "--trace", traces_ / "show.vcd", "--json", "show"}, state_.path());
  EXPECT_EQ(run.exit_code, app::kExitUsage) << run.out;
  EXPECT_EQ(app_test::SchemaFaults(state_ / "document.json", run.out), "") << run.out;
  EXPECT_NE(run.out.find("\"result\": \"usage\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("would replace " + (traces_ / "show.log")), std::string::npos) << run.out;
}

}  // namespace
