// Settings in words through the program itself, as a technician's shell
// runs it on the emulated switch: `show --words > f; apply f` writes
// nothing (the wire trace's log has no write), and a words file and the
// configuration file of the same settings leave the same registers byte for
// byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/register_image.h"
#include "tests/app/temp_dir.h"
#include "tests/support/run_utility.h"

namespace {

using app_test::TempDir;
using test_support::RunUtility;
using Outcome = test_support::UtilityOutcome;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `args` through the shell with stdout to `out` and stderr to `out`.err, as
// "trebo-utility ARGS > OUT" in a script; bounded so that a hang fails in
// seconds. The exit status.
int RunToFile(const std::string& args, const std::string& out) {
  const std::string command = "HOME='" + std::filesystem::temp_directory_path().string() + "' timeout 30 '" +
                              std::string(TREBO_UTILITY_PATH) + "' " + args + " >'" + out + "' 2>'" + out + ".err'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The transfers of a trace's log, "write 0x002 0xC2" or "read 0xFFF 0xDA".
std::vector<std::string> Transfers(const std::string& log_path) {
  std::vector<std::string> transfers;
  std::ifstream log(log_path);
  for (std::string text; std::getline(log, text);) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::string time, direction, address, value;
    fields >> time >> direction >> address >> value;
    transfers.push_back(direction + " " + address + " " + value);
  }
  return transfers;
}

int WritesIn(const std::vector<std::string>& transfers) {
  int n = 0;
  for (const std::string& t : transfers) n += t.rfind("write ", 0) == 0;
  return n;
}

// A switch of settings of its own on every screen, kept in `state`.
void OwnSettingsInto(const TempDir& dir, const std::string& state) {
  core::RegisterImage own = core::FactoryDefaultImage();
  own[core::RowOfRegister(0x002)].value = 0xC6;  // port 13: 10M/Half
  own[core::RowOfRegister(0x003)].value = 0x10;  // port 13: QoS 1
  own[core::RowOfRegister(0x109)].value = 0xBF;
  own[core::RowOfRegister(0x032)].value = 0xC3;  // port 25: Half, flow control off
  own[core::RowOfRegister(0x203)].value = 0x01;  // trunk group 0: Port 1 and 13
  own[core::RowOfRegister(0x10A)].value = 0xF0;  // port 2's VLAN group
  own[core::RowOfRegister(0x325)].value = 0x77;  // a register no screen shows
  own[core::RowOfRegister(0x401)].value = 0x07;
  own.StoreChecksum();
  ASSERT_FALSE(core::WriteConfigurationFile(dir / "own.conf", own).has_value());
  ASSERT_EQ(RunToFile("--emulate-factory --emulate-state '" + state + "' restore '" + (dir / "own.conf") + "'",
                      dir / "setup.out"),
            0)
      << ReadAll(dir / "setup.out.err");
}

TEST(ProgramWordsTest, ShowWordsThenApplyWritesNothing) {
  TempDir dir;
  const std::string state = dir / "switch.conf";
  OwnSettingsInto(dir, state);
  ASSERT_EQ(RunToFile("--emulate-state '" + state + "' show --words", dir / "f.toml"), 0)
      << ReadAll(dir / "f.toml.err");
  const std::string words = ReadAll(dir / "f.toml");
  EXPECT_EQ(words.rfind("format = \"trebo-utility-settings 1\"\n", 0), 0u) << words;
  const std::string state_before = ReadAll(state);

  ASSERT_EQ(RunToFile("--emulate-state '" + state + "' --trace '" + (dir / "apply.vcd") + "' apply '" +
                          (dir / "f.toml") + "'",
                      dir / "apply.out"),
            0)
      << ReadAll(dir / "apply.out.err");
  EXPECT_EQ(ReadAll(dir / "apply.out"),
            "The switch on LPT1 (0x378) already holds " + (dir / "f.toml") +
                "; nothing was written. --force writes and commits it anyway.\n");
  const std::vector<std::string> transfers = Transfers(dir / "apply.log");
  // The identity check, every register read twice, the check again: only reads.
  EXPECT_EQ(transfers.size(), 1u + 2 * 254 + 1);
  EXPECT_EQ(WritesIn(transfers), 0);
  EXPECT_EQ(ReadAll(state), state_before);
}

TEST(ProgramWordsTest, AWordsFileAndTheConfigurationFileOfTheSameSettingsGiveTheSameImage) {
  TempDir dir;
  const std::string own = dir / "own-switch.conf";
  OwnSettingsInto(dir, own);
  ASSERT_EQ(RunToFile("--emulate-state '" + own + "' backup - --words", dir / "own.toml"), 0)
      << ReadAll(dir / "own.toml.err");
  ASSERT_EQ(RunToFile("--emulate-state '" + own + "' backup -", dir / "own-backup.conf"), 0);

  // Two factory switches: one given the configuration file, one the words
  // file (merged, and then on a third with --replace).
  const std::string by_registers = dir / "a.conf";
  const std::string by_words = dir / "b.conf";
  const std::string by_replace = dir / "c.conf";
  ASSERT_EQ(RunToFile("--emulate-factory --emulate-state '" + by_registers + "' apply '" + (dir / "own-backup.conf") +
                          "'",
                      dir / "a.out"),
            0)
      << ReadAll(dir / "a.out.err");
  ASSERT_EQ(RunToFile("--emulate-factory --emulate-state '" + by_words + "' apply '" + (dir / "own.toml") + "'",
                      dir / "b.out"),
            0)
      << ReadAll(dir / "b.out.err");
  ASSERT_EQ(RunToFile("--emulate-factory --emulate-state '" + by_replace + "' apply '" + (dir / "own.toml") +
                          "' --replace",
                      dir / "c.out"),
            0)
      << ReadAll(dir / "c.out.err");
  const std::string want = ReadAll(dir / "own-backup.conf");
  for (const std::string& state : {by_registers, by_words, by_replace}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(RunToFile("--emulate-state '" + state + "' backup -", state + ".backup"), 0);
    EXPECT_EQ(ReadAll(state + ".backup"), want) << "byte for byte, the checksum among them";
  }
}

}  // namespace
