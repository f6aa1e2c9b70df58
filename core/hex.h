// The one hexadecimal form of every text the program shows or writes.
#pragma once

#include <string>

namespace core {

// "0x" and the upper-case hexadecimal digits of `value`, zero-padded to
// `digits` at least: Hex(0x378) is "0x378", Hex(0xA) "0xA", Hex(0x5, 2)
// "0x05", Hex(0x10, 3) "0x010".
inline std::string Hex(unsigned value, int digits = 1) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(text.size()) < digits) text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  return "0x" + text;
}

}  // namespace core
