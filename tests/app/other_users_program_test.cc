// The program run as root beside the account nobody: links nobody planted
// in a shared folder under the names given to backup and --trace, and a
// run under sudo with --direct-io, which goes on as the calling user.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/other_user.h"
#include "tests/support/run_utility.h"

namespace {

namespace fs = std::filesystem;
using test_support::Invocation;
using test_support::RunUtility;
using test_support::UtilityOutcome;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kExitFile = 3;
constexpr int kExitNoSwitch = 4;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProgramBesideOtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    other_ = test_support::FindOtherUser(why_not);
    if (!other_) GTEST_SKIP() << why_not;
    std::string templ = (fs::temp_directory_path() / "other_users_program_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    base_ = templ;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    shared_ = base_ / "shared";
    ASSERT_EQ(::mkdir(shared_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir((base_ / "private").c_str(), 0700), 0);
    victim_ = base_ / "private" / "secret";
    std::ofstream(victim_) << kVictimText;
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  void PlantLink(const fs::path& at) const {
    ASSERT_TRUE(test_support::AsUser(*other_, [&] { return ::symlink(victim_.c_str(), at.c_str()) == 0; }));
  }
  UtilityOutcome Run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    Invocation run{std::move(args), std::move(env), std::nullopt, {}};
    run.home = base_.string();
    return RunUtility(run);
  }

  static constexpr const char* kVictimText = "root only\n";
  std::optional<test_support::OtherUser> other_;
  fs::path base_, shared_, victim_;
};

// trebo-utility --emulate-state S backup /tmp/backup.conf, as root, where
// nobody had made /tmp/backup.conf a link to a root-only file.
TEST_F(ProgramBesideOtherUser, BackupDoesNotWriteThroughAPlantedLink) {
  const fs::path backup = shared_ / "backup.conf";
  PlantLink(backup);
  const UtilityOutcome o = Run({"--emulate-state", (base_ / "private" / "state.conf").string(), "backup", backup});
  EXPECT_EQ(o.exit_code, kExitFile) << o.output;
  EXPECT_THAT(o.output, HasSubstr("a symbolic link that user nobody"));
  EXPECT_EQ(Contents(victim_), kVictimText);
  EXPECT_TRUE(fs::is_symlink(backup));
}

// --trace FILE as root: links at the names the trace used to write first
// are left alone, and one at FILE itself refuses the run before anything is
// done.
TEST_F(ProgramBesideOtherUser, TheTraceDoesNotWriteThroughPlantedLinks) {
  const fs::path vcd = shared_ / "show.vcd";
  PlantLink(shared_ / "show.vcd.part");
  PlantLink(shared_ / "show.log.part");
  const std::string state = (base_ / "private" / "state.conf").string();
  const UtilityOutcome traced = Run({"--emulate-state", state, "--trace", vcd, "show"});
  EXPECT_EQ(traced.exit_code, 0) << traced.output;
  EXPECT_EQ(Contents(victim_), kVictimText);
  EXPECT_FALSE(fs::is_symlink(vcd));
  EXPECT_FALSE(fs::is_symlink(shared_ / "show.log"));
  EXPECT_THAT(Contents(shared_ / "show.log"), HasSubstr(" read 0x"));

  fs::remove(vcd);
  PlantLink(vcd);
  const UtilityOutcome refused = Run({"--emulate-state", state, "--trace", vcd, "show"});
  EXPECT_EQ(refused.exit_code, kExitFile) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("nothing was done: the trace cannot be written"));
  EXPECT_THAT(refused.output, HasSubstr("a symbolic link that user nobody"));
  EXPECT_EQ(Contents(victim_), kVictimText);
}

// sudo trebo-utility --direct-io --trace FILE show, called by nobody: the
// port is tried as root, and the trace is written as nobody, into a folder
// only nobody may write. (This machine lists no parallel port, so the port
// itself is refused; the drop is what is shown.)
TEST_F(ProgramBesideOtherUser, UnderSudoDirectIoGoesOnAsTheCallingUser) {
  const fs::path home = base_ / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), other_->uid, other_->gid), 0);
  const fs::path vcd = home / "t.vcd";
  const UtilityOutcome o = Run({"--direct-io", "--trace", vcd, "show"},
                               {"SUDO_UID=" + std::to_string(other_->uid), "SUDO_GID=" + std::to_string(other_->gid)});
  EXPECT_EQ(o.exit_code, kExitNoSwitch) << o.output;
  EXPECT_THAT(o.output, Not(HasSubstr("needs root")));
  EXPECT_THAT(o.output, Not(HasSubstr("gave up")));
  for (const fs::path& file : {vcd, home / "t.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, other_->uid) << file << " was written as root";
    EXPECT_EQ(st.st_gid, other_->gid) << file;
  }

  // Without sudo's variables a root run stays root, and so do its files.
  fs::remove(vcd);
  fs::remove(home / "t.log");
  const UtilityOutcome as_root = Run({"--direct-io", "--trace", vcd, "show"});
  EXPECT_EQ(as_root.exit_code, kExitNoSwitch) << as_root.output;
  struct stat st {};
  ASSERT_EQ(::stat(vcd.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
