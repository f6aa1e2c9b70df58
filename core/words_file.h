// The settings file in words: the switch's settings as a technician writes
// them by hand, in TOML, with the screens' own words as values.
//
//   format = "trebo-utility-settings 1"
//   # Switch at the north rack
//   [port.3]
//   link = "100M/Half"
//   flow-control = false
//   qos = "1"
//
//   [vlan]
//   enabled = true
//   port.1.members = [1, 2, 3, 25]
//
//   [trunk.0]
//   ports = "Port 1, 2, 13, and 14"
//
// The first line that is not blank or a comment is the format line,
// `format = "trebo-utility-settings 1"`: the content, not the file's name,
// tells a settings file from a configuration file (whose first such line is
// `trebo-utility-configuration 1`). Everything else is optional; a setting
// the file does not name is taken from a base when the file is applied.
//
// The settings, each under the table of what it belongs to:
//   [port.N], N the front-panel label 1..26 ("Port N" on the screens):
//     link = "10M/Half" | "100M/Half" | "100M/Full"   ports 1..24 (Link Speed)
//     duplex = "Half" | "Full"                          ports 25, 26 (Duplex Mode)
//     flow-control = true | false                       every port (Flow Control)
//     qos = "0" | "1"                                   ports 1..24 (QoS Opt.)
//     qos-enable = true | false                         ports 25, 26 (the Enable box of Giga QoS Opt.)
//   [vlan]:
//     enabled = true | false                            Activate Port Based VLAN
//     port.N.members = [labels]                         the group of origin port N: the ports it sends to,
//                                                       N itself among them
//   [trunk.G], G the group 0 or 1 (Trunk Group G):
//     ports = "None" | "Port 1 and 13" | "Port 1, 2, and 13" | "Port 1, 2, 13, and 14"   group 0
//     ports = "None" | "Port 3 and 15" | "Port 3, 4, 15, and 16"                         group 1
//   [registers]:
//     0x325 = 0x08                                      a register's value, by address
//
// [registers] is there for what no screen shows: the registers no screen
// edits and the bits of screen registers that no setting above names, so
// that a file can say everything a configuration file says and the two give
// the same image byte for byte. A register entry gives the bits that no
// setting of the same file names; a named setting always wins over it, so
// editing a word is never undone by a register line below it. The checksum
// register 0x60B is never given: the program computes it.
//
// Applying a file goes as the screens go: every setting through the
// screens' own operations (SetPortLinkMode, SetPortMap3Qos, SetGroupMember,
// ...), in this order: the ports by label, VLAN on or off (off puts every
// port back into every group, as the dialog does), the groups by origin,
// the trunk groups; then the registers; then the checksum.
//
// Loading is strict: an unknown key, a value that is not one of the words,
// a wrong type, a port or trunk group that does not exist, a gigabit setting
// on a 10/100 port or the reverse, a group that leaves out its own origin
// port, a port listed twice in a group, a key given twice, a register the
// switch does not keep: each refuses the whole file with its own reason and
// the file, line and column where the file says it. Comments, CR LF line
// ends and a UTF-8 byte-order mark are fine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/port_settings.h"
#include "core/register_image.h"
#include "core/switching.h"

namespace core {

inline constexpr int kSettingsFormatVersion = 1;
inline constexpr const char* kSettingsFormatWord = "trebo-utility-settings";
inline constexpr int kFrontPanelPorts = 26;  // "Port 1" to "Port 26"

// The two kinds of file the program reads and writes.
enum class FileFormat : std::uint8_t {
  kRegisters,  // the configuration file: every register in hexadecimal
  kWords,      // the settings file in words
};

// kWords when the first line that is not blank or a comment (after a
// byte-order mark) sets `format`, else kRegisters: any other text is for the
// configuration file's parser to take or refuse.
FileFormat FileFormatOf(std::string_view text);

// Why a settings file was refused.
struct WordsError {
  std::string file;
  int line = 0;    // 1-based; 0 = the file as a whole
  int column = 0;  // 1-based; 0 = the line as a whole
  std::string reason;
  // "FILE:LINE:COLUMN: reason", "FILE:LINE: reason" or "FILE: reason".
  std::string Text() const;
  bool operator==(const WordsError&) const = default;
};

// The settings of one port that a file names.
struct PortWords {
  std::optional<LinkMode> link;        // ports 1..24
  std::optional<DuplexMode> duplex;    // ports 25, 26
  std::optional<bool> flow_control;    // true: flow control on
  std::optional<QosOption> qos;        // "QoS Opt." of ports 1..24; the "Enable" box of 25, 26 (Qos1: ticked)
  bool operator==(const PortWords&) const = default;
};

// Every setting a settings file names, and nothing it does not.
struct WordsFile {
  std::array<PortWords, kFrontPanelPorts> ports{};  // by label - 1
  std::optional<bool> vlan_enabled;
  // By origin label - 1: the member labels, ascending, the origin among them.
  std::array<std::optional<std::vector<int>>, kFrontPanelPorts> members{};
  std::array<std::optional<int>, kTrunkGroups> trunks{};  // the TrunkChoice of each group
  std::vector<std::pair<int, std::uint8_t>> registers;     // (row, value), in row order
  bool operator==(const WordsFile&) const = default;
};

// Parses a whole settings file into `words`; on any fault `words` is left
// as it was and the fault that comes first in the file is returned.
std::optional<WordsError> ParseWords(std::string_view text, const std::string& file_name, WordsFile& words);

// `base` with the file's settings applied as the screens apply them, its
// registers on the bits no setting of the file names, the spare rows 0 and
// the checksum computed. Addresses come from the address table. For a merge the base is
// what the switch holds; to replace, the factory defaults.
RegisterImage ApplyWords(const WordsFile& words, const RegisterImage& base);

// The complete settings file of `image`: every setting of every screen, and
// in [registers] every register where the settings alone, applied onto the
// factory defaults, would not give the image. A setting whose value no word
// stands for (Link Speed 10M/Full, a group without its own port, trunk code
// 10 of group 1, a QoS field no option writes) is left to [registers], with
// a comment that says so. Deterministic: the same image gives the same text.
// Applied onto the factory defaults or onto `image` itself it gives
// `image`'s values of rows 0..252 back byte for byte; onto any other base it
// gives every screen's setting and every register it names.
std::string FormatWords(const RegisterImage& image);

// The settings `image` shows, every one named, before FormatWords leaves out
// those its words cannot describe.
WordsFile WordsOf(const RegisterImage& image);

}  // namespace core
