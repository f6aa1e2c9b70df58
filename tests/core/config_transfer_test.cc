// Transfer passes against the emulated switch: the checked start-up read,
// the write pass with its read-back and repair, the commit writes, and the
// link checks that keep a save from claiming success when nothing listened.
#include "core/config_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "core/port_io.h"
#include "core/register_image.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"

namespace core {
namespace {

using emu::Direction;

// Rows whose registers appear once in the address table (not the spare rows).
std::vector<int> TransferredRows() {
  std::vector<int> rows;
  for (int row = 0; row < kRegisterRows; ++row) {
    if (IsTransferredRow(row)) rows.push_back(row);
  }
  return rows;
}

class ConfigTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { link_.SelectPort(0); }

  std::vector<emu::Transfer> Of(Direction d) const {
    std::vector<emu::Transfer> out;
    for (const emu::Transfer& t : switch_.transfers()) {
      if (t.direction == d) out.push_back(t);
    }
    return out;
  }
  // Reads of one register in the switch's log.
  int ReadsOf(std::uint16_t address) const {
    int n = 0;
    for (const emu::Transfer& t : switch_.transfers()) n += t.direction == Direction::Read && t.address == address;
    return n;
  }
  // The switch holds every transferred row of `image`.
  void ExpectSwitchHolds(const RegisterImage& image) const {
    for (int row : TransferredRows()) {
      EXPECT_EQ(switch_.Register(image[row].address), image[row].value) << "row " << row;
    }
  }

  emu::EmulatedSwitch switch_;
  emu::EmulatedPort port_{switch_};
  SerialLink link_{port_};
  RegisterImage image_ = ImageWithAddresses();
};

TEST_F(ConfigTransferTest, StartUpReadTakesEveryTransferredRowTwiceInRowOrder) {
  switch_.SetRegister(0x002, 0xC7);
  switch_.StoreChecksum();
  image_[253].value = 0x11;  // zeroed by FillAddresses, never read
  const ReadOutcome read = LoadConfiguration(link_, image_);
  EXPECT_EQ(link_.LptBaseAddress(), 0x378);
  EXPECT_EQ(link_.SelectedPort(), 0);
  const auto& transfers = switch_.transfers();
  ASSERT_EQ(transfers.size(), 2u * 254);
  const std::vector<int> rows = TransferredRows();
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(transfers[i].direction, Direction::Read);
    EXPECT_EQ(transfers[i].address, RegisterAddressTable[rows[i % 254]]) << i;
  }
  for (int row : rows) EXPECT_EQ(image_[row].value, switch_.Register(RegisterAddressTable[row])) << row;
  EXPECT_EQ(image_[RowOfRegister(0x002)].value, 0xC7);
  EXPECT_EQ(image_[253].value, 0);
  EXPECT_EQ(image_[254].value, 0);
  EXPECT_TRUE(read.complete());
  EXPECT_TRUE(read.checksum_ok());
  EXPECT_TRUE(read.UnsureRows().empty());
  EXPECT_EQ(read.reads, 2 * 254);
  EXPECT_EQ(read.rows_read, 254);
  EXPECT_EQ(switch_.protocol_errors(), 0u);
}

// Per register: the values its successive reads give, then the true value.
emu::RegisterHook ScriptedReads(std::map<std::uint16_t, std::vector<std::uint8_t>> script) {
  auto shared = std::make_shared<std::map<std::uint16_t, std::vector<std::uint8_t>>>(std::move(script));
  auto seen = std::make_shared<std::map<std::uint16_t, std::size_t>>();
  return [shared, seen](Direction d, std::uint16_t address, std::uint8_t value) -> std::uint8_t {
    if (d != Direction::Read) return value;
    const auto it = shared->find(address);
    if (it == shared->end()) return value;
    const std::size_t n = (*seen)[address]++;
    return n < it->second.size() ? it->second[n] : value;
  };
}

TEST_F(ConfigTransferTest, StartUpReadSettlesRowsWhoseReadsDisagree) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reads_of_0x002;  // before the true 0xC0
    std::uint8_t taken;
    bool consistent;
    int reads;
    bool checksum_pass;  // the sum did not match after the first settling
  };
  const std::vector<std::uint8_t> never_same = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const Case cases[] = {
      {"first read flipped", {0xC4}, 0xC0, true, 3, false},
      {"second read flipped", {0xC0, 0x40}, 0xC0, true, 3, false},
      {"two flips, then agreement", {0xC4, 0x40}, 0xC0, true, 4, false},
      {"agreement only in the checksum pass", {1, 2, 3, 4, 5, 6}, 0xC0, true, kMaxReadsPerRow + 3, true},
      {"never twice the same", never_same, 10, false, kMaxReadsPerRow + 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch_.ClearTransfers();
    switch_.SetRegisterHook(ScriptedReads({{0x002, c.reads_of_0x002}}));
    RegisterImage image = ImageWithAddresses();
    const ReadOutcome read = ReadAllRegisters(link_, image);
    EXPECT_EQ(image[RowOfRegister(0x002)].value, c.taken);
    EXPECT_EQ(read.consistent.test(RowOfRegister(0x002)), c.consistent);
    EXPECT_EQ(read.UnsureRows(), c.consistent ? std::vector<int>{} : std::vector<int>{RowOfRegister(0x002)});
    EXPECT_EQ(ReadsOf(0x002), c.reads);
    EXPECT_EQ(ReadsOf(0x004), c.checksum_pass ? 3 : 2);  // a wrong sum costs one more pass
  }
}

TEST_F(ConfigTransferTest, WrongValueReadTwiceIsCaughtByTheChecksum) {
  // Two reads agree on a wrong value: only the sum can tell. The extra pass
  // reads it right, and the row must then win by two reads.
  switch_.SetRegisterHook(ScriptedReads({{0x002, {0xC4, 0xC4}}}));
  const ReadOutcome read = ReadAllRegisters(link_, image_);
  EXPECT_EQ(image_[RowOfRegister(0x002)].value, 0xC0);
  EXPECT_TRUE(read.checksum_ok());
  EXPECT_TRUE(read.UnsureRows().empty());
  EXPECT_EQ(ReadsOf(0x002), 6);  // C4 C4 | C0, then C0 C0 to lead by two
  EXPECT_EQ(ReadsOf(0x004), 3);
}

TEST_F(ConfigTransferTest, ChecksumThatTheSettingsNeverMatchIsReported) {
  switch_.SetRegister(0x60B, 0x33);  // set by something else
  const ReadOutcome read = ReadAllRegisters(link_, image_);
  EXPECT_TRUE(read.complete());
  EXPECT_FALSE(read.checksum_ok());
  EXPECT_EQ(read.stored_checksum, 0x33);
  EXPECT_EQ(read.computed_checksum, 0x90);
  EXPECT_TRUE(read.UnsureRows().empty()) << "every row read the same three times";
  EXPECT_EQ(read.reads, 3 * 254);
}

TEST_F(ConfigTransferTest, RereadRowsReadsOnlyThoseRows) {
  image_.LoadFactoryDefaults();
  switch_.SetRegister(0x002, 0xC5);
  const ReadOutcome read = RereadRows(link_, image_, {RowOfRegister(0x002), RowOfRegister(0x325)});
  EXPECT_EQ(switch_.transfers().size(), 4u);
  EXPECT_EQ(image_[RowOfRegister(0x002)].value, 0xC5);
  EXPECT_TRUE(read.consistent.test(RowOfRegister(0x002)));
  EXPECT_TRUE(read.consistent.test(RowOfRegister(0x325)));
  EXPECT_FALSE(read.consistent.test(RowOfRegister(0x004)));
}

TEST_F(ConfigTransferTest, SaveWritesRowsInOrderChecksumLastThenReadsEveryRowBack) {
  LoadConfiguration(link_, image_);
  image_.SetBits(RowOfRegister(0x002), 0x01);
  switch_.SetRegister(0x60B, 0x33);  // whatever the switch held there is replaced
  switch_.ClearTransfers();

  const WriteOutcome written = WriteAllRegisters(link_, image_);
  ASSERT_TRUE(written.confirmed());
  ArmCommit(link_);
  ApplyCommit(link_);

  const auto& t = switch_.transfers();
  ASSERT_EQ(t.size(), 254u + 254 + 2);
  const std::vector<int> rows = TransferredRows();
  for (int i = 0; i < 254; ++i) {
    EXPECT_EQ(t[i].direction, Direction::Write);
    EXPECT_EQ(t[i].address, RegisterAddressTable[rows[i]]) << i;
    EXPECT_EQ(t[i].value, image_[rows[i]].value) << i;
    EXPECT_EQ(t[254 + i].direction, Direction::Read);
    EXPECT_EQ(t[254 + i].address, RegisterAddressTable[rows[i]]) << i;
  }
  EXPECT_EQ(t[253].address, 0x60B);
  EXPECT_EQ(t[253].value, image_.ComputeChecksum());
  EXPECT_EQ(t[508].address, CommitRegister);
  EXPECT_EQ(t[508].value, 0x01);
  EXPECT_EQ(t[509].value, 0x00);
  ASSERT_EQ(switch_.commits().size(), 1u);
  EXPECT_TRUE(switch_.commits()[0].checksum_ok);
  EXPECT_EQ(switch_.Register(0x002), 0xC1);
  EXPECT_EQ(written.rows_written, 254);
  EXPECT_EQ(written.reads, 254);
  EXPECT_EQ(written.rewrites, 0);
}

TEST_F(ConfigTransferTest, FactoryDefaultsSaveWithChecksum0x90) {
  link_.SelectPort(0);
  image_.LoadFactoryDefaults();
  switch_.SetRegister(0x325, 0x77);
  ASSERT_TRUE(WriteAllRegisters(link_, image_).confirmed());
  EXPECT_EQ(image_[ChecksumRow].value, 0x90);
  EXPECT_EQ(switch_.Register(0x60B), 0x90);
  EXPECT_EQ(switch_.Register(0x325), 0x08);
}

TEST_F(ConfigTransferTest, ReadBackRepairsOrNamesWhatTheSwitchDidNotTake) {
  struct Case {
    const char* name;
    emu::RegisterHook hook;
    int rewrites;
    std::vector<RowMismatch> unconfirmed;
  };
  const int row_002 = RowOfRegister(0x002);
  int writes_of_002 = 0;
  int reads_of_004 = 0;
  const Case cases[] = {
      {"one write lost, written again",
       [&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::Write && a == 0x002 && writes_of_002++ == 0 ? 0x00 : v;
       },
       1,
       {}},
      {"one read-back misread, nothing written again",
       [&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::Read && a == 0x004 && reads_of_004++ == 0 ? 0xFF : v;
       },
       0,
       {}},
      {"a register that latches one bit wrong",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::Write && a == 0x002 ? static_cast<std::uint8_t>(v | 0x02) : v;
       },
       kRewriteRounds,
       {{row_002, 0xC1, 0xC3}}},
      {"a checksum register that ignores writes",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::Write && a == 0x60B ? 0x00 : v;
       },
       kRewriteRounds,
       {{ChecksumRow, 0x8F, 0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch_.RestoreFactoryValues();
    switch_.ClearTransfers();
    writes_of_002 = reads_of_004 = 0;
    switch_.SetRegisterHook(c.hook);
    RegisterImage image = FactoryDefaultImage();
    image.SetBits(row_002, 0x01);
    const WriteOutcome written = WriteAllRegisters(link_, image);
    EXPECT_TRUE(written.complete());
    EXPECT_EQ(written.rewrites, c.rewrites);
    EXPECT_EQ(written.unconfirmed, c.unconfirmed);
    EXPECT_EQ(written.confirmed(), c.unconfirmed.empty());
    EXPECT_EQ(Of(Direction::Write).size(), 254u + static_cast<std::size_t>(c.rewrites));
    if (c.unconfirmed.empty()) ExpectSwitchHolds(image);
    EXPECT_TRUE(switch_.commits().empty());
  }
}

TEST_F(ConfigTransferTest, StuckDataLineThatHealsBeforeTheEndIsStillCaught) {
  // Data out stuck low from row 120 of the write pass until the read-back:
  // every later row with a bit set went wrong, and is written again.
  image_.LoadFactoryDefaults();
  int writes = 0;
  switch_.SetRegisterHook([&](Direction d, std::uint16_t, std::uint8_t v) -> std::uint8_t {
    if (d == Direction::Write && ++writes >= 120 && writes <= 254) return 0x00;
    return v;
  });
  const WriteOutcome written = WriteAllRegisters(link_, image_);
  EXPECT_TRUE(written.confirmed());
  EXPECT_GT(written.rewrites, 0);
  ExpectSwitchHolds(image_);
}

TEST_F(ConfigTransferTest, PortFaultOrStopRequestEndsThePassBetweenTwoTransfers) {
  // A backend that fails from the Nth line change on.
  class FailingPort final : public PortIo {
   public:
    FailingPort(PortIo& inner, long fail_from) : inner_(inner), fail_from_(fail_from) {}
    void Write(std::uint16_t a, std::uint8_t v) override {
      if (writes_++ >= fail_from_) {
        RecordFault("PPWDATA failed on /dev/parport0: Input/output error");
        return;
      }
      inner_.Write(a, v);
    }
    std::uint8_t Read(std::uint16_t a) override { return inner_.Read(a); }
    std::uint16_t LptBase(unsigned i) override { return inner_.LptBase(i); }
    std::string Name() const override { return "ppdev"; }

    // Fails from the `more`-th write after this one on.
    void FailAfter(long more) { fail_from_ = writes_ + more; }

   private:
    PortIo& inner_;
    long writes_ = 0;
    long fail_from_;
  };
  {
    SCOPED_TRACE("port fault in row 100");
    emu::EmulatedSwitch other_switch;  // left mid-transfer by the fault
    emu::EmulatedPort other_port(other_switch);
    FailingPort failing(other_port, 1L << 30);
    // The link writes only what moves a line, so how many writes come before
    // row 100 depends on the values: the fault is placed from the 99th
    // decoded write, which has at most 6 writes left before row 100 begins.
    int decoded = 0;
    other_switch.SetRegisterHook([&](Direction, std::uint16_t, std::uint8_t v) {
      if (++decoded == 99) failing.FailAfter(16);
      return v;
    });
    SerialLink link(failing);
    link.SelectPort(0);
    const WriteOutcome written = WriteAllRegisters(link, image_);
    EXPECT_EQ(written.stop, PassStop::kPortFault);
    EXPECT_EQ(written.rows_written, 99);
    EXPECT_NE(written.fault.find("PPWDATA"), std::string::npos);
    EXPECT_EQ(written.reads, 0);
  }
  {
    SCOPED_TRACE("stop request during the write pass");
    switch_.ClearTransfers();
    std::atomic<bool> stop{false};
    link_.SetStopRequest(&stop);
    link_.SelectPort(0);
    int writes = 0;
    switch_.SetRegisterHook([&](Direction d, std::uint16_t, std::uint8_t v) {
      if (d == Direction::Write && ++writes == 120) stop = true;  // the signal lands mid-transfer
      return v;
    });
    const WriteOutcome written = WriteAllRegisters(link_, image_);
    EXPECT_EQ(written.stop, PassStop::kInterrupted);
    EXPECT_EQ(written.rows_written, 120) << "the transfer in progress is finished";
    EXPECT_EQ(switch_.transfers().size(), 120u);
    EXPECT_EQ(switch_.protocol_errors(), 0u);
    // The lines rest as after any transfer: the next one starts cleanly.
    link_.SetStopRequest(nullptr);
    EXPECT_TRUE(link_.SwitchAnswers());
    EXPECT_EQ(switch_.protocol_errors(), 0u);
  }
}

TEST_F(ConfigTransferTest, NoFalseConfirmationUnderSeededBitFlips) {
  // The switch must hold the image whenever the pass says confirmed, at
  // link error rates far worse than a sound cable gives.
  struct Case {
    double rate;
    emu::FlipTarget target;
  };
  const Case cases[] = {
      {1e-2, emu::FlipTarget::WrittenBits}, {1e-3, emu::FlipTarget::ReadBits}, {1e-3, emu::FlipTarget::Both}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(testing::Message() << "rate " << c.rate << " seed " << seed);
      switch_.RestoreFactoryValues();
      switch_.SetBitFlips(c.rate, seed, c.target);
      RegisterImage image = FactoryDefaultImage();
      image.SetBits(RowOfRegister(0x002), 0x01);
      const WriteOutcome written = WriteAllRegisters(link_, image);
      switch_.SetBitFlips(0, 0, c.target);
      if (written.confirmed()) ExpectSwitchHolds(image);
    }
  }
}

TEST_F(ConfigTransferTest, OneDisturbedIdentityReadIsTriedAgain) {
  struct Case {
    std::vector<std::uint8_t> identity_reads;
    bool ok;
    int reads;
  };
  const Case cases[] = {{{}, true, 1}, {{0xDB}, true, 2}, {{0xDB, 0x5A}, true, 3}, {{0xFF, 0xFF, 0xFF}, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity_reads.size());
    switch_.ClearTransfers();
    switch_.SetRegisterHook(ScriptedReads({{0xFFF, c.identity_reads}}));
    EXPECT_EQ(CheckLink(link_).ok(), c.ok);
    EXPECT_EQ(ReadsOf(0xFFF), c.reads);
  }
}

// A backend that explains a missing port, as the real ones do.
class ExplainingPort final : public PortIo {
 public:
  void Write(std::uint16_t, std::uint8_t) override {}
  std::uint8_t Read(std::uint16_t) override { return 0xFF; }
  std::uint16_t LptBase(unsigned) override { return 0; }
  std::string Name() const override { return "ppdev"; }
  std::string NoPortReason(unsigned index) override {
    return "The kernel lists no parallel port, so LPT" + std::to_string(index + 1) + " cannot be used.";
  }
};

TEST_F(ConfigTransferTest, LinkChecksNameWhatFailed) {
  struct Case {
    const char* name;
    std::uint16_t base;
    bool absent;
    LinkStatus status;
    const char* in_message;
  };
  const Case cases[] = {
      {"switch answers", 0x378, false, LinkStatus::Ok, ""},
      {"no port known", 0, false, LinkStatus::NoPort, "LPT1 is not a parallel port this computer lists"},
      {"no switch on the cable", 0x378, true, LinkStatus::NoAnswer, "0x378"},
      {"port the platform does not have", 0x3BC, false, LinkStatus::PortFault, "no emulated parallel port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_.ClearFaults();
    switch_.SetAbsent(c.absent);
    link_.SelectPort(0);
    link_.SetLptBaseAddress(c.base);
    const LinkCheck check = CheckLink(link_);
    EXPECT_EQ(check.status, c.status);
    EXPECT_NE(check.message.find(c.in_message), std::string::npos) << check.message;
    EXPECT_EQ(check.ok(), c.status == LinkStatus::Ok);
  }
  // The backend's own reason comes first; no choice at all says so.
  ExplainingPort explaining;
  SerialLink link(explaining);
  link.SelectPort(1);
  EXPECT_EQ(CheckLink(link).message, "The kernel lists no parallel port, so LPT2 cannot be used.");
  link.SelectPort(0xFFFF);
  EXPECT_NE(CheckLink(link).message.find("No parallel port is selected"), std::string::npos);
}

}  // namespace
}  // namespace core
