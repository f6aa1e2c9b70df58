// The switch's settings in words: changes between two images, the settings
// of one image, the settings of one row.
#include "core/settings_words.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "core/config_transfer.h"
#include "core/hex.h"
#include "core/port_settings.h"
#include "core/register_names.h"
#include "core/switching.h"

namespace core {
namespace {

constexpr int kPortLabels = 26;
constexpr std::size_t kLineWidth = 80;
// Bit of a PortMap3 row that stands for slot 24, which belongs to no port.
constexpr std::uint8_t kMap3UnusedSlotBit = 0x01;

bool IsGigabit(int slot) { return slot == 25 || slot == 26; }

std::uint8_t Value(const RegisterImage& image, int row) { return image[row].value; }

std::string PortName(int label) { return "Port " + std::to_string(label); }

// The "Link Speed" entry of a PortCtrlA value. Field 0x04 (10 Mbit/s, full
// duplex) has no entry; the page shows it as "10M/Half".
std::string LinkSpeedWords(std::uint8_t ctrl_a) {
  switch (ctrl_a & LinkModeField) {
    case Speed10M | HalfDuplex:
      return "10M/Half";
    case HalfDuplex:
      return "100M/Half";
    case 0x00:
      return "100M/Full";
    default:
      return "10M/Full (shown as 10M/Half)";
  }
}

std::string DuplexWords(std::uint8_t ctrl_a) { return (ctrl_a & HalfDuplex) != 0 ? "Half" : "Full"; }

std::string FlowControlWords(std::uint8_t ctrl_a) { return (ctrl_a & FlowControlOff) != 0 ? "off" : "on"; }

// A port of 10/100 Mbit/s shows its option "0" or "1"; a gigabit port its
// "Enable" box, off or on.
std::string QosWords(int slot, QosOption option) {
  const bool one = option == QosOption::Qos1;
  if (IsGigabit(slot)) return one ? "on" : "off";
  return one ? "1" : "0";
}

// The option code the QoS choice writes into a PortCtrlB row.
std::uint8_t CtrlBCode(QosOption option) { return option == QosOption::Qos1 ? CtrlBQosOption1 : std::uint8_t{0x00}; }

// The radio text of a trunk code, or the code itself where no radio offers
// it (code 10 of group 1, which the dialog shows as "None").
std::string TrunkWords(int group, std::uint8_t value) {
  const std::uint8_t code = value & kTrunkCodeMask;
  for (const TrunkOption& r : kTrunkOptionTable) {
    if (r.group == group && r.code == code) return r.text;
  }
  const char bits[] = {static_cast<char>('0' + (code >> 1)), static_cast<char>('0' + (code & 1)), '\0'};
  return std::string("code ") + bits + " (shown as None)";
}

std::string TrunkGroupName(int group) { return "Trunk group " + std::to_string(group); }

std::string VlanWords(const RegisterImage& image) { return IsPortBasedVlanOff(image) ? "off" : "on"; }

// Ascending port labels, runs of three or more as "1-4": "1-4, 7, 13, 14".
std::string LabelList(std::vector<int> labels) {
  std::sort(labels.begin(), labels.end());
  std::string text;
  for (std::size_t i = 0; i < labels.size();) {
    std::size_t j = i;
    while (j + 1 < labels.size() && labels[j + 1] == labels[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    if (j - i >= 2) {
      text += std::to_string(labels[i]) + "-" + std::to_string(labels[j]);
      i = j + 1;
    } else {
      text += std::to_string(labels[i]);
      ++i;
    }
  }
  return text;
}

// "Port 7 sends to 1-4, 13-16", "... to 1, 3; not to 2, 4, 13-16" or
// "... to none of 1-4, 13-16": the destinations of the given slots.
std::string GroupPartWords(const RegisterImage& image, int origin_slot, const std::vector<int>& dest_slots) {
  std::vector<int> in, out, all;
  for (int d : dest_slots) {
    const int label = PortLabelOfSlot(d);
    all.push_back(label);
    (IsGroupMember(image, origin_slot, d) ? in : out).push_back(label);
  }
  const std::string origin = PortName(PortLabelOfSlot(origin_slot));
  if (in.empty()) return origin + " sends to none of " + LabelList(all);
  if (out.empty()) return origin + " sends to " + LabelList(in);
  return origin + " sends to " + LabelList(in) + "; not to " + LabelList(out);
}

// `head` followed by the comma-separated `list`, broken after a comma so
// that no line passes kLineWidth; later lines are indented under the list.
std::vector<std::string> WrapList(const std::string& head, const std::string& list) {
  std::vector<std::string> lines;
  std::string line = head;
  bool first = true;
  for (std::size_t start = 0;;) {
    const std::size_t end = list.find(", ", start);
    const bool last = end == std::string::npos;
    const std::string item = list.substr(start, last ? std::string::npos : end - start) + (last ? "" : ",");
    if (!first && line.size() + 1 + item.size() > kLineWidth) {
      lines.push_back(line);
      line = std::string(head.size(), ' ') + item;
    } else {
      line += (first ? "" : " ") + item;
    }
    first = false;
    if (last) break;
    start = end + 2;
  }
  lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<Change> DescribeChangesWithRows(const RegisterImage& before, const RegisterImage& after) {
  std::vector<Change> changes;
  // Bits of each row whose change no line has told yet.
  std::array<std::uint8_t, kRegisterRows> untold{};
  for (int row = 0; row <= kLastRegisterRow; ++row) {
    untold[row] = static_cast<std::uint8_t>(Value(before, row) ^ Value(after, row));
  }
  auto told = [&untold](int row, std::uint8_t mask) { untold[row] = static_cast<std::uint8_t>(untold[row] & ~mask); };
  // Null when the setting reads the same before and after.
  auto add = [&changes](const std::string& setting, const std::string& from, const std::string& to,
                        std::vector<int> rows) -> Change* {
    if (from == to) return nullptr;
    changes.push_back({setting + " " + from + " to " + to, std::move(rows)});
    return &changes.back();
  };

  for (int label = 1; label <= kPortLabels; ++label) {
    const int slot = PortSlot(label);
    const std::string port = PortName(label) + ": ";
    const int ctrl_a = PortRow(PortBlock::PortCtrlA, slot);
    const std::uint8_t a_before = Value(before, ctrl_a);
    const std::uint8_t a_after = Value(after, ctrl_a);
    if (IsGigabit(slot)) {
      add(port + "Duplex Mode", DuplexWords(a_before), DuplexWords(a_after), {ctrl_a});
      told(ctrl_a, HalfDuplex);
    } else {
      add(port + "Link Speed", LinkSpeedWords(a_before), LinkSpeedWords(a_after), {ctrl_a});
      told(ctrl_a, LinkModeField);
    }
    add(port + "Flow Control", FlowControlWords(a_before), FlowControlWords(a_after), {ctrl_a});
    told(ctrl_a, FlowControlOff);

    const QosOption q_before = GetPortQosOption(before, slot);
    const QosOption q_after = GetPortQosOption(after, slot);
    const int map3 = PortRow(PortBlock::PortMap3, slot);
    Change* qos = add(port + "QoS", QosWords(slot, q_before), QosWords(slot, q_after), {map3});
    told(map3, Map3QosShown);
    // The QoS choice of a 10/100 port also writes its option code; that
    // change is told by the QoS line only when both codes are the ones the
    // choice writes.
    const int ctrl_b = PortRow(PortBlock::PortCtrlB, slot);
    if (!IsGigabit(slot) && q_before != q_after && (Value(before, ctrl_b) & CtrlBQosField) == CtrlBCode(q_before) &&
        (Value(after, ctrl_b) & CtrlBQosField) == CtrlBCode(q_after)) {
      if ((untold[ctrl_b] & CtrlBQosField) != 0) {
        qos->rows.push_back(ctrl_b);
        std::sort(qos->rows.begin(), qos->rows.end());
      }
      told(ctrl_b, CtrlBQosField);
    }
  }

  // Its rows grow below by the groups it fills; an index, as the list grows.
  const std::size_t vlan = changes.size();
  const bool vlan_changed = add("VLAN:", VlanWords(before), VlanWords(after), {kVlanControlRow}) != nullptr;
  told(kVlanControlRow, kVlanOffBit);
  // Switching VLAN off puts every port into every group (and sets the bit
  // of slot 24 in every PortMap3 row); "VLAN: on to off" says so.
  const bool filled = !IsPortBasedVlanOff(before) && IsPortBasedVlanOff(after);
  std::vector<int> filled_rows;
  for (int origin = 1; origin <= kPortLabels; ++origin) {
    const int o = PortSlot(origin);
    for (int dest = 1; dest <= kPortLabels; ++dest) {
      const int d = PortSlot(dest);
      const bool was = IsGroupMember(before, o, d);
      const bool is = IsGroupMember(after, o, d);
      if (was == is) continue;
      const int row = MembershipRow(o, d);
      told(row, MembershipMask(d));
      if (filled && is) {
        filled_rows.push_back(row);
        continue;
      }
      changes.push_back({PortName(origin) + (is ? " now sends to " : " no longer sends to ") + PortName(dest), {row}});
    }
    const int map3 = PortRow(PortBlock::PortMap3, o);
    if (filled && after.TestBits(map3, kMap3UnusedSlotBit)) {
      if ((untold[map3] & kMap3UnusedSlotBit) != 0) filled_rows.push_back(map3);
      told(map3, kMap3UnusedSlotBit);
    }
  }
  if (vlan_changed) {
    std::vector<int>& rows = changes[vlan].rows;
    rows.insert(rows.end(), filled_rows.begin(), filled_rows.end());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  }

  for (const TrunkRegister& t : kTrunkRegisterTable) {
    add(TrunkGroupName(t.group) + ":", TrunkWords(t.group, Value(before, t.row)),
        TrunkWords(t.group, Value(after, t.row)), {t.row});
    told(t.row, kTrunkCodeMask);
  }

  for (int row = 0; row <= kLastRegisterRow; ++row) {
    if (untold[row] == 0) continue;
    changes.push_back({"Register " + Hex(RegisterAddressTable[row], 3) + ": " + Hex(Value(before, row), 2) +
                           " to " + Hex(Value(after, row), 2),
                       {row}});
  }
  return changes;
}

std::vector<std::string> DescribeChanges(const RegisterImage& before, const RegisterImage& after) {
  std::vector<std::string> lines;
  for (Change& change : DescribeChangesWithRows(before, after)) lines.push_back(std::move(change.text));
  return lines;
}

std::vector<PortSettingWords> DescribePortSettings(const RegisterImage& image) {
  std::vector<PortSettingWords> ports;
  for (int label = 1; label <= kPortLabels; ++label) {
    const int slot = PortSlot(label);
    const std::uint8_t ctrl_a = Value(image, PortRow(PortBlock::PortCtrlA, slot));
    PortSettingWords p;
    p.label = label;
    p.gigabit = IsGigabit(slot);
    (p.gigabit ? p.duplex_mode : p.link_speed) = p.gigabit ? DuplexWords(ctrl_a) : LinkSpeedWords(ctrl_a);
    p.flow_control = FlowControlWords(ctrl_a);
    p.qos = QosWords(slot, GetPortQosOption(image, slot));
    ports.push_back(std::move(p));
  }
  return ports;
}

std::string DescribeTrunkGroup(const RegisterImage& image, int group) {
  for (const TrunkRegister& t : kTrunkRegisterTable) {
    if (t.group == group) return TrunkWords(t.group, Value(image, t.row));
  }
  return {};
}

std::vector<std::string> DescribeSettings(const RegisterImage& image) {
  std::vector<std::string> lines;

  struct PortLine {
    std::string port, mode, flow, qos;
  };
  std::vector<PortLine> ports;
  // Columns at least as wide as their usual widest entry, so that they stay
  // in place from one image to the next.
  std::size_t port_width = 0;
  std::size_t mode_width = std::string("Link Speed 100M/Full").size();
  std::size_t flow_width = std::string("Flow Control off").size();
  for (const PortSettingWords& words : DescribePortSettings(image)) {
    char port[16];
    std::snprintf(port, sizeof port, "Port %2d", words.label);
    PortLine p{port, words.gigabit ? "Duplex Mode " + words.duplex_mode : "Link Speed " + words.link_speed,
               "Flow Control " + words.flow_control, "QoS " + words.qos};
    port_width = std::max(port_width, p.port.size());
    mode_width = std::max(mode_width, p.mode.size());
    flow_width = std::max(flow_width, p.flow.size());
    ports.push_back(std::move(p));
  }
  auto pad = [](const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); };
  for (const PortLine& p : ports) {
    lines.push_back(pad(p.port, port_width) + "   " + pad(p.mode, mode_width) + "   " + pad(p.flow, flow_width) +
                    "   " + p.qos);
  }

  lines.push_back("VLAN: " + VlanWords(image));
  for (int origin = 1; origin <= kPortLabels; ++origin) {
    const int o = PortSlot(origin);
    std::vector<int> members;
    for (int dest = 1; dest <= kPortLabels; ++dest) {
      if (IsGroupMember(image, o, PortSlot(dest))) members.push_back(dest);
    }
    const std::string head = PortName(origin) + " sends to: ";
    const std::string list = members.size() == kPortLabels ? "all ports"
                             : members.empty()             ? "no port"
                                                           : LabelList(members);
    for (std::string& line : WrapList(head, list)) lines.push_back(std::move(line));
  }

  for (const TrunkRegister& t : kTrunkRegisterTable) {
    lines.push_back(TrunkGroupName(t.group) + ": " + TrunkWords(t.group, Value(image, t.row)));
  }
  return lines;
}

std::string DescribeRow(const RegisterImage& image, int row) {
  if (row < 0 || row >= kRegisterRows || !IsTransferredRow(row)) return {};
  const std::string reg = Hex(RegisterAddressTable[row], 3);
  if (row == ChecksumRow) return "checksum: all 254 values add up to 0x00";
  const std::string unshown = "register " + reg + ", shown on no screen";
  const std::uint8_t value = Value(image, row);

  PortBlock block{};
  int slot = 0;
  if (BlockOfRow(row, block, slot)) {
    if (slot == kUnusedSlot) return unshown;
    const std::string port = PortName(PortLabelOfSlot(slot)) + ": ";
    switch (block) {
      case PortBlock::PortCtrlA:
        return port + (IsGigabit(slot) ? "Duplex Mode " + DuplexWords(value) : "Link Speed " + LinkSpeedWords(value)) +
               ", Flow Control " + FlowControlWords(value);
      case PortBlock::PortCtrlB: {
        if (IsGigabit(slot)) return unshown;
        const std::uint8_t code = value & CtrlBQosField;
        const std::string option = code == CtrlBCode(QosOption::Qos0)   ? "0"
                                   : code == CtrlBCode(QosOption::Qos1) ? "1"
                                                                        : Hex(code, 2) + " (no option writes it)";
        return port + "QoS option code " + option + "; the screen shows QoS from " +
               Hex(RegisterAddressTable[PortRow(PortBlock::PortMap3, slot)], 3);
      }
      case PortBlock::PortMap0:
      case PortBlock::PortMap1:
      case PortBlock::PortMap2: {
        const int first = (static_cast<int>(block) - static_cast<int>(PortBlock::PortMap0)) / kPortSlots * 8;
        std::vector<int> dests;
        for (int d = first; d < first + 8; ++d) dests.push_back(d);
        return GroupPartWords(image, slot, dests);
      }
      case PortBlock::PortMap3:
        return GroupPartWords(image, slot, {25, 26}) + "; QoS " + QosWords(slot, GetPortQosOption(image, slot));
    }
  }
  if (row == kVlanControlRow) return "VLAN: " + VlanWords(image);
  for (const TrunkRegister& t : kTrunkRegisterTable) {
    if (t.row == row) return TrunkGroupName(t.group) + ": " + TrunkWords(t.group, value);
  }
  return unshown;
}

}  // namespace core
