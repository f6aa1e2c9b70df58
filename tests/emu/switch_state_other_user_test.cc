// The emulated switch's files where another user can reach them: a state
// folder in /tmp (XDG_STATE_HOME set there), with links and a FIFO that the
// account nobody planted at the names of the state file and its lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emu/emulated_switch.h"
#include "emu/switch_state.h"
#include "tests/support/other_user.h"

namespace emu {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StateBesideOtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    other_ = test_support::FindOtherUser(why_not);
    if (!other_) GTEST_SKIP() << why_not;
    std::string pattern = (fs::temp_directory_path() / "switch-state-other-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ASSERT_EQ(chmod(base_.c_str(), 01777), 0);
    victim_ = base_ / "victim";
    std::ofstream(victim_) << kVictimText;
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  bool Plant(const std::function<bool()>& action) { return test_support::AsUser(*other_, action); }

  static constexpr const char* kVictimText = "root only\n";
  std::optional<test_support::OtherUser> other_;
  fs::path base_;
  fs::path victim_;
};

TEST_F(StateBesideOtherUser, ALockFileLinkedToAVictimIsNeitherTruncatedNorTaken) {
  const fs::path state = base_ / "state.conf";
  ASSERT_TRUE(Plant([&] { return symlink(victim_.c_str(), StateLockPath(state).c_str()) == 0; }));
  EmulatedSwitch device;
  SwitchState kept(device, state, false);
  EXPECT_THAT(kept.problem(), HasSubstr("is a symbolic link, which this program does not follow"));
  EXPECT_FALSE(kept.Store());
  EXPECT_EQ(Slurp(victim_), kVictimText);
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(StateBesideOtherUser, AFifoOrAnotherUsersFileAtTheLockIsNotTakenForIt) {
  const fs::path state = base_ / "state.conf";
  struct Case {
    const char* name;
    std::function<bool()> plant;
    const char* problem;
  };
  const Case cases[] = {
      {"FIFO", [&] { return mkfifo(StateLockPath(state).c_str(), 0666) == 0; }, "is not a regular file"},
      {"file of nobody's",
       [&] { return std::ofstream(StateLockPath(state)).good() && chmod(StateLockPath(state).c_str(), 0666) == 0; },
       "belongs to user nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(StateLockPath(state));
    ASSERT_TRUE(Plant(c.plant));
    EmulatedSwitch device;
    SwitchState kept(device, state, false);  // returns at once: the FIFO is not waited on
    EXPECT_THAT(kept.problem(), HasSubstr(c.problem));
    EXPECT_FALSE(kept.Store());
  }
}

// The state file itself, linked by nobody to a root-only file: the commit
// does not reach that file.
TEST_F(StateBesideOtherUser, AStateFileLinkedToAVictimIsNotWrittenThrough) {
  const fs::path dir = base_ / "state";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const fs::path state = dir / "emulated-switch.conf";
  ASSERT_TRUE(Plant([&] { return symlink(victim_.c_str(), state.c_str()) == 0; }));
  EmulatedSwitch device;
  SwitchState kept(device, state, true);
  EXPECT_FALSE(kept.Store());
  EXPECT_THAT(kept.problem(), HasSubstr("it is not followed"));
  EXPECT_EQ(Slurp(victim_), kVictimText);
  EXPECT_TRUE(fs::is_symlink(state));
}

// A folder the user may not write, where the user's lock and state file
// already are (the folder made read-only since): the lock is taken, but the
// switch says from the start that it cannot keep a commit.
TEST_F(StateBesideOtherUser, AFolderTheUserCannotWriteIsKnownBeforeTheCommit) {
  const fs::path dir = base_ / "read-only";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const fs::path state = dir / "emulated-switch.conf";
  std::ofstream(StateLockPath(state)) << "";
  ASSERT_EQ(chown(StateLockPath(state).c_str(), other_->uid, other_->gid), 0);
  ASSERT_TRUE(fs::is_regular_file(StateLockPath(state)));
  // In nobody's process: true when the switch took the lock, named the
  // folder's refusal with what to do, and marked its commit lost.
  const bool said = Plant([&] {
    EmulatedSwitch device;
    SwitchState kept(device, state, false);
    const std::string& why = kept.cannot_remember();
    if (!kept.refusal().empty() || why.find("Permission denied") == std::string::npos ||
        why.find("--emulate-state FILE") == std::string::npos) {
      return false;
    }
    return !kept.Store();
  });
  EXPECT_TRUE(said);
  EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace emu
