// The session on the emulated switch, driven as a door drives it: what it
// asks before a save writes anything, what a no leaves on the switch, the
// commit the door waits out, and a stop during a failing link check.
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/register_image.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace session {
namespace {

using emu::Direction;

// A door that answers from a script and notes what it was asked, in order.
class ScriptedDoor final : public Questions {
 public:
  bool ReadSwitchInstead() override { return Note("read the switch instead", read_instead); }
  bool ReadAgain(const std::string&) override { return Note("read again", read_again); }
  bool RereadRows(const std::vector<int>& rows) override {
    reread = rows;
    return Note("read rows again", read_rows);
  }
  bool ConfirmPlan(const Plan& plan) override {
    planned = plan;
    return Note("confirm the plan", confirm);
  }
  bool CommitAnyway(const std::vector<core::RowMismatch>&) override { return Note("commit anyway", commit_anyway); }

  bool read_instead = false;
  bool read_again = false;
  bool read_rows = false;
  bool confirm = true;
  bool commit_anyway = false;
  std::vector<std::string> asked;
  std::vector<int> reread;
  Plan planned;

 private:
  bool Note(const char* question, bool answer) {
    asked.emplace_back(question);
    return answer;
  }
};

constexpr auto kWait = std::chrono::milliseconds(50);

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : port_(device_), link_(port_, std::chrono::microseconds(10)), session_(link_, {kWait}) {
    link_.SelectPort(0);
  }

  int Writes() const {
    int n = 0;
    for (const emu::Transfer& t : device_.transfers()) n += t.direction == Direction::kWrite;
    return n;
  }
  // Reads the switch as the window does at start; the read must be taken.
  void ReadAtStart() { ASSERT_TRUE(session_.ReadAtStart(0).taken); }

  // The save to its end, the door waiting out the commit to its deadline.
  SaveResult SaveToTheEnd(ScriptedDoor& door) {
    SaveResult result = session_.Save(door);
    if (result.armed) {
      std::this_thread::sleep_until(result.deadline);
      result = session_.EndCommit();
    }
    return result;
  }

  std::atomic<bool> stop_{false};
  emu::EmulatedSwitch device_;
  emu::EmulatedPort port_;
  core::SerialLink link_;
  Session session_;
};

TEST_F(SessionTest, SettingsNoSwitchGaveAreNeverWrittenAndTheSwitchIsReadInsteadWhenAsked) {
  device_.SetRegister(0x203, 0x01);  // trunk group 0: port 1 and 13
  device_.StoreChecksum();
  for (const bool read_instead : {false, true}) {
    SCOPED_TRACE(read_instead ? "read instead" : "cancelled");
    Session fresh(link_, {kWait});
    ScriptedDoor door;
    door.read_instead = read_instead;
    const SaveResult result = fresh.Save(door);
    EXPECT_EQ(result.outcome.kind, Kind::kRefused);
    EXPECT_EQ(result.outcome.cause, Cause::kNotFromSwitch);
    EXPECT_EQ(door.asked, std::vector<std::string>{"read the switch instead"}) << "no plan, no commit question";
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(result.read.has_value(), read_instead);
    EXPECT_EQ(fresh.origin(), read_instead ? Origin::kSwitch : Origin::kNoSwitch);
    EXPECT_EQ(fresh.image()[core::RowOfRegister(0x203)].value, read_instead ? 0x01 : 0x00);
    EXPECT_EQ(fresh.last_save().outcome.cause, Cause::kNotFromSwitch);
  }
}

// What the session asks before and after the write pass, and what a no
// leaves on the switch.
TEST_F(SessionTest, EveryNoLeavesNothingCommittedAndNothingArmed) {
  struct Case {
    const char* name;
    std::function<void(emu::EmulatedSwitch&)> before_read;  // the cable at the start-up read
    std::function<void(emu::EmulatedSwitch&)> before_save;  // and at the save
    std::vector<std::string> asked;
    Kind kind;
    Cause cause;
    bool writes;
  };
  const auto never_agree = [](emu::EmulatedSwitch& d) {
    unsigned n = 0;
    d.SetRegisterHook([n](Direction dir, std::uint16_t a, std::uint8_t v) mutable -> std::uint8_t {
      return dir == Direction::kRead && a == 0x325 ? static_cast<std::uint8_t>(++n * 37) : v;
    });
  };
  const auto stuck_bit = [](emu::EmulatedSwitch& d) {
    d.SetRegisterHook([](Direction dir, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
      return dir == Direction::kRead && a != core::kIdentityRegister ? static_cast<std::uint8_t>(v & 0xFE) : v;
    });
  };
  const auto keeps_0x02 = [](emu::EmulatedSwitch& d) {
    d.SetRegisterHook([](Direction dir, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
      return dir == Direction::kWrite && a == 0x002 ? static_cast<std::uint8_t>(v | 0x02) : v;
    });
  };
  const auto nothing = [](emu::EmulatedSwitch&) {};
  const Case cases[] = {
      {"a read in doubt as a whole", stuck_bit, nothing, {"read again"}, Kind::kRefused, Cause::kDeclined, false},
      {"a row never read the same twice",
       never_agree,
       nothing,
       {"read rows again"},
       Kind::kRefused,
       Cause::kDeclined,
       false},
      {"the plan", nothing, nothing, {"confirm the plan"}, Kind::kRefused, Cause::kDeclined, false},
      {"a row that does not read back",
       nothing,
       keeps_0x02,
       {"confirm the plan", "commit anyway"},
       Kind::kNotCommitted,
       Cause::kRowsDiffer,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.RestoreFactoryValues();
    device_.SetRegisterHook({});
    c.before_read(device_);
    Session session(link_, {kWait});
    session.ReadAtStart(0);
    device_.SetRegisterHook({});
    c.before_save(device_);
    device_.ClearTransfers();
    ScriptedDoor door;
    door.confirm = std::string(c.name) != "the plan";
    const SaveResult result = session.Save(door);
    EXPECT_EQ(door.asked, c.asked);
    EXPECT_EQ(result.outcome.kind, c.kind) << result.outcome.message;
    EXPECT_EQ(result.outcome.cause, c.cause);
    EXPECT_FALSE(result.armed);
    EXPECT_EQ(Writes() > 0, c.writes);
    EXPECT_TRUE(device_.commits().empty());
    EXPECT_FALSE(device_.CommitArmed());
  }
}

TEST_F(SessionTest, RowsNamedByTheReadBackAreTheOnesThatDidNotTakeWhatWasSent) {
  ReadAtStart();
  device_.SetRegisterHook([](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    return d == Direction::kWrite && a == 0x325 ? 0x00 : v;
  });
  ScriptedDoor door;
  const SaveResult refused = SaveToTheEnd(door);
  ASSERT_EQ(refused.unconfirmed.size(), 1u);
  EXPECT_EQ(refused.unconfirmed[0], (core::RowMismatch{core::RowOfRegister(0x325), 0x08, 0x00}));
  EXPECT_EQ(refused.outcome.message, "1 settings did not read back as they were sent, also after writing them again");
  EXPECT_FALSE(refused.commit_sent);

  door.commit_anyway = true;
  const SaveResult committed = SaveToTheEnd(door);
  EXPECT_EQ(committed.outcome.kind, Kind::kUnconfirmed);
  EXPECT_EQ(committed.outcome.cause, Cause::kRowsDifferCommitted);
  EXPECT_EQ(committed.unconfirmed, refused.unconfirmed);
  EXPECT_TRUE(committed.commit_sent);
  EXPECT_EQ(device_.commits().size(), 1u);
}

TEST_F(SessionTest, TheDoorWaitsOutThePulseAndTheSessionEndsAndConfirmsIt) {
  ReadAtStart();
  session_.image().SetBits(core::RowOfRegister(0x002), 0x01);
  ScriptedDoor door;
  const SaveResult armed = session_.Save(door);
  ASSERT_TRUE(armed.armed) << armed.outcome.message;
  EXPECT_EQ(armed.outcome.kind, Kind::kDone);
  EXPECT_EQ(armed.deadline - armed.armed_at, kWait);
  EXPECT_TRUE(device_.CommitArmed()) << "the session leaves the pulse to the door";
  EXPECT_TRUE(device_.commits().empty());
  EXPECT_TRUE(session_.HasUnsavedChanges()) << "not the switch's until the commit ends";
  EXPECT_TRUE(door.planned.switch_known);
  EXPECT_EQ(door.planned.changes, std::vector<std::string>{"Port 13: Flow Control on to off"});

  std::this_thread::sleep_until(armed.deadline);
  const SaveResult done = session_.EndCommit();
  EXPECT_EQ(done.outcome.kind, Kind::kDone) << done.outcome.message;
  EXPECT_TRUE(done.commit_sent);
  EXPECT_TRUE(done.whole);
  EXPECT_GE(done.lasted, kWait);
  ASSERT_EQ(device_.commits().size(), 1u);
  EXPECT_TRUE(device_.commits()[0].checksum_ok);
  EXPECT_FALSE(device_.CommitArmed());
  EXPECT_FALSE(session_.HasUnsavedChanges());
  EXPECT_EQ(device_.Register(0x002), session_.image()[core::RowOfRegister(0x002)].value);
  // Nothing armed any more: a second end sends nothing.
  device_.ClearTransfers();
  EXPECT_FALSE(session_.EndCommit().armed);
  EXPECT_TRUE(device_.transfers().empty());
}

TEST_F(SessionTest, APulseEndedBeforeItsDeadlineIsCutShortWhateverTheDoorThinks) {
  ReadAtStart();
  for (const bool past_deadline : {false, true}) {
    SCOPED_TRACE(past_deadline ? "ended after the deadline" : "ended at once");
    ScriptedDoor door;
    const SaveResult armed = session_.Save(door);
    ASSERT_TRUE(armed.armed);
    if (past_deadline) std::this_thread::sleep_until(armed.deadline);
    const SaveResult ended = session_.EndCommit();
    EXPECT_TRUE(ended.commit_sent);
    EXPECT_EQ(ended.whole, past_deadline);
    EXPECT_EQ(ended.outcome.kind, past_deadline ? Kind::kDone : Kind::kUnconfirmed);
    EXPECT_EQ(ended.outcome.cause, past_deadline ? Cause::kNone : Cause::kCommitCutShort);
    EXPECT_FALSE(device_.CommitArmed());
  }
}

TEST_F(SessionTest, ALinkCheckThatFailsDuringAStopIsTheStops) {
  link_.SetStopRequest(&stop_);
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "a stop requested during the check" : "no stop");
    stop_ = false;
    device_.SetRegisterHook([this, stopping](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
      if (d != Direction::kRead || a != core::kIdentityRegister) return v;
      if (stopping) stop_ = true;
      return 0x00;
    });
    const Outcome check = session_.CheckLink();
    EXPECT_EQ(check.kind, stopping ? Kind::kInterrupted : Kind::kNoSwitch);
    EXPECT_EQ(check.cause, Cause::kNoAnswer) << "the link's cause, whoever ended it";
    EXPECT_NE(check.message.find("did not answer"), std::string::npos) << check.message;
  }
}

TEST_F(SessionTest, DefaultsThatWroteNothingGiveTheEditsBack) {
  ReadAtStart();
  const int row = core::RowOfRegister(0x002);
  session_.image()[row].value = 0xC7;
  ScriptedDoor door;
  device_.SetAbsent(true);
  const SaveResult failed = session_.SaveFactoryDefaults(door);
  EXPECT_EQ(failed.outcome.kind, Kind::kNoSwitch);
  EXPECT_EQ(failed.rows_written, 0);
  EXPECT_EQ(session_.image()[row].value, 0xC7) << "the user's edit back";
  EXPECT_EQ(session_.origin(), Origin::kSwitch);

  device_.SetAbsent(false);
  SaveResult written = session_.SaveFactoryDefaults(door);
  ASSERT_TRUE(written.armed);
  written = session_.EndCommit();
  EXPECT_EQ(written.outcome.cause, Cause::kCommitCutShort) << "ended at once";
  EXPECT_EQ(session_.image()[row].value, core::DefaultRegisterValues[row]) << "what the switch was sent";
  EXPECT_EQ(device_.Register(0x002), core::DefaultRegisterValues[row]);
}

TEST_F(SessionTest, PortFaultsAreSaidInThePortsOwnWordsOnce) {
  // A port that fails every access from here on, as a ppdev ioctl can.
  class FailingPort final : public core::PortIo {
   public:
    explicit FailingPort(core::PortIo& inner) : inner_(inner) {}
    void Write(std::uint16_t, std::uint8_t) override {
      RecordFault("PPWDATA failed on /dev/parport0: Input/output error");
    }
    std::uint8_t Read(std::uint16_t address) override { return inner_.Read(address); }
    std::uint16_t LptBase(unsigned index) override { return inner_.LptBase(index); }
    std::string Name() const override { return "ppdev"; }

   private:
    core::PortIo& inner_;
  } failing(port_);
  core::SerialLink link(failing, std::chrono::microseconds(10));
  link.SelectPort(0);
  Session session(link, {kWait});
  const ReadResult read = session.ReadSwitch(CheckFirst::kNo);
  EXPECT_EQ(read.outcome.cause, Cause::kPortFault);
  EXPECT_EQ(read.outcome.message,
            "The parallel port could not be used (ppdev): PPWDATA failed on /dev/parport0: Input/output error");
  EXPECT_FALSE(read.taken);
  EXPECT_EQ(session.CheckLink().message, read.outcome.message) << "the same text whichever step met the fault";
}

}  // namespace
}  // namespace session
