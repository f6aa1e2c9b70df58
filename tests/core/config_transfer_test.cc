// Transfer passes against the emulated switch: the checked start-up read,
// the write pass with its read-back and repair, the commit writes, and the
// link checks that keep a save from claiming success when nothing listened.
#include "core/config_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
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
    for (const emu::Transfer& t : switch_.transfers()) n += t.direction == Direction::kRead && t.address == address;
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
    EXPECT_EQ(transfers[i].direction, Direction::kRead);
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
    if (d != Direction::kRead) return value;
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
  std::vector<std::uint8_t> never_same;
  for (std::uint8_t v = 1; v <= 40; ++v) never_same.push_back(v);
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
    // Disagreeing reads cost one closing sweep of the rows read
    // consistently, a wrong sum one more pass.
    EXPECT_EQ(ReadsOf(0x002), c.reads + (c.consistent ? 1 : 0));
    EXPECT_EQ(ReadsOf(0x004), (c.checksum_pass ? 3 : 2) + 1);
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
  // C4 C4 | C0, then C0 C0 to lead by two; the closing sweep once more.
  EXPECT_EQ(ReadsOf(0x002), 7);
  EXPECT_EQ(ReadsOf(0x004), 4);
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

  // 254 writes, two read-back sweeps of every row in row order, then each
  // commit write followed by two reads of the commit register.
  const auto& t = switch_.transfers();
  ASSERT_EQ(t.size(), 3 * 254u + 6);
  const std::vector<int> rows = TransferredRows();
  for (int i = 0; i < 254; ++i) {
    EXPECT_EQ(t[i].direction, Direction::kWrite);
    EXPECT_EQ(t[i].address, RegisterAddressTable[rows[i]]) << i;
    EXPECT_EQ(t[i].value, image_[rows[i]].value) << i;
    for (int sweep = 1; sweep <= 2; ++sweep) {
      EXPECT_EQ(t[254 * sweep + i].direction, Direction::kRead);
      EXPECT_EQ(t[254 * sweep + i].address, RegisterAddressTable[rows[i]]) << i;
    }
  }
  EXPECT_EQ(t[253].address, 0x60B);
  EXPECT_EQ(t[253].value, image_.ComputeChecksum());
  const std::size_t commit = 3 * 254;
  const emu::Transfer expected_commit[] = {
      {CommitRegister, 0x01, Direction::kWrite, {}}, {CommitRegister, 0x01, Direction::kRead, {}},
      {CommitRegister, 0x01, Direction::kRead, {}},  {CommitRegister, 0x00, Direction::kWrite, {}},
      {CommitRegister, 0x00, Direction::kRead, {}},  {CommitRegister, 0x00, Direction::kRead, {}},
  };
  for (std::size_t i = 0; i < std::size(expected_commit); ++i) {
    EXPECT_EQ(t[commit + i].address, expected_commit[i].address) << i;
    EXPECT_EQ(t[commit + i].value, expected_commit[i].value) << i;
    EXPECT_EQ(t[commit + i].direction, expected_commit[i].direction) << i;
  }
  ASSERT_EQ(switch_.commits().size(), 1u);
  EXPECT_TRUE(switch_.commits()[0].checksum_ok);
  EXPECT_EQ(switch_.Register(0x002), 0xC1);
  EXPECT_EQ(written.rows_written, 254);
  EXPECT_EQ(written.reads, 2 * 254);
  EXPECT_EQ(written.noise.disagreeing, 0);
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
         return d == Direction::kWrite && a == 0x002 && writes_of_002++ == 0 ? 0x00 : v;
       },
       1,
       {}},
      {"one read-back misread, nothing written again",
       [&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::kRead && a == 0x004 && reads_of_004++ == 0 ? 0xFF : v;
       },
       0,
       {}},
      {"a register that latches one bit wrong",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::kWrite && a == 0x002 ? static_cast<std::uint8_t>(v | 0x02) : v;
       },
       kRewriteRounds,
       {{row_002, 0xC1, 0xC3}}},
      {"a checksum register that ignores writes",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::kWrite && a == 0x60B ? 0x00 : v;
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
    EXPECT_EQ(Of(Direction::kWrite).size(), 254u + static_cast<std::size_t>(c.rewrites));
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
    if (d == Direction::kWrite && ++writes >= 120 && writes <= 254) return 0x00;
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
      if (d == Direction::kWrite && ++writes == 120) stop = true;  // the signal lands mid-transfer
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
      {1e-2, emu::FlipTarget::kWrittenBits}, {1e-3, emu::FlipTarget::kReadBits}, {1e-3, emu::FlipTarget::kBoth}};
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

TEST_F(ConfigTransferTest, ALinkTooNoisyToConfirmIsRefusedAsAWhole) {
  // At 3 % of bits flipped a quarter of all reads are wrong: rows would
  // still end with agreeing reads, but agreement means little there.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    switch_.RestoreFactoryValues();
    switch_.SetBitFlips(3e-2, seed, emu::FlipTarget::kBoth);
    RegisterImage read_image = ImageWithAddresses();
    const ReadOutcome read = ReadAllRegisters(link_, read_image);
    EXPECT_TRUE(read.complete());
    EXPECT_TRUE(read.too_noisy()) << read.noise.disagreeing << " of " << read.noise.reads;
    EXPECT_FALSE(read.trusted());
    RegisterImage image = FactoryDefaultImage();
    const WriteOutcome written = WriteAllRegisters(link_, image);
    EXPECT_TRUE(written.complete());
    EXPECT_TRUE(written.too_noisy()) << written.noise.disagreeing << " of " << written.noise.reads;
    EXPECT_FALSE(written.confirmed());
    switch_.SetBitFlips(0, 0, emu::FlipTarget::kBoth);
  }
  EXPECT_EQ(NoiseText({508, 37}), "the link is too noisy to confirm the settings: 37 of 508 reads disagreed");
}

TEST_F(ConfigTransferTest, NoiseThatASoundCableShowsIsNotAnAlarm) {
  // At 1e-4 and 1e-3 a pass sees a handful of disturbed reads: it confirms
  // with one read more of every row, and is not refused.
  for (const double rate : {1e-4, 1e-3}) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << rate << " seed " << seed);
      switch_.RestoreFactoryValues();
      switch_.SetBitFlips(rate, seed, emu::FlipTarget::kBoth);
      RegisterImage read_image = ImageWithAddresses();
      EXPECT_FALSE(ReadAllRegisters(link_, read_image).too_noisy());
      RegisterImage image = FactoryDefaultImage();
      image.SetBits(RowOfRegister(0x002), 0x01);
      const WriteOutcome written = WriteAllRegisters(link_, image);
      switch_.SetBitFlips(0, 0, emu::FlipTarget::kBoth);
      EXPECT_FALSE(written.too_noisy());
      if (written.noise.disagreeing > 0 || written.rewrites > 0) {
        EXPECT_GE(written.reads, 3 * 254);
      }
      if (written.confirmed()) ExpectSwitchHolds(image);
    }
  }
}

TEST_F(ConfigTransferTest, AReadBackIsConfirmedOnlyByAgreeingReadsOfWhatWasSent) {
  // The write of 0x002 went wrong (0xC5 latched for 0xC1); of the reads
  // after it, one undoes the error. One matching read among disagreeing
  // ones must never confirm the row: it is written again.
  int writes = 0;
  int reads = 0;
  switch_.SetRegisterHook([&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    if (a != 0x002) return v;
    if (d == Direction::kWrite) return writes++ == 0 ? 0xC5 : v;
    return writes == 1 && reads++ == 1 ? 0xC1 : v;
  });
  RegisterImage image = FactoryDefaultImage();
  image.SetBits(RowOfRegister(0x002), 0x01);
  const WriteOutcome written = WriteAllRegisters(link_, image);
  EXPECT_TRUE(written.confirmed());
  EXPECT_EQ(written.rewrites, 1);
  EXPECT_EQ(switch_.Register(0x002), 0xC1);
}

TEST_F(ConfigTransferTest, ARowThatChangesAfterItWasReadIsReadAnew) {
  // After its two reads, a transfer elsewhere lands on 0x002 (the switch's
  // register takes 0xC6); the closing sweep, run because another row's
  // reads disagreed, sees it and takes the new value.
  int reads_of_004 = 0;
  switch_.SetRegisterHook([&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    if (d != Direction::kRead) return v;
    if (a == 0x004 && reads_of_004++ == 0) return 0xC4;
    if (a == 0x006 && ReadsOf(0x002) == 2) switch_.SetRegister(0x002, 0xC6);
    return v;
  });
  const ReadOutcome read = ReadAllRegisters(link_, image_);
  EXPECT_EQ(image_[RowOfRegister(0x002)].value, 0xC6);
  EXPECT_TRUE(read.consistent.test(RowOfRegister(0x002)));
  EXPECT_FALSE(read.changing);
  // A switch that keeps changing under the reads is not taken at all.
  int n = 0;
  switch_.SetRegisterHook([&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    return d == Direction::kRead && a == 0x002 ? static_cast<std::uint8_t>(0xC4 + (++n / 2) % 4) : v;
  });
  RegisterImage image = ImageWithAddresses();
  EXPECT_FALSE(ReadAllRegisters(link_, image).trusted());
}

// A read that a lost or doubled clock edge turned into a write elsewhere:
// the switch drives nothing on data in, which reads 0xFF. Reading 0x500
// (it holds 0xFF) with two extra clock edges in its address phase, the
// switch takes bit 10 as the direction and writes 0x00 to 0x400; reading
// 0x400 the same way writes 0x00 to 0x000. The hook plays one such
// transfer on the `nth` read of `from`.
emu::RegisterHook StrayWriteOnRead(emu::EmulatedSwitch& device, std::uint16_t from, int nth, std::uint16_t to) {
  auto reads = std::make_shared<int>(0);
  return [&device, from, nth, to, reads](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    if (d != Direction::kRead || a != from || ++*reads != nth) return v;
    device.SetRegister(to, 0x00);
    return 0xFF;
  };
}

TEST_F(ConfigTransferTest, ADisturbedReadOfARowHolding0xFFIsNotTakenAsProofThatNothingMoved) {
  // One disturbed read of 0x004 has the pass sweep once more; in that
  // sweep the read of 0x500 writes 0x00 to 0x400 and itself reads right.
  const emu::RegisterHook stray = StrayWriteOnRead(switch_, 0x500, 3, 0x400);
  int reads_of_004 = 0;
  switch_.SetRegisterHook([&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    if (d == Direction::kRead && a == 0x004 && reads_of_004++ == 0) return 0xC4;
    return stray(d, a, v);
  });
  const ReadOutcome read = ReadAllRegisters(link_, image_);
  ASSERT_EQ(switch_.Register(0x400), 0x00) << "the stray write happened";
  EXPECT_EQ(image_[RowOfRegister(0x400)].value, 0x00) << "0x400 is read again after the read of 0x500";
  EXPECT_FALSE(read.trusted()) << "the switch's checksum no longer adds up: " << read.DoubtText();
  EXPECT_EQ(read.moved, (std::vector<RowMismatch>{{RowOfRegister(0x400), 0x5C, 0x00}}));
  EXPECT_EQ(read.DoubtText(),
            "register 0x400 changed while the switch was read (0x5C, then 0x00): a transfer the cable disturbed "
            "wrote it, so the settings read are not the ones the switch keeps. Switch the switch off and on to have "
            "it load its saved settings, then read it again");
}

TEST_F(ConfigTransferTest, AReadThatWroteItsOwnRegisterIsNotTakenEvenWhenTheSumAddsUp) {
  // The second read of 0xE04 lost its direction's change: the switch wrote
  // 0xFF there itself, and the read gave 0xFF. Reads of 0x00F lose a clock
  // edge and give 0x01: with both, the settings add up to the stored
  // checksum (-1 and +1), and only the change under the read tells.
  struct Case {
    const char* name;
    int wrong_reads_of_00f;  // its first reads that give 0x01
  };
  const Case cases[] = {
      // Two reads of 0xE04 had agreed on 0x00 before the one that wrote it.
      {"0x00F always misread, 0xE04 read twice before", 1000},
      // 0xE04 was read once before: that read may have been the wrong one,
      // so every other row is read until five reads agree on it, which
      // 0x00F's do not.
      {"0x00F misread four times, 0xE04 read once before", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch_.RestoreFactoryValues();
    const bool twice_before = c.wrong_reads_of_00f > 4;
    int reads_of_e04 = 0;
    int reads_of_00f = 0;
    switch_.SetRegisterHook([&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
      if (d != Direction::kRead) return v;
      // The pass reads each row twice, then settles each: a third read of
      // 0xE04 comes only once it disagreed, so it disagrees on its second.
      if (a == 0xE04 && ++reads_of_e04 == 2) {
        if (!twice_before) {
          switch_.SetRegister(0xE04, 0xFF);
          return 0xFF;
        }
        return 0x01;
      }
      if (a == 0xE04 && twice_before && reads_of_e04 == 4) {
        switch_.SetRegister(0xE04, 0xFF);
        return 0xFF;
      }
      return a == 0x00F && reads_of_00f++ < c.wrong_reads_of_00f ? 0x01 : v;
    });
    const ReadOutcome read = ReadAllRegisters(link_, image_);
    ASSERT_FALSE(read.moved.empty());
    EXPECT_EQ(read.moved.front(), (RowMismatch{RowOfRegister(0xE04), 0x00, 0xFF}));
    EXPECT_FALSE(read.trusted());
    EXPECT_FALSE(read.OnlyChecksumDoubt());
    EXPECT_NE(read.DoubtText().find("register 0xE04 changed while the switch was read (0x00, then 0xFF)"),
              std::string::npos)
        << read.DoubtText();
  }
}

TEST_F(ConfigTransferTest, AReadOf0xFFThatWroteNothingIsNoChangeUnderTheRead) {
  // 0xE04's first read lost an edge and gave 0x01; its second gave 0xFF, as
  // a read the switch took for a write of 0xFF to 0xE04 would, but was only
  // misread. What the row holds is what its later reads agree on, and the
  // read is taken: when that is 0xFF, only after every other row was read
  // alike five times.
  for (const std::uint8_t holds : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(testing::Message() << "0xE04 holds " << int(holds));
    switch_.RestoreFactoryValues();
    switch_.SetRegister(0xE04, holds);
    switch_.StoreChecksum();
    switch_.SetRegisterHook(ScriptedReads({{0xE04, {0x01, 0xFF}}}));
    const int reads_before = static_cast<int>(switch_.transfers().size());
    const ReadOutcome read = ReadAllRegisters(link_, image_);
    EXPECT_TRUE(read.trusted()) << read.DoubtText();
    EXPECT_EQ(image_[RowOfRegister(0xE04)].value, holds);
    EXPECT_TRUE(read.moved.empty());
    if (holds == 0xFF) {
      EXPECT_GE(static_cast<int>(switch_.transfers().size()) - reads_before, 5 * 253);
    }
  }
}

TEST_F(ConfigTransferTest, TheCheckAfterTheCommitNamesWhatADisturbedReadWroteElsewhere) {
  const RegisterImage image = [] {
    RegisterImage i = FactoryDefaultImage();
    i.StoreChecksum();
    return i;
  }();
  struct Case {
    const char* name;
    emu::RegisterHook hook;
    std::vector<RowMismatch> named;
  };
  const Case cases[] = {
      {"nothing disturbed", nullptr, {}},
      {"a read of 0x400 misread once", ScriptedReads({{0x400, {0xFF}}}), {}},
      {"a read of 0x400 that wrote 0x00 to 0x000, read before it",
       StrayWriteOnRead(switch_, 0x400, 1, 0x000), {{0, 0xC0, 0x00}}},
      {"a read of 0x500, which looks right, that wrote 0x00 to 0x400",
       StrayWriteOnRead(switch_, 0x500, 1, 0x400), {{RowOfRegister(0x400), 0x5C, 0x00}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch_.RestoreFactoryValues();
    switch_.SetRegisterHook(c.hook);
    const std::optional<AfterCommitCheck> after = CheckAfterCommit(link_, image);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->settled);
    EXPECT_EQ(after->differ, c.named);
  }
  // A row that never reads one value twice is not confirmed either.
  switch_.RestoreFactoryValues();
  int n = 0;
  switch_.SetRegisterHook([&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    return d == Direction::kRead && a == 0x325 ? static_cast<std::uint8_t>(++n) : v;
  });
  const std::optional<AfterCommitCheck> restless = CheckAfterCommit(link_, image);
  ASSERT_TRUE(restless.has_value());
  EXPECT_FALSE(restless->confirmed());
  ASSERT_EQ(restless->differ.size(), 1u);
  EXPECT_EQ(restless->differ[0].row, RowOfRegister(0x325));
}

TEST_F(ConfigTransferTest, AReadThatIsWrongTheSameWayEveryTimeIsNotTrusted) {
  // Bit 0 of every value read stuck low: the reads agree, the sum cannot.
  switch_.SetRegister(0x002, 0xC1);
  switch_.StoreChecksum();
  switch_.SetRegisterHook([](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    return d == Direction::kRead && a != 0xFFF ? static_cast<std::uint8_t>(v & 0xFE) : v;
  });
  const ReadOutcome read = ReadAllRegisters(link_, image_);
  EXPECT_TRUE(read.complete());
  EXPECT_FALSE(read.too_noisy());
  EXPECT_FALSE(read.checksum_ok());
  EXPECT_FALSE(read.trusted());
  EXPECT_EQ(read.DoubtText(),
            "bit 0 read as 0 in every register: a data-in bit stuck or sampled at the wrong moment gives this");
  // Bit 7 stuck high changes the sum by 128 a row: with an even count of
  // rows that have it clear the sum still holds; the uniform bit does not.
  switch_.RestoreFactoryValues();
  switch_.SetRegisterHook([](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
    return d == Direction::kRead && a != 0xFFF ? static_cast<std::uint8_t>(v | 0x80) : v;
  });
  RegisterImage image = ImageWithAddresses();
  const ReadOutcome high = ReadAllRegisters(link_, image);
  EXPECT_TRUE(high.checksum_ok()) << "116 factory rows have bit 7 clear: an even count";
  EXPECT_FALSE(high.trusted());
  EXPECT_EQ(high.uniform_bit, 7);
}

TEST_F(ConfigTransferTest, CommitWritesAreReadBackAndNothingIsLeftArmed) {
  struct Case {
    const char* name;
    emu::RegisterHook hook;
    CommitCheck arm;
    CommitCheck apply;
    int writes_of_0xf00;
  };
  const auto ignore = [](std::uint8_t ignored) {
    return [ignored](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
      return d == Direction::kWrite && a == CommitRegister && v == ignored ? static_cast<std::uint8_t>(1 - v) : v;
    };
  };
  int first_arm = 0;
  const Case cases[] = {
      {"a switch that shows its commit register", nullptr, CommitCheck::kConfirmed, CommitCheck::kConfirmed, 2},
      {"the first 0x01 lost on the cable",
       [&](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::kWrite && a == CommitRegister && v == 0x01 && first_arm++ == 0 ? 0x00 : v;
       },
       CommitCheck::kConfirmed, CommitCheck::kConfirmed, 3},
      {"a commit register that ignores 0x01", ignore(0x01), CommitCheck::kNotTaken, CommitCheck::kConfirmed,
       kCommitWrites + 1 + 1},
      {"a commit register that loses the closing 0x00", ignore(0x00), CommitCheck::kConfirmed,
       CommitCheck::kNotTaken, 1 + kCommitWrites},
      {"a switch that answers nothing useful there",
       [](Direction d, std::uint16_t a, std::uint8_t v) -> std::uint8_t {
         return d == Direction::kRead && a == CommitRegister ? 0x5A : v;
       },
       CommitCheck::kUnseen, CommitCheck::kUnseen, 2 * kCommitWrites},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch_.RestoreFactoryValues();
    switch_.ClearTransfers();
    first_arm = 0;
    switch_.SetRegisterHook(c.hook);
    const CommitArm arm = ArmCommit(link_);
    EXPECT_EQ(arm.check, c.arm);
    if (arm.check == CommitCheck::kNotTaken) {
      EXPECT_NE(switch_.Register(CommitRegister), 0x01) << "left armed by a pulse nobody finishes";
    }
    EXPECT_EQ(ApplyCommit(link_), c.apply);
    int writes = 0;
    for (const emu::Transfer& t : switch_.transfers()) writes += t.direction == Direction::kWrite && t.address == CommitRegister;
    EXPECT_EQ(writes, c.writes_of_0xf00);
  }
  EXPECT_EQ(CommitCheckText(CommitCheck::kNotTaken, true),
            "the switch did not take the commit: register 0xF00 did not read 0x01 after 3 writes of 0x01");
}

TEST_F(ConfigTransferTest, AStrayArmIsEndedAfterASaveThatCommitsNothing) {
  link_.WriteSwitchRegister(CommitRegister, 0x01);  // a transfer that landed on 0xF00
  switch_.ClearTransfers();
  EXPECT_EQ(DisarmCommit(link_), CommitCheck::kConfirmed);
  EXPECT_EQ(switch_.Register(CommitRegister), 0x00);
  ASSERT_EQ(Of(Direction::kWrite).size(), 1u);
  EXPECT_EQ(Of(Direction::kWrite)[0].value, 0x00);
  switch_.ClearTransfers();
  EXPECT_EQ(DisarmCommit(link_), CommitCheck::kConfirmed);
  EXPECT_TRUE(Of(Direction::kWrite).empty()) << "an idle commit register is only read";
}

TEST_F(ConfigTransferTest, OneDisturbedIdentityReadIsTriedAgain) {
  struct Case {
    std::vector<std::uint8_t> identity_reads;
    bool ok;
    int reads;
  };
  const Case cases[] = {{{}, true, 1},
                        {{0xDB}, true, 2},
                        {{0xDB, 0x5A, 0xFF, 0x01}, true, 5},
                        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, kIdentityReads}};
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
      {"switch answers", 0x378, false, LinkStatus::kOk, ""},
      {"no port known", 0, false, LinkStatus::kNoPort, "LPT1 is not a parallel port this computer lists"},
      {"no switch on the cable", 0x378, true, LinkStatus::kNoAnswer, "0x378"},
      {"port the platform does not have", 0x3BC, false, LinkStatus::kPortFault, "no emulated parallel port"},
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
    EXPECT_EQ(check.ok(), c.status == LinkStatus::kOk);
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
