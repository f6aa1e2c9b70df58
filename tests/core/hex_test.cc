// The one hexadecimal form: upper case, "0x", padded to a width at least.
#include "core/hex.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(HexTest, UpperCaseZeroPaddedToTheWidthAskedAndNeverCut) {
  struct Case {
    unsigned value;
    int digits;
    const char* text;
  };
  static constexpr Case kCases[] = {
      // No width: no leading zeros.
      {0x378, 1, "0x378"}, {0x3BC, 1, "0x3BC"}, {0x20F, 1, "0x20F"}, {0x278, 1, "0x278"},
      {0x3010, 1, "0x3010"}, {0xFFFF, 1, "0xFFFF"}, {0x000A, 1, "0xA"}, {0x0001, 1, "0x1"},
      {0x0000, 1, "0x0"}, {0x00F0, 1, "0xF0"},
      // A register's three digits, a byte's two.
      {0x010, 3, "0x010"}, {0x000, 3, "0x000"}, {0x60B, 3, "0x60B"}, {0xFFF, 3, "0xFFF"},
      {0x05, 2, "0x05"}, {0xDA, 2, "0xDA"}, {0x00, 2, "0x00"},
      // A value wider than the width keeps every digit.
      {0x1234, 2, "0x1234"}, {0xFFFFFFFFu, 4, "0xFFFFFFFF"},
      {0x00E9, 4, "0x00E9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hex(c.value, c.digits), c.text);
  }
  EXPECT_EQ(Hex(0x378), "0x378");
}

}  // namespace
}  // namespace core
