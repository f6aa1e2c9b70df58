// The commands for scripts, run in-process against emulated switches:
// backup, restore and verify round trips, the refusals, show and test.
#include "app/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/exit_codes.h"
#include "app/stop_signals.h"
#include "core/config_file.h"
#include "core/config_transfer.h"
#include "core/port_io.h"
#include "core/register_image.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "tests/app/command_bench.h"
#include "tests/app/json_schema_check.h"

namespace app {
namespace {

using emu::Direction;

// The file is read in binary so that two files compare byte by byte. A file that cannot be opened
// gives an empty string and no error, so a caller first asserts that the command which wrote the
// file succeeded.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using app_test::Bench;
using app_test::Result;

// Each test gets a new directory of its own, so files of the same name in two tests never meet.
// Run works on the bench it is handed and leaves it as the command left it, so several runs on one
// bench act on the same switch one after the other.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's final name over the six X's, so the pattern must be a
    // writable array and not a pointer to a literal. A failed assertion here keeps the test body
    // from running.
    char pattern[] = "/tmp/trebo-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The quotes keep the path one word for the shell. The path holds no quote itself, since it is
    // the fixed pattern with its X's replaced. The whole tree goes, whatever names the tests gave
    // their files.
    const std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Gives a path and creates nothing. The table tests build names from a case's own title, so a
  // name may hold spaces, colons and apostrophes, but a slash would point into a directory that is
  // not there.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // `input` is the command's standard input, for a FILE of "-".
  Result Run(Bench& bench, const std::vector<std::string>& args, const std::string& input = "") {
    return app_test::RunOnBench(bench, args, input, std::chrono::milliseconds(100));
  }

  std::string dir_;
};

// A script reading stderr among other programs' tells each line by its start.
void ExpectEveryLineNamesTheProgram(const std::string& err) {
  std::istringstream lines(err);
  // rfind with position 0 can match at the start alone, which makes it a test for a prefix. An
  // empty text has no lines and passes; an empty line between others fails.
  for (std::string text; std::getline(lines, text);) EXPECT_EQ(text.rfind("trebo-utility: ", 0), 0u) << text;
}

// Looks through the transfers logged since the last ClearTransfers, so a test that arranged or ran
// something before must clear the log first. Writes to the commit register count as well as writes
// of settings.
bool WroteAnything(const emu::EmulatedSwitch& device) {
  for (const emu::Transfer& t : device.transfers()) {
    if (t.direction == Direction::kWrite) return true;
  }
  return false;
}

// A switch whose settings differ from the factory's on every screen.
void SetUpOwnSettings(emu::EmulatedSwitch& device) {
  // These five registers come to 8 settings in words when they are compared with the factory
  // values, because one register can hold more than one setting. The plan tests expect that 8, so
  // a change here changes their texts too.
  device.SetRegister(0x002, 0xC6);  // port 13: 10M/Half
  device.SetRegister(0x109, 0xBF);  // port 13: QoS 1
  device.SetRegister(0x203, 0x01);  // trunk group 0: port 1 and 13
  device.SetRegister(0x10A, 0xF0);  // port 2's VLAN group
  device.SetRegister(0x325, 0x77);  // a register no screen shows
  // Must come after the last SetRegister: the stored checksum has to match the settings as they
  // now are. With a stale sum the read would be in doubt, and a backup would be refused instead of
  // giving a file.
  device.StoreChecksum();
}

// The steps build on each other: one switch is backed up, a second is restored from that file,
// then backed up and verified in turn. Equal bytes at the end also mean that a backup may hold
// nothing that varies between two runs, such as a time or the switch it came from.
TEST_F(CliTest, BackupRestoreVerifyRoundTripIsByteExact) {
  Bench a;
  SetUpOwnSettings(a.device);
  const Result backup = Run(a, {"backup", File("a.conf")});
  ASSERT_EQ(backup.code, kExitOk) << backup.err;
  EXPECT_EQ(backup.out, "Backed up the switch on LPT1 (0x378) to " + File("a.conf") + ".\n");

  Bench b;  // factory values
  const Result restore = Run(b, {"restore", File("a.conf")});
  ASSERT_EQ(restore.code, kExitOk) << restore.err;
  EXPECT_NE(restore.out.find("every register written, read back and committed"), std::string::npos);
  EXPECT_NE(restore.err.find("Committing the settings"), std::string::npos) << "progress for the commit";
  // Asserted rather than expected, since the next line indexes the first commit and an empty list
  // would be read out of range.
  ASSERT_EQ(b.device.commits().size(), 1u);
  EXPECT_TRUE(b.device.commits()[0].checksum_ok);
  for (int row = 0; row < core::kRegisterRows; ++row) {
    // A backup and a restore carry the transferred rows alone, so the two switches may rightly
    // differ in the others.
    if (!core::IsTransferredRow(row)) continue;
    const std::uint16_t address = core::RegisterAddressTable[row];
    EXPECT_EQ(b.device.Register(address), a.device.Register(address)) << row;
  }

  // The same bench as the restore, so this reads back what the restore left on the switch and not
  // the factory values it began with.
  ASSERT_EQ(Run(b, {"backup", File("b.conf")}).code, kExitOk);
  EXPECT_EQ(ReadAll(File("b.conf")), ReadAll(File("a.conf")));

  const Result verify = Run(b, {"verify", File("a.conf")});
  EXPECT_EQ(verify.code, kExitOk) << verify.out << verify.err;
  EXPECT_EQ(verify.out, "The switch on LPT1 (0x378) holds exactly " + File("a.conf") + ".\n");
}

TEST_F(CliTest, VerifyNamesEverySettingThatDiffers) {
  Bench a;
  ASSERT_EQ(Run(a, {"backup", File("a.conf")}).code, kExitOk);
  // The factory value of this register is 0xC0, 100M/Full, and 0xC2 differs from it in a single
  // bit. The file still holds the old value, so exactly one setting differs.
  a.device.SetRegister(0x002, 0xC2);  // port 13: 100M/Half
  // Without a fresh checksum the read could not be trusted as a whole, and the command would have
  // no verdict of differences to give.
  a.device.StoreChecksum();
  const Result verify = Run(a, {"verify", File("a.conf")});
  EXPECT_EQ(verify.code, kExitDifferences);
  EXPECT_NE(verify.out.find("differs from " + File("a.conf") + " in 1 setting"), std::string::npos) << verify.out;
  // The words run from the file's value to the switch's: the file has 100M/Full, the switch now
  // 100M/Half. A plan runs the other way, from what the switch holds to what the file would make
  // of it.
  EXPECT_NE(verify.out.find("Port 13: Link Speed 100M/Full to 100M/Half"), std::string::npos) << verify.out;
}

// Every case runs on a new bench and ends in the same checks: the exit code, a part of the text on
// stderr, an empty stdout and no register write. A new refusal needs only a row in the table, as
// long as nothing in it expects a write or a result on stdout.
TEST_F(CliTest, RefusalsWriteNothingAndNeverSaySuccess) {
  struct Case {
    const char* name;
    // Puts the bench and the file into the state to be refused. It runs before the transfer log is
    // cleared, so what it does to the switch is not taken for the command's doing.
    std::function<void(Bench&, const std::string& file)> arrange;
    std::vector<std::string> args;  // FILE stands for the prepared file
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"malformed file",
       [](Bench&, const std::string& file) { std::ofstream(file) << "not a configuration\n"; },
       {"restore", "FILE"},
       kExitFile,
       "Nothing was written: "},
      {"missing file", [](Bench&, const std::string&) {}, {"restore", "FILE"}, kExitFile, "Nothing was written: "},
      {"no switch on the cable",
       [](Bench& b, const std::string&) { b.device.SetAbsent(true); },
       {"show"},
       kExitNoSwitch,
       "Nothing was done: The switch did not answer"},
      // The link check says what to do; the command line, how.
      {"no answer: the port test by its command",
       [](Bench& b, const std::string&) { b.device.SetAbsent(true); },
       {"show"},
       kExitNoSwitch,
       "then run the port test. The port test is the command test.\n"},
      {"no port known: chosen by option",
       [](Bench& b, const std::string&) { b.link.SetLptBaseAddress(0); },
       {"show"},
       kExitNoSwitch,
       "Nothing was done: LPT1 is not a parallel port this computer lists (it has no address: \"N/A\"). Choose the "
       "port the switch is connected to and try again. The port is chosen with --port or --lpt.\n"},
      {"backup of settings that do not add up to the switch's checksum",
       [](Bench& b, const std::string&) { b.device.SetRegister(0x60B, 0x33); },
       {"backup", "FILE"},
       kExitNoSwitch,
       "they do not add up to the checksum the switch keeps (register 0x60B holds 0x33, the settings give 0x90)"},
      {"verify on a link too noisy to trust",
       [](Bench& b, const std::string& file) {
         // The file must be a good one, or the command would be refused for the file and the noisy
         // link would never be tried.
         core::WriteConfigurationFile(file, core::FactoryDefaultImage());
         b.device.SetBitFlips(3e-2, 3, emu::FlipTarget::kReadBits);
       },
       {"verify", "FILE"},
       kExitNoSwitch,
       "the link is too noisy to confirm the settings: "},
      {"backup of a switch whose reads of one register never agree",
       [](Bench& b, const std::string&) {
         // The count is copied into the hook, which keeps and advances its own copy from read to
         // read. The reads give 37, 74, 111 and so on, cut to a byte: the seventh is 259 and
         // becomes 3. As 37 is odd, a value comes back only after 256 reads, so no two reads
         // within that many agree.
         unsigned reads = 0;
         b.device.SetRegisterHook([reads](Direction d, std::uint16_t address, std::uint8_t value) mutable {
           return d == Direction::kRead && address == 0x325 ? static_cast<std::uint8_t>(++reads * 37) : value;
         });
       },
       {"backup", "FILE"},
       kExitNoSwitch,
       "1 settings could not be read reliably: their reads did not agree.\ntrebo-utility:   register 0x325\n"},
      {"backup into a directory that does not exist",
       [](Bench&, const std::string&) {},
       {"backup", "/nonexistent-dir/x.conf"},
       kExitFile,
       "The configuration was read but not saved: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    const std::string file = File(std::string(c.name) + ".conf");
    c.arrange(bench, file);
    std::vector<std::string> args = c.args;
    // The table is const, so the placeholder is replaced in a copy. An argument has to equal FILE
    // as a whole; a path that merely contains the word stays as it is.
    for (std::string& a : args) {
      if (a == "FILE") a = file;
    }
    bench.device.ClearTransfers();
    const Result r = Run(bench, args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    ExpectEveryLineNamesTheProgram(r.err);
    EXPECT_EQ(r.out, "") << "nothing on stdout";
    // Reads are allowed, since several refusals are found only by reading the switch. A case that
    // ends before the first transfer passes with an empty log.
    for (const emu::Transfer& t : bench.device.transfers()) EXPECT_EQ(t.direction, Direction::kRead);
    if (c.args[0] == std::string("backup")) {
      // In the backup cases the second argument is the output path, and none of their arrange
      // steps creates that file, so one found here could only come from the refused command.
      EXPECT_FALSE(std::filesystem::exists(args[1])) << "a file was left";
    }
  }
}

TEST_F(CliTest, ADocumentedOptionTakesSettingsThatDoNotAddUpAndSaysSo) {
  Bench a;
  // The factory settings give 0x90, so 0x33 is a wrong sum. The table of refusals has the same
  // fault without the option, and there the backup fails and leaves no file.
  a.device.SetRegister(0x60B, 0x33);
  const Result r = Run(a, {"--accept-bad-checksum", "backup", File("a.conf")});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.err.find("warning: the switch's settings were taken as read because of --accept-bad-checksum, although "
                       "they do not add up to the checksum the switch keeps"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(File("a.conf")));
}

// The cases fall on both sides of the commit: with 0 commits the settings were never taken over,
// with 1 they were and the check afterwards failed. Both sides share one exit code, so the text
// and the number of commits tell them apart.
TEST_F(CliTest, RestoreCommitsOnlyWhatWasConfirmedAndNeverLeavesTheSwitchArmed) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    const char* says;
    // A commit counts when its pulse has run to the closing 0x00. A register that never takes 0x01
    // therefore gives 0, and so does one that takes it but loses the 0x00.
    std::size_t commits;
  };
  // Makes a hook that has the commit register take the opposite of one value. What the hook
  // returns is what the register holds: an ignored 0x01 becomes 1 - 1 = 0 and the register never
  // arms; an ignored 0x00 becomes 1 - 0 = 1 and it stays armed. Other writes and all reads pass
  // unchanged.
  const auto ignoring = [](std::uint8_t ignored) {
    return [ignored](Bench& b) {
      b.device.SetRegisterHook([ignored](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
        return d == Direction::kWrite && a == core::CommitRegister && v == ignored ? static_cast<std::uint8_t>(1 - v)
                                                                                   : v;
      });
    };
  };
  const Case cases[] = {
      {"a link too noisy to confirm", [](Bench& b) { b.device.SetBitFlips(3e-2, 5, emu::FlipTarget::kReadBits); },
       "All registers were written, but nothing was committed: the link is too noisy to confirm the settings: ", 0},
      {"a commit register that ignores 0x01", ignoring(0x01),
       "but nothing was committed: the switch did not take the commit", 0},
      {"a commit register that loses the closing 0x00", ignoring(0x00), "so it may still be armed", 0},
      {"a register changed by a transfer the cable sent elsewhere during the commit",
       [](Bench& b) {
         b.device.SetRegisterHook([&b](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
           // The change comes with the closing 0x00, after the write pass has read every row back
           // as sent. Only the read after the commit can find it, and its reads agree with each
           // other on the wrong value 0x55.
           if (d == Direction::kWrite && a == core::CommitRegister && v == 0x00) b.device.SetRegister(0x325, 0x55);
           return v;
         });
       },
       "1 of them read otherwise afterwards", 1},
      {"a register that reads something new every time after the commit",
       [](Bench& b) {
         // The hook leaves the register alone until a commit is on record, so the read-back before
         // the commit succeeds. From then on the reads give 0x41, 0x42, 0x43 and so on. They never
         // settle on a value, so the row is unconfirmed rather than found different.
         b.device.SetRegisterHook([&b, n = 0](Direction d, std::uint16_t a, std::uint8_t v) mutable -> std::uint8_t {
           if (d != Direction::kRead || a != 0x325 || b.device.commits().empty()) return v;
           return static_cast<std::uint8_t>(0x40 + ++n);
         });
       },
       "1 of them could not be confirmed afterwards: their reads kept disagreeing", 1},
  };
  core::WriteConfigurationFile(File("a.conf"), core::FactoryDefaultImage());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.arrange(b);
    // The switch holds the file already: --force has it written all the same.
    const Result r = Run(b, {"--force", "restore", File("a.conf")});
    EXPECT_EQ(r.code, kExitUnconfirmed) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(b.device.commits().size(), c.commits);
  }
}

// No --force is needed here: the second switch holds factory values, the file does not, and so the
// restore has something to write.
TEST_F(CliTest, RestoreThatDoesNotReadBackIsNotCommitted) {
  Bench a;
  SetUpOwnSettings(a.device);
  ASSERT_EQ(Run(a, {"backup", File("a.conf")}).code, kExitOk);
  Bench b;
  // The register stores 0x00 whatever is sent, so writing the row again cannot mend it. The file
  // has 0x77 there, which makes the loss visible; a file with 0x00 in that row would read back as
  // sent.
  b.device.SetRegisterHook([](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
    return d == Direction::kWrite && address == 0x325 ? 0x00 : value;
  });
  const Result r = Run(b, {"restore", File("a.conf")});
  EXPECT_EQ(r.code, kExitUnconfirmed);
  EXPECT_NE(r.err.find("1 settings did not read back as they were sent"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("register 0x325: sent 0x77, reads 0x0"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(b.device.commits().empty());
}

// A backend that fails part-way, as a ppdev ioctl can: once `failing` is
// set, every write to the port records a fault and reaches no line.
class FailingPort final : public core::PortIo {
 public:
  // Holds a reference only, so the inner port must outlive this one.
  explicit FailingPort(core::PortIo& inner) : inner_(inner) {}
  void Write(std::uint16_t address, std::uint8_t value) override {
    // The write ends here without an exception or a return value; the recorded fault is the one
    // sign of it. The caller learns of the failure by looking at the port's fault record.
    if (failing) {
      RecordFault("PPWDATA failed on /dev/parport0: Input/output error");
      return;
    }
    inner_.Write(address, value);
  }
  // Reads still reach the switch after the failure, so a restore that stops does so because of the
  // recorded fault and not because the switch fell silent.
  std::uint8_t Read(std::uint16_t address) override { return inner_.Read(address); }
  std::uint16_t LptBase(unsigned index) override { return inner_.LptBase(index); }
  std::string Name() const override { return "ppdev"; }
  // Public, so that a register hook can set it in the middle of a transfer.
  bool failing = false;

 private:
  core::PortIo& inner_;
};

TEST_F(CliTest, APortFaultDuringARestoreExits5OnceARegisterWasWritten) {
  struct Case {
    const char* name;
    // The register during which the port fails is not counted as written. Failing in the 1st
    // leaves 0 written, and the restore may say that nothing was; failing in the 100th leaves 99,
    // and the switch must be taken as changed. That is why the two cases have different exit
    // codes.
    int fails_in_write;  // the register write during which the port fails, from 1
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"the first register", 1, kExitNoSwitch,
       "Nothing was written. The parallel port could not be used (ppdev): PPWDATA failed"},
      {"the 100th register", 100, kExitUnconfirmed,
       "The restore stopped after 99 of the 254 registers had been written, and nothing was committed. The parallel "
       "port could not be used (ppdev): PPWDATA failed"},
  };
  ASSERT_FALSE(core::WriteConfigurationFile(File("a.conf"), core::FactoryDefaultImage()).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::EmulatedSwitch device;
    emu::EmulatedPort inner(device);
    // The failing port sits between the link and the emulated one, so the chain is built here by
    // hand from the switch outwards. Each part refers to the one before it and must be declared
    // after it.
    FailingPort port(inner);
    core::SerialLink link(port, std::chrono::microseconds(10));
    link.SelectPort(0);
    // The switch has decoded the write; its trailer is still on the wire.
    int writes = 0;
    device.SetRegisterHook([&](Direction d, std::uint16_t, std::uint8_t value) {
      // Counts register writes as the switch decodes them, not single writes to the port. With 100
      // the flag is set while the 100th register is being written, and the next port write of that
      // same transfer records the fault.
      if (d == Direction::kWrite && ++writes == c.fails_in_write) port.failing = true;
      return value;
    });
    std::ostringstream out;
    std::ostringstream err;
    // The emulated switch already holds the factory values in the file. Without --force the
    // restore would write nothing, the count would stay at 0 and the port would never fail.
    const int code = RunCommand(ParseCommandLine({"--force", "restore", File("a.conf")}), link, out, err);
    EXPECT_EQ(code, c.code) << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(device.commits().empty());
    EXPECT_FALSE(device.CommitArmed());
  }
}

TEST_F(CliTest, AStopDuringALinkCheckThatFailsExits6) {
  std::atomic<bool> stop{false};
  Bench a;
  a.link.SetStopRequest(&stop);
  // The switch is gone, and the stop comes while the program still asks it.
  a.device.SetRegisterHook([&stop](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
    // A read of the identity register gives 0x00 in place of the switch's identity, so the check
    // fails, and the first such read also raises the stop. A check that fails while a stop is
    // requested counts as interrupted, hence exit 6 and not the code for a missing switch.
    if (d != Direction::kRead || address != core::kIdentityRegister) return value;
    stop = true;
    return 0x00;
  });
  const Result r = Run(a, {"show"});
  EXPECT_EQ(r.code, kExitInterrupted) << r.err;
  EXPECT_NE(r.err.find("Nothing was done: The switch did not answer"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // No other register was touched, so the command ended at the link check and did not begin its
  // read pass.
  for (const emu::Transfer& t : a.device.transfers()) EXPECT_EQ(t.address, core::kIdentityRegister);
}

TEST_F(CliTest, StopRequestDuringTheCommitEndsItWith0x00) {
  Bench a;
  // The backup comes before the stop flag and the hook are set, so it runs undisturbed and gives
  // the restore a good file.
  ASSERT_EQ(Run(a, {"backup", File("a.conf")}).code, kExitOk);
  std::atomic<bool> stop{false};
  a.link.SetStopRequest(&stop);
  a.device.SetRegisterHook([&stop](Direction d, std::uint16_t address, std::uint8_t value) {
    // The stop is raised at the moment 0x01 arrives, when all registers are written and the
    // command has only the commit left to wait for. The value is passed on unchanged, so the
    // register does arm and has to be ended.
    if (d == Direction::kWrite && address == core::CommitRegister && value == 0x01) stop = true;
    return value;
  });
  const Result r = Run(a, {"--force", "restore", File("a.conf")});
  EXPECT_EQ(r.code, kExitInterrupted);
  // The text is matched up to the time the commit lasted, which differs from run to run.
  EXPECT_NE(r.err.find("interrupted during the commit: all registers were written, and the commit was ended after "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(a.device.commits().size(), 1u);
  // The last transfer is either the write of 0x00 or its read-back; in both cases it shows the
  // register at 0x00. It also shows that an interrupted commit is not followed by another read of
  // the settings.
  EXPECT_EQ(a.device.transfers().back().address, core::CommitRegister);
  EXPECT_EQ(a.device.transfers().back().value, 0x00);
}

TEST_F(CliTest, ShowAndTestSpeakInWords) {
  Bench a;
  SetUpOwnSettings(a.device);
  const Result show = Run(a, {"show"});
  EXPECT_EQ(show.code, kExitOk) << show.err;
  EXPECT_NE(show.out.find("The switch on LPT1 (0x378):"), std::string::npos);
  EXPECT_NE(show.out.find("10M/Half"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Port 1 and 13"), std::string::npos) << show.out;

  const Result test = Run(a, {"test"});
  EXPECT_EQ(test.code, kExitOk) << test.out << test.err;
  EXPECT_NE(test.out.find("Read test:  Pass (100 of 100 reads of register 0xFFF gave 0xDA)"), std::string::npos)
      << test.out;
  EXPECT_NE(test.out.find("Write test: Pass (36 of 36 registers took both patterns)"), std::string::npos);

  int reads = 0;
  a.device.SetRegisterHook([&reads](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
    // The count goes up only for reads of 0xFFF, because the conditions before it end the test for
    // other transfers. The 5th, 15th, 25th read and so on give 0x00, one in ten. The link still
    // answers most of the time, so the command gets as far as reporting a failed test.
    return d == Direction::kRead && address == 0xFFF && ++reads % 10 == 5 ? 0x00 : value;
  });
  const Result failing = Run(a, {"test"});
  EXPECT_EQ(failing.code, kExitDifferences);
  EXPECT_NE(failing.out.find("Read test:  Fail ("), std::string::npos) << failing.out;
}

// plan and restore against a switch that holds the file and one that does
// not: plan only reads; restore writes only when something would change,
// or when --force says so.
TEST_F(CliTest, PlanAndRestoreWriteOnlyWhatChanges) {
  Bench own;
  SetUpOwnSettings(own.device);
  // This file and the switch it came from serve all the cases: the file is what they plan or
  // restore, the switch is what a restored one is compared with at the end.
  ASSERT_EQ(Run(own, {"backup", File("own.conf")}).code, kExitOk);
  struct Case {
    const char* name;
    bool own_settings;  // the switch holds own.conf
    std::vector<std::string> args;
    int code;
    const char* out;  // a part of stdout
    // Whether the command may write. It decides three checks below: whether a register write is on
    // record, whether there is one commit or none, and whether the registers are compared.
    bool writes;
  };
  const Case cases[] = {
      {"plan, switch holds the file", true, {"plan", "FILE"}, kExitOk, "Nothing changes: the switch on LPT1 (0x378) "
       "already holds FILE.", false},
      {"plan, switch differs", false, {"plan", "FILE"}, kExitDifferences,
       "Restoring FILE: 8 settings will change on the switch on LPT1 (0x378), against what it holds now:\n"
       "  Port 13: Link Speed 100M/Full to 10M/Half\n",
       false},
      {"restore, switch holds the file", true, {"restore", "FILE"}, kExitOk,
       "The switch on LPT1 (0x378) already holds FILE; nothing was written. --force writes and commits it anyway.\n",
       false},
      {"restore --force, switch holds the file", true, {"--force", "restore", "FILE"}, kExitOk,
       "every register written, read back and committed", true},
      {"restore, switch differs", false, {"restore", "FILE"}, kExitOk, "every register written, read back and committed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    if (c.own_settings) SetUpOwnSettings(b.device);
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("FILE"), File("own.conf"));
    b.device.ClearTransfers();
    const Result r = Run(b, args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    std::string says = c.out;
    // The 4 is the length of FILE. Only the first occurrence is replaced, which is enough while a
    // text names the file at most once; a text without it is left alone.
    if (const std::size_t at = says.find("FILE"); at != std::string::npos) says.replace(at, 4, File("own.conf"));
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_EQ(WroteAnything(b.device), c.writes);
    EXPECT_EQ(b.device.commits().size(), c.writes ? 1u : 0u);
    ExpectEveryLineNamesTheProgram(r.err);
    // The condition on c.writes stands in the loop itself, so a case that writes nothing skips the
    // comparison. Such a switch may still hold factory values, which differ from the file.
    for (int row = 0; c.writes && row < core::kRegisterRows; ++row) {
      if (!core::IsTransferredRow(row)) continue;
      const std::uint16_t address = core::RegisterAddressTable[row];
      EXPECT_EQ(b.device.Register(address), own.device.Register(address)) << row;
    }
  }
}

// A read before the restore that cannot be trusted does not stop it: the
// restore says why in one line and writes every setting, as with no read.
TEST_F(CliTest, RestoreAfterAnUntrustedReadWritesEverythingAndSaysWhy) {
  ASSERT_FALSE(core::WriteConfigurationFile(File("a.conf"), core::FactoryDefaultImage()).has_value());
  Bench b;
  // The settings themselves equal the file's. The restore writes them without --force all the
  // same, since a read in doubt is no ground for saying that the switch already holds the file.
  b.device.SetRegister(0x60B, 0x33);  // a checksum the settings do not add up to
  const Result r = Run(b, {"restore", File("a.conf")});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.err.find("trebo-utility: The switch's settings could not be taken before the restore, so every setting "
                       "of " +
                       File("a.conf") + " is written: they do not add up to the checksum the switch keeps"),
            std::string::npos)
      << r.err;
  ExpectEveryLineNamesTheProgram(r.err);
  ASSERT_EQ(b.device.commits().size(), 1u);
  // The restore has replaced the wrong sum along with the settings, so the checksum is right by
  // the time of the commit.
  EXPECT_TRUE(b.device.commits()[0].checksum_ok);
}

// "-" and /dev/stdin read the configuration from standard input, which a
// pipe may give (not a regular file); backup - writes it to stdout.
TEST_F(CliTest, StandardInputAndOutputStandInForTheFile) {
  Bench own;
  SetUpOwnSettings(own.device);
  ASSERT_EQ(Run(own, {"backup", File("own.conf")}).code, kExitOk);
  const std::string text = ReadAll(File("own.conf"));

  const Result backup = Run(own, {"backup", "-"});
  ASSERT_EQ(backup.code, kExitOk) << backup.err;
  // With a named file the success sentence goes to stdout. Here stdout is the configuration
  // itself, and one extra line would spoil it for the program that reads it, so the sentence goes
  // to stderr.
  EXPECT_EQ(backup.out, text) << "stdout holds the file and nothing else";
  EXPECT_NE(backup.err.find("trebo-utility: Backed up the switch on LPT1 (0x378) to standard output."),
            std::string::npos)
      << backup.err;
  EXPECT_FALSE(std::filesystem::exists("-"));

  // This switch holds exactly the text it gave, so verify and plan both end with kExitOk. The
  // factory switch after them gives the 8 differences.
  EXPECT_EQ(Run(own, {"verify", "-"}, text).code, kExitOk);
  EXPECT_EQ(Run(own, {"plan", "/dev/stdin"}, text).code, kExitOk);
  Bench b;
  const Result plan = Run(b, {"plan", "-"}, text);
  EXPECT_EQ(plan.code, kExitDifferences);
  EXPECT_NE(plan.out.find("Restoring standard input: 8 settings will change"), std::string::npos) << plan.out;
  // The plan before it only read, so the restore finds the same factory values and has all the
  // changes still to write.
  const Result restore = Run(b, {"restore", "-"}, text);
  EXPECT_EQ(restore.code, kExitOk) << restore.err;
  EXPECT_NE(restore.out.find("Restored standard input to the switch"), std::string::npos) << restore.out;
  EXPECT_EQ(b.device.Register(0x325), 0x77);

  struct Refused {
    const char* name;
    std::string input;
    const char* says;
  };
  const Refused refused[] = {
      {"nothing", "", "trebo-utility: Nothing was written: standard input"},
      {"not a configuration", "hello\n", "trebo-utility: Nothing was written: standard input:1: "},
      {"too large", std::string(core::kMaxConfigFileBytes + 1, '#'), "bytes, which no configuration file is"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    Bench fresh;
    fresh.device.ClearTransfers();
    const Result r = Run(fresh, {"restore", "-"}, c.input);
    EXPECT_EQ(r.code, kExitFile) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Only writes are ruled out. Whether the switch was read before the input was refused does not
    // matter here.
    EXPECT_FALSE(WroteAnything(fresh.device));
  }
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// A stop request during the read before a restore ends it there: nothing
// written, exit 6, and the restore does not go on as after a failed read.
TEST_F(CliTest, StopDuringTheReadBeforeARestoreWritesNothing) {
  ASSERT_FALSE(core::WriteConfigurationFile(File("a.conf"), core::FactoryDefaultImage()).has_value());
  Bench b;
  std::atomic<bool> stop{false};
  b.link.SetStopRequest(&stop);
  b.device.SetRegisterHook([&stop](Direction d, std::uint16_t address, std::uint8_t value) {
    // The stop comes part-way through the read pass and the value stays right, so the stop is the
    // only thing that can end this read.
    if (d == Direction::kRead && address == 0x325) stop = true;
    return value;
  });
  const Result r = Run(b, {"restore", File("a.conf")});
  EXPECT_EQ(r.code, kExitInterrupted) << r.err;
  EXPECT_NE(r.err.find("trebo-utility: Nothing was written: "), std::string::npos) << r.err;
  // The two words belong to the sentence a restore prints when it goes on after a read it could
  // not trust. Their absence shows that a stop does not take that path.
  EXPECT_EQ(r.err.find("every setting"), std::string::npos) << r.err;
  ExpectEveryLineNamesTheProgram(r.err);
  EXPECT_FALSE(WroteAnything(b.device));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

using Json = nlohmann::json;

// The failures the emulated switch shows only with faults of its own, each
// as --json tells it: the result and cause a script matches on, the exit
// code, and the registers concerned; every document checked against the
// schema, with stdout holding it alone.
TEST_F(CliTest, JsonTellsEachFailureByItsWordsAndRegisters) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::vector<std::string> args;  // FILE stands for a file of factory values
    const char* result;
    // A null pointer stands for a JSON null: the command ran as it should and has differences to
    // report, but no cause of failure.
    const char* cause;
    int code;
    std::function<void(const Json&)> check;
  };
  const auto ignoring = [](std::uint8_t ignored) {
    return [ignored](Bench& b) {
      b.device.SetRegisterHook([ignored](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
        return d == Direction::kWrite && a == core::CommitRegister && v == ignored ? static_cast<std::uint8_t>(1 - v)
                                                                                   : v;
      });
    };
  };
  const auto nothing = [](const Json&) {};
  // Declared outside the table because the first case's hook and link keep its address. It stays
  // true after that case, which does no harm to the others: each has a new bench, and none of them
  // gives its link this flag.
  std::atomic<bool> stop{false};
  const Case cases[] = {
      {"a stop while the link check fails",
       [&stop](Bench& b) {
         b.link.SetStopRequest(&stop);
         b.device.SetRegisterHook([&stop](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
           if (d != Direction::kRead || address != core::kIdentityRegister) return value;
           stop = true;
           return 0x00;
         });
       },
       {"show"}, "interrupted", "no-answer", kExitInterrupted,
       [](const Json& d) { EXPECT_EQ(d.contains("settings"), false); }},
      {"no switch on the cable", [](Bench& b) { b.device.SetAbsent(true); }, {"show"}, "no-switch", "no-answer",
       kExitNoSwitch, nothing},
      {"verify on a link too noisy to trust",
       [](Bench& b) { b.device.SetBitFlips(3e-2, 3, emu::FlipTarget::kReadBits); }, {"verify", "FILE"}, "untrusted",
       "doubt", kExitNoSwitch,
       [](const Json& d) {
         // Taken and trusted are separate: the pass ran to its end and its values were kept, but
         // the noise leaves the whole in doubt. A script has to look at the second before it uses
         // the values.
         EXPECT_EQ(d["read"]["taken"], true);
         EXPECT_EQ(d["read"]["trusted"], false);
         EXPECT_EQ(d.contains("changes"), false) << "no verdict on settings that were not taken";
       }},
      {"a register whose reads never agree",
       [](Bench& b) {
         unsigned reads = 0;
         b.device.SetRegisterHook([reads](Direction d, std::uint16_t address, std::uint8_t value) mutable {
           return d == Direction::kRead && address == 0x325 ? static_cast<std::uint8_t>(++reads * 37) : value;
         });
       },
       {"backup", "OUT"}, "untrusted", "unsure-rows", kExitNoSwitch,
       [](const Json& d) {
         ASSERT_EQ(d["read"]["unsure_rows"].size(), 1u) << d.dump(2);
         EXPECT_EQ(d["read"]["unsure_rows"][0]["register"], "0x325");
         EXPECT_EQ(d["read"]["unsure_rows"][0]["setting"], "register 0x325");
       }},
      {"a restore on a link too noisy to confirm",
       [](Bench& b) { b.device.SetBitFlips(3e-2, 5, emu::FlipTarget::kReadBits); }, {"--force", "restore", "FILE"},
       "not-committed", "noisy", kExitUnconfirmed,
       [](const Json& d) {
         // All 254 rows were sent and still 0x01 was not: the noise shows in the read-back, which
         // comes before the commit.
         EXPECT_EQ(d["save"]["rows_written"], 254);
         EXPECT_EQ(d["save"]["commit"]["sent"], false);
       }},
      {"a register that does not take its write",
       [](Bench& b) {
         b.device.SetRegisterHook([](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
           // The factory value for this register is 0xC0, so storing 0x00 shows as a row sent as
           // 0xC0 that reads 0x00. It is a setting with words of its own, but the document still
           // names it by its register.
           return d == Direction::kWrite && address == 0x002 ? 0x00 : value;
         });
       },
       {"--force", "restore", "FILE"}, "not-committed", "rows-differ", kExitUnconfirmed,
       [](const Json& d) {
         ASSERT_EQ(d["save"]["unconfirmed"].size(), 1u) << d.dump(2);
         EXPECT_EQ(d["save"]["unconfirmed"][0]["register"], "0x002");
         EXPECT_EQ(d["save"]["unconfirmed"][0]["sent"], "0xC0");
         EXPECT_EQ(d["save"]["unconfirmed"][0]["reads"], "0x00");
         EXPECT_EQ(d["save"]["commit"]["sent"], false);
       }},
      {"a commit register that ignores 0x01", ignoring(0x01), {"--force", "restore", "FILE"}, "not-committed",
       "commit-not-taken", kExitUnconfirmed, nothing},
      {"a commit register that loses the closing 0x00", ignoring(0x00), {"--force", "restore", "FILE"},
       "unconfirmed", "commit-not-ended", kExitUnconfirmed,
       [](const Json& d) { EXPECT_EQ(d["save"]["commit"]["sent"], true); }},
      {"a register changed during the commit",
       [](Bench& b) {
         b.device.SetRegisterHook([&b](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
           if (d == Direction::kWrite && a == core::CommitRegister && v == 0x00) b.device.SetRegister(0x325, 0x55);
           return v;
         });
       },
       {"--force", "restore", "FILE"}, "unconfirmed", "rows-differ-committed", kExitUnconfirmed,
       [](const Json& d) {
         ASSERT_EQ(d["save"]["unconfirmed"].size(), 1u) << d.dump(2);
         EXPECT_EQ(d["save"]["unconfirmed"][0]["register"], "0x325");
         EXPECT_EQ(d["save"]["unconfirmed"][0]["reads"], "0x55");
       }},
      {"a port test that fails its reads",
       [](Bench& b) {
         int reads = 0;
         // The count is copied into the hook, since the hook goes on being called after this
         // function has returned and its local variable is gone.
         b.device.SetRegisterHook([reads](Direction d, std::uint16_t address, std::uint8_t value) mutable {
           return d == Direction::kRead && address == 0xFFF && ++reads % 10 == 5 ? std::uint8_t{0x00} : value;
         });
       },
       {"test"}, "differences", nullptr, kExitDifferences,
       [](const Json& d) {
         EXPECT_EQ(d["port_test"]["read_pass"], false);
         EXPECT_LT(d["port_test"]["read_passes"].get<int>(), 100);
         EXPECT_EQ(d["port_test"]["settle"], nullptr) << "no measurement after a failed read test";
       }},
  };
  ASSERT_FALSE(core::WriteConfigurationFile(File("factory.conf"), core::FactoryDefaultImage()).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    c.arrange(bench);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "FILE") a = File("factory.conf");
      if (a == "OUT") a = File("out.conf");
    }
    args.push_back("--json");
    const Result r = Run(bench, args);
    EXPECT_EQ(r.code, c.code) << r.err;
    Json document;
    // Parsing takes the whole of stdout and throws when anything stands before or after the
    // document, so this also checks that no prose got in. It is an assertion because the lines
    // below index into the document.
    ASSERT_NO_THROW(document = Json::parse(r.out)) << r.out;
    EXPECT_EQ(app_test::SchemaFaults(File("document.json"), r.out), "") << r.out;
    EXPECT_EQ(document["exit_code"], r.code);
    EXPECT_EQ(document["result"], c.result) << r.out;
    // The null pointer is handled apart, because building a JSON string from it would read through
    // it.
    EXPECT_EQ(document["cause"], c.cause == nullptr ? Json(nullptr) : Json(c.cause)) << r.out;
    EXPECT_FALSE(document["message"].get<std::string>().empty());
    // The message is the prose's own error line.
    if (r.code != kExitDifferences) {
      // Differences are a result and not an error, so no line on stderr is asked for in that case.
      EXPECT_NE(r.err.find(document["message"].get<std::string>()), std::string::npos) << r.err;
    }
    c.check(document);
  }
}

// A port that fails part-way through a restore: the document says how far
// the write went, with the port's fault as the message's reason.
TEST_F(CliTest, JsonOfARestoreThePortEndsPartWay) {
  ASSERT_FALSE(core::WriteConfigurationFile(File("a.conf"), core::FactoryDefaultImage()).has_value());
  emu::EmulatedSwitch device;
  emu::EmulatedPort inner(device);
  FailingPort port(inner);
  core::SerialLink link(port, std::chrono::microseconds(10));
  link.SelectPort(0);
  int writes = 0;
  device.SetRegisterHook([&](Direction d, std::uint16_t, std::uint8_t value) {
    // The port fails while the 100th register is on its way, so 99 were written whole, the number
    // the document must give.
    if (d == Direction::kWrite && ++writes == 100) port.failing = true;
    return value;
  });
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunCommand(ParseCommandLine({"--json", "--force", "restore", File("a.conf")}), link, out, err);
  EXPECT_EQ(code, kExitUnconfirmed) << err.str();
  EXPECT_EQ(app_test::SchemaFaults(File("document.json"), out.str()), "") << out.str();
  const Json document = Json::parse(out.str());
  EXPECT_EQ(document["result"], "not-committed");
  EXPECT_EQ(document["cause"], "port-fault");
  EXPECT_EQ(document["exit_code"], kExitUnconfirmed);
  EXPECT_EQ(document["save"]["rows_written"], 99);
  // Written tells that the switch was changed at all, and is true even though the write stopped
  // early and nothing was committed.
  EXPECT_EQ(document["save"]["written"], true);
  EXPECT_EQ(document["save"]["commit"]["sent"], false);
  EXPECT_EQ(document["message"].get<std::string>().rfind("The restore stopped after 99 of the 254 registers", 0), 0u)
      << document["message"];
}

// The prose stays as it is without --json; --json moves the results from
// stdout into the document, and -q and -v change stderr alone.
TEST_F(CliTest, JsonQuietAndVerboseLeaveTheProseAlone) {
  Bench a;
  SetUpOwnSettings(a.device);
  const Result prose = Run(a, {"show"});
  const Result quiet = Run(a, {"-q", "show"});
  // The three runs can be compared because show only reads: each finds the switch as the one
  // before it did.
  const Result verbose = Run(a, {"-v", "show"});
  EXPECT_EQ(quiet.out, prose.out);
  EXPECT_EQ(verbose.out, prose.out);
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(verbose.err.find("trebo-utility: Read pass on LPT1 (0x378): "), std::string::npos) << verbose.err;
  ExpectEveryLineNamesTheProgram(verbose.err);
  const Result json = Run(a, {"--json", "show"});
  // The table's row heading is looked for as a sign of prose, since the document names the ports
  // in its own way.
  EXPECT_EQ(json.out.find("Port  1"), std::string::npos) << "no table beside the document";
  const Json document = Json::parse(json.out);
  // The lists count from 0 and the ports from 1, so index 12 is port 13 and group index 1 below is
  // port 2.
  EXPECT_EQ(document["settings"]["ports"][12]["link_speed"], "10M/Half");
  EXPECT_EQ(document["settings"]["ports"][12]["qos"], "1");
  EXPECT_EQ(document["settings"]["trunk_groups"][0]["ports"], "Port 1 and 13");
  // Port 2's group holds what 0x10A's value 0xF0 leaves of its first part.
  const std::vector<int> sends_to = document["settings"]["vlan"]["groups"][1]["sends_to"].get<std::vector<int>>();
  // Port 1 is missing from the group because 0xF0 has its low bits clear. The whole document of
  // the group is printed on failure, since the count alone would not show which ports it holds.
  EXPECT_EQ(std::count(sends_to.begin(), sends_to.end(), 1), 0) << document["settings"]["vlan"]["groups"][1].dump();

  const Result tested = Run(a, {"-q", "test"});
  EXPECT_EQ(tested.err, "") << "no progress under -q";
  // Under -q the result itself still goes to stdout; only the progress on stderr is dropped.
  EXPECT_NE(tested.out.find("Read test:  Pass"), std::string::npos);
}

}  // namespace
}  // namespace app
