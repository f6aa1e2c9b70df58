// Per-port link mode, flow control and QoS option: the port-block bits of the Link Setup and Port QoS pages.
#pragma once

#include <array>
#include <cstdint>

#include "core/register_image.h"

namespace core {

// ------------------------------------------------------------- PortCtrlA

// Bits of a PortCtrlA row (register 2s). Bits 0x08..0x80 are not ours.
inline constexpr std::uint8_t FlowControlOff = 0x01;  // set: flow control disabled
inline constexpr std::uint8_t HalfDuplex = 0x02;      // set: half duplex
inline constexpr std::uint8_t Speed10M = 0x04;        // set: 10 Mbit/s
inline constexpr std::uint8_t LinkModeField = HalfDuplex | Speed10M;

// Index of an entry in a "Link Speed" combo box.
enum class LinkMode : int {
  Mode10Half = 0,   // field 0x06
  Mode100Half = 1,  // field 0x02
  Mode100Full = 2,  // field 0x00
};
inline constexpr int kLinkModes = 3;

// Index of an entry in a "Duplex Mode" combo box of a gigabit port.
enum class DuplexMode : int {
  DuplexHalf = 0,  // HalfDuplex set
  DuplexFull = 1,  // HalfDuplex clear
};
inline constexpr int kDuplexModes = 2;

// The 26 slots that carry a port, in slot order: 0..23, 25, 26.
inline constexpr std::array<int, 26> kPortSlotsInUse = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 26};

// Replaces the link-mode field (0x06) of the slot's PortCtrlA row.
void SetPortLinkMode(RegisterImage& image, int slot, LinkMode mode);
// Mode10Half whenever Speed10M is set, also for field 0x04 (10 Mbit/s full
// duplex), which has no entry of its own.
LinkMode GetPortLinkMode(const RegisterImage& image, int slot);
// Sets or clears HalfDuplex only; Speed10M of a gigabit port stays as it is.
void SetPortDuplexMode(RegisterImage& image, int slot, DuplexMode mode);
DuplexMode GetPortDuplexMode(const RegisterImage& image, int slot);

void EnablePortFlowControl(RegisterImage& image, int slot);   // clears FlowControlOff
void DisablePortFlowControl(RegisterImage& image, int slot);  // sets FlowControlOff
bool IsPortFlowControlEnabled(const RegisterImage& image, int slot);

// ------------------------------------------------------------------- QoS

// Index of an entry in a "QoS Opt." combo box, or the "Enable" mark of a
// gigabit port.
enum class QosOption : int {
  Qos0 = 0,
  Qos1 = 1,
};
inline constexpr int kQosOptions = 2;

// PortMap3 row (register 0x105 + 4s): the QoS field holds 101 for option 0
// and 111 for option 1; only its middle bit is read back.
inline constexpr std::uint8_t Map3QosField = 0x38;
inline constexpr std::uint8_t Map3QosOption0 = 0x28;
inline constexpr std::uint8_t Map3QosOption1 = 0x38;
inline constexpr std::uint8_t Map3QosShown = 0x10;

// PortCtrlB row (register 2s + 1): option code 0x00 or 0x10, never read.
inline constexpr std::uint8_t CtrlBQosField = 0x30;
inline constexpr std::uint8_t CtrlBQosOption1 = 0x10;

// Qos1 when bit 0x10 of the slot's PortMap3 row is set, whatever else the
// QoS field holds.
QosOption GetPortQosOption(const RegisterImage& image, int slot);
// Replaces the QoS field (0x38) of the slot's PortMap3 row.
void SetPortMap3Qos(RegisterImage& image, int slot, QosOption option);
// Replaces the option code (0x30) of the slot's PortCtrlB row.
void SetPortCtrlBQos(RegisterImage& image, int slot, QosOption option);

}  // namespace core
