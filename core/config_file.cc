// Reading and writing the configuration file, strictly and atomically.
#include "core/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/config_transfer.h"
#include "core/hex.h"
#include "core/safe_file.h"
#include "core/settings_words.h"

namespace core {
namespace {

// Skipped only at the very start of the text. Anywhere else the same three bytes pass CheckBytes
// as valid UTF-8 and become part of a word, so outside a comment they make the line fail.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Serves as the parsing limit, as the mask on table addresses and as the last index of the lookup
// table, so the three have to change together.
constexpr int kMaxAddress = 0xFFF;
constexpr int kMaxValue = 0xFF;
// Registers named when several are missing; the rest are counted.
constexpr int kMissingNamed = 5;

std::string ErrnoText(int err) { return std::strerror(err); }

std::string Quoted(std::string_view token) { return std::string(1, '\'').append(token).append(1, '\''); }

std::string HeaderText() { return std::string(kConfigHeaderWord) + " " + std::to_string(kConfigFormatVersion); }

// Row of each 12-bit address among the 254 transferred rows, -1 for none.
// Row 0 and the two spare rows all carry 0x000; the spare rows are never
// in a file, so 0x000 is row 0.
const std::array<int, kMaxAddress + 1>& RowOfAddress() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::array<int, kMaxAddress + 1> table = [] {
    std::array<int, kMaxAddress + 1> t{};
    t.fill(-1);
    for (int row = 0; row < kRegisterRows; ++row) {
      // Without the row test a later spare row would overwrite entry 0, and address 0x000 would no
      // longer lead to row 0.
      if (IsTransferredRow(row)) t[RegisterAddressTable[row] & kMaxAddress] = row;
    }
    return t;
  }();
  return table;
}

// ------------------------------------------------------------------ bytes

struct TextFault {
  int line;
  std::string reason;
};

// Length of the UTF-8 sequence at `s`, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t Utf8Length(std::string_view s, char32_t& code_point) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative. `s` must hold
  // at least one byte, since byte(0) is read before any length check.
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t length = 0;
  // Four lead bytes narrow this range. After E0 a second byte below A0 would be an overlong form,
  // after ED one above 9F a surrogate, after F0 one below 90 overlong again, and after F4 one
  // above 8F past U+10FFFF. Lead bytes C0 and C1, which could only begin overlong forms, already
  // fail the first test.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text stops here, before the reads of the following bytes.
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  // The shift leaves only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For E2 82 AC that gives 0x2, then 0x82, then 0x20AC.
  code_point = b0 & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (byte(i) & 0x3F);
  return length;
}

// The first byte that has no place in a text file: NUL, a control
// character, a CR that does not end a line, invalid UTF-8.
std::optional<TextFault> CheckBytes(std::string_view text) {
  // Lines are counted by LF, as ParseConfiguration counts them, so both report the same number for
  // the same place. Columns start at 1 and count bytes, so a two-byte character before the fault
  // moves the column by two.
  int line = 1;
  std::size_t line_start = 0;
  const auto at = [&](std::size_t i) { return " in column " + std::to_string(i - line_start + 1); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      line_start = ++i;
    } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      ++i;
    } else if (c == '\r') {
      // Only the CR is stepped over here; the LF is handled on the next turn, which counts the
      // line. A CR as the last byte of the text has no LF after it and is refused.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      return TextFault{line, "carriage return" + at(i) + " that does not end the line; lines end in LF or CR LF"};
    } else if (c == 0x00) {
      return TextFault{line, "NUL byte" + at(i) + ": this is not a text file"};
    } else if (c < 0x80) {
      return TextFault{line, "control character " + Hex(c, 2) + at(i) + ": this is not a text file"};
    } else {
      char32_t cp = 0;
      const std::size_t length = Utf8Length(text.substr(i), cp);
      if (length == 0) {
        return TextFault{line, "invalid UTF-8 (byte " + Hex(c, 2) + at(i) + "): save the file as plain UTF-8 text"};
      }
      // Multi-byte sequences decode to U+0080 or more, so this catches the control characters
      // U+0080 to U+009F. DEL, 0x7F, has already gone to the branch for single bytes.
      if (cp <= 0x9F) {
        return TextFault{line, "control character U+" + Hex(static_cast<unsigned>(cp), 4).substr(2) + at(i) +
                                   ": this is not a text file"};
      }
      i += length;
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ lines

// The blank-separated words of a line without its comment and line end.
std::vector<std::string_view> Words(std::string_view line) {
  // The CR has to go first, or it would stick to the last word as in "0xC0\r", and an empty CR LF
  // line would seem to hold a word. The words are views into the caller's text and must not
  // outlive it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A '#' cuts the line even in the middle of a word, so "0xC0#old" yields "0xC0".
  const std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks end the scan with nothing collected. No empty word is ever stored, and
    // CheckValue relies on that when it looks at the first character.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// "0x" or "0X" and one or more hex digits; values past `limit` come back as
// limit + 1, however many digits they have.
std::optional<unsigned> ParseHex(std::string_view word, unsigned limit) {
  if (word.size() < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) return std::nullopt;
  unsigned value = 0;
  for (char ch : word.substr(2)) {
    unsigned digit = 0;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      digit = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      digit = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
    // Clamping at each digit keeps the product from overflowing on long input, and a clamped value
    // cannot fall back into range. With limit 0xFF, "0x1234" goes 0x1, 0x12, 0x123 clamped to
    // 0x100, then 0x1004 clamped to 0x100 again. The loop still runs to the end, so a bad digit
    // further on makes the word no number at all.
    if (value > limit) value = limit + 1;
  }
  return value;
}

bool AllDigits(std::string_view word) {
  if (word.empty()) return false;
  for (char ch : word) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Why the header line is not the one this program reads, or nothing.
std::optional<std::string> CheckHeader(const std::vector<std::string_view>& words) {
  const std::string expected = "; a configuration file begins with the line '" + HeaderText() + "'";
  // `words` must not be empty; ParseConfiguration skips blank lines before it calls this. A first
  // word that reads as a hex number is taken for a register line, so the message says the header
  // is missing, not misspelled.
  if (words[0] != kConfigHeaderWord) {
    if (ParseHex(words[0], kMaxAddress).has_value()) return "missing header" + expected;
    return "bad header " + Quoted(words[0]) + expected;
  }
  if (words.size() < 2) return "bad header: no format version" + expected;
  // At most nine digits keep the number within a 32-bit long, so strtol cannot overflow. Leading
  // zeros are accepted: "01" is version 1.
  if (!AllDigits(words[1]) || words[1].size() > 9) {
    return "bad header: format version " + Quoted(words[1]) + " is not a number" + expected;
  }
  const long version = std::strtol(std::string(words[1]).c_str(), nullptr, 10);
  if (version != kConfigFormatVersion) {
    return "unsupported format version " + std::to_string(version) + ": this program reads format " +
           std::to_string(kConfigFormatVersion) + " only; use the program that wrote the file";
  }
  // Tested after the version, so a header of another format with extra words is reported as an
  // unsupported version.
  if (words.size() > 2) return "unexpected " + Quoted(words[2]) + " after the header; a comment starts with '#'";
  return std::nullopt;
}

// Why `word` is no register value, or nothing; the value in `value`.
std::optional<std::string> CheckValue(std::string_view word, const std::string& reg, unsigned& value) {
  const std::string range = "; values are 0x00 to 0xFF";
  // ParseHex would refuse a minus sign too; testing it first only gives a clearer message.
  if (word[0] == '-') return "value " + Quoted(word) + " of register " + reg + " is negative" + range;
  if (const std::optional<unsigned> v = ParseHex(word, kMaxValue)) {
    if (*v > kMaxValue) return "value " + std::string(word) + " of register " + reg + " is out of range" + range;
    value = *v;
    return std::nullopt;
  }
  // Reached only when the "0x" form did not match, so a decimal such as "192" is told about the
  // notation and is never read as 192 or 0x192.
  if (AllDigits(word)) {
    return "value " + Quoted(word) + " of register " + reg + " is not hexadecimal; write values as 0x00 to 0xFF";
  }
  return "value " + Quoted(word) + " of register " + reg + " is not a number" + range;
}

// ------------------------------------------------------------------- files

class FileDescriptor {
 public:
  // Takes ownership of `fd`, which may be negative when the open failed; the destructor then
  // closes nothing. Copying is deleted because two owners would close the same descriptor twice.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string TooLarge(unsigned long long size) {
  return "too large (" + std::to_string(size) + " bytes) for a configuration file, which is about 15 kB; files over " +
         std::to_string(kMaxConfigFileBytes) + " bytes are not read";
}

}  // namespace

std::string FileError::Text() const {
  if (line == 0) return file + ": " + reason;
  return file + ":" + std::to_string(line) + ": " + reason;
}

std::string FormatConfiguration(const RegisterImage& image) {
  std::string text = HeaderText() + "\n";
  text +=
      "# Switch configuration: one register per line, its address and its value\n"
      "# in hexadecimal, in the order they are sent to the switch. From '#' to the\n"
      "# end of a line is a comment; the words after each value name the settings\n"
      "# it holds. The last register, 0x60B, is the checksum: after changing a\n"
      "# value by hand, change it too, so that all 254 values add up to 0x00.\n";
  for (int row = 0; row < kRegisterRows; ++row) {
    // A spare row would be written as a second 0x000 line, which ParseConfiguration refuses as a
    // repeated register.
    if (!IsTransferredRow(row)) continue;
    const std::uint8_t value = row == ChecksumRow ? image.ComputeChecksum() : image[row].value;
    // Words drops everything from '#' on, so the description has no effect when the file is read
    // back, but it has to stay on one line.
    text += Hex(RegisterAddressTable[row], 3) + " " + Hex(value, 2) + "  # " + DescribeRow(image, row) + "\n";
  }
  return text;
}

std::optional<FileError> ParseConfiguration(std::string_view text, const std::string& file_name, RegisterImage& image) {
  const auto fault = [&file_name](int line, std::string reason) {
    return std::optional<FileError>(FileError{file_name, line, std::move(reason)});
  };
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  if (const std::optional<TextFault> bad = CheckBytes(text)) return fault(bad->line, bad->reason);

  const std::array<int, kMaxAddress + 1>& row_of = RowOfAddress();
  // Besides marking a register as seen, the line number is used in the messages for repeated
  // registers and for a wrong checksum.
  std::array<int, kRegisterRows> line_of_row{};  // 0 = not seen yet
  std::array<std::uint8_t, kRegisterRows> values{};
  bool header_seen = false;
  int line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // When the last line has no LF, this moves past the end of the text and stops the loop. A
    // final LF does not produce an extra empty line.
    start = end + 1;
    // Counted before blank and comment lines are skipped, so that the number matches what an
    // editor shows.
    ++line_number;
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;

    if (!header_seen) {
      if (std::optional<std::string> why = CheckHeader(words)) return fault(line_number, *why);
      header_seen = true;
      continue;
    }

    const std::optional<unsigned> address = ParseHex(words[0], kMaxAddress);
    if (!address.has_value()) {
      return fault(line_number, Quoted(words[0]) +
                                    " is not a register address; each line holds an address and a value, as "
                                    "'0x002 0xC0'");
    }
    // Must come before the table lookup: ParseHex returns 0x1000 for anything too large, one past
    // the last index of the table.
    if (*address > kMaxAddress) {
      return fault(line_number, "address " + std::string(words[0]) + " is no switch register: addresses have 12 bits");
    }
    const std::string reg = Hex(*address, 3);
    // The lookup goes by number, not by spelling, so "0x2" and "0x002" reach the same row and
    // count as a repetition.
    const int row = row_of[*address];
    if (row < 0)
      return fault(line_number, "unknown register " + reg + ": the switch configuration has no such register");
    if (line_of_row[row] != 0) {
      return fault(line_number,
                   "register " + reg + " is listed again (first on line " + std::to_string(line_of_row[row]) + ")");
    }
    if (words.size() < 2) return fault(line_number, "register " + reg + " has no value");
    unsigned value = 0;
    if (std::optional<std::string> why = CheckValue(words[1], reg, value)) return fault(line_number, *why);
    if (words.size() > 2) {
      return fault(line_number, "unexpected " + Quoted(words[2]) + " after the value of register " + reg +
                                    "; a comment starts with '#'");
    }
    line_of_row[row] = line_number;
    values[row] = static_cast<std::uint8_t>(value);
  }

  if (!header_seen) {
    return fault(0,
                 "empty: no header and no registers; a configuration file begins with the line '" + HeaderText() + "'");
  }
  std::vector<std::string> missing;
  for (int row = 0; row < kRegisterRows; ++row) {
    if (IsTransferredRow(row) && line_of_row[row] == 0) missing.push_back(Hex(RegisterAddressTable[row], 3));
  }
  if (!missing.empty()) {
    std::string names;
    // Up to six missing registers are all named. From seven on, five are named and the rest
    // counted, so the message never ends in "and 1 more".
    const std::size_t named = missing.size() > kMissingNamed + 1 ? kMissingNamed : missing.size();
    for (std::size_t i = 0; i < named; ++i) {
      // The " and " falls before the last name only when all are named. With seven missing, the
      // five names are joined by commas and " and 2 more" follows.
      if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
      names += missing[i];
    }
    if (named < missing.size()) names += " and " + std::to_string(missing.size() - named) + " more";
    return fault(0,
                 (missing.size() == 1 ? "register " + names + " is missing" : "registers " + names + " are missing") +
                     "; every one of the " + std::to_string(kTransferredRows) + " registers must be listed once");
  }

  RegisterImage parsed = ImageWithAddresses();
  for (int row = 0; row < kRegisterRows; ++row) {
    if (IsTransferredRow(row)) parsed[row].value = values[row];
  }
  const std::uint8_t checksum = parsed.ComputeChecksum();
  if (parsed[ChecksumRow].value != checksum) {
    // All transferred registers are known to be present by now, so this is the real line of 0x60B
    // and not 0.
    return fault(line_of_row[ChecksumRow],
                 "checksum register 0x60B holds " + Hex(parsed[ChecksumRow].value, 2) +
                     ", but the other registers give " + Hex(checksum, 2) +
                     ": the file was changed or damaged; if every value is meant, set 0x60B to " + Hex(checksum, 2));
  }
  image = parsed;
  return std::nullopt;
}

// A refusal before the first read leaves `text` as it was; a failure during reading leaves the
// part read so far, so callers must not use it after an error.
std::optional<FileError> ReadTextFile(const std::string& path, std::string& text) {
  const auto fault = [&path](std::string reason) {
    return std::optional<FileError>(FileError{path, 0, std::move(reason)});
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below as not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fault("cannot open: " + ErrnoText(errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return fault("cannot read its status: " + ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return fault("is a directory, not a configuration file");
  if (!S_ISREG(st.st_mode))
    return fault("is not a regular file (a device, pipe or socket), so not a configuration file");
  if (static_cast<unsigned long long>(st.st_size) > kMaxConfigFileBytes) {
    return fault(TooLarge(static_cast<unsigned long long>(st.st_size)));
  }

  // The size can change under us (a file still being written, a file
  // system that reports 0): read to the end, but never past the cap.
  text.clear();
  // The size has passed the cap by now, so this reserves at most 1 MiB and one byte.
  text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fault("cannot read: " + ErrnoText(errno));
    }
    if (n == 0) break;
    // Checked before appending, so `text` never exceeds the cap; a file of exactly 1048576 bytes
    // is accepted. The size in this message is what has been read up to here, not the whole file.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
      return fault(TooLarge(text.size() + static_cast<unsigned long long>(n)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<FileError> ReadConfigurationFile(const std::string& path, RegisterImage& image) {
  std::string text;
  if (std::optional<FileError> error = ReadTextFile(path, text)) return error;
  return ParseConfiguration(text, path, image);
}

std::optional<FileError> WriteConfigurationFile(const std::string& path, const RegisterImage& image) {
  return WriteConfigurationFile(path, image, SystemFileWriteCalls());
}

std::optional<FileError> WriteConfigurationFile(const std::string& path, const RegisterImage& image,
                                                const FileWriteCalls& calls) {
  return WriteTextFile(path, FormatConfiguration(image), calls);
}

std::optional<FileError> WriteTextFile(const std::string& path, const std::string& text, const FileWriteCalls& calls) {
  SafeFile file(calls);
  // Each step runs only if the one before it returned no error text, and the first error is the
  // one reported.
  std::string error = file.Create(path, 0644);
  if (error.empty()) error = file.Write(text);
  if (error.empty()) error = file.Commit();
  if (error.empty()) return std::nullopt;
  // A file in place whose directory did not reach the disk: saying so is
  // enough, the user is told to save again.
  if (file.placed()) return FileError{path, 0, error + "; it may be lost if the power fails now: save again"};
  // Reached only when the new file is not in place, so both endings hold. After placement, "the
  // file is unchanged" would be wrong, which is why placed() is asked first.
  return FileError{path, 0, error + (file.replaces() ? "; the file is unchanged" : "; no file was written")};
}

}  // namespace core
