// Register image: address table, factory defaults, checksum and port slots.
#include "core/register_image.h"

#include <gtest/gtest.h>

namespace core {
namespace {

class RegisterImageTest : public ::testing::Test {
 protected:
  // Every test starts from filled addresses and zero values, so a test that needs factory values
  // must load them itself.
  void SetUp() override { image_.FillAddresses(); }

  RegisterImage image_;
};

TEST_F(RegisterImageTest, FillAddressesSetsTheTableAndZeroesValues) {
  // Dirties one row first, so the zero check at the end proves that a second fill clears values
  // already set.
  image_[10].value = 0x55;
  image_.FillAddresses();
  struct Case {
    int row;
    std::uint16_t address;
  };
  // Most rows sit at the ends of address runs, where an offset slip would show. Row 163, for
  // example, is slot 26 of the block starting at row 137: 0x105 + 4 * 26 = 0x16D.
  const Case cases[] = {{0, 0x000},   {26, 0x034},  {27, 0x001},  {53, 0x035},  {54, 0x100},
                        {55, 0x101},  {56, 0x102},  {137, 0x105}, {163, 0x16D}, {164, 0x170},
                        {165, 0x203}, {166, 0x20B}, {170, 0x500}, {198, 0x51C}, {199, 0x523},
                        {210, 0x52E}, {214, 0x580}, {221, 0x58E}, {222, 0x581}, {229, 0x58F},
                        {243, 0x609}, {246, 0xE04}, {252, 0x554}, {253, 0x000}, {254, 0x000},
                        {255, 0x60B}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(image_[c.row].address, c.address);
  }
  for (int row = 0; row < kRegisterRows; ++row) EXPECT_EQ(image_[row].value, 0) << row;
}

// Both tables rebuilt from the rules of the register layout, row by row.
TEST_F(RegisterImageTest, TablesMatchTheLayoutRowByRow) {
  // Starts at zero, so a row that no rule below sets is expected to hold address 0 and value 0.
  std::uint16_t address[kRegisterRows] = {};
  std::uint8_t value[kRegisterRows] = {};
  // Six blocks with one row per slot start at rows 0, 27, 56, 83, 110 and 137. Rows 54 and 55 lie
  // between the second and third block, which is why the third starts at 56 and not 54.
  for (int s = 0; s < kPortSlots; ++s) {
    address[s] = 2 * s, value[s] = 0xC0;
    address[27 + s] = 2 * s + 1, value[27 + s] = 0x00;
    address[56 + s] = 0x102 + 4 * s, value[56 + s] = 0xFF;
    address[83 + s] = 0x103 + 4 * s, value[83 + s] = 0xFF;
    address[110 + s] = 0x104 + 4 * s, value[110 + s] = 0xFF;
    address[137 + s] = 0x105 + 4 * s, value[137 + s] = 0xAF;
  }
  const struct {
    int row;
    std::uint16_t address;
    std::uint8_t value;
  } singles[] = {{54, 0x100, 0x00},  {55, 0x101, 0x81},  {164, 0x170, 0x00}, {165, 0x203, 0x00},
                 {166, 0x20B, 0x00}, {167, 0x325, 0x08}, {168, 0x400, 0x5C}, {169, 0x401, 0x00},
                 {211, 0x59C, 0x00}, {212, 0x59D, 0x00}, {213, 0x59E, 0x00}, {240, 0x600, 0x00},
                 {241, 0x601, 0x00}, {242, 0x602, 0x10}, {243, 0x609, 0x00}, {244, 0x59A, 0x00},
                 {245, 0x59B, 0x00}, {251, 0x553, 0x14}, {252, 0x554, 0x22}, {253, 0x000, 0x00},
                 {254, 0x000, 0x00}, {255, 0x60B, 0x00}};
  for (const auto& r : singles) address[r.row] = r.address, value[r.row] = r.value;
  for (int row = 170; row <= 198; ++row) address[row] = 0x500 + (row - 170);
  const std::pair<std::uint16_t, std::uint8_t> not_zero[] = {
      {0x500, 0xFF}, {0x502, 0x08}, {0x50C, 0x08}, {0x50D, 0x50}, {0x50E, 0x35}, {0x50F, 0x35}, {0x510, 0x46},
      {0x517, 0x05}, {0x518, 0x23}, {0x519, 0x05}, {0x51A, 0x05}, {0x51B, 0x23}, {0x51C, 0x05}};
  // Turns a register into its row: 0x510 lands on 170 + 0x10 = 186. Registers of this run that are
  // not listed keep the value 0.
  for (const auto& [reg, v] : not_zero) value[170 + (reg - 0x500)] = v;
  // This run resumes at 0x523, not straight after 0x51C. Rows 203 (0x527) and 209 (0x52D) are the
  // two exceptions to 0x05.
  for (int row = 199; row <= 210; ++row) {
    address[row] = 0x523 + (row - 199);
    value[row] = (address[row] == 0x527 || address[row] == 0x52D) ? 0x23 : 0x05;
  }
  // Registers 0x580 to 0x58F are split by parity: the eight even ones come first, then the eight
  // odd ones in the next loop. Row order is therefore not address order here.
  for (int row = 214; row <= 221; ++row) address[row] = 0x580 + 2 * (row - 214);
  for (int row = 222; row <= 229; ++row) address[row] = 0x581 + 2 * (row - 222);
  for (int row = 230; row <= 239; ++row) address[row] = 0x590 + (row - 230);
  for (int row = 246; row <= 250; ++row) address[row] = 0xE04 + (row - 246);

  for (int row = 0; row < kRegisterRows; ++row) {
    EXPECT_EQ(RegisterAddressTable[row], address[row]) << "row " << row;
    EXPECT_EQ(DefaultRegisterValues[row], value[row]) << "row " << row;
  }
}

TEST_F(RegisterImageTest, TransferredAddressesAreDistinctTwelveBitRegisters) {
  bool seen[0x1000] = {};
  for (int row = 0; row < kRegisterRows; ++row) {
    // The spare rows 253 and 254 carry address 0x000, which is also row 0's register. Without this
    // skip they would be reported as repeats.
    if (!IsTransferredRow(row)) continue;
    const std::uint16_t address = RegisterAddressTable[row];
    // Has to stop the test, not just record a failure, because the address indexes the array on
    // the next lines.
    ASSERT_LT(address, 0x1000) << row;
    EXPECT_FALSE(seen[address]) << "row " << row << " repeats register " << address;
    seen[address] = true;
  }
  EXPECT_FALSE(seen[0xF00]) << "the commit register is no image row";
}

TEST_F(RegisterImageTest, FactoryDefaultsKeepAddressesAndGiveChecksum0x90) {
  image_.LoadFactoryDefaults();
  // The default values add up to a low byte of 0x70, and the checksum is what brings that to zero:
  // 0x100 - 0x70 = 0x90. Changing a single default in rows 0 to 252 changes this number.
  EXPECT_EQ(image_.ComputeChecksum(), 0x90);
  for (int row = 0; row < kRegisterRows; ++row) EXPECT_EQ(image_[row].address, RegisterAddressTable[row]);
  EXPECT_EQ(image_[253].value, 0x00);
  EXPECT_EQ(image_[254].value, 0x00);
  // Loading defaults leaves the checksum row at zero; it is filled only by a call to
  // StoreChecksum.
  EXPECT_EQ(image_[255].value, 0x00);
  struct Case {
    std::uint16_t address;
    std::uint8_t value;
  };
  // Register 0x000 appears in three rows, so expecting 0xC0 requires the lookup to return row 0
  // and not a spare row.
  const Case cases[] = {{0x000, 0xC0}, {0x035, 0x00}, {0x101, 0x81}, {0x16D, 0xAF}, {0x162, 0xFF},
                        {0x325, 0x08}, {0x400, 0x5C}, {0x500, 0xFF}, {0x510, 0x46}, {0x51C, 0x05},
                        {0x511, 0x00}, {0x523, 0x05}, {0x527, 0x23}, {0x52D, 0x23}, {0x602, 0x10},
                        {0x553, 0x14}, {0x554, 0x22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(image_[RowOfRegister(c.address)].value, c.value);
  }
}

TEST_F(RegisterImageTest, ChecksumCoversRegisterRowsOnly) {
  EXPECT_EQ(image_.ComputeChecksum(), 0x00);
  image_[0].value = 0x01;
  EXPECT_EQ(image_.ComputeChecksum(), 0xFF);
  // Row 252 is the last row that counts.
  image_[252].value = 0xFF;  // sum wraps to 0x00
  EXPECT_EQ(image_.ComputeChecksum(), 0x00);
  for (int row : {253, 254, 255}) {
    image_[row].value = 0x5A;
    EXPECT_EQ(image_.ComputeChecksum(), 0x00) << row;
  }
  // Replaces the 0x5A left in the checksum row by the loop above.
  image_.StoreChecksum();
  EXPECT_EQ(image_[ChecksumRow].value, 0x00);
  // The sum is now 0x01 + 0xFF + 0x10, low byte 0x10, which gives 0xF0.
  image_[100].value = 0x10;
  image_.StoreChecksum();
  EXPECT_EQ(image_[ChecksumRow].value, 0xF0);
}

TEST_F(RegisterImageTest, OnlyTheSpareRowsAreNotTransferred) {
  int transferred = 0;
  for (int row = 0; row < kRegisterRows; ++row) transferred += IsTransferredRow(row) ? 1 : 0;
  EXPECT_EQ(transferred, kTransferredRows);
  EXPECT_FALSE(IsTransferredRow(253));
  EXPECT_FALSE(IsTransferredRow(254));
  EXPECT_TRUE(IsTransferredRow(0));
  EXPECT_TRUE(IsTransferredRow(255));
}

TEST_F(RegisterImageTest, LabelsInterleaveOntoSlots) {
  // Indexed by label, with entry 0 as filler. Labels 1 to 12 take even slots, 2 * (label - 1);
  // labels 13 to 25 take odd slots, 2 * (label - 13) + 1; label 26 takes slot 26.
  const int expected[27] = {-1, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22,
                            1,  3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 26};
  bool slot_used[kPortSlots] = {};
  for (int label = 1; label <= 26; ++label) {
    EXPECT_EQ(PortSlot(label), expected[label]) << label;
    slot_used[PortSlot(label)] = true;
  }
  // Slot 24 is the one no label reaches. As 26 labels must cover the 26 other slots, this also
  // shows that no two labels share one.
  for (int slot = 0; slot < kPortSlots; ++slot) EXPECT_EQ(slot_used[slot], slot != kUnusedSlot) << slot;
  EXPECT_EQ(PortSlot(0), -1);
  EXPECT_EQ(PortSlot(27), -1);
}

TEST_F(RegisterImageTest, PortRowsCarryTheirBlockRegisters) {
  // Label 13 is the first odd one, slot 1, hence row 1 and register 2 * 1.
  EXPECT_EQ(PortRow(PortBlock::PortCtrlA, PortSlot(13)), 1);
  EXPECT_EQ(image_[PortRow(PortBlock::PortCtrlA, PortSlot(13))].address, 0x002);
  EXPECT_EQ(PortRow(PortBlock::PortMap3, PortSlot(26)), 163);
  for (int slot = 0; slot < kPortSlots; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(image_[PortRow(PortBlock::PortCtrlA, slot)].address, 2 * slot);
    EXPECT_EQ(image_[PortRow(PortBlock::PortCtrlB, slot)].address, 2 * slot + 1);
    EXPECT_EQ(image_[PortRow(PortBlock::PortMap0, slot)].address, 0x102 + 4 * slot);
    EXPECT_EQ(image_[PortRow(PortBlock::PortMap1, slot)].address, 0x103 + 4 * slot);
    EXPECT_EQ(image_[PortRow(PortBlock::PortMap2, slot)].address, 0x104 + 4 * slot);
    EXPECT_EQ(image_[PortRow(PortBlock::PortMap3, slot)].address, 0x105 + 4 * slot);
  }
}

TEST_F(RegisterImageTest, BitOperationsTouchOnlyTheirMask) {
  image_[5].value = 0xC0;
  image_.SetBits(5, 0x06);
  EXPECT_EQ(image_[5].value, 0xC6);
  // Of the mask 0x84 both bits were set, so 0xC6 becomes 0x42.
  image_.ClearBits(5, 0x84);
  EXPECT_EQ(image_[5].value, 0x42);
  // One matching bit is enough: 0x42 and 0x03 share only 0x02. The mask 0x05 shares none.
  EXPECT_TRUE(image_.TestBits(5, 0x03));
  EXPECT_FALSE(image_.TestBits(5, 0x05));
  EXPECT_EQ(image_[4].value, 0x00);
  EXPECT_EQ(image_[6].value, 0x00);
}

// Rows where two images differ in value or address.
int DifferingRows(const RegisterImage& a, const RegisterImage& b) {
  int differing = 0;
  for (int row = 0; row < kRegisterRows; ++row) {
    // A row that differs in both value and address counts once.
    differing += (a[row].value != b[row].value || a[row].address != b[row].address) ? 1 : 0;
  }
  return differing;
}

// The image is a plain value: the free helpers build the two usual starting
// points, and a copy keeps a snapshot of every row.
TEST_F(RegisterImageTest, ImagesAreValuesAndTheHelpersBuildTheUsualStarts) {
  // A default-constructed image has no addresses either; they come only from filling.
  const RegisterImage blank;
  for (int row = 0; row < kRegisterRows; ++row) {
    EXPECT_EQ(blank[row].value, 0) << row;
    EXPECT_EQ(blank[row].address, 0) << row;
  }
  EXPECT_EQ(DifferingRows(ImageWithAddresses(), image_), 0);
  RegisterImage defaults = image_;
  defaults.LoadFactoryDefaults();
  EXPECT_EQ(DifferingRows(FactoryDefaultImage(), defaults), 0);
  // Guards the two comparisons above against passing because every image looks alike.
  EXPECT_GT(DifferingRows(FactoryDefaultImage(), image_), 0);

  const RegisterImage snapshot = image_;
  image_[7].value = 0x01;
  // One row changes by value and another by address, so the final count of 2 needs both kinds of
  // difference to be noticed.
  image_[ChecksumRow].address = 0x60A;
  EXPECT_EQ(snapshot[7].value, 0x00) << "a copy shares no rows";
  EXPECT_EQ(snapshot[ChecksumRow].address, 0x60B);
  EXPECT_EQ(DifferingRows(snapshot, image_), 2);
}

}  // namespace
}  // namespace core
