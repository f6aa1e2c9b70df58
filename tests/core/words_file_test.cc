// The settings file in words: hand-written files and the registers they
// give on a base (merge and replace), every refusal with its exact message
// and place, telling the two formats apart, and the complete file of an
// image, which gives that image back byte for byte as its configuration
// file does.
#include "core/words_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/config_file.h"
#include "core/port_settings.h"
#include "core/register_image.h"
#include "core/settings_words.h"
#include "core/switching.h"

namespace core {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace, so this stands outside the one below. With it a failed check on a WordsError prints
// its text and not its raw bytes.
void PrintTo(const WordsError& error, std::ostream* os) { *os << error.Text(); }

namespace {

using ::testing::HasSubstr;

constexpr const char* kHead = "format = \"trebo-utility-settings 1\"\n";

// An image is indexed by row, not by address, so the address is turned into its row first. The
// reference lets a case write in place or OR a bit in. The checksum is not touched, so callers
// store it again afterwards, through Settled or StoreChecksum.
std::uint8_t& Reg(RegisterImage& image, std::uint16_t address) { return image[RowOfRegister(address)].value; }

// The rows where two images differ, as "0x008: 0xC0 -> 0xC2", so that a
// failure names the registers and not 256 rows.
std::vector<std::string> Differences(const RegisterImage& a, const RegisterImage& b) {
  std::vector<std::string> out;
  for (int row = 0; row < kRegisterRows; ++row) {
    if (a[row] == b[row]) continue;
    // std::to_string gives decimal, and the value is widened to int, so it prints as a number and
    // not as a character. Register 0x008 going from 0xC0 to 0xC2 ends as "(8): 192 -> 194".
    out.push_back("row " + std::to_string(row) + " (" + std::to_string(a[row].address) + "): " +
                  std::to_string(a[row].value) + " -> " + std::to_string(b[row].value));
  }
  return out;
}

// An image as ApplyWords gives one: spare rows 0, the checksum stored.
RegisterImage Settled(RegisterImage image) {
  // The image is a copy, so the caller's own stays as it was. StoreChecksum comes last because it
  // must see the final values; a register changed after this call leaves the stored checksum
  // stale.
  image[kSpareRowA].value = 0;
  image[kSpareRowB].value = 0;
  image.StoreChecksum();
  return image;
}

WordsFile Parsed(const std::string& text) {
  WordsFile words;
  // The name f.toml is only a label: it is what stands before the line and column in every
  // expected message.
  const std::optional<WordsError> error = ParseWords(text, "f.toml", words);
  // The streamed text is evaluated only when the check fails, so error is not dereferenced when it
  // is empty. EXPECT does not stop the test: after a failed parse the caller goes on with words as
  // ParseWords left it.
  EXPECT_FALSE(error) << error->Text() << "\n" << text;
  return words;
}

// A base that differs from the factory defaults where the cases look: port 5
// at 10M/Half, port 7's group without port 1, trunk group 0 at code 10 with
// its high bits set, a register no screen shows.
RegisterImage CustomBase() {
  RegisterImage image = FactoryDefaultImage();
  // Each change gives some case something to undo. With Port 5 at the factory's 100M/Full,
  // LinkBackTo100Full would pass even if the word were ignored; here it has to bring 0x010 back to
  // 0xC0.
  SetPortLinkMode(image, PortSlot(5), LinkMode::Mode10Half);
  SetGroupMember(image, PortSlot(7), PortSlot(1), false);
  // The low two bits hold the trunk code and the F above them is there to be kept or cleared:
  // "Port 1 and 13" must give 0xF1, while "None" must give 0x00.
  Reg(image, 0x203) = 0xF2;
  Reg(image, 0x325) = 0x5A;
  return Settled(image);
}

// The registers list has to be complete, since the test compares all rows and a register changed
// but not listed fails the case. The checksum is left out of it, because the test computes that
// itself.
struct ApplyCase {
  const char* name;
  std::string text;  // after the format line
  bool replace;      // onto the factory defaults, else onto CustomBase()
  std::vector<std::pair<std::uint16_t, std::uint8_t>> registers;  // what changes on the base
};

class WordsApplyTest : public ::testing::TestWithParam<ApplyCase> {};

// The expected image is built from the base and the case's list alone, without the parser, and
// then compared with what ParseWords and ApplyWords make of the text.
TEST_P(WordsApplyTest, GivesTheBaseWithExactlyTheScreensBits) {
  const ApplyCase& c = GetParam();
  // Both bases are settled because ApplyWords returns settled images; otherwise the spare rows or
  // the checksum could show up as differences that no case lists.
  const RegisterImage base = c.replace ? Settled(FactoryDefaultImage()) : CustomBase();
  RegisterImage expected = base;
  for (const auto& [address, value] : c.registers) Reg(expected, address) = value;
  expected.StoreChecksum();
  const RegisterImage got = ApplyWords(Parsed(kHead + c.text), base);
  // Comparing with an empty vector, and not testing for emptiness, makes GoogleTest print the
  // differing rows.
  EXPECT_EQ(Differences(expected, got), std::vector<std::string>{});
  EXPECT_EQ(got[ChecksumRow].value, got.ComputeChecksum()) << "the checksum is always computed";
}

// Addresses go by slot, not label: the link register is at 2 x slot and the four group registers
// start at 0x102 + 4 x slot. Port 7 is slot 12, hence 0x132. Members are slot bits: ports 1, 2 and
// 3 are slots 0, 2 and 4, giving 0x15, and in the fourth register bit 1 (Port 25) stays while bit
// 2 (Port 26) goes, giving 0xAB. ASettingWinsOverARegisterOfItsRow fixes the order: 0x0D is stored
// first, then 100M/Half clears bit 2 and sets bit 1, giving 0x0B with bits 0 and 3 kept.
INSTANTIATE_TEST_SUITE_P(
    HandWritten, WordsApplyTest,
    ::testing::Values(
        ApplyCase{"NothingButTheFormat", "", false, {}},
        ApplyCase{"LinkOfA10By100Port", "[port.3]\nlink = \"100M/Half\"\n", false, {{0x008, 0xC2}}},
        ApplyCase{"LinkOfPort13IsSlot1", "[port.13]\nlink = \"10M/Half\"\n", false, {{0x002, 0xC6}}},
        ApplyCase{"LinkBackTo100Full", "[port.5]\nlink = \"100M/Full\"\n", false, {{0x010, 0xC0}}},
        ApplyCase{"FlowControlOff", "[port.24]\nflow-control = false\n", false, {{0x02E, 0xC1}}},
        ApplyCase{"QosOfA10By100PortWritesBothCopies", "[port.13]\nqos = \"1\"\n", false,
                  {{0x003, 0x10}, {0x109, 0xBF}}},
        ApplyCase{"GigabitDuplexAndFlowControl", "[port.25]\nduplex = \"Half\"\nflow-control = false\n", false,
                  {{0x032, 0xC3}}},
        ApplyCase{"GigabitQosEnableWritesPortMap3Only", "[port.26]\nqos-enable = true\n", false, {{0x16D, 0xBF}}},
        ApplyCase{"TheIssuesExample",
                  "# Switch at the north rack\n[port.3]\nlink = \"100M/Half\"\nflow-control = false\nqos = \"1\"\n\n"
                  "[vlan]\nenabled = true\nport.1.members = [1, 2, 3, 25]\n\n[trunk.0]\nports = \"Port 1, 2, 13, and "
                  "14\"\n",
                  false,
                  {{0x008, 0xC3}, {0x009, 0x10}, {0x115, 0xBF}, {0x102, 0x15}, {0x103, 0x00}, {0x104, 0x00},
                   {0x105, 0xAB}, {0x203, 0xF3}}},
        ApplyCase{"VlanOffFillsEveryGroupAsTheDialogDoes", "[vlan]\nenabled = false\n", false,
                  {{0x170, 0x01}, {0x132, 0xFF}}},
        ApplyCase{"VlanOffThenAGroupGivesThatGroup", "[vlan]\nenabled = false\nport.7.members = [7]\n", false,
                  {{0x170, 0x01}, {0x132, 0x00}, {0x133, 0x10}, {0x134, 0x00}, {0x135, 0xA9}}},
        ApplyCase{"AGroupOfPorts25And26", "[vlan.port.26]\nmembers = [25, 26]\n", false,
                  {{0x16A, 0x00}, {0x16B, 0x00}, {0x16C, 0x00}}},
        ApplyCase{"TrunkNoneClearsTheWholeRegister", "[trunk.0]\nports = \"None\"\n", false, {{0x203, 0x00}}},
        ApplyCase{"TrunkKeepsTheHighBits", "[trunk.0]\nports = \"Port 1 and 13\"\n", false, {{0x203, 0xF1}}},
        ApplyCase{"TrunkGroup1", "[trunk.1]\nports = \"Port 3, 4, 15, and 16\"\n", false, {{0x20B, 0x03}}},
        ApplyCase{"ARegisterNoScreenShows", "[registers]\n0x325 = 0x08\n0x401 = 7\n", false,
                  {{0x325, 0x08}, {0x401, 0x07}}},
        ApplyCase{"ASettingWinsOverARegisterOfItsRow", "[port.1]\nlink = \"100M/Half\"\n[registers]\n0x000 = 0x0D\n",
                  false, {{0x000, 0x0B}}},
        ApplyCase{"ReplaceGivesEveryUnnamedSettingItsFactoryValue", "[port.3]\nlink = \"100M/Half\"\n", true,
                  {{0x008, 0xC2}}},
        ApplyCase{"CommentsEverywhere",
                  "# a comment\n[port.3] # the third port\nlink = \"100M/Half\" # half\n# flow-control = false\n",
                  false, {{0x008, 0xC2}}},
        ApplyCase{"DottedAndInlineTablesAreTheSame", "port.3.link = \"100M/Half\"\nport.4 = { flow-control = false }\n",
                  false, {{0x008, 0xC2}, {0x00C, 0xC1}}}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return std::string(info.param.name); });

TEST(WordsFileTest, CrLfAndAByteOrderMarkReadAsPlainLines) {
  const std::string plain = std::string(kHead) + "[port.3]\nlink = \"100M/Half\"\n";
  std::string crlf;
  // Each newline becomes a CR LF pair and every other character is copied, so the two texts differ
  // in their line ends alone and must parse to equal WordsFile values.
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const WordsFile want = Parsed(plain);
  EXPECT_EQ(Parsed(crlf), want);
  EXPECT_EQ(Parsed("\xEF\xBB\xBF" + crlf), want);
  // Positions count from the line's first character, the mark not among them.
  WordsFile words;
  // The mark is a literal of its own, joined at run time. A hex escape takes in every hex digit
  // after it, so written straight before "format" it would swallow the f. The format line ends in
  // LF and the rest in CR LF, so mixed line ends are covered too.
  const std::optional<WordsError> error =
      ParseWords("\xEF\xBB\xBF" + std::string(kHead) + "[port.3]\r\nlink = \"x\"\r\n", "f.toml", words);
  // ASSERT and not EXPECT, because the next line dereferences error.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Text(), "f.toml:3:8: link = \"x\": use one of 10M/Half, 100M/Half, 100M/Full");
}

// The message is compared whole, as file:line:column: reason, so a change of wording in the parser
// has to be made here as well.
struct RefusalCase {
  const char* name;
  std::string text;  // the whole file
  std::string message;
};

class WordsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Two promises are checked: the exact message, and that a refused parse leaves the caller's
// WordsFile as it was, with nothing of the file half applied.
TEST_P(WordsRefusalTest, RefusesTheWholeFileWithItsReasonAndPlace) {
  const RefusalCase& c = GetParam();
  WordsFile words;
  words.vlan_enabled = false;  // a mark that a refused parse must leave alone
  // The copy is taken after the mark is set, so a parser that reset its output before failing
  // would be caught as well as one that filled it in part.
  const WordsFile before = words;
  const std::optional<WordsError> error = ParseWords(c.text, "f.toml", words);
  ASSERT_TRUE(error) << c.text;
  EXPECT_EQ(error->Text(), c.message);
  EXPECT_EQ(words, before);
}

std::string File(const std::string& body) { return kHead + body; }

INSTANTIATE_TEST_SUITE_P(
    EachFault, WordsRefusalTest,
    ::testing::Values(
        RefusalCase{"AMisspeltLink", File("[port.3]\nlink = \"100M/Ful\"\n"),
                    "f.toml:3:8: link = \"100M/Ful\": use one of 10M/Half, 100M/Half, 100M/Full"},
        RefusalCase{"ALinkInTheWrongType", File("[port.3]\nlink = 100\n"),
                    "f.toml:3:8: link = 100: give the word in quotes; use one of 10M/Half, 100M/Half, 100M/Full"},
        RefusalCase{"AQosOptionAsANumber", File("[port.3]\nqos = 1\n"),
                    "f.toml:3:7: qos = 1: give the word in quotes; use one of 0, 1"},
        RefusalCase{"AQosOptionNotOffered", File("[port.3]\nqos = \"2\"\n"),
                    "f.toml:3:7: qos = \"2\": use one of 0, 1"},
        RefusalCase{"FlowControlInWords", File("[port.3]\nflow-control = \"on\"\n"),
                    "f.toml:3:16: flow-control = \"on\": use true or false"},
        RefusalCase{"ADuplexNotOffered", File("[port.26]\nduplex = \"half\"\n"),
                    "f.toml:3:10: duplex = \"half\": use one of Half, Full"},
        RefusalCase{"APortThatDoesNotExist", File("[port.27]\nlink = \"100M/Half\"\n"),
                    "f.toml:2:7: there is no port 27; the ports are 1 to 26"},
        RefusalCase{"PortZero", File("[port.0]\nlink = \"100M/Half\"\n"),
                    "f.toml:2:7: there is no port 0; the ports are 1 to 26"},
        RefusalCase{"APortWithALeadingZero", File("[port.03]\nlink = \"100M/Half\"\n"),
                    "f.toml:2:7: there is no port 03; the ports are 1 to 26"},
        RefusalCase{"DuplexOnA10By100Port", File("[port.3]\nduplex = \"Half\"\n"),
                    "f.toml:3:1: Port 3 is a 10/100 port: duplex is for the gigabit ports 25 and 26; Port 3 has link "
                    "(10M/Half, 100M/Half, 100M/Full)"},
        RefusalCase{"QosEnableOnA10By100Port", File("[port.12]\nqos-enable = true\n"),
                    "f.toml:3:1: Port 12 is a 10/100 port: qos-enable is for the gigabit ports 25 and 26; Port 12 has "
                    "qos = \"0\" or \"1\""},
        RefusalCase{"LinkOnAGigabitPort", File("[port.25]\nlink = \"100M/Full\"\n"),
                    "f.toml:3:1: Port 25 is a gigabit port: it has duplex (Half, Full), not link"},
        RefusalCase{"QosOnAGigabitPort", File("[port.26]\nqos = \"1\"\n"),
                    "f.toml:3:1: Port 26 is a gigabit port: its QoS is qos-enable = true or false, not qos"},
        RefusalCase{"AnUnknownPortSetting", File("[port.3]\nspeed = \"100M\"\n"),
                    "f.toml:3:1: unknown setting speed: Port 3 has link, flow-control and qos"},
        RefusalCase{"AnUnknownGigabitSetting", File("[port.25]\nlink-speed = \"1G\"\n"),
                    "f.toml:3:1: unknown setting link-speed: Port 25 has duplex, flow-control and qos-enable"},
        RefusalCase{"AnUnknownTopLevelKey", File("[ports.3]\nlink = \"100M/Half\"\n"),
                    "f.toml:2:2: unknown key ports: a settings file has format, [port.N], [vlan], [trunk.N] and "
                    "[registers]"},
        RefusalCase{"APortThatIsNoTable", File("port = 3\n"),
                    "f.toml:2:1: port = 3: give it as a table, [port.N], N a port's label 1 to 26"},
        RefusalCase{"APortGivenAValue", File("port.3 = \"100M/Half\"\n"),
                    "f.toml:2:6: port.3 = \"100M/Half\": give it as a table, [port.3]"},
        RefusalCase{"AGroupThatLeavesOutItsOrigin", File("[vlan]\nport.1.members = [2, 3]\n"),
                    "f.toml:3:18: port.1.members = [2, 3]: leaves out Port 1 itself; a port always stays in its own "
                    "group, so add 1"},
        RefusalCase{"AnEmptyGroup", File("[vlan]\nport.26.members = []\n"),
                    "f.toml:3:19: port.26.members = []: leaves out Port 26 itself; a port always stays in its own "
                    "group, so add 26"},
        RefusalCase{"AMemberThatDoesNotExist", File("[vlan]\nport.1.members = [1, 27]\n"),
                    "f.toml:3:22: port.1.members = [1, 27]: there is no port 27; the ports are 1 to 26"},
        RefusalCase{"AMemberListedTwice", File("[vlan]\nport.1.members = [1, 2, 2]\n"),
                    "f.toml:3:25: port.1.members = [1, 2, 2]: port 2 is listed twice"},
        RefusalCase{"MembersAsText", File("[vlan]\nport.1.members = \"1-4\"\n"),
                    "f.toml:3:18: port.1.members = \"1-4\": list the member ports by label, like [1, 2, 13]"},
        RefusalCase{"AGroupOfAnOriginThatDoesNotExist", File("[vlan]\nport.30.members = [30]\n"),
                    "f.toml:3:6: there is no port 30; the ports are 1 to 26"},
        RefusalCase{"AnUnknownVlanKey", File("[vlan]\nactive = true\n"),
                    "f.toml:3:1: unknown key active: [vlan] has enabled and port.N.members"},
        RefusalCase{"VlanEnabledAsANumber", File("[vlan]\nenabled = 1\n"),
                    "f.toml:3:11: enabled = 1: use true or false"},
        RefusalCase{"ATrunkGroupThatDoesNotExist", File("[trunk.2]\nports = \"None\"\n"),
                    "f.toml:2:8: there is no trunk group 2; the groups are 0 and 1"},
        RefusalCase{"ATrunkOfTheOtherGroup", File("[trunk.1]\nports = \"Port 1 and 13\"\n"),
                    "f.toml:3:9: ports = \"Port 1 and 13\": use one of None, \"Port 3 and 15\", \"Port 3, 4, 15, and "
                    "16\""},
        RefusalCase{"AnUnknownTrunkSetting", File("[trunk.0]\nport = \"None\"\n"),
                    "f.toml:3:1: unknown setting port: a trunk group has ports"},
        RefusalCase{"TheChecksumRegister", File("[registers]\n0x60B = 0x90\n"),
                    "f.toml:3:1: 0x60B is the checksum, which the program computes; leave it out"},
        RefusalCase{"TheCommitRegister", File("[registers]\n0xF00 = 0x01\n"),
                    "f.toml:3:1: the switch keeps no register 0xF00 among its settings; give a register as 0x and its "
                    "address, like 0x325"},
        RefusalCase{"ARegisterByName", File("[registers]\nport1 = 0x01\n"),
                    "f.toml:3:1: the switch keeps no register port1 among its settings; give a register as 0x and its "
                    "address, like 0x325"},
        RefusalCase{"ARegisterValueTooLarge", File("[registers]\n0x325 = 0x100\n"),
                    "f.toml:3:9: 0x325 = 0x100: give the value as a number 0x00 to 0xFF"},
        RefusalCase{"ARegisterValueInQuotes", File("[registers]\n0x325 = \"0x08\"\n"),
                    "f.toml:3:9: 0x325 = \"0x08\": give the value as a number 0x00 to 0xFF"},
        RefusalCase{"AKeyGivenTwice", File("[port.3]\nlink = \"100M/Half\"\nlink = \"10M/Half\"\n"),
                    "f.toml:4:8: link is given twice; name each setting and each table once"},
        RefusalCase{"ATableGivenTwice", File("[port.3]\nlink = \"100M/Half\"\n[port.3]\nqos = \"1\"\n"),
                    "f.toml:4:1: port.3 is given twice; name each setting and each table once"},
        RefusalCase{"NotToml", File("[port.3]\nlink = 100M/Half\n"),
                    "f.toml:3:11: not readable as TOML: expected digit, saw 'M'"},
        RefusalCase{"NoFormatLine", "[port.3]\nlink = \"100M/Half\"\n",
                    "f.toml: no format line: a settings file starts with format = \"trebo-utility-settings 1\""},
        RefusalCase{"ANewerFormat", "format = \"trebo-utility-settings 2\"\n",
                    "f.toml:1:10: format = \"trebo-utility-settings 2\": a version this program does not read; it "
                    "reads trebo-utility-settings 1"},
        RefusalCase{"AnotherFormat", "format = \"ini\"\n",
                    "f.toml:1:10: format = \"ini\": a settings file says format = \"trebo-utility-settings 1\""},
        RefusalCase{"TheFaultThatComesFirstInTheFile",
                    File("[trunk.0]\nports = \"Port 1\"\n[port.3]\nlink = \"fast\"\n"),
                    "f.toml:3:9: ports = \"Port 1\": use one of None, \"Port 1 and 13\", \"Port 1, 2, and 13\", "
                    "\"Port 1, 2, 13, and 14\""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// What decides is the first thing in the text that is neither blank nor a comment: if it is the
// key format, the file is in words, and in the cases here anything else counts as a register file.
TEST(WordsFileTest, TheFormatIsToldByTheContentAndNotByTheName) {
  EXPECT_EQ(FileFormatOf(kHead), FileFormat::kWords);
  // A byte order mark, a comment, an empty line, leading spaces and a missing space around the
  // equals sign must all be passed over. The hex escape ends at the # here, as that is no hex
  // digit.
  EXPECT_EQ(FileFormatOf("\xEF\xBB\xBF# settings\r\n\r\n  format=\"trebo-utility-settings 1\"\r\n"),
            FileFormat::kWords);
  EXPECT_EQ(FileFormatOf("# a note\nformat = \"something else\"\n"), FileFormat::kWords)
      << "a words file with a wrong format is refused by the words parser, with the reason";
  EXPECT_EQ(FileFormatOf(FormatConfiguration(FactoryDefaultImage())), FileFormat::kRegisters);
  // A format line inside a comment does not count; the first real line is the register file's own
  // heading.
  EXPECT_EQ(FileFormatOf("# format = \"trebo-utility-settings 1\"\ntrebo-utility-configuration 1\n"),
            FileFormat::kRegisters);
  EXPECT_EQ(FileFormatOf("\"format\" = \"trebo-utility-settings 1\"\n"), FileFormat::kWords) << "a quoted key";
  // The key must match whole: formats begins with format but is another key.
  EXPECT_EQ(FileFormatOf("formats = 1\n"), FileFormat::kRegisters);
  EXPECT_EQ(FileFormatOf("[port.3]\nformat = \"trebo-utility-settings 1\"\n"), FileFormat::kRegisters)
      << "the format line comes first";
  // Empty text has no format key, so it falls to the register format and is left to that parser.
  EXPECT_EQ(FileFormatOf(""), FileFormat::kRegisters);
  EXPECT_EQ(FileFormatOf(FormatWords(FactoryDefaultImage())), FileFormat::kWords);
}

// ------------------------------------------------------------ the written file

// Images to write and read back: the factory defaults, one with a change of
// every kind the screens make, and one with values no word stands for.
RegisterImage EveryScreenChange() {
  RegisterImage image = FactoryDefaultImage();
  SetPortLinkMode(image, PortSlot(3), LinkMode::Mode100Half);
  SetPortLinkMode(image, PortSlot(24), LinkMode::Mode10Half);
  SetPortDuplexMode(image, PortSlot(25), DuplexMode::DuplexHalf);
  DisablePortFlowControl(image, PortSlot(13));
  DisablePortFlowControl(image, PortSlot(26));
  // A 10/100 port keeps its QoS in two registers, as the apply case for Port 13 shows with 0x003
  // and 0x109, so Port 7 gets both. Port 25 is a gigabit port and gets the PortMap3 one only.
  SetPortCtrlBQos(image, PortSlot(7), QosOption::Qos1);
  SetPortMap3Qos(image, PortSlot(7), QosOption::Qos1);
  SetPortMap3Qos(image, PortSlot(25), QosOption::Qos1);
  // The labels are picked to fall in different registers of Port 1's group: ports 2 and 13 are
  // slots 2 and 1, taking the first register from 0xFF to 0xF9, and Port 26 is a bit of the
  // fourth.
  for (int label : {2, 13, 26}) SetGroupMember(image, PortSlot(1), PortSlot(label), false);
  ApplyTrunkChoice(image, 0, 2);
  ApplyTrunkChoice(image, 1, 1);
  // No screen shows this register, so the written file can carry its value only under [registers].
  Reg(image, 0x325) = 0x77;
  return Settled(image);
}

RegisterImage ValuesNoWordStandsFor() {
  // Starting from the screen changes gives a file that mixes words and registers. The write to
  // 0x20B below replaces the choice made there for trunk group 1.
  RegisterImage image = EveryScreenChange();
  Reg(image, 0x000) = 0xC4;   // Port 1: 10 Mbit/s full duplex, no Link Speed entry
  // OR and not assignment, so Port 2's own settings stay: 0xC0 becomes 0xC8. A later test looks
  // for that number beside Port 2's words.
  Reg(image, 0x004) |= 0x08;  // Port 2: a bit of Link Setup's row that no screen shows
  Reg(image, 0x119) = 0x9F;   // Port 15: QoS field 011, which no option writes
  Reg(image, 0x00F) = 0x30;   // Port 16: PortCtrlB code 0x30, no option's
  Reg(image, 0x20B) = 0x02;   // trunk group 1: code 10, which the dialog shows as None
  // ParseWords refuses a members list that leaves out its own port, so this group can be written
  // only as its four registers.
  SetGroupMember(image, PortSlot(9), PortSlot(9), false);  // Port 9 not in its own group
  Reg(image, 0x162) = 0x12;   // slot 24's group, which no port has
  return Settled(image);
}

RegisterImage VlanOffWithGroups() {
  RegisterImage image = FactoryDefaultImage();
  SwitchPortBasedVlanOff(image);
  // The words enabled = false fill every group when applied, so Port 4's group, now without Port
  // 5, comes back only if the file names it as well.
  SetGroupMember(image, PortSlot(4), PortSlot(5), false);
  return Settled(image);
}

RegisterImage RandomImage(std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a seed, so a seed named in a failure gives the
  // same image on every platform.
  std::mt19937 random(seed);
  RegisterImage image = ImageWithAddresses();
  // The cast keeps the low 8 bits of each number. Addresses come from ImageWithAddresses and stay;
  // Settled then replaces whatever landed in the spare rows and the checksum.
  for (int row = 0; row <= kLastRegisterRow; ++row) image[row].value = static_cast<std::uint8_t>(random());
  return Settled(image);
}

// A configuration file's image of the same settings.
RegisterImage ThroughTheRegisterFile(const RegisterImage& image) {
  RegisterImage parsed;
  // Writes the image as a register file and reads it back, which gives the words file something
  // independent to be measured against. A parse error fails the test but does not stop it.
  EXPECT_FALSE(ParseConfiguration(FormatConfiguration(image), "c.conf", parsed));
  return parsed;
}

// The image passed in must be settled: ApplyWords returns spare rows of 0 and a fresh checksum, so
// any other image would differ from its own round trip.
void ExpectRoundTrip(const RegisterImage& image) {
  const std::string text = FormatWords(image);
  const WordsFile words = Parsed(text);
  // The file must be complete for this to hold: a value that differs from the factory's and is
  // named neither in words nor under [registers] would show here as a difference.
  const RegisterImage onto_factory = ApplyWords(words, FactoryDefaultImage());
  EXPECT_EQ(Differences(ThroughTheRegisterFile(image), onto_factory), std::vector<std::string>{})
      << "the words file and the register file of one image give the same image\n" << text;
  EXPECT_EQ(Differences(image, ApplyWords(words, image)), std::vector<std::string>{})
      << "applied back onto the image it came from, it changes nothing";
  // The text is compared too, so that saving a file again after loading it does not change it.
  EXPECT_EQ(FormatWords(onto_factory), text) << "words -> image -> words gives the same text";
  // Onto a base of other values every screen's setting is the image's.
  const RegisterImage onto_other = ApplyWords(words, RandomImage(99));
  EXPECT_EQ(DescribeSettings(onto_other), DescribeSettings(image));
}

TEST(WordsFileTest, TheCompleteFileGivesItsImageBackByteForByte) {
  {
    // The braces end the trace with its block, so a failure inside ExpectRoundTrip carries the
    // label of its own image and not those of the earlier ones.
    SCOPED_TRACE("factory defaults");
    ExpectRoundTrip(Settled(FactoryDefaultImage()));
  }
  {
    SCOPED_TRACE("every kind of change");
    ExpectRoundTrip(EveryScreenChange());
  }
  {
    SCOPED_TRACE("values no word stands for");
    ExpectRoundTrip(ValuesNoWordStandsFor());
  }
  {
    SCOPED_TRACE("VLAN off with a group that is not full");
    ExpectRoundTrip(VlanOffWithGroups());
  }
}

// Any byte in any register, as a switch set by another program may hold.
TEST(WordsFileTest, AnyImageRoundTrips) {
  // The seeds are fixed and named in the trace, so a failing image can be made again with
  // RandomImage alone.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExpectRoundTrip(RandomImage(seed));
  }
}

TEST(WordsFileTest, TheFactoryFileNamesEverySettingInWordsAndNoRegister) {
  const std::string text = FormatWords(FactoryDefaultImage());
  // rfind with position 0 can match only at the very start, which makes this a starts-with test
  // without a search through the whole text.
  EXPECT_EQ(text.rfind(kHead, 0), 0u) << "the format line first";
  // Port 2 follows Port 1, so tables are in label order, not slot order, in which Port 13 would
  // come next. The blank line between two tables is part of the expected text.
  EXPECT_THAT(text, HasSubstr("[port.1]\nlink = \"100M/Full\"\nflow-control = true\nqos = \"0\"\n\n[port.2]\n"));
  EXPECT_THAT(text, HasSubstr("[port.25]\nduplex = \"Full\"\nflow-control = true\nqos-enable = false\n"));
  EXPECT_THAT(text, HasSubstr("[vlan]\nenabled = true\nport.1.members = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, "
                              "14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26]\n"));
  EXPECT_THAT(text, HasSubstr("[trunk.0]\nports = \"None\"\n\n[trunk.1]\nports = \"None\"\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[registers]")));
  EXPECT_EQ(text.back(), '\n');
  // Together with the check before it, this wants exactly one newline at the end.
  EXPECT_NE(text.substr(text.size() - 2), "\n\n") << "no blank line at the end";
}

TEST(WordsFileTest, AValueNoWordStandsForIsLeftToTheRegistersAndSaidSo) {
  const std::string text = FormatWords(ValuesNoWordStandsFor());
  // One register can be split between the two forms. 0xC4 matches no link word, but its bit 0 is
  // clear, so flow control is still written as true while the link is left to 0x000.
  EXPECT_THAT(text, HasSubstr("[port.1]\n# link: in [registers] (0x000), which holds a value no word of the screen "
                              "stands for\nflow-control = true\n"));
  EXPECT_THAT(text, HasSubstr("[port.15]\nlink = \"100M/Full\"\nflow-control = true\n# qos: in [registers]"));
  // Port 9 is slot 16, so its group starts at 0x102 + 4 x 16 = 0x142. All four registers are
  // named, although only the bit for Port 9 itself is unusual.
  EXPECT_THAT(text, HasSubstr("# port.9.members: in [registers] (0x142, 0x143, 0x144, 0x145), which hold a value"));
  EXPECT_THAT(text, HasSubstr("[trunk.1]\n# ports: in [registers] (0x20B)"));
  EXPECT_THAT(text, HasSubstr("\n0x000 = 0xC4\n"));
  EXPECT_THAT(text, HasSubstr("\n0x004 = 0xC8\n")) << "the bit no screen shows, beside Port 2's words";
  EXPECT_THAT(text, HasSubstr("\n0x162 = 0x12\n"));
  EXPECT_THAT(text, HasSubstr("\n0x325 = 0x77\n"));
  // A register listed for one stray bit does not cost the port its words. Both can stand in one
  // file because a setting in words wins over the register of its row.
  EXPECT_THAT(text, HasSubstr("[port.2]\nlink = \"100M/Full\"\n")) << "Port 2's settings still in words";
}

}  // namespace
}  // namespace core
