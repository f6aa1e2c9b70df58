// What the settings in each row of the register image are, in the words the
// screens use: "Port 13: Link Speed, Flow Control", "Trunk Group 1".
#pragma once

#include <string>

namespace core {

// The port label (1..26) on a slot; 0 for slot 24 and slots out of range.
int PortLabelOfSlot(int slot);

// The settings a row holds as the screens name them; for a row no screen
// shows, "register 0x325"; for the checksum row, "checksum (register 0x60B)".
std::string SettingsOfRow(int row);

// SettingsOfRow, with the register added where the words do not name it:
// "Port 13: Link Speed, Flow Control (register 0x002)".
std::string RowDescription(int row);

struct RowMismatch;
// A row that did not read back: "<RowDescription>: sent 0xC1, reads 0xC3".
std::string MismatchDescription(const RowMismatch& mismatch);

}  // namespace core
