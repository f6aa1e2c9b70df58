// Port QoS page: handlers for the QoS fields and the all-ports flow control, and the load from the image.
#include "pages/port_qos_page.h"

#include <cstddef>
#include <utility>

#include "core/port_settings.h"

namespace pages {
namespace {

using Handler = tk::Handler<PortQoS>;

constexpr Handler ComboHandler(const QosPortControls& p) {
  return Handler(p.combo, tk::Notify::kSelectionChanged, &PortQoS::OnQosOptionChange, p.slot);
}

constexpr Handler GigaHandler(const GigaQosControls& g) {
  return Handler(g.check_box, tk::Notify::kClicked, &PortQoS::OnGigaQosClick, g.slot);
}

template <std::size_t... I>
constexpr std::array<Handler, sizeof...(I) + 4> MakeHandlers(std::index_sequence<I...>) {
  return {{ComboHandler(kQosPortControls[I])...,
           GigaHandler(kGigaQosControls[0]),
           GigaHandler(kGigaQosControls[1]),
           Handler(kIdDisableAllFlowControl, tk::Notify::kClicked, &PortQoS::OnDisableAllFlowControlClick),
           Handler(kIdEnableAllFlowControl, tk::Notify::kClicked, &PortQoS::OnEnableAllFlowControlClick)}};
}

// 28 entries: selection change of the 24 combos, click of the four boxes.
constexpr std::array<Handler, kQosPorts + 4> kHandlers = MakeHandlers(std::make_index_sequence<kQosPorts>());

core::QosOption OptionOf(bool checked) { return checked ? core::QosOption::Qos1 : core::QosOption::Qos0; }

}  // namespace

PortQoS::PortQoS(core::RegisterImage& image) : tk::Page(kPortQosTemplate), image_(image) {}

void PortQoS::OnCreate() {
  for (int i = 0; i < kQosPorts; ++i) {
    combos_[i] = tk::ComboBox(this, kQosPortControls[i].combo);
  }
  for (std::size_t i = 0; i < giga_.size(); ++i) {
    giga_[i] = tk::Button(this, kGigaQosControls[i].check_box);
    giga_[i].SetChecked(core::GetPortQosOption(image_, kGigaQosControls[i].slot) == core::QosOption::Qos1);
  }
  disable_all_ = tk::Button(this, kIdDisableAllFlowControl);
  enable_all_ = tk::Button(this, kIdEnableAllFlowControl);
  tk::BindHandlers<PortQoS>(this, this, kHandlers);
}

void PortQoS::LoadFromImage() {
  if (!IsCreated()) Create();
  for (int i = 0; i < kQosPorts; ++i) {
    combos_[i].Select(static_cast<int>(core::GetPortQosOption(image_, kQosPortControls[i].slot)));
  }
  for (std::size_t i = 0; i < giga_.size(); ++i) {
    giga_[i].SetChecked(core::GetPortQosOption(image_, kGigaQosControls[i].slot) == core::QosOption::Qos1);
  }
}

void PortQoS::OnQosOptionChange(int slot) {
  const int entry = QosEntryOfSlot(slot);
  if (entry < 0) return;
  // -1 (nothing selected) and any index beyond the entries leave the image
  // alone; the box takes no typed text.
  const int index = combos_[entry].Selection();
  if (index < 0 || index >= core::kQosOptions) return;
  const auto option = static_cast<core::QosOption>(index);
  core::SetPortCtrlBQos(image_, slot, option);
  core::SetPortMap3Qos(image_, slot, option);
}

void PortQoS::OnGigaQosClick(int slot) {
  const int entry = GigaQosEntryOfSlot(slot);
  if (entry < 0) return;
  core::SetPortMap3Qos(image_, slot, OptionOf(giga_[entry].Checked()));
}

// Runs on every click, whichever way the click turned the box.
void PortQoS::OnDisableAllFlowControlClick() {
  for (int slot : core::kPortSlotsInUse) core::DisablePortFlowControl(image_, slot);
  enable_all_.SetChecked(false);
}

void PortQoS::OnEnableAllFlowControlClick() {
  for (int slot : core::kPortSlotsInUse) core::EnablePortFlowControl(image_, slot);
  disable_all_.SetChecked(false);
}

}  // namespace pages
