// Link Setup page: handlers that set or clear PortCtrlA bits, and the load from the image.
#include "pages/link_setup_page.h"

#include <cstddef>
#include <utility>

#include "core/port_settings.h"

namespace pages {
namespace {

using Handler = tk::Handler<CPortConfig>;

constexpr Handler ComboHandler(const LinkPortControls& p) {
  return p.slot < kLinkSpeedPorts
             ? Handler(p.combo, tk::Notify::kSelectionChanged, &CPortConfig::OnLinkSpeedChange, p.slot)
             : Handler(p.combo, tk::Notify::kSelectionChanged, &CPortConfig::OnDuplexChange, p.slot);
}

constexpr Handler BoxHandler(const LinkPortControls& p) {
  return Handler(p.check_box, tk::Notify::kClicked, &CPortConfig::OnFlowControlClick, p.slot);
}

template <std::size_t... I>
constexpr std::array<Handler, 2 * sizeof...(I)> MakeHandlers(std::index_sequence<I...>) {
  return {{ComboHandler(kLinkSetupControls[I])..., BoxHandler(kLinkSetupControls[I])...}};
}

// 52 entries: selection change of the 26 combos, click of the 26 boxes.
constexpr std::array<Handler, 2 * kLinkSetupPorts> kHandlers =
    MakeHandlers(std::make_index_sequence<kLinkSetupPorts>());

}  // namespace

CPortConfig::CPortConfig(core::RegisterImage& image) : tk::Page(kLinkSetupTemplate), image_(image) {}

void CPortConfig::OnCreate() {
  for (int i = 0; i < kLinkSetupPorts; ++i) {
    combos_[i] = tk::ComboBox(this, kLinkSetupControls[i].combo);
    boxes_[i] = tk::Button(this, kLinkSetupControls[i].check_box);
  }
  tk::BindHandlers<CPortConfig>(this, this, kHandlers);
}

void CPortConfig::LoadFromImage() {
  if (!IsCreated()) Create();
  for (int i = 0; i < kLinkSpeedPorts; ++i) {
    combos_[i].Select(static_cast<int>(core::GetPortLinkMode(image_, kLinkSetupControls[i].slot)));
  }
  for (int i = 0; i < kLinkSpeedPorts; ++i) {
    boxes_[i].SetChecked(core::IsPortFlowControlEnabled(image_, kLinkSetupControls[i].slot));
  }
  // Gigabit ports: the box first, then the combo, 25 before 26.
  for (int i = kLinkSpeedPorts; i < kLinkSetupPorts; ++i) {
    const int slot = kLinkSetupControls[i].slot;
    boxes_[i].SetChecked(core::IsPortFlowControlEnabled(image_, slot));
    combos_[i].Select(static_cast<int>(core::GetPortDuplexMode(image_, slot)));
  }
}

void CPortConfig::OnLinkSpeedChange(int slot) {
  const int entry = LinkSetupEntryOfSlot(slot);
  if (entry < 0 || entry >= kLinkSpeedPorts) return;
  // -1 (nothing selected) and any index beyond the entries leave the image
  // alone; the box takes no typed text.
  const int index = combos_[entry].Selection();
  if (index < 0 || index >= core::kLinkModes) return;
  core::SetPortLinkMode(image_, slot, static_cast<core::LinkMode>(index));
}

void CPortConfig::OnFlowControlClick(int slot) {
  const int entry = LinkSetupEntryOfSlot(slot);
  if (entry < 0) return;
  if (boxes_[entry].Checked()) {
    core::EnablePortFlowControl(image_, slot);
  } else {
    core::DisablePortFlowControl(image_, slot);
  }
}

void CPortConfig::OnDuplexChange(int slot) {
  const int entry = LinkSetupEntryOfSlot(slot);
  if (entry < kLinkSpeedPorts) return;
  const int index = combos_[entry].Selection();
  if (index < 0 || index >= core::kDuplexModes) return;
  core::SetPortDuplexMode(image_, slot, static_cast<core::DuplexMode>(index));
}

}  // namespace pages
