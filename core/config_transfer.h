// Moving the whole configuration between the switch and the register image.
#pragma once

#include <cstdint>
#include <string>

#include "core/register_image.h"
#include "core/serial_link.h"

namespace core {

inline constexpr std::uint16_t CommitRegister = 0xF00;
inline constexpr int CommitWaitMs = 3000;

// FillAddresses; LptBaseAddress <- LptBaseFromBios(0); ReadAllRegisters.
void LoadConfiguration(SerialLink& link, RegisterImage& image);
// Rows 0..255 ascending, skipping the spare rows: 254 reads.
void ReadAllRegisters(SerialLink& link, RegisterImage& image);
// StoreChecksum, then rows 0..255 ascending, skipping the spare rows: 254
// writes, the checksum register 0x60B last. Stops at the first row whose
// write the port backend failed, and then returns false.
bool WriteAllRegisters(SerialLink& link, RegisterImage& image);

// Whether the link can be trusted: a port is known, the backend has seen no
// fault, and the switch answers its identity check.
enum class LinkStatus { Ok, NoPort, PortFault, NoAnswer };
struct LinkCheck {
  LinkStatus status = LinkStatus::Ok;
  std::string message;  // empty when Ok; otherwise what failed and what to check
  bool ok() const { return status == LinkStatus::Ok; }
};
// Clears nothing; reads register 0xFFF once when a port is known and healthy.
LinkCheck CheckLink(SerialLink& link);

// The port side of a save, split where the saving dialog's wait goes.
// BeginSave: clears the port's fault record, checks the link, writes the
// image (WriteAllRegisters) and then 0x01 to the commit register. On any
// failure it stops at once and writes nothing more.
LinkCheck BeginSave(SerialLink& link, RegisterImage& image);
// FinishSave: 0x00 to the commit register, then checks the link again.
LinkCheck FinishSave(SerialLink& link);

}  // namespace core
