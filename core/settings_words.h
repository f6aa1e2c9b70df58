// The switch's settings in words, as the screens name them: the one source
// of the words for the review of changes before a save, for listing the
// settings, and for the comments of a configuration file.
//
// A setting reads as its screen shows it ("Link Speed 100M/Full", "Flow
// Control on", "QoS 1"); a value that no entry of a screen stands for is
// named as it is, with what the screen makes of it ("10M/Full (shown as
// 10M/Half)"). Bits that no screen shows are given as the register's value,
// so that no difference between two images goes unmentioned.
#pragma once

#include <string>
#include <vector>

#include "core/register_image.h"

namespace core {

// Every setting that differs between the two images, one line each:
//  - the ports by label 1..26: "Port 13: Link Speed 100M/Full to 100M/Half",
//    "Port 25: Duplex Mode Full to Half", "Port 13: Flow Control on to off",
//    "Port 13: QoS 0 to 1", "Port 25: QoS off to on" (the gigabit "Enable");
//  - "VLAN: on to off", then the groups by origin and destination label:
//    "Port 7 no longer sends to Port 1", "Port 7 now sends to Port 1". When
//    VLAN goes off every group fills up; the ports it adds are not listed;
//  - the trunk groups: "Trunk group 1: None to Port 3 and 15";
//  - in row order, every register with a change that no line above tells:
//    "Register 0x325: 0x08 to 0x77".
// Only values of rows 0..252 count; the checksum row is never listed. Empty
// when nothing changes.
std::vector<std::string> DescribeChanges(const RegisterImage& before, const RegisterImage& after);

// One line of DescribeChanges with the rows whose values it tells, in row
// order: a port's PortCtrlA row for its link and flow control; its PortMap3
// row for QoS, with its PortCtrlB row when the line tells that row's option
// code too; the VLAN control row, with the group rows that switching VLAN
// off fills; a group's row; a trunk group's row; the register's own row.
struct Change {
  std::string text;
  std::vector<int> rows;
};
// DescribeChanges' lines, in its order, each with its rows.
std::vector<Change> DescribeChangesWithRows(const RegisterImage& before, const RegisterImage& after);

// A port's settings in DescribeSettings' words: "100M/Full" (or the
// gigabit ports' "Full"), "on", "1" (the gigabit ports' "on").
struct PortSettingWords {
  int label = 0;  // 1..26
  bool gigabit = false;
  std::string link_speed;   // the 10/100 ports; empty for the gigabit ports
  std::string duplex_mode;  // the gigabit ports; empty for the others
  std::string flow_control;
  std::string qos;
};
// Ports 1..26 in label order.
std::vector<PortSettingWords> DescribePortSettings(const RegisterImage& image);
// "None", "Port 1 and 13", or "code 10 (shown as None)": trunk group
// `group` (0 or 1) as DescribeSettings says it after "Trunk group N: ".
std::string DescribeTrunkGroup(const RegisterImage& image, int group);

// The settings of the image as a table in words, each line at most 80
// columns: a line per port by label ("Port  1   Link Speed 100M/Full   Flow
// Control on    QoS 0"), "VLAN: on" or "VLAN: off", a line per origin port
// ("Port 1 sends to: all ports", "...: 2-4, 13", "...: no port"), then
// "Trunk group 0: None" and "Trunk group 1: ...".
std::vector<std::string> DescribeSettings(const RegisterImage& image);

// The settings one row holds, with their values: "Port 13: Link Speed
// 100M/Full, Flow Control on", "Port 7 sends to 1-4, 13-16", "Trunk group 0:
// None"; "register 0x325, shown on no screen" for a row no screen shows.
// Rows 0..252 and the checksum row 255; empty for the spare rows.
std::string DescribeRow(const RegisterImage& image, int row);

}  // namespace core
