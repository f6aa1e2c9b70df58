// The configuration file: its text, the strict parse, reading with a size
// cap, and the atomic write that leaves the old file whole on any failure.
#include "core/config_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/register_image.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

}  // namespace

// GoogleTest finds this printer through the namespace of FileError. Inside the unnamed namespace
// it would not be found that way, so that namespace is closed before it and opened again after it.
void PrintTo(const FileError& error, std::ostream* os) { *os << error.Text(); }

namespace {

// Every row a different value; row 255 deliberately not the checksum and
// the spare rows not zero, which a parsed image must not keep.
RegisterImage ScrambledImage() {
  RegisterImage image = ImageWithAddresses();
  // The cast keeps the low eight bits: row 34 gives 0xFF, and row 35 gives 0x106, stored as 0x06.
  // As 7 is odd, no value comes back within 256 rows.
  for (int row = 0; row < kRegisterRows; ++row) image[row].value = static_cast<std::uint8_t>(0x11 + row * 7);
  return image;
}

// What parsing the text of `image` must give: addresses filled, spare rows
// zero, the checksum computed from rows 0..252.
RegisterImage AsParsed(const RegisterImage& image) {
  RegisterImage expected = ImageWithAddresses();
  // The copy stops at the last real register, so the spare rows keep the zeros of the fresh image.
  // The checksum comes after the copy because it is computed from the copied values.
  for (int row = 0; row <= kLastRegisterRow; ++row) expected[row].value = image[row].value;
  expected.StoreChecksum();
  return expected;
}

// The newline is dropped, and one at the very end makes no extra line: "a\nb\n" and "a\nb" both
// give two lines. A carriage return would stay part of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line gets a newline, the last one too, so Joined(Lines(t)) gives back a text that ends in a
// newline unchanged.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// 1-based line of the register `address` ("0x002") in `text`.
int LineOf(const std::string& text, const std::string& address) {
  const std::vector<std::string> lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The space after the address makes the whole word match, and the search at position 0 means
    // the line must start with it, so an address mentioned in a comment is not found.
    if (lines[i].rfind(address + " ", 0) == 0) return static_cast<int>(i) + 1;
  }
  // ReplaceLine turns the result into an index without looking at it, so it must be given an
  // address that the text contains.
  return -1;
}

const std::string& DefaultText() {
  // The text is formatted once, on first use, and shared by reference. Tests that spoil it work on
  // copies.
  static const std::string text = FormatConfiguration(FactoryDefaultImage());
  return text;
}

// ---------------------------------------------------------------- format

TEST(ConfigFormatTest, HeaderThenEveryTransferredRegisterInRowOrderChecksumLast) {
  const std::vector<std::string> lines = Lines(DefaultText());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "trebo-utility-configuration 1");
  std::vector<std::string> registers;
  for (const std::string& line : lines) {
    if (line.rfind("0x", 0) == 0) registers.push_back(line);
  }
  // This must end the test when it fails, because the loop below indexes `registers` once for each
  // transferred row.
  ASSERT_EQ(registers.size(), 254u);
  std::size_t i = 0;
  for (int row = 0; row < kRegisterRows; ++row) {
    // The spare rows are skipped without advancing `i`, so `i` counts lines while `row` counts
    // table rows.
    if (!IsTransferredRow(row)) continue;
    // Sixteen bytes are enough for three-digit addresses: "0x002 0xC0  # " has 14 characters and
    // needs a fifteenth byte for the terminating zero.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "0x%03X 0x%02X  # ", RegisterAddressTable[row], DefaultRegisterValues[row]);
    // The checksum is computed by the formatter, so its expected value is written out here and not
    // taken from the default table.
    if (row == ChecksumRow) std::snprintf(prefix, sizeof prefix, "0x60B 0x90  # ");
    EXPECT_EQ(registers[i].rfind(prefix, 0), 0u) << registers[i];
    ++i;
  }
  // Everything else is a comment.
  for (const std::string& line : lines) {
    if (line.rfind("0x", 0) != 0 && line != lines[0]) {
      EXPECT_EQ(line.rfind("# ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(lines.back().rfind("0x60B 0x90  # checksum", 0), 0u);
}

TEST(ConfigFormatTest, CommentsNameTheSettingsWithTheirValues) {
  RegisterImage image = FactoryDefaultImage();
  // Both low bits are set in 0xC3 and clear in 0xC0. The comments must follow the value: 100M/Half
  // with flow control off here, 100M/Full with flow control on for port 1.
  image[RowOfRegister(0x002)].value = 0xC3;  // Port 13: 100M/Half, flow control off
  image[RowOfRegister(0x20B)].value = 0x01;
  const std::string text = FormatConfiguration(image);
  for (const char* line : {"0x000 0xC0  # Port 1: Link Speed 100M/Full, Flow Control on",
                           "0x002 0xC3  # Port 13: Link Speed 100M/Half, Flow Control off",
                           "0x032 0xC0  # Port 25: Duplex Mode Full, Flow Control on",
                           "0x102 0xFF  # Port 1 sends to 1-4, 13-16",
                           "0x169 0xAF  # Port 25 sends to 25, 26; QoS off",
                           "0x170 0x00  # VLAN: on",
                           "0x20B 0x01  # Trunk group 1: Port 3 and 15",
                           "0x325 0x08  # register 0x325, shown on no screen",
                           "0x030 0xC0  # register 0x030, shown on no screen"}) {
    // Contains compares whole lines, so a comment with something added at its end would fail as
    // well.
    EXPECT_THAT(Lines(text), ::testing::Contains(std::string(line)));
  }
}

// The checksum row and a spare row are given wrong values, yet the text must equal that of the
// untouched image: neither row may be copied into the file.
TEST(ConfigFormatTest, ChecksumIsComputedNotCopiedFromRow255) {
  RegisterImage image = FactoryDefaultImage();
  image[ChecksumRow].value = 0x00;
  image[kSpareRowA].value = 0x55;
  EXPECT_EQ(FormatConfiguration(image), DefaultText());
}

TEST(ConfigFormatTest, RoundTripGivesTheSameImageAndTheSameText) {
  for (const RegisterImage& image : {FactoryDefaultImage(), ScrambledImage(), ImageWithAddresses()}) {
    const std::string text = FormatConfiguration(image);
    // Parsing starts from an image full of other values, so a row the parser failed to set would
    // show up in the comparison.
    RegisterImage parsed = ScrambledImage();
    ASSERT_EQ(ParseConfiguration(text, "f", parsed), std::nullopt);
    EXPECT_EQ(parsed, AsParsed(image));
    EXPECT_EQ(parsed[kSpareRowA].value, 0);
    EXPECT_EQ(parsed[kSpareRowB].value, 0);
    // The scrambled image loses its spare values and its false checksum on the way through the
    // file, and still the second text must equal the first, since neither is written out.
    EXPECT_EQ(FormatConfiguration(parsed), text);
  }
}

TEST(ConfigFormatTest, ErrorTextNamesFileAndLine) {
  EXPECT_EQ((FileError{"a.conf", 12, "bad"}).Text(), "a.conf:12: bad");
  EXPECT_EQ((FileError{"a.conf", 0, "bad"}).Text(), "a.conf: bad");
}

// ----------------------------------------------------------------- parse

// Ways of writing a good file that the parser takes as the same file.
struct Variant {
  // `name` goes into the trace of a failure; `rewrite` gets the good text and returns the changed
  // one.
  const char* name;
  std::function<std::string(const std::string&)> rewrite;
};

// The variants are applied one at a time to the same good text, and each must give the same image
// as the text itself.
TEST(ConfigParseTest, AcceptsCommentsBlankLinesCrLfBomTabsAnyCaseAndAnyOrder) {
  const std::vector<Variant> variants = {
      {"as written", [](const std::string& t) { return t; }},
      {"CR LF line ends",
       [](const std::string& t) {
         std::string out;
         for (const std::string& l : Lines(t)) out += l + "\r\n";
         return out;
       }},
      {"byte-order mark", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }},
      {"no newline at the end", [](const std::string& t) { return t.substr(0, t.size() - 1); }},
      {"comments and blank lines before the header",
       [](const std::string& t) { return "# saved before the firmware update\n\n   \t\n" + t; }},
      {"comment after the header", [](const std::string& t) {
         // The old header is cut off up to and including its newline, and the new one brings its
         // own.
         return "trebo-utility-configuration 1   # kept in git\n" + t.substr(t.find('\n') + 1);
       }},
      {"comments stripped, blank lines between",
       [](const std::string& t) {
         std::string out;
         // Comment lines become empty and a line without '#' stays whole, because a failed find
         // makes substr take everything.
         for (std::string l : Lines(t)) out += l.substr(0, l.find('#')) + "\n\n";
         return out;
       }},
      {"tabs, lower case, comment straight after the value",
       [](const std::string& t) {
         std::string out;
         for (std::string l : Lines(t)) {
           if (l.rfind("0x", 0) == 0) {
             // The first ten characters are address, space and value, as in "0x002 0xC0". Position
             // 5 is the space that becomes a tab.
             std::string reg = l.substr(0, 10);
             for (char& c : reg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             reg[5] = '\t';
             // Position 12 is where the comment of a register line starts, past the two spaces.
             // Leaving those out puts the '#' directly behind the value.
             l = "\t" + reg + "#" + l.substr(12);
           }
           out += l + "\n";
         }
         return out;
       }},
      {"registers in reverse order",
       [](const std::string& t) {
         std::vector<std::string> lines = Lines(t);
         // Six lines come before the first register: the header and comments. After the reversal
         // the checksum stands first among the registers, so the parser can judge it only when the
         // whole file has been read.
         std::reverse(lines.begin() + 6, lines.end());
         return Joined(lines);
       }},
      {"non-ASCII text in comments",
       [](const std::string& t) { return t + "# Prüfstand Nürnberg ✓ 𝄞\n"; }},
  };
  const RegisterImage image = ScrambledImage();
  const std::string text = FormatConfiguration(image);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    RegisterImage parsed = FactoryDefaultImage();
    const std::optional<FileError> error = ParseConfiguration(v.rewrite(text), "f", parsed);
    // The streamed part is evaluated only when the check fails, which is when there is an error to
    // take the text from.
    EXPECT_EQ(error, std::nullopt) << error->Text();
    EXPECT_EQ(parsed, AsParsed(image));
  }
}

// A fault put into the factory-default text, the line it must be reported
// on (0 for the file as a whole) and words the reason must hold.
struct Malformed {
  const char* name;
  std::function<std::string(const std::string&)> spoil;
  // The line is worked out from the good text, so that the cases still hold when the comments at
  // the top of the file change.
  std::function<int(const std::string& good)> line;
  // The reason is matched as a part of the message, so a case may give just the words that matter
  // to it.
  const char* reason;
};

// The text is split, one line swapped and the rest put back, so the line numbers after it do not
// move. An empty replacement leaves a blank line, which the parser skips. The arguments are
// captured by value since the case table outlives them.
std::function<std::string(const std::string&)> ReplaceLine(const std::string& address, const std::string& replacement) {
  return [address, replacement](const std::string& text) {
    std::vector<std::string> lines = Lines(text);
    lines[static_cast<std::size_t>(LineOf(text, address) - 1)] = replacement;
    return Joined(lines);
  };
}
std::function<std::string(const std::string&)> ReplaceHeader(const std::string& replacement) {
  // The text is kept from its first newline on, so the replacement is given without one.
  return [replacement](const std::string& text) { return replacement + text.substr(text.find('\n')); };
}
std::function<int(const std::string&)> At(const std::string& address) {
  // The address is looked up in the good text because the spoiled one may no longer have it, as
  // when 0x325 is turned into 0x326.
  return [address](const std::string& good) { return LineOf(good, address); };
}
std::function<int(const std::string&)> Line(int n) {
  return [n](const std::string&) { return n; };
}

// Faults in the bytes, the header, the addresses, the values and the checksum are covered. One
// checksum case shows the rule: raising 0x002 from 0xC0 to 0xC1 lowers the expected checksum from
// 0x90 to 0x8F, and the fault is reported on the checksum's line, not on the changed one. Texts
// with a NUL byte are built with an explicit length, as they would otherwise end at that byte.
TEST(ConfigParseTest, RefusesEveryMalformedFileWithLineAndReasonAndKeepsTheImage) {
  const std::vector<Malformed> cases = {
      // header
      {"empty file", [](const std::string&) { return std::string(); }, Line(0), "empty: no header"},
      {"only comments", [](const std::string&) { return std::string("# nothing\n\n"); }, Line(0), "empty: no header"},
      {"header missing", [](const std::string& t) { return t.substr(t.find('\n') + 1); }, Line(6), "missing header"},
      {"bad header word", ReplaceHeader("trebo-utility-config 1"), Line(1), "bad header 'trebo-utility-config'"},
      {"header without version", ReplaceHeader("trebo-utility-configuration"), Line(1), "no format version"},
      {"version not a number", ReplaceHeader("trebo-utility-configuration one"), Line(1), "'one' is not a number"},
      {"unsupported version", ReplaceHeader("trebo-utility-configuration 2"), Line(1),
       "unsupported format version 2: this program reads format 1"},
      {"words after the header", ReplaceHeader("trebo-utility-configuration 1 beta"), Line(1),
       "unexpected 'beta' after the header"},
      {"header twice", [](const std::string& t) { return t + "trebo-utility-configuration 1\n"; },
       [](const std::string& good) { return static_cast<int>(Lines(good).size()) + 1; },
       "'trebo-utility-configuration' is not a register address"},
      // addresses
      {"unknown address", ReplaceLine("0x325", "0x326 0x08"), At("0x325"), "unknown register 0x326"},
      {"address beside the port blocks", ReplaceLine("0x325", "0x036 0x08"), At("0x325"), "unknown register 0x036"},
      {"address over 12 bits", ReplaceLine("0x325", "0x1325 0x08"), At("0x325"),
       "address 0x1325 is no switch register"},
      {"address not hexadecimal", ReplaceLine("0x325", "805 0x08"), At("0x325"), "'805' is not a register address"},
      {"word instead of address", ReplaceLine("0x325", "speed 0x08"), At("0x325"), "'speed' is not a register address"},
      {"address and value run together", ReplaceLine("0x325", "0x3250x08"), At("0x325"),
       "'0x3250x08' is not a register address"},
      {"one address missing", ReplaceLine("0x325", "# gone"), Line(0),
       "register 0x325 is missing; every one of the 254 registers must be listed once"},
      {"three addresses missing",
       [](const std::string& good) {
         std::string t = good;
         // Each round works on the result of the one before, so all three addresses are gone at
         // the end.
         for (const char* a : {"0x400", "0x401", "0x553"}) t = ReplaceLine(a, "")(t);
         return t;
       },
       Line(0), "registers 0x400, 0x401 and 0x553 are missing"},
      {"most addresses missing",
       [](const std::string& t) {
         std::vector<std::string> lines = Lines(t);
         // Sixteen lines remain: six at the top and ten registers, 0x000 to 0x012. Of 254
         // registers 244 are then missing, and the message names five and counts the other 239.
         lines.erase(lines.begin() + 16, lines.end());
         return Joined(lines);
       },
       Line(0), "registers 0x014, 0x016, 0x018, 0x01A, 0x01C and 239 more are missing"},
      {"repeated address", [](const std::string& t) { return t + "0x002 0xC0\n"; },
       [](const std::string& good) { return static_cast<int>(Lines(good).size()) + 1; },
       "register 0x002 is listed again (first on line 8)"},
      {"row 0 and a spare row share 0x000", [](const std::string& t) { return t + "0x000 0x00\n"; },
       [](const std::string& good) { return static_cast<int>(Lines(good).size()) + 1; },
       "register 0x000 is listed again (first on line 7)"},
      // values
      {"value over 0xFF", ReplaceLine("0x002", "0x002 0x1C0"), At("0x002"),
       "value 0x1C0 of register 0x002 is out of range; values are 0x00 to 0xFF"},
      {"value with many digits", ReplaceLine("0x002", "0x002 0xFFFFFFFFFFFFFFFFFFFFC0"), At("0x002"), "out of range"},
      {"negative value", ReplaceLine("0x002", "0x002 -0x01"), At("0x002"), "value '-0x01' of register 0x002 is negative"},
      {"negative decimal value", ReplaceLine("0x002", "0x002 -1"), At("0x002"), "is negative"},
      {"decimal value", ReplaceLine("0x002", "0x002 192"), At("0x002"), "value '192' of register 0x002 is not hexadecimal"},
      {"value not a number", ReplaceLine("0x002", "0x002 on"), At("0x002"), "value 'on' of register 0x002 is not a number"},
      {"prefix without digits", ReplaceLine("0x002", "0x002 0x"), At("0x002"), "value '0x' of register 0x002 is not a number"},
      {"no value", ReplaceLine("0x002", "0x002   # Port 13"), At("0x002"), "register 0x002 has no value"},
      {"words after the value", ReplaceLine("0x002", "0x002 0xC0 0xC1"), At("0x002"),
       "unexpected '0xC1' after the value of register 0x002; a comment starts with '#'"},
      {"comment without its '#'", ReplaceLine("0x002", "0x002 0xC0 Port 13"), At("0x002"), "unexpected 'Port'"},
      // checksum
      {"value changed, checksum not", ReplaceLine("0x002", "0x002 0xC1"), At("0x60B"),
       "checksum register 0x60B holds 0x90, but the other registers give 0x8F: the file was changed or damaged; "
       "if every value is meant, set 0x60B to 0x8F"},
      {"checksum changed", ReplaceLine("0x60B", "0x60B 0x91"), At("0x60B"), "holds 0x91, but the other registers give 0x90"},
      // bytes that have no place in a text file
      {"NUL byte", ReplaceLine("0x002", std::string("0x002 0xC0 \0", 12)), At("0x002"), "NUL byte in column 12"},
      {"binary junk", [](const std::string&) { return std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10); }, Line(1),
       "control character 0x7F in column 1"},
      {"escape character", ReplaceLine("0x002", "0x002 0xC0 # \x1B[31m"), At("0x002"), "control character 0x1B"},
      {"form feed", ReplaceLine("0x002", "0x002\f0xC0"), At("0x002"), "control character 0x0C in column 6"},
      {"lone carriage return", ReplaceLine("0x002", "0x002 0xC0\r# old Mac line end"), At("0x002"),
       "carriage return in column 11 that does not end the line"},
      {"invalid UTF-8 byte", ReplaceLine("0x002", "0x002 0xC0 # \xFF"), At("0x002"), "invalid UTF-8 (byte 0xFF in column 14)"},
      {"Latin-1 text", ReplaceLine("0x002", "0x002 0xC0 # Pr\xFC" "fung"), At("0x002"), "invalid UTF-8 (byte 0xFC"},
      {"overlong UTF-8", ReplaceLine("0x002", "0x002 0xC0 # \xC0\xAF"), At("0x002"), "invalid UTF-8 (byte 0xC0"},
      {"UTF-8 surrogate", ReplaceLine("0x002", "0x002 0xC0 # \xED\xA0\x80"), At("0x002"), "invalid UTF-8 (byte 0xED"},
      {"UTF-8 past U+10FFFF", ReplaceLine("0x002", "0x002 0xC0 # \xF4\x90\x80\x80"), At("0x002"), "invalid UTF-8"},
      {"UTF-8 cut short at the end", [](const std::string& t) { return t + "# \xE2\x9C"; },
       [](const std::string& good) { return static_cast<int>(Lines(good).size()) + 1; }, "invalid UTF-8 (byte 0xE2"},
      {"C1 control character", ReplaceLine("0x002", "0x002 0xC0 # \xC2\x85"), At("0x002"), "control character U+0085"},
      {"fault named before a later one", ReplaceLine("0x000", "0x000 0x100"), At("0x000"), "value 0x100"},
  };
  const std::string good = DefaultText();
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    const RegisterImage before = ScrambledImage();
    // The image starts with values that no case produces, so a parser that filled it in before
    // finding the fault would be noticed below.
    RegisterImage image = before;
    const std::optional<FileError> error = ParseConfiguration(c.spoil(good), "switch.conf", image);
    // Without an error the lines below would read an empty optional, so the test has to stop here.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->file, "switch.conf");
    EXPECT_EQ(error->line, c.line(good)) << error->Text();
    EXPECT_THAT(error->reason, HasSubstr(c.reason));
    EXPECT_EQ(image, before);
  }
}

// ------------------------------------------------------------------ files

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "config_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    // The owner's rights are given back first, so that a directory left without them can still be
    // emptied. Errors go into `ec`, which keeps the clean-up from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& text) {
    // The temporary stream closes the file at the end of the statement, so the text is on hand for
    // the next call. An existing file is emptied first and keeps its mode.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // These iterators read raw bytes and skip no white space. A file that is not there gives an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // An ASSERT can only be used in a function that returns nothing, so a failed stat is recorded
    // here and the function goes on with the zeroed structure.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, WriteThenReadGivesTheImageBack) {
  const RegisterImage image = ScrambledImage();
  ASSERT_EQ(WriteConfigurationFile(Path("switch.conf"), image), std::nullopt);
  EXPECT_EQ(Contents(Path("switch.conf")), FormatConfiguration(image));
  // The target is the one entry in the directory, so the write has removed or renamed whatever it
  // worked with.
  EXPECT_EQ(Names(), std::set<std::string>{"switch.conf"});
  RegisterImage read = FactoryDefaultImage();
  ASSERT_EQ(ReadConfigurationFile(Path("switch.conf"), read), std::nullopt);
  EXPECT_EQ(read, AsParsed(image));
}

TEST_F(ConfigFileTest, ParseFaultsCarryThePath) {
  Put(Path("switch.conf"), ReplaceLine("0x002", "0x002 0xZZ")(DefaultText()));
  RegisterImage image = FactoryDefaultImage();
  const std::optional<FileError> error = ReadConfigurationFile(Path("switch.conf"), image);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Text(), Path("switch.conf") + ":8: value '0xZZ' of register 0x002 is not a number; values are 0x00 to 0xFF");
  EXPECT_EQ(image, FactoryDefaultImage());
}

TEST_F(ConfigFileTest, RefusesWhatIsNoConfigurationFile) {
  // Opening a pipe for reading normally waits until someone opens it for writing. A reader that
  // did so would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  Put(Path("plain"), DefaultText());
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {Path("absent.conf"), "cannot open: No such file or directory"},
      {Path("folder"), "is a directory, not a configuration file"},
      {Path("pipe"), "is not a regular file"},  // and does not wait for a writer
      {Path("plain/inside.conf"), "cannot open: Not a directory"},
      {"", "cannot open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RegisterImage image = ScrambledImage();
    const std::optional<FileError> error = ReadConfigurationFile(c.path, image);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->file, c.path);
    // None of these is a fault in a line of text, so all are reported for the file as a whole and
    // the image stays as it was.
    EXPECT_EQ(error->line, 0);
    EXPECT_THAT(error->reason, HasSubstr(c.reason));
    EXPECT_EQ(image, ScrambledImage());
  }
}

// The cap is on bytes: a good file padded with comments to exactly the cap
// is read; one byte more is refused unread.
TEST_F(ConfigFileTest, SizeCapIsExact) {
  std::string text = DefaultText();
  // One filler line is 80 bytes: two at the start, 77 dashes and the newline. The loop stops while
  // at least two bytes are still free, enough for a last comment of '#' and a newline.
  const std::string filler = "# " + std::string(77, '-') + "\n";
  while (text.size() + filler.size() + 2 <= kMaxConfigFileBytes) text += filler;
  // The last comment takes up exactly what is left. With 50 bytes free it is '#', 48 dashes and a
  // newline.
  text += "#" + std::string(kMaxConfigFileBytes - text.size() - 2, '-') + "\n";
  ASSERT_EQ(text.size(), kMaxConfigFileBytes);
  Put(Path("big.conf"), text);
  RegisterImage image = ScrambledImage();
  EXPECT_EQ(ReadConfigurationFile(Path("big.conf"), image), std::nullopt);
  EXPECT_EQ(image, AsParsed(FactoryDefaultImage()));

  // The added byte is a blank line, which the parser would accept, so the size is the one reason
  // left to refuse the file.
  Put(Path("big.conf"), text + "\n");
  image = ScrambledImage();
  const std::optional<FileError> error = ReadConfigurationFile(Path("big.conf"), image);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->reason, HasSubstr("too large (1048577 bytes)"));
  EXPECT_EQ(image, ScrambledImage());
}

// In a child process: caps the address space at what it holds now plus
// 64 MiB, reads `path`, and returns 0 when it was refused for its size.
int ReadWithLittleMemory(const std::string& path) {
  // The first number in statm is the size of the whole address space, counted in pages.
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) return 2;
  // Pages are turned into bytes before the allowance is added. With 5000 pages of 4096 bytes the
  // limit is 20480000 + 67108864 = 87588864 bytes.
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
  // Both the soft and the hard limit are lowered. An ordinary process cannot raise the hard one
  // again, so this must not run in the test process itself.
  const struct rlimit cap = {limit, limit};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) return 3;
  RegisterImage image = ScrambledImage();
  const std::optional<FileError> error = ReadConfigurationFile(path, image);
  return error.has_value() && error->reason.find("too large") != std::string::npos ? 0 : 1;
}

// A sparse file of 1 GiB reads as NUL bytes: a reader that took it in
// whole would refuse it for its NUL bytes, not for its size, and would need
// 1 GiB of memory. Here it is read in a child whose address space may grow
// by 64 MiB only.
TEST_F(ConfigFileTest, HugeFileIsRefusedUnreadWithinLittleMemory) {
  const std::string path = Path("huge.conf");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  // Extending the empty file makes one large hole, so it takes up next to no disk space while its
  // size reads as 1073741824 bytes.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0) << std::strerror(errno);
  ::close(fd);

  RegisterImage image = ScrambledImage();
  // The refusal is first checked in this process, where its message can be looked at. The child
  // below reports no more than an exit code.
  const std::optional<FileError> error = ReadConfigurationFile(path, image);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->line, 0);
  EXPECT_THAT(error->reason, HasSubstr("too large (1073741824 bytes)"));
  EXPECT_EQ(image, ScrambledImage());

  // The child leaves through _Exit, which runs no exit handlers or static destructors, so nothing
  // else has to work under the lowered limit.
  EXPECT_EXIT(std::_Exit(ReadWithLittleMemory(path)), ::testing::ExitedWithCode(0), "");
}

// The two ways a new file is written: unnamed until it is whole where the
// file system offers that, under a temporary name where open(O_TMPFILE) is
// refused with one of the errors that mean "not offered here".
struct WriteRoute {
  const char* name;
  int refusal;  // 0: O_TMPFILE is used as the file system offers it
};
// The order matters: the two tests that check the sequence of calls take entry 0 for the unnamed
// file and entry 1 for the named one.
const WriteRoute kRoutes[] = {
    {"unnamed file", 0},
    {"named file, file system without unnamed files", EOPNOTSUPP},
    {"named file, kernel without O_TMPFILE", EISDIR},
    {"named file, O_TMPFILE refused as invalid", EINVAL},
};

// On Linux O_TMPFILE contains the bit of O_DIRECTORY, so the whole pattern must be compared. A
// test for a non-zero result would take a plain open of the directory for an unnamed file.
bool IsUnnamedOpen(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// The path of `name` in the directory open as `dir_fd`, as the write's
// calls name their files.
std::string AtPath(int dir_fd, const char* name) {
  // The link under /proc/self/fd leads back to the directory's path. `dir_fd` must be a descriptor
  // that is open: a value such as AT_FDCWD has no link there, and read_symlink would throw.
  const fs::path dir = fs::read_symlink("/proc/self/fd/" + std::to_string(dir_fd));
  return std::string_view(name) == "." ? dir.string() : (dir / name).string();
}

// `calls` with open(O_TMPFILE) refused as `route` says.
FileWriteCalls Along(const WriteRoute& route, FileWriteCalls calls) {
  if (route.refusal == 0) return calls;
  // The previous open and the error number are copied into the wrapper, so it stays usable after
  // `route` and the argument are gone. Since it goes around whatever open was there, a test's own
  // replacement sees only the calls that get past the refusal.
  calls.open = [inner = calls.open, refusal = route.refusal](int dir_fd, const char* name, int flags, mode_t mode) {
    if (IsUnnamedOpen(flags)) {
      // The writer tells "not offered here" from a real failure by errno, so it has to be set
      // before -1 is returned.
      errno = refusal;
      return -1;
    }
    return inner(dir_fd, name, flags, mode);
  };
  return calls;
}

// Whether the file system under the test's directory gives unnamed files.
bool UnnamedFilesOffered(const fs::path& dir) {
  // The probe makes a real unnamed file, as the kernel and the file system must both support it.
  // Having no name, it disappears when it is closed.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_F(ConfigFileTest, NewFileTakesMode0644LessTheUmaskAndAReplacedFileKeepsItsMode) {
  // The umask belongs to the whole process, so the old one is kept and put back at the end. A
  // fixed value makes the expected modes independent of who runs the test.
  const mode_t old_umask = ::umask(022);
  for (const WriteRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    const FileWriteCalls calls = Along(route, SystemFileWriteCalls());
    // The file made by the previous route has to go, or this write would be a replacement and keep
    // the old mode.
    fs::remove(Path("new.conf"));
    ASSERT_EQ(WriteConfigurationFile(Path("new.conf"), FactoryDefaultImage(), calls), std::nullopt);
    EXPECT_EQ(ModeOf(Path("new.conf")), 0644u);

    Put(Path("kept.conf"), "old");
    ASSERT_EQ(::chmod(Path("kept.conf").c_str(), 0600), 0);
    ASSERT_EQ(WriteConfigurationFile(Path("kept.conf"), FactoryDefaultImage(), calls), std::nullopt);
    EXPECT_EQ(ModeOf(Path("kept.conf")), 0600u);
    // Creating a file with 0664 under umask 022 would give 0644. The mode of the old file must
    // therefore be set on the new one explicitly.
    ASSERT_EQ(::chmod(Path("kept.conf").c_str(), 0664), 0);  // wider than the umask allows
    ASSERT_EQ(WriteConfigurationFile(Path("kept.conf"), FactoryDefaultImage(), calls), std::nullopt);
    EXPECT_EQ(ModeOf(Path("kept.conf")), 0664u);
    EXPECT_EQ(Contents(Path("kept.conf")), DefaultText());
    EXPECT_EQ(Names(), (std::set<std::string>{"new.conf", "kept.conf"}));
  }
  ::umask(old_umask);
}

TEST_F(ConfigFileTest, WriteThroughASymbolicLinkReplacesItsTarget) {
  // The link's target is relative, so it is found from the directory of the link and not from the
  // working directory.
  fs::create_symlink("target.conf", dir_ / "link.conf");
  for (const WriteRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    // Each route starts again from old text, as the previous one has already left the new text in
    // place.
    Put(Path("target.conf"), "old");
    ASSERT_EQ(WriteConfigurationFile(Path("link.conf"), FactoryDefaultImage(), Along(route, SystemFileWriteCalls())),
              std::nullopt);
    // A rename onto the given path would put a plain file where the link was and leave the target
    // old. The link must be followed before the new file is put in place.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.conf"));
    EXPECT_EQ(Contents(Path("target.conf")), DefaultText());
    EXPECT_EQ(Names(), (std::set<std::string>{"target.conf", "link.conf"}));
  }
}

// The temporary name does not grow with the target's: a name of the most
// bytes the file system takes is written new and written again.
TEST_F(ConfigFileTest, LongestNameTheFileSystemTakesIsWritten) {
  const long name_max = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  // pathconf returns -1 when there is no limit, and taking 5 from that as an unsigned size would
  // give an enormous length.
  ASSERT_GT(name_max, 5);
  // With a limit of 255 the name is 250 letters and ".conf". A temporary name made by adding to it
  // would be too long for the file system.
  const std::string name = std::string(static_cast<std::size_t>(name_max) - 5, 'n') + ".conf";
  for (const WriteRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    fs::remove(dir_ / name);
    const FileWriteCalls calls = Along(route, SystemFileWriteCalls());
    const std::optional<FileError> made = WriteConfigurationFile(Path(name), ScrambledImage(), calls);
    // The error text is read only if the check fails, so the empty optional of a good write is not
    // touched.
    EXPECT_EQ(made, std::nullopt) << made->Text();
    EXPECT_EQ(Contents(Path(name)), FormatConfiguration(ScrambledImage()));
    // The second write finds the file in place and takes the path of a replacement, with a
    // different image so that the change shows.
    const std::optional<FileError> replaced = WriteConfigurationFile(Path(name), FactoryDefaultImage(), calls);
    EXPECT_EQ(replaced, std::nullopt) << replaced->Text();
    EXPECT_EQ(Contents(Path(name)), DefaultText());
    EXPECT_EQ(Names(), std::set<std::string>{name});
  }
}

TEST_F(ConfigFileTest, RefusesToWriteWhereNoFileCanGo) {
  ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  // A device is among the cases because a write that ends in a rename would put a plain file in
  // its place. The path with a slash at its end must be recognised as the same directory as the
  // one without.
  const std::vector<Case> cases = {
      {Path("folder"), "is a directory"},
      {Path("folder") + "/", "is a directory"},
      {Path("absent/switch.conf"), "cannot create a new file in " + Path("absent") + ": No such file or directory; no file was written"},
      {"/dev/null", "is not a regular file"},
  };
  for (const WriteRoute& route : kRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ": " + c.path);
      const std::optional<FileError> error =
          WriteConfigurationFile(c.path, FactoryDefaultImage(), Along(route, SystemFileWriteCalls()));
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->file, c.path);
      EXPECT_THAT(error->reason, HasSubstr(c.reason));
    }
  }
  EXPECT_EQ(Names(), std::set<std::string>{"folder"});
  // A directory given as the target must not be taken as the place to put the file in.
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

// A write step that fails, as a change to the real calls.
struct WriteFault {
  const char* name;
  // The fault replaces one or more of the calls. The integer is its private counter, starting at 0
  // for each case, and its meaning is up to the fault: bytes written for one, closes for another.
  std::function<void(FileWriteCalls&, int& calls_made)> inject;
  const char* reason;
  // On the named route link is not called, so a fault in it would not be met and the write would
  // succeed.
  bool unnamed_only = false;  // a step that only the unnamed file goes through
};

// Each fault is tried on each route it applies to. The old file must be unchanged, byte for byte,
// and no second name may be left in the directory, even when the new file already had one.
TEST_F(ConfigFileTest, AFailureAtAnyStepLeavesTheOldFileWholeAndNoTemporaryFile) {
  const std::vector<WriteFault> faults = {
      {"creating the new file",
       [](FileWriteCalls& c, int&) {
         c.open = [](int, const char*, int, mode_t) {
           errno = EACCES;
           return -1;
         };
       },
       "cannot create a new file in"},
      {"disk full half-way",
       [](FileWriteCalls& c, int& written) {
         c.write = [&written](int fd, const void* data, std::size_t size) -> ssize_t {
           // The first 4096 bytes get through and the next call fails. A request for 10000 bytes
           // is cut to 4096, and the request for the rest meets a full disk. The text has to be
           // longer than 4096 bytes for this to happen.
           if (written >= 4096) {
             errno = ENOSPC;
             return -1;
           }
           const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, 4096 - static_cast<std::size_t>(written)));
           written += static_cast<int>(n);
           return n;
         };
       },
       "cannot write the new file: No space left on device; the file is unchanged"},
      {"write that makes no progress",
       [](FileWriteCalls& c, int&) { c.write = [](int, const void*, std::size_t) -> ssize_t { return 0; }; },
       "cannot write the new file: Input/output error"},
      {"sync to disk",
       [](FileWriteCalls& c, int&) {
         c.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       },
       "cannot write the new file to disk: Input/output error"},
      {"naming the unnamed file",
       [](FileWriteCalls& c, int&) {
         c.link = [](const char*, int, const char*) {
           errno = EMLINK;
           return -1;
         };
       },
       "cannot name the new file in", true},
      {"closing the new file",
       [](FileWriteCalls& c, int& n) {
         // The descriptor is really closed, so none is leaked, and the failure is only reported.
         // It is reported for the first close, which belongs to the new file; later closes
         // succeed.
         c.close = [&n](int fd) {
           ::close(fd);
           if (n++ > 0) return 0;
           errno = EDQUOT;
           return -1;
         };
       },
       "cannot finish the new file: Disk quota exceeded"},
      {"putting it in place",
       [](FileWriteCalls& c, int&) {
         // By now the new file has its temporary name on both routes, so the failure must be
         // followed by removing that name.
         c.rename = [](int, const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       },
       "cannot put the new file in place: Invalid cross-device link"},
  };
  for (const WriteRoute& route : kRoutes) {
    for (const WriteFault& f : faults) {
      if (f.unnamed_only && route.refusal != 0) continue;
      SCOPED_TRACE(std::string(route.name) + ": " + f.name);
      const std::string path = Path("switch.conf");
      const std::string old_text = FormatConfiguration(ScrambledImage());
      // The old file is written anew for each case, so one case cannot be helped or spoiled by the
      // one before.
      Put(path, old_text);
      FileWriteCalls calls = SystemFileWriteCalls();
      // The replaced calls hold a reference to this counter, so it must live until the write has
      // returned.
      int state = 0;
      f.inject(calls, state);
      // The route is applied on top of the fault. With unnamed files refused, the first open fails
      // as the route says and the second, for the named file, meets the fault.
      const std::optional<FileError> error = WriteConfigurationFile(path, FactoryDefaultImage(), Along(route, calls));
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->file, path);
      EXPECT_THAT(error->reason, HasSubstr(f.reason));
      EXPECT_EQ(Contents(path), old_text);
      EXPECT_EQ(Names(), std::set<std::string>{"switch.conf"});
    }
  }
}

// A temporary name that another file already holds is passed over, both
// for the named file and for the name the unnamed one gets.
TEST_F(ConfigFileTest, TakenTemporaryNamesArePassedOver) {
  for (const WriteRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Put(Path("switch.conf"), "old");
    std::vector<std::string> taken;
    FileWriteCalls calls = SystemFileWriteCalls();
    const auto take = [&taken](const char* name) {
      // After three names the directory stops being hostile, and the write must then succeed with
      // the fourth.
      if (taken.size() == 3) return false;
      // The name is taken for real, with a file of its own, so that the test can see whether the
      // write overwrote or removed what it did not create.
      Put(name, "someone else's");
      taken.push_back(name);
      return true;
    };
    calls.open = [&take, real = calls.open](int dir_fd, const char* name, int flags, mode_t mode) {
      // O_EXCL marks the open that creates a file under a name. Opens of the directory and of an
      // unnamed file go straight to the real call.
      if ((flags & O_EXCL) != 0 && take(AtPath(dir_fd, name).c_str())) {
        errno = EEXIST;
        return -1;
      }
      return real(dir_fd, name, flags, mode);
    };
    // On the unnamed route the name first appears here, so this is where it can be found taken.
    calls.link = [&take, real = calls.link](const char* existing, int dir_fd, const char* name) {
      if (take(AtPath(dir_fd, name).c_str())) {
        errno = EEXIST;
        return -1;
      }
      return real(existing, dir_fd, name);
    };
    ASSERT_EQ(WriteConfigurationFile(Path("switch.conf"), FactoryDefaultImage(), Along(route, calls)), std::nullopt);
    EXPECT_EQ(Contents(Path("switch.conf")), DefaultText());
    ASSERT_EQ(taken.size(), 3u);
    for (const std::string& name : taken) {
      EXPECT_EQ(Contents(name), "someone else's");
      // The planted files are removed after the check, so that what Names still lists was left by
      // the write.
      fs::remove(name);
    }
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), 3u) << "the same name tried twice";
    EXPECT_EQ(Names(), std::set<std::string>{"switch.conf"});
  }
}

TEST_F(ConfigFileTest, ShortAndInterruptedWritesAreCarriedOn) {
  FileWriteCalls calls = SystemFileWriteCalls();
  int call = 0;
  calls.write = [&call](int fd, const void* data, std::size_t size) -> ssize_t {
    // Calls 0, 3, 6 and so on are interrupted before anything is written, and the others take at
    // most 1000 bytes. The writer must repeat the former and go on after the latter from where
    // they stopped.
    if (call++ % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, data, std::min<std::size_t>(size, 1000));
  };
  ASSERT_EQ(WriteConfigurationFile(Path("switch.conf"), ScrambledImage(), calls), std::nullopt);
  EXPECT_EQ(Contents(Path("switch.conf")), FormatConfiguration(ScrambledImage()));
  // This shows that the text really went out in pieces. A text of 15000 bytes would need 15 writes
  // and, with the interruptions between them, 23 calls.
  EXPECT_GT(call, 20);
}

// Once the rename is done the new file is in place; a directory that does
// not reach the disk is still reported, since the rename may not survive a
// power failure.
TEST_F(ConfigFileTest, DirectorySyncFailureIsReportedWithTheNewFileInPlace) {
  for (const WriteRoute& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Put(Path("switch.conf"), "old");
    FileWriteCalls calls = SystemFileWriteCalls();
    int syncs = 0;
    calls.fsync = [&syncs](int fd) {
      // The first sync is for the new file and the second for its directory, so the failure comes
      // after the rename.
      if (++syncs == 2) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
    const std::optional<FileError> error =
        WriteConfigurationFile(Path("switch.conf"), FactoryDefaultImage(), Along(route, calls));
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->reason, HasSubstr("the new file is in place, but its directory could not be written to disk "
                                         "(Input/output error)"));
    // Exactly two syncs show that the file was synced before its directory and that the failed one
    // was not simply repeated.
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(Contents(Path("switch.conf")), DefaultText());
    EXPECT_EQ(Names(), std::set<std::string>{"switch.conf"});
  }
}

// The calls of one write in their order, with what the directory held at
// each: where unnamed files are offered, no new name appears before the
// text is written and synced.
class WriteSequence {
 public:
  // The replaced calls hold a pointer to this object, so it must outlive the write and must not be
  // copied or moved. `names` is asked again at each call and so reports the directory as it is at
  // that moment.
  WriteSequence(const WriteRoute& route, std::function<std::set<std::string>()> names) : names_(std::move(names)) {
    const FileWriteCalls real = SystemFileWriteCalls();
    calls_ = real;
    calls_.open = [this, real](int dir_fd, const char* p, int flags, mode_t mode) {
      // The unnamed open has to be tested first, because its flags also contain O_DIRECTORY and it
      // would otherwise be logged as an open of the directory.
      if (IsUnnamedOpen(flags)) {
        Log("open unnamed");
      } else if ((flags & O_DIRECTORY) != 0) {
        Log("open dir");
      } else {
        // A new name must be created by this very call: O_EXCL refuses one that exists already,
        // and O_NOFOLLOW keeps the open from going through a link.
        EXPECT_TRUE(flags & O_EXCL);
        EXPECT_TRUE(flags & O_NOFOLLOW);
        Log("open named");
        named_ = AtPath(dir_fd, p);
      }
      return real.open(dir_fd, p, flags, mode);
    };
    calls_.write = [this, real](int fd, const void* d, std::size_t n) {
      // Writes that follow each other are logged once, since their number depends on the size of
      // the text. Reading the last entry relies on an open having been logged before the first
      // write.
      if (log_.back().rfind("write", 0) != 0) Log("write");
      return real.write(fd, d, n);
    };
    calls_.fsync = [this, real](int fd) {
      Log("fsync");
      return real.fsync(fd);
    };
    calls_.close = [this, real](int fd) {
      Log("close");
      return real.close(fd);
    };
    calls_.link = [this, real](const char* existing, int dir_fd, const char* name) {
      Log("link");
      linked_from_ = existing;
      named_ = AtPath(dir_fd, name);
      return real.link(existing, dir_fd, name);
    };
    calls_.rename = [this, real](int dir_fd, const char* from, const char* to) {
      Log("rename");
      renamed_from_ = AtPath(dir_fd, from);
      renamed_to_ = AtPath(dir_fd, to);
      return real.rename(dir_fd, from, to);
    };
    // The route goes around the logging calls, so an unnamed open that it refuses is answered
    // before it gets here and does not appear in the log.
    calls_ = Along(route, calls_);
  }
  const FileWriteCalls& calls() const { return calls_; }
  // Each call, with the number of entries the directory held as it was
  // made: "write / 1".
  const std::vector<std::string>& log() const { return log_; }
  const std::string& named() const { return named_; }
  const std::string& linked_from() const { return linked_from_; }
  const std::string& renamed_from() const { return renamed_from_; }
  const std::string& renamed_to() const { return renamed_to_; }

 private:
  // The entry is made before the real call, so its number shows the directory as the call found
  // it. The name that a link creates is therefore first counted in the entry after it.
  void Log(const std::string& call) { log_.push_back(call + " / " + std::to_string(names_().size())); }

  std::function<std::set<std::string>()> names_;
  FileWriteCalls calls_;
  std::vector<std::string> log_;
  std::string named_, linked_from_, renamed_from_, renamed_to_;
};

TEST_F(ConfigFileTest, UnnamedNewFileGetsANameOnlyOnceItIsWholeAndSynced) {
  if (!UnnamedFilesOffered(dir_)) GTEST_SKIP() << dir_ << " is on a file system without unnamed files (O_TMPFILE)";
  Put(Path("switch.conf"), "old");
  WriteSequence sequence(kRoutes[0], [this] { return Names(); });
  ASSERT_EQ(WriteConfigurationFile(Path("switch.conf"), FactoryDefaultImage(), sequence.calls()), std::nullopt);
  // The count stays at 1, the old file, until the text is written and synced. The link adds the
  // temporary name, which makes 2, and the rename puts it over the old file and brings it back to
  // 1. The last three entries open, sync and close the directory.
  EXPECT_EQ(sequence.log(), (std::vector<std::string>{"open unnamed / 1", "write / 1", "fsync / 1", "link / 1",
                                                     "close / 2", "rename / 2", "open dir / 1", "fsync / 1",
                                                     "close / 1"}));
  // An unnamed file can be given a name through its descriptor's entry under /proc. That entry
  // goes with the descriptor, so the link has to come before the close.
  EXPECT_EQ(sequence.linked_from().rfind("/proc/self/fd/", 0), 0u) << sequence.linked_from();
  EXPECT_EQ(fs::path(sequence.named()).parent_path(), dir_);
  // The name given by the link is the same one that the rename moves, and it lies in the target's
  // directory, as a rename cannot cross file systems.
  EXPECT_EQ(sequence.renamed_from(), sequence.named());
  EXPECT_EQ(sequence.renamed_to(), Path("switch.conf"));
  EXPECT_EQ(Contents(Path("switch.conf")), DefaultText());
}

TEST_F(ConfigFileTest, WithoutUnnamedFilesTheNewFileIsNamedBesideTheTarget) {
  Put(Path("switch.conf"), "old");
  WriteSequence sequence(kRoutes[1], [this] { return Names(); });
  ASSERT_EQ(WriteConfigurationFile(Path("switch.conf"), FactoryDefaultImage(), sequence.calls()), std::nullopt);
  // Here the temporary name exists from the open on, so the count is already 2 at the first write.
  // The order of sync, close and rename is the same as on the other route.
  EXPECT_EQ(sequence.log(), (std::vector<std::string>{"open named / 1", "write / 2", "fsync / 2", "close / 2",
                                                     "rename / 2", "open dir / 1", "fsync / 1", "close / 1"}));
  EXPECT_EQ(fs::path(sequence.named()).parent_path(), dir_);
  EXPECT_EQ(sequence.renamed_from(), sequence.named());
  EXPECT_EQ(sequence.renamed_to(), Path("switch.conf"));
  EXPECT_EQ(Contents(Path("switch.conf")), DefaultText());
}

// A process killed (SIGKILL, nothing runs after it) at a moment of the
// write: before the new file is named, the directory holds exactly what it
// held, whether the write replaced a file or made a new one. Each kill
// happens in a child; the parent looks at the directory afterwards.
TEST_F(ConfigFileTest, KilledBeforeTheNewFileIsNamedLeavesNothingBehind) {
  // A named new file would stay behind after a kill, since nothing runs to remove it. The promise
  // holds for unnamed files alone, so elsewhere the test is skipped.
  if (!UnnamedFilesOffered(dir_)) GTEST_SKIP() << dir_ << " is on a file system without unnamed files (O_TMPFILE)";
  struct KillPoint {
    const char* name;
    std::function<void(FileWriteCalls&)> inject;
  };
  // SIGKILL cannot be caught, so no destructor or handler of the child gets to tidy up.
  const auto die = [] { std::raise(SIGKILL); };
  const std::vector<KillPoint> points = {
      {"as soon as the new file is open",
       [die](FileWriteCalls& c) {
         c.open = [die, real = c.open](int dir_fd, const char* p, int flags, mode_t mode) {
           const int fd = real(dir_fd, p, flags, mode);
           // The kill comes after the real open, so the file exists by then. A plain open of the
           // directory is let through; the second condition is needed because the unnamed open
           // carries the directory bit as well.
           if ((flags & O_DIRECTORY) == 0 || IsUnnamedOpen(flags)) die();
           return fd;
         };
       }},
      {"half-way through the text",
       [die](FileWriteCalls& c) {
         c.write = [die, real = c.write](int fd, const void* data, std::size_t size) {
           // Half of the text is really written before the kill. The return value after it is
           // there for the compiler, as the process does not get that far.
           real(fd, data, size / 2);
           die();
           return ssize_t{-1};
         };
       }},
      {"once the text is on disk",
       [die](FileWriteCalls& c) {
         c.fsync = [die, real = c.fsync](int fd) {
           real(fd);
           die();
           return -1;
         };
       }},
      {"as the new file is to be named",
       [die](FileWriteCalls& c) {
         // The real link is not called, so this is the last moment at which the whole, synced file
         // still has no name.
         c.link = [die](const char*, int, const char*) {
           die();
           return -1;
         };
       }},
  };
  const std::string old_text = FormatConfiguration(ScrambledImage());
  for (const KillPoint& point : points) {
    for (const bool replace : {true, false}) {
      SCOPED_TRACE(std::string(point.name) + (replace ? ", replacing a file" : ", writing a new file"));
      // This clears what the previous round left, so that the round for a new file starts from an
      // empty directory.
      fs::remove(Path("switch.conf"));
      if (replace) Put(Path("switch.conf"), old_text);
      FileWriteCalls calls = SystemFileWriteCalls();
      point.inject(calls);
      // The write runs in a child process. If it got to the end without meeting the kill, the
      // child would not die by the signal and the check would fail. The kernel frees the unnamed
      // file once the child's descriptor is gone.
      EXPECT_EXIT(WriteConfigurationFile(Path("switch.conf"), FactoryDefaultImage(), calls),
                  ::testing::KilledBySignal(SIGKILL), "");
      if (replace) {
        EXPECT_EQ(Names(), std::set<std::string>{"switch.conf"});
        EXPECT_EQ(Contents(Path("switch.conf")), old_text);
      } else {
        EXPECT_EQ(Names(), std::set<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace core
