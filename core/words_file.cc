// The settings file in words: telling it from a configuration file, its
// strict parse, applying it onto a base, and the complete file of an image.
#include "core/words_file.h"

#include <algorithm>
#include <sstream>
#include <toml++/toml.h>

#include "core/hex.h"
#include "core/register_names.h"

namespace core {
namespace {

constexpr int kGigabitLabel = 25;  // labels 25 and 26 are the gigabit ports

// Tests only the lower bound, so the label must already be a front panel label from 1 to 26. The
// loops here and LabelOfKey see to that.
bool IsGigabitLabel(int label) { return label >= kGigabitLabel; }

// The one spelling of the format value: CheckFormat compares a file's value with it whole and
// FormatWords writes it. Raising kSettingsFormatVersion therefore makes the parser refuse files
// written before.
std::string FormatLine() { return std::string(kSettingsFormatWord) + " " + std::to_string(kSettingsFormatVersion); }

// In these three lists a word's position is the value of its enum: Port casts the index Choice
// returns to LinkMode, DuplexMode or QosOption, and FormatWords indexes the list with the enum to
// write the word. Their order must follow the enums, or reading and writing swap meanings.
constexpr std::array<const char*, kLinkModes> kLinkWords = {"10M/Half", "100M/Half", "100M/Full"};
constexpr std::array<const char*, kDuplexModes> kDuplexWords = {"Half", "Full"};
constexpr std::array<const char*, kQosOptions> kQosWords = {"0", "1"};

// A word of a list of choices as a message shows it: quoted when it has a
// blank or a comma, so that "Port 1, 2, and 13" reads as one choice.
std::string ChoiceText(const std::string& word) {
  // The quotes are for the message alone; Choice compares the file's value with the bare word.
  return word.find_first_of(" ,") == std::string::npos ? word : "\"" + word + "\"";
}

// A template because the choices come both as arrays of C strings and as the vector TrunkTexts
// builds. For kLinkWords it gives "use one of 10M/Half, 100M/Half, 100M/Full".
template <typename Words>
std::string OneOf(const Words& words) {
  std::string text = "use one of ";
  for (std::size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : ", ") + ChoiceText(words[i]);
  return text;
}

// Keeps the order of kTrunkOptionTable. Trunks stores a text's position in this list as the
// group's choice, and ApplyTrunkChoice and FindTrunkOption are later given that number, so sorting
// or dropping entries here would select another trunk.
std::vector<std::string> TrunkTexts(int group) {
  std::vector<std::string> texts;
  for (const TrunkOption& o : kTrunkOptionTable) {
    if (o.group == group) texts.emplace_back(o.text);
  }
  return texts;
}

// -------------------------------------------------------------- the parse

// A value as the file wrote it, for the message that refuses it.
std::string Shown(const toml::node& node) {
  if (const toml::value<std::string>* s = node.as_string()) return "\"" + s->get() + "\"";
  if (const toml::value<bool>* b = node.as_boolean()) return b->get() ? "true" : "false";
  if (const toml::array* a = node.as_array()) {
    std::string text = "[";
    // Elements go through Shown again, so an array is shown with its nested values in their own
    // form: [1, "a", true].
    for (std::size_t i = 0; i < a->size(); ++i) text += (i == 0 ? "" : ", ") + Shown(*a->get(i));
    return text + "]";
  }
  if (node.is_table()) return "a table";
  std::ostringstream out;
  // Strings, booleans, arrays and tables have returned above, so this prints what is left, the
  // numbers, dates and times, through toml++'s own stream operators.
  node.visit([&out](const auto& v) { out << v; });
  return out.str();
}

// A port's label from its key: "1" to "26" exactly; 0 for anything else.
int LabelOfKey(std::string_view key) {
  // Refusing a leading zero keeps one spelling for each port: "01" is not a second name for "1".
  // The limit of two characters also bounds the sum below at 99, and the last line turns 27 to 99
  // into 0.
  if (key.empty() || key.size() > 2 || key[0] == '0') return 0;
  int label = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    label = label * 10 + (c - '0');
  }
  return label <= kFrontPanelPorts ? label : 0;
}

// "0x325" (either case, one to three digits) to its address; -1 otherwise.
int AddressOfKey(std::string_view key) {
  // With the prefix, three to five characters leave one to three hex digits, so the result is at
  // most 0xFFF and fits the 16-bit cast in Registers.
  if (key.size() < 3 || key.size() > 5 || key[0] != '0' || (key[1] != 'x' && key[1] != 'X')) return -1;
  int address = 0;
  for (char c : key.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    // For "0x325" the address goes 3, then 3 * 16 + 2 = 50, then 50 * 16 + 5 = 805, which is
    // 0x325.
    address = address * 16 + digit;
  }
  return address;
}

// The parse of one file: it walks the TOML tables and keeps the fault that
// comes first in the file, so that the reason given is the one a reader
// meets first whatever order the tables are walked in.
class WordsParser {
 public:
  // Keeps a reference to the name, not a copy, so the string must outlive the parser. ParseWords
  // builds the parser and uses it within one expression.
  explicit WordsParser(const std::string& file) : file_(file) {}

  // Syntax errors and a missing format line return at once; all other faults go through Refuse
  // while the walk carries on, and the earliest is returned at the end. `out` is assigned only
  // when there was no fault, so a failed parse leaves the caller's WordsFile as it was.
  std::optional<WordsError> Parse(std::string_view text, WordsFile& out) {
    toml::table root;
    try {
      root = toml::parse(text, std::string_view(file_));
    } catch (const toml::parse_error& e) {
      return WordsError{file_, static_cast<int>(e.source().begin.line), static_cast<int>(e.source().begin.column),
                        SyntaxReason(std::string(e.description()))};
    }
    const toml::node* format = root.get("format");
    if (format == nullptr) {
      // Line and column 0 mean that there is no place to point at; WordsError::Text then prints
      // the file name and the reason alone.
      return WordsError{file_, 0, 0, "no format line: a settings file starts with format = \"" + FormatLine() + "\""};
    }
    // A wrong format value does not stop the walk: it is one more fault, and a fault nearer the
    // top of the file is still reported in its place.
    CheckFormat(*format);
    for (const auto& [key, node] : root) {
      const std::string_view name = key.str();
      if (name == "format") continue;
      if (name == "port") {
        WithTable(key, "port", node, "[port.N], N a port's label 1 to 26", [this](const toml::table& t) { Ports(t); });
      } else if (name == "vlan") {
        WithTable(key, "vlan", node, "[vlan]", [this](const toml::table& t) { Vlan(t); });
      } else if (name == "trunk") {
        WithTable(key, "trunk", node, "[trunk.0] and [trunk.1]", [this](const toml::table& t) { Trunks(t); });
      } else if (name == "registers") {
        WithTable(key, "registers", node, "[registers]", [this](const toml::table& t) { Registers(t); });
      } else {
        Refuse(key.source(), "unknown key " + std::string(name) +
                                 ": a settings file has format, [port.N], [vlan], [trunk.N] and [registers]");
      }
    }
    if (first_) return WordsError{file_, first_->line, first_->column, first_->reason};
    // The pairs sort by row first, so the registers reach ApplyWords in row order and not in the
    // order of their keys' text.
    std::sort(words_.registers.begin(), words_.registers.end());
    out = words_;
    return std::nullopt;
  }

 private:
  struct Fault {
    int line;
    int column;
    std::string reason;
  };

  void Refuse(const toml::source_region& at, std::string reason) {
    const int line = static_cast<int>(at.begin.line);
    const int column = static_cast<int>(at.begin.column);
    // Compares line first, then column: after a fault at 12:1, one at 3:8 takes its place, and a
    // later one at 3:20 is dropped. The comparison is strict, so of two faults at the same
    // position the one refused first stays.
    if (!first_ || std::pair(line, column) < std::pair(first_->line, first_->column)) {
      first_ = Fault{line, column, std::move(reason)};
    }
  }

  // toml++'s reason, in this program's words where it is one a hand-written
  // file meets: a key or a table given twice.
  static std::string SyntaxReason(const std::string& description) {
    // This hangs on the wording of toml++'s message and takes the text between its last two single
    // quotes as the name: a description ending in 'port.1' gives "port.1 is given twice". Without
    // a pair of quotes it says "a key". Should the library word it otherwise, the general reason
    // below is used.
    if (description.find("cannot redefine existing") != std::string::npos) {
      const std::size_t close = description.rfind('\'');
      const std::size_t open = close == std::string::npos || close == 0 ? std::string::npos
                                                                         : description.rfind('\'', close - 1);
      const std::string what = open == std::string::npos ? "a key" : description.substr(open + 1, close - open - 1);
      return what + " is given twice; name each setting and each table once";
    }
    const std::size_t colon = description.find(": ");
    // Cuts toml++'s lead-in up to the first ": " only when the description starts with it; any
    // other description is kept whole, so that a colon inside it costs no text.
    const bool prefixed = description.rfind("Error while parsing", 0) == 0 && colon != std::string::npos;
    return "not readable as TOML: " + (prefixed ? description.substr(colon + 2) : description);
  }

  // `each` on the table `node`, which `name` (the key as a message shows
  // it) must be.
  template <typename Each>
  void WithTable(const toml::key& key, const std::string& name, const toml::node& node, const std::string& expected,
                 Each each) {
    if (const toml::table* t = node.as_table()) {
      // Runs `each` before returning, which is why callers may pass lambdas that capture their
      // locals by reference.
      each(*t);
    } else {
      Refuse(key.source(), name + " = " + Shown(node) + ": give it as a table, " + expected);
    }
  }

  void CheckFormat(const toml::node& node) {
    const toml::value<std::string>* s = node.as_string();
    if (s != nullptr && s->get() == FormatLine()) return;
    const std::string prefix = std::string(kSettingsFormatWord) + " ";
    // The prefix ends in a blank, so the right word followed by another version gets the message
    // about versions, while a different word, or a value that is no string, gets the general one.
    if (s != nullptr && s->get().rfind(prefix, 0) == 0) {
      Refuse(node.source(), "format = " + Shown(node) + ": a version this program does not read; it reads " +
                                FormatLine());
    } else {
      Refuse(node.source(), "format = " + Shown(node) + ": a settings file says format = \"" + FormatLine() + "\"");
    }
  }

  // A string value that must be one of `words`: its index, or -1 (refused).
  template <typename Words>
  int Choice(const toml::key& key, const toml::node& node, const Words& words) {
    // The comparison is exact, case included: "100m/full" is refused. A value without quotes, such
    // as qos = 1, is refused too, with a hint to quote it. The position reported is the value's,
    // not the key's.
    if (const toml::value<std::string>* s = node.as_string()) {
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (s->get() == words[i]) return static_cast<int>(i);
      }
      Refuse(node.source(), std::string(key.str()) + " = " + Shown(node) + ": " + OneOf(words));
    } else {
      Refuse(node.source(), std::string(key.str()) + " = " + Shown(node) + ": give the word in quotes; " +
                                OneOf(words));
    }
    return -1;
  }

  // An empty result means refused, which is different from false. Callers must test the optional
  // itself before they read the flag, or a plain false would be taken for a fault.
  std::optional<bool> Flag(const toml::key& key, const toml::node& node) {
    if (const toml::value<bool>* b = node.as_boolean()) return b->get();
    Refuse(node.source(), std::string(key.str()) + " = " + Shown(node) + ": use true or false");
    return std::nullopt;
  }

  void Ports(const toml::table& ports) {
    for (const auto& [key, node] : ports) {
      const int label = LabelOfKey(key.str());
      if (label == 0) {
        Refuse(key.source(), "there is no port " + std::string(key.str()) + "; the ports are 1 to 26");
        // Goes on with the other ports after a bad label, because toml++ walks a table by key and
        // not by place in the file: a fault met later may stand earlier in the text.
        continue;
      }
      const std::string name = "port." + std::to_string(label);
      WithTable(key, name, node, "[" + name + "]", [&](const toml::table& t) { Port(label, t); });
    }
  }

  void Port(int label, const toml::table& settings) {
    PortWords& port = words_.ports[static_cast<std::size_t>(label - 1)];
    const bool gigabit = IsGigabitLabel(label);
    const std::string name = "Port " + std::to_string(label);
    for (const auto& [key, node] : settings) {
      const std::string_view k = key.str();
      // The pairs of a key and the right kind of port come first. The bare tests for link, qos,
      // duplex and qos-enable further down are thus reached only for the wrong kind of port, and
      // say what that port has instead. Moving them up would refuse valid files.
      if (k == "flow-control") {
        if (const std::optional<bool> on = Flag(key, node)) port.flow_control = on;
      } else if (k == "link" && !gigabit) {
        if (const int i = Choice(key, node, kLinkWords); i >= 0) port.link = static_cast<LinkMode>(i);
      } else if (k == "qos" && !gigabit) {
        if (const int i = Choice(key, node, kQosWords); i >= 0) port.qos = static_cast<QosOption>(i);
      } else if (k == "duplex" && gigabit) {
        if (const int i = Choice(key, node, kDuplexWords); i >= 0) port.duplex = static_cast<DuplexMode>(i);
      } else if (k == "qos-enable" && gigabit) {
        // Both spellings of QoS end in the same field: true is Qos1 and false is Qos0. FormatWords
        // turns it back into true or false for ports 25 and 26.
        if (const std::optional<bool> on = Flag(key, node)) port.qos = *on ? QosOption::Qos1 : QosOption::Qos0;
      } else if (k == "link") {
        Refuse(key.source(), name + " is a gigabit port: it has duplex (Half, Full), not link");
      } else if (k == "qos") {
        Refuse(key.source(), name + " is a gigabit port: its QoS is qos-enable = true or false, not qos");
      } else if (k == "duplex") {
        Refuse(key.source(), name + " is a 10/100 port: duplex is for the gigabit ports 25 and 26; " + name +
                                 " has link (10M/Half, 100M/Half, 100M/Full)");
      } else if (k == "qos-enable") {
        Refuse(key.source(), name + " is a 10/100 port: qos-enable is for the gigabit ports 25 and 26; " + name +
                                 " has qos = \"0\" or \"1\"");
      } else {
        Refuse(key.source(), "unknown setting " + std::string(k) + ": " + name + " has " +
                                 (gigabit ? "duplex, flow-control and qos-enable" : "link, flow-control and qos"));
      }
    }
  }

  void Vlan(const toml::table& vlan) {
    for (const auto& [key, node] : vlan) {
      const std::string_view k = key.str();
      if (k == "enabled") {
        if (const std::optional<bool> on = Flag(key, node)) words_.vlan_enabled = on;
      } else if (k == "port") {
        // TOML reads a dotted key such as port.1.members as nested tables, so this meets a table
        // "port" holding a table "1" holding "members". Origin takes the last two steps.
        WithTable(key, "port", node, "port.N.members, N the origin port's label", [this](const toml::table& t) {
          for (const auto& [origin_key, origin_node] : t) Origin(origin_key, origin_node);
        });
      } else {
        Refuse(key.source(), "unknown key " + std::string(k) + ": [vlan] has enabled and port.N.members");
      }
    }
  }

  void Origin(const toml::key& key, const toml::node& node) {
    const int origin = LabelOfKey(key.str());
    if (origin == 0) {
      Refuse(key.source(), "there is no port " + std::string(key.str()) + "; the ports are 1 to 26");
      return;
    }
    const std::string prefix = "port." + std::to_string(origin) + ".";
    WithTable(key, "port." + std::to_string(origin), node, prefix + "members", [&](const toml::table& t) {
      for (const auto& [k, v] : t) {
        if (k.str() == "members") {
          Members(origin, prefix + "members", v);
        } else {
          Refuse(k.source(), "unknown key " + prefix + std::string(k.str()) + ": an origin port has members");
        }
      }
    });
  }

  // Collects the labels and stores them only when each element passed and the origin is among
  // them. For origin 3, [1, 2] is refused for leaving out Port 3, and so is an empty list.
  void Members(int origin, const std::string& key, const toml::node& node) {
    const toml::array* list = node.as_array();
    if (list == nullptr) {
      Refuse(node.source(), key + " = " + Shown(node) + ": list the member ports by label, like [1, 2, 13]");
      return;
    }
    std::vector<int> labels;
    // A bad element is refused but the loop continues; the flag then skips the test for the origin
    // below, which could otherwise complain about a label that was dropped for another reason.
    bool good = true;
    for (const toml::node& element : *list) {
      const toml::value<std::int64_t>* n = element.as_integer();
      if (n == nullptr) {
        Refuse(element.source(), key + " = " + Shown(node) + ": list the member ports by label, like [1, 2, 13]");
        good = false;
      } else if (n->get() < 1 || n->get() > kFrontPanelPorts) {
        Refuse(element.source(), key + " = " + Shown(node) + ": there is no port " + std::to_string(n->get()) +
                                     "; the ports are 1 to 26");
        // The range test comes before the label is narrowed from 64 bits to int, so a huge number
        // is refused as it was written instead of being cut to a valid port.
        good = false;
      } else if (std::find(labels.begin(), labels.end(), n->get()) != labels.end()) {
        Refuse(element.source(), key + " = " + Shown(node) + ": port " + std::to_string(n->get()) +
                                     " is listed twice");
        good = false;
      } else {
        labels.push_back(static_cast<int>(n->get()));
      }
    }
    if (!good) return;
    if (std::find(labels.begin(), labels.end(), origin) == labels.end()) {
      Refuse(node.source(), key + " = " + Shown(node) + ": leaves out Port " + std::to_string(origin) +
                                " itself; a port always stays in its own group, so add " + std::to_string(origin));
      return;
    }
    // Puts the labels in ascending order, the order in which WordsOf lists them.
    std::sort(labels.begin(), labels.end());
    words_.members[static_cast<std::size_t>(origin - 1)] = labels;
  }

  void Trunks(const toml::table& trunks) {
    for (const auto& [key, node] : trunks) {
      const std::string_view k = key.str();
      if (k != "0" && k != "1") {
        Refuse(key.source(), "there is no trunk group " + std::string(k) + "; the groups are 0 and 1");
        continue;
      }
      // The key is exactly "0" or "1" here, so its one character gives the group's index.
      const int group = k[0] - '0';
      WithTable(key, "trunk." + std::string(k), node, "[trunk." + std::string(k) + "]", [&](const toml::table& t) {
        for (const auto& [setting, value] : t) {
          if (setting.str() == "ports") {
            if (const int choice = Choice(setting, value, TrunkTexts(group)); choice >= 0) {
              words_.trunks[static_cast<std::size_t>(group)] = choice;
            }
          } else {
            Refuse(setting.source(), "unknown setting " + std::string(setting.str()) + ": a trunk group has ports");
          }
        }
      });
    }
  }

  void Registers(const toml::table& registers) {
    for (const auto& [key, node] : registers) {
      const int address = AddressOfKey(key.str());
      // A key that is no address skips the lookup and ends as row -1, which the second test below
      // refuses with the same message as an address without a kept register.
      const int row = address < 0 ? -1 : RowOfRegister(static_cast<std::uint16_t>(address));
      // Tested ahead of the general refusal, so that a file naming the checksum is told why it
      // must go and not that the register is missing.
      if (row == ChecksumRow) {
        Refuse(key.source(), std::string(key.str()) + " is the checksum, which the program computes; leave it out");
        continue;
      }
      if (row < 0 || !IsTransferredRow(row)) {
        Refuse(key.source(), "the switch keeps no register " + std::string(key.str()) +
                                 " among its settings; give a register as 0x and its address, like 0x325");
        continue;
      }
      const toml::value<std::int64_t>* value = node.as_integer();
      // Checked on the 64-bit value, before the cast to a byte: 0x100 is refused here, where the
      // cast alone would make it 0x00.
      if (value == nullptr || value->get() < 0 || value->get() > 0xFF) {
        Refuse(node.source(),
               std::string(key.str()) + " = " + Shown(node) + ": give the value as a number 0x00 to 0xFF");
        continue;
      }
      words_.registers.emplace_back(row, static_cast<std::uint8_t>(value->get()));
    }
  }

  const std::string& file_;
  // Filled in during the walk even when a fault has been found; Parse hands it out only without
  // one. Neither this nor first_ is reset, so a parser serves for one file.
  WordsFile words_;
  std::optional<Fault> first_;
};

// ------------------------------------------------------------- applying

// The settings alone, as the screens apply them, in the order the header
// gives.
void ApplySettings(const WordsFile& words, RegisterImage& image) {
  for (int label = 1; label <= kFrontPanelPorts; ++label) {
    const PortWords& port = words.ports[static_cast<std::size_t>(label - 1)];
    const int slot = PortSlot(label);
    if (port.link) SetPortLinkMode(image, slot, *port.link);
    if (port.duplex) SetPortDuplexMode(image, slot, *port.duplex);
    // Picks one of two functions and calls it; they must share a signature. The outer test asks
    // whether the file names the setting, the inner one what it says.
    if (port.flow_control) (*port.flow_control ? EnablePortFlowControl : DisablePortFlowControl)(image, slot);
    if (port.qos) {
      // The gigabit "Enable" box writes the PortMap3 field only; the combo
      // of a 10/100 port writes both copies of the option.
      if (!IsGigabitLabel(label)) SetPortCtrlBQos(image, slot, *port.qos);
      SetPortMap3Qos(image, slot, *port.qos);
    }
  }
  // Runs after the ports and before the groups and trunks. Where two steps write the same bit the
  // later one decides, so moving a step can change the resulting image.
  if (words.vlan_enabled) (*words.vlan_enabled ? SwitchPortBasedVlanOn : SwitchPortBasedVlanOff)(image);
  for (int origin = 1; origin <= kFrontPanelPorts; ++origin) {
    const std::optional<std::vector<int>>& members = words.members[static_cast<std::size_t>(origin - 1)];
    if (!members) continue;
    // Writes each destination, not just the members listed: with [1, 2, 13] those three are set
    // and the remaining destinations are cleared. An origin the file does not name was skipped
    // above and keeps the base's group.
    for (int dest_slot : kDestinationSlots) {
      const bool member = std::find(members->begin(), members->end(), PortLabelOfSlot(dest_slot)) != members->end();
      SetGroupMember(image, PortSlot(origin), dest_slot, member);
    }
  }
  for (int group = 0; group < kTrunkGroups; ++group) {
    if (const std::optional<int>& choice = words.trunks[static_cast<std::size_t>(group)]) {
      ApplyTrunkChoice(image, group, *choice);
    }
  }
}

using RowMasks = std::array<std::uint8_t, kRegisterRows>;

// The bits the settings decide whatever the base holds. Every operation of
// the screens sets, clears or keeps each bit on its own, so a bit is decided
// exactly when it comes out alike from a base of all zeros and one of all
// ones.
RowMasks DecidedBits(const WordsFile& words) {
  // Both trial images start alike except for their values, so a difference after ApplySettings can
  // come only from a bit that was kept.
  RegisterImage zeros = ImageWithAddresses();
  RegisterImage ones = zeros;
  for (int row = 0; row < kRegisterRows; ++row) ones[row].value = 0xFF;
  ApplySettings(words, zeros);
  ApplySettings(words, ones);
  RowMasks decided{};
  for (int row = 0; row < kRegisterRows; ++row) {
    // Equal bits give 1 in the mask. A setting that clears 0x03 and sets 0x04 leaves 0x04 on the
    // zeros and 0xFC on the ones; they differ in 0xF8, so the mask is 0x07. The cast drops the
    // high bits that ~ sets after promotion to int.
    decided[static_cast<std::size_t>(row)] = static_cast<std::uint8_t>(~(zeros[row].value ^ ones[row].value));
  }
  return decided;
}

// ------------------------------------------------------------- writing

// One setting of a WordsFile, for leaving it out of the written file.
enum class Setting : std::uint8_t { kLink, kDuplex, kFlowControl, kQos, kVlanEnabled, kMembers, kTrunk };

// Names a setting without its value. Describe compares these to find which settings of the image
// are no longer in the words, so two refs are equal when kind and index agree.
struct SettingRef {
  Setting setting;
  int index;  // port label, origin label or trunk group
  bool operator==(const SettingRef&) const = default;
};

// Lists the settings that have a value, whatever it is; a flow control of false counts as named.
// The switch of the VLAN has no index and uses 0.
std::vector<SettingRef> SettingsNamed(const WordsFile& words) {
  std::vector<SettingRef> named;
  for (int label = 1; label <= kFrontPanelPorts; ++label) {
    const PortWords& p = words.ports[static_cast<std::size_t>(label - 1)];
    if (p.link) named.push_back({Setting::kLink, label});
    if (p.duplex) named.push_back({Setting::kDuplex, label});
    if (p.flow_control) named.push_back({Setting::kFlowControl, label});
    if (p.qos) named.push_back({Setting::kQos, label});
  }
  if (words.vlan_enabled) named.push_back({Setting::kVlanEnabled, 0});
  for (int origin = 1; origin <= kFrontPanelPorts; ++origin) {
    if (words.members[static_cast<std::size_t>(origin - 1)]) named.push_back({Setting::kMembers, origin});
  }
  for (int group = 0; group < kTrunkGroups; ++group) {
    if (words.trunks[static_cast<std::size_t>(group)]) named.push_back({Setting::kTrunk, group});
  }
  return named;
}

// `from` with `ref` alone kept (keep) or left out (!keep).
WordsFile Select(const WordsFile& from, const SettingRef& ref, bool keep) {
  // Keeping starts from an empty file and copies one setting in; leaving out starts from a copy
  // and clears one. In the second case the copy still carries the registers of `from`, which
  // Describe rebuilds in each round.
  WordsFile out = keep ? WordsFile{} : from;
  // Labels count from 1 and trunk groups from 0. For kVlanEnabled the index 0 wraps round to a
  // huge number, which does no harm because that case does not use i.
  const std::size_t i = static_cast<std::size_t>(ref.index - (ref.setting == Setting::kTrunk ? 0 : 1));
  switch (ref.setting) {
    case Setting::kLink:
      out.ports[i].link = keep ? from.ports[i].link : std::nullopt;
      break;
    case Setting::kDuplex:
      out.ports[i].duplex = keep ? from.ports[i].duplex : std::nullopt;
      break;
    case Setting::kFlowControl:
      out.ports[i].flow_control = keep ? from.ports[i].flow_control : std::nullopt;
      break;
    case Setting::kQos:
      out.ports[i].qos = keep ? from.ports[i].qos : std::nullopt;
      break;
    case Setting::kVlanEnabled:
      out.vlan_enabled = keep ? from.vlan_enabled : std::nullopt;
      break;
    case Setting::kMembers:
      out.members[i] = keep ? from.members[i] : std::nullopt;
      break;
    case Setting::kTrunk:
      out.trunks[i] = keep ? from.trunks[i] : std::nullopt;
      break;
  }
  return out;
}

// The rows a setting decides bits of, in row order.
std::vector<int> DecidedRows(const WordsFile& words, const SettingRef& ref) {
  // The setting is tried alone, so the rows are those it writes itself, whichever other settings
  // the file holds.
  const RowMasks decided = DecidedBits(Select(words, ref, true));
  std::vector<int> rows;
  for (int row = 0; row <= kLastRegisterRow; ++row) {
    if (decided[static_cast<std::size_t>(row)] != 0) rows.push_back(row);
  }
  return rows;
}

// The settings of `sayable` that describe `image` exactly, with the
// registers the settings leave to [registers]. A setting that would change
// the image (its value has no word, or a later setting does not restore
// what it wrote) is left out; every row a left-out setting of `all` decides
// goes to [registers] whole, so that the setting is given on any base, and
// so does every other row where the settings, applied onto the factory
// defaults, do not give the image.
WordsFile Describe(const RegisterImage& image, const WordsFile& all, const WordsFile& sayable) {
  WordsFile words = sayable;
  // Everything is measured against the factory defaults: the words returned, applied onto them by
  // ApplyWords, give the image's value in each row up to kLastRegisterRow.
  const RegisterImage factory = FactoryDefaultImage();
  for (;;) {
    RegisterImage settings = factory;
    ApplySettings(words, settings);
    std::array<bool, kRegisterRows> listed{};
    for (int row = 0; row <= kLastRegisterRow; ++row) {
      // A row is listed when the settings alone miss the image anywhere in it, even by one bit: a
      // row they leave at 0x05 where the image holds 0x15 is listed with 0x15.
      listed[static_cast<std::size_t>(row)] = settings[row].value != image[row].value;
    }
    const std::vector<SettingRef> kept = SettingsNamed(words);
    // Goes through `all` and not `sayable`, so that a group dropped before the first round, for
    // lacking its own port, gets its rows listed as well.
    for (const SettingRef& ref : SettingsNamed(all)) {
      if (std::find(kept.begin(), kept.end(), ref) != kept.end()) continue;
      for (int row : DecidedRows(all, ref)) listed[static_cast<std::size_t>(row)] = true;
    }
    words.registers.clear();
    for (int row = 0; row <= kLastRegisterRow; ++row) {
      if (listed[static_cast<std::size_t>(row)]) words.registers.emplace_back(row, image[row].value);
    }
    // A trial with the real ApplyWords. There [registers] fills just the bits no setting decides,
    // so a listed row cannot mend a bit that one of the settings gets wrong; such bits show up in
    // `wrong`.
    const RegisterImage result = ApplyWords(words, factory);
    RowMasks wrong{};
    bool any = false;
    for (int row = 0; row <= kLastRegisterRow; ++row) {
      wrong[static_cast<std::size_t>(row)] = static_cast<std::uint8_t>(result[row].value ^ image[row].value);
      any = any || wrong[static_cast<std::size_t>(row)] != 0;
    }
    if (!any) return words;
    // Only bits a setting decides can still be wrong; each round leaves out
    // at least one setting, so the loop ends, at worst with registers alone.
    for (const SettingRef& ref : kept) {
      const RowMasks decided = DecidedBits(Select(words, ref, true));
      for (int row = 0; row <= kLastRegisterRow; ++row) {
        // A setting is blamed by bit, not by row: with 0x07 decided, a wrong 0x04 drops it and a
        // wrong 0x08 does not. Two settings that decide the same wrong bit both go in one round.
        if ((decided[static_cast<std::size_t>(row)] & wrong[static_cast<std::size_t>(row)]) != 0) {
          words = Select(words, ref, false);
          // Ends the search of the rows for this setting; the loop over the other settings
          // continues.
          break;
        }
      }
    }
  }
}

// The comment that stands for a setting left out: where [registers] has it.
std::string LeftOut(const std::string& key, const WordsFile& all, const SettingRef& ref) {
  // Looks the rows up in `all`, since the setting is gone from the words being written.
  const std::vector<int> rows = DecidedRows(all, ref);
  std::string where;
  // Names four addresses at most: for six rows the text lists four and adds "and 2 more".
  for (std::size_t i = 0; i < rows.size() && i < 4; ++i) {
    where += (i == 0 ? "" : ", ") + Hex(RegisterAddressTable[static_cast<std::size_t>(rows[i])], 3);
  }
  if (rows.size() > 4) where += " and " + std::to_string(rows.size() - 4) + " more";
  return "# " + key + ": in [registers] (" + where + "), which hold" + (rows.size() == 1 ? "s" : "") +
         " a value no word of the screen stands for\n";
}

std::string LabelArray(const std::vector<int>& labels) {
  std::string text = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(labels[i]);
  return text + "]";
}

}  // namespace

FileFormat FileFormatOf(std::string_view text) {
  // Drops a UTF-8 byte order mark, which would otherwise hide the key at the start of the first
  // line.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // "\r" counts as blank, so an empty line with a Windows line ending is skipped like any other.
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start != std::string_view::npos && line[start] != '#') {
      line.remove_prefix(start);
      // The key bare or quoted, as TOML allows.
      std::string_view key;
      for (const std::string_view k : {"format", "\"format\"", "'format'"}) {
        if (line.rfind(k, 0) == 0) key = k;
      }
      // The first line that is neither blank nor a comment settles the matter. A format key
      // further down is not looked for, so FormatWords has to write its format line ahead of
      // everything else.
      if (key.empty()) return FileFormat::kRegisters;
      line.remove_prefix(key.size());
      // The character after the key must end it: "format = ..." is words, "formats = 1" is not. An
      // empty rest is tested first, so line[0] exists; the key alone on its line counts as words.
      return line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '=' ? FileFormat::kWords
                                                                                 : FileFormat::kRegisters;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Reached when the text is empty or holds nothing but blank lines and comments.
  return FileFormat::kRegisters;
}

// Gives "name:3:8: reason", "name:3: reason" without a column and "name: reason" without a line. A
// column is not shown without its line.
std::string WordsError::Text() const {
  std::string text = file;
  if (line > 0) text += ":" + std::to_string(line);
  if (line > 0 && column > 0) text += ":" + std::to_string(column);
  return text + ": " + reason;
}

// An empty result is success. On an error `words` keeps what it held before the call.
std::optional<WordsError> ParseWords(std::string_view text, const std::string& file_name, WordsFile& words) {
  return WordsParser(file_name).Parse(text, words);
}

RegisterImage ApplyWords(const WordsFile& words, const RegisterImage& base) {
  RegisterImage image = base;
  for (int row = 0; row < kRegisterRows; ++row) {
    // Addresses come from the table and not from the base, so a base with unset addresses still
    // gives a complete image.
    image[row].address = RegisterAddressTable[static_cast<std::size_t>(row)];
  }
  // Settings go first and registers after, but the mask lets a setting win on the bits it decides,
  // so a file may name a setting and the register that holds it.
  ApplySettings(words, image);
  const RowMasks decided = DecidedBits(words);
  for (const auto& [row, value] : words.registers) {
    const std::uint8_t keep = decided[static_cast<std::size_t>(row)];
    // With a setting's result of 0x05, a decided mask of 0x07 and a register value of 0x15, this
    // gives (0x05 & 0x07) | (0x15 & 0xF8) = 0x15. Without a setting on the row the mask is 0 and
    // the register's value is taken whole.
    image[row].value = static_cast<std::uint8_t>((image[row].value & keep) | (value & ~keep));
  }
  // As a parsed configuration file has them: the spare rows carry nothing.
  image[kSpareRowA].value = 0;
  image[kSpareRowB].value = 0;
  // Must stay the last write, after the settings, the registers and the zeroed spare rows, so that
  // the checksum matches the values returned.
  image.StoreChecksum();
  return image;
}

// Reads what the screens would show, without checking that these words lead back to the image;
// Describe does that check.
WordsFile WordsOf(const RegisterImage& image) {
  WordsFile words;
  for (int label = 1; label <= kFrontPanelPorts; ++label) {
    PortWords& port = words.ports[static_cast<std::size_t>(label - 1)];
    const int slot = PortSlot(label);
    if (IsGigabitLabel(label)) {
      port.duplex = GetPortDuplexMode(image, slot);
    } else {
      port.link = GetPortLinkMode(image, slot);
    }
    port.flow_control = IsPortFlowControlEnabled(image, slot);
    // One option stands for the port even though ApplySettings writes two copies for a 10/100
    // port. If the copies in the image disagree, Describe finds a wrong bit and moves the setting
    // to the registers.
    port.qos = GetPortQosOption(image, slot);
  }
  words.vlan_enabled = !IsPortBasedVlanOff(image);
  for (int origin = 1; origin <= kFrontPanelPorts; ++origin) {
    std::vector<int> labels;
    for (int label = 1; label <= kFrontPanelPorts; ++label) {
      if (IsGroupMember(image, PortSlot(origin), PortSlot(label))) labels.push_back(label);
    }
    words.members[static_cast<std::size_t>(origin - 1)] = labels;
  }
  for (int group = 0; group < kTrunkGroups; ++group) {
    words.trunks[static_cast<std::size_t>(group)] = GetTrunkChoice(image, group);
  }
  return words;
}

// Turns the image into words, lets Describe settle what words can carry, and writes the result.
// Each setting gets either its line or, through LeftOut, a comment that names the registers
// holding it.
std::string FormatWords(const RegisterImage& image) {
  WordsFile all = WordsOf(image);
  // A group without its own port is one a file may not say in words.
  WordsFile sayable = all;
  for (int origin = 1; origin <= kFrontPanelPorts; ++origin) {
    // WordsOf fills in a group for each origin, so the optional has a value here.
    const std::vector<int>& m = *all.members[static_cast<std::size_t>(origin - 1)];
    // Members would refuse such a list, and the written file could not be read back. It stays in
    // `all`, which is how Describe knows to list its rows.
    if (std::find(m.begin(), m.end(), origin) == m.end()) sayable.members[static_cast<std::size_t>(origin - 1)].reset();
  }
  const WordsFile words = Describe(image, all, sayable);

  std::string out = "format = \"" + FormatLine() + "\"\n";
  out +=
      "# The switch's settings in the words of its screens. Applied to a switch, a setting this file does not\n"
      "# name keeps what the switch holds (or its factory value, to replace); the checksum is computed.\n";
  out +=
      "\n# Link Setup and Port QoS, by the port's label: link (Link Speed), duplex (Duplex Mode of the gigabit\n"
      "# ports 25 and 26), flow-control (Flow Control), qos (QoS Opt.), qos-enable (Enable, Giga QoS Opt.)\n";
  for (int label = 1; label <= kFrontPanelPorts; ++label) {
    const std::size_t i = static_cast<std::size_t>(label - 1);
    const PortWords& p = words.ports[i];
    const bool gigabit = IsGigabitLabel(label);
    out += "[port." + std::to_string(label) + "]\n";
    if (gigabit) {
      if (p.duplex) {
        out += std::string("duplex = \"") + kDuplexWords[static_cast<std::size_t>(*p.duplex)] + "\"\n";
      } else {
        out += LeftOut("duplex", all, {Setting::kDuplex, label});
      }
    } else if (p.link) {
      out += std::string("link = \"") + kLinkWords[static_cast<std::size_t>(*p.link)] + "\"\n";
    } else {
      out += LeftOut("link", all, {Setting::kLink, label});
    }
    if (p.flow_control) {
      out += std::string("flow-control = ") + (*p.flow_control ? "true" : "false") + "\n";
    } else {
      out += LeftOut("flow-control", all, {Setting::kFlowControl, label});
    }
    const char* qos_key = gigabit ? "qos-enable" : "qos";
    if (!p.qos) {
      out += LeftOut(qos_key, all, {Setting::kQos, label});
    } else if (gigabit) {
      out += std::string("qos-enable = ") + (*p.qos == QosOption::Qos1 ? "true" : "false") + "\n";
    } else {
      out += std::string("qos = \"") + kQosWords[static_cast<std::size_t>(*p.qos)] + "\"\n";
    }
    out += "\n";
  }
  out += "# Port Based VLAN: enabled (Activate Port Based VLAN), and the group of each origin port: the ports it\n"
         "# sends to, itself among them\n[vlan]\n";
  if (words.vlan_enabled) {
    out += std::string("enabled = ") + (*words.vlan_enabled ? "true" : "false") + "\n";
  } else {
    out += LeftOut("enabled", all, {Setting::kVlanEnabled, 0});
  }
  for (int origin = 1; origin <= kFrontPanelPorts; ++origin) {
    const std::string key = "port." + std::to_string(origin) + ".members";
    if (const std::optional<std::vector<int>>& m = words.members[static_cast<std::size_t>(origin - 1)]) {
      // Written as a dotted key under [vlan], in the array form that Members reads: port.1.members
      // = [1, 2, 13].
      out += key + " = " + LabelArray(*m) + "\n";
    } else {
      out += LeftOut(key, all, {Setting::kMembers, origin});
    }
  }
  out += "\n# Trunking: the trunk of each trunk group\n";
  for (int group = 0; group < kTrunkGroups; ++group) {
    out += "[trunk." + std::to_string(group) + "]\n";
    if (const std::optional<int>& choice = words.trunks[static_cast<std::size_t>(group)]) {
      // Relies on GetTrunkChoice numbering a group's options as FindTrunkOption does; the text
      // written is the one Trunks looks for when the file is read.
      out += std::string("ports = \"") + FindTrunkOption(group, *choice)->text + "\"\n";
    } else {
      out += LeftOut("ports", all, {Setting::kTrunk, group});
    }
    out += "\n";
  }
  if (!words.registers.empty()) {
    out += "# Registers where the settings above, applied onto the factory values, do not give what the switch\n"
           "# holds: what no screen shows. Each gives the bits no setting above names.\n[registers]\n";
    // Sorts a copy by address for the reader, as the words hold the registers by row. The order
    // has no effect on reading, because Parse sorts by row again.
    std::vector<std::pair<int, std::uint8_t>> by_address = words.registers;
    std::sort(by_address.begin(), by_address.end(), [](const auto& a, const auto& b) {
      return RegisterAddressTable[static_cast<std::size_t>(a.first)] <
             RegisterAddressTable[static_cast<std::size_t>(b.first)];
    });
    for (const auto& [row, value] : by_address) {
      // The key must stay in a form AddressOfKey accepts, 0x and up to three digits, and the value
      // within 0x00 to 0xFF.
      out += Hex(RegisterAddressTable[static_cast<std::size_t>(row)], 3) + " = " + Hex(value, 2) + "\n";
    }
  } else {
    out.pop_back();  // the blank line after the last trunk group
  }
  return out;
}

}  // namespace core
