// The Port Based VLAN dialog (template 153).
#include "dialogs/vlan_dialog.h"

#include <QtGlobal>

#include <span>

#include "core/register_image.h"
#include "core/switching.h"
#include "dialogs/vlan_template.h"

namespace dialogs {
namespace {

// Slot 24 belongs to no port: it has no destination box and no destination
// value, and DestinationBox and DestinationValue hold only slots that the
// port table holds. Every slot they are given is tied to that table: the
// message map takes each box's slot from the box table at compile time, the
// origin list's slot is the port table's entry, and the loops run over
// core::kDestinationSlots, checked here, or over slots 1 to 23.
consteval int SlotOfBox(int box) {
  // The lookup goes box to port to slot: box 1178 is listed for port 1, whose entry in the port
  // table gives the slot. A number that no port owns comes back as -1.
  const int slot = SlotOfDestinationBox(box);
  // Reaching the throw is not a constant expression, so a wrong box number in the message map
  // stops the build instead of passing -1 to a handler.
  return slot >= 0 ? slot : throw "not a destination box";
}

consteval bool EveryDestinationSlotHasABox() {
  for (int d : core::kDestinationSlots) {
    if (DestinationBoxOfSlot(d) == tk::kNoId) return false;
  }
  return true;
}
static_assert(EveryDestinationSlotHasABox(), "a destination slot without a box");

}  // namespace

// The fourth field of a box entry is the slot for OnDestinationPort, which lets one handler serve
// all the boxes. It can't be computed as box - 1178: box 1190 belongs to slot 25, so 1191 is slot
// 12, not 13.
const tk::Handler<CVlanDialog> CVlanDialog::kMessageMap[] = {
    {kIdOriginList,   tk::Notify::kSelectionChanged, &CVlanDialog::OnSelchangeOriginPort},
    {kIdActivateVlan, tk::Notify::kClicked,          &CVlanDialog::OnActivateVlan},
    // destination boxes, each with the slot that the port table gives it
    {1178, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1178)},
    {1179, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1179)},
    {1180, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1180)},
    {1181, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1181)},
    {1182, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1182)},
    {1183, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1183)},
    {1184, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1184)},
    {1185, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1185)},
    {1186, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1186)},
    {1187, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1187)},
    {1188, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1188)},
    {1189, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1189)},
    {1190, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1190)},
    {1191, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1191)},
    {1192, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1192)},
    {1193, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1193)},
    {1194, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1194)},
    {1195, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1195)},
    {1196, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1196)},
    {1197, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1197)},
    {1198, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1198)},
    {1199, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1199)},
    {1200, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1200)},
    {1201, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1201)},
    {1202, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1202)},
    {1203, tk::Notify::kClicked, &CVlanDialog::OnDestinationPort, SlotOfBox(1203)},
    {kIdSelectAll,    tk::Notify::kClicked,          &CVlanDialog::OnSelectAll},
    {kIdSelectNone,   tk::Notify::kClicked,          &CVlanDialog::OnSelectNone},
};

// Fills only the value members from the register image. DoDataExchange later pairs them with the
// controls, so no control is touched here.
CVlanDialog::CVlanDialog(QWidget* parent, core::RegisterImage& image)
    : tk::Dialog(kVlanDialogTemplate, parent), image_(image) {
  origin_text_ = QStringLiteral("1");
  constexpr int kPort1Slot = 0;
  // The marks must belong to the origin named in origin_text_, so both are set for port 1, which
  // sits on slot 0.
  for (int d : core::kDestinationSlots) DestinationValue(d) = core::IsGroupMember(image_, kPort1Slot, d) ? 1 : 0;
  activation_ = core::IsPortBasedVlanOff(image_) ? 0 : 1;
}

CVlanDialog::~CVlanDialog() = default;

void CVlanDialog::DoDataExchange(tk::DataExchange& dx) {
  // OriginSlot, SetMembershipControlsEnabled and OnActivateVlan work through these two handles, so
  // they must be bound before any of those run.
  activation_box_ = tk::Button(this, kIdActivateVlan);
  origin_list_ = tk::ComboBox(this, kIdOriginList);
  dx.Check(DestinationBoxOfSlot(0), destination_slot0_);
  dx.Check(kIdActivateVlan, activation_);
  dx.ComboText(kIdOriginList, origin_text_);
  // Slots 0, 25 and 26 have members of their own and get separate lines. The loop stops at 23
  // because slot 24 has neither a box nor a value.
  for (int slot = 1; slot <= 23; ++slot) dx.Check(DestinationBoxOfSlot(slot), DestinationValue(slot));
  dx.Check(DestinationBoxOfSlot(25), destination_slot25_);
  dx.Check(DestinationBoxOfSlot(26), destination_slot26_);
}

void CVlanDialog::OnInitDialog() {
  tk::Dialog::OnInitDialog();
  // Bound only once the controls hold their loaded state, so that loading
  // them can never run a handler; and only once per object, as the controls
  // outlive a showing.
  if (!handlers_bound_) {
    tk::BindHandlers<CVlanDialog>(this, this, kMessageMap);
    handlers_bound_ = true;
  }
  // The enabled state is taken from the image at each showing, not from activation_, since the
  // handlers change the image directly.
  if (core::IsPortBasedVlanOff(image_)) {
    DisableMembershipControls();
  } else {
    EnableMembershipControls();
  }
  // Has to follow the branch above, because enabling the membership controls also enables the
  // origin's own box. Entry 0 is port 1, the origin set by the constructor.
  DestinationBox(core::kVlanPortTable[0].slot).Enable(false);
}

std::optional<int> CVlanDialog::OriginSlot() const {
  const int entry = origin_list_.Selection();
  // A negative entry means nothing is selected. The upper bound keeps the table index valid: entry
  // 0 is port 1, and the last valid entry is kVlanPorts - 1.
  if (entry < 0 || entry >= core::kVlanPorts) return std::nullopt;
  return core::kVlanPortTable[entry].slot;
}

void CVlanDialog::EnableMembershipControls() { SetMembershipControlsEnabled(true); }

void CVlanDialog::DisableMembershipControls() { SetMembershipControlsEnabled(false); }

// Treats every destination box alike, the origin's included, so a caller that enables them must
// then disable the origin's box again.
void CVlanDialog::SetMembershipControlsEnabled(bool on) {
  origin_list_.Enable(on);
  for (int d : core::kDestinationSlots) DestinationBox(d).Enable(on);
}

// Changes the controls only. SelectAllOrNone copies the marks into the image afterwards.
void CVlanDialog::MarkAllDestinations(bool mark) {
  origin_list_.Enable(true);
  for (int d : core::kDestinationSlots) DestinationBox(d).SetChecked(mark);
}

tk::Button CVlanDialog::DestinationBox(int slot) const {
  const int box = DestinationBoxOfSlot(slot);
  // Qt compiles this check out of release builds, so callers must keep to slots that have a box.
  Q_ASSERT_X(box != tk::kNoId, "CVlanDialog::DestinationBox", "slot without a destination box");
  return tk::Button(this, box);
}

// Returns a reference so that the constructor can assign through it and the data exchange can work
// on the member itself.
int& CVlanDialog::DestinationValue(int slot) {
  Q_ASSERT_X(core::VlanPortOfSlot(slot) != nullptr, "CVlanDialog::DestinationValue",
             "slot without a destination value");
  if (slot == 0) return destination_slot0_;
  if (slot == 25) return destination_slot25_;
  if (slot == 26) return destination_slot26_;
  // Slot 1 maps to index 0 and slot 23 to index 22. Slot 24 would give 23, one past the end, hence
  // the precondition above.
  return destination_slots1to23_[slot - 1];
}

void CVlanDialog::OnSelchangeOriginPort() {
  std::optional<int> origin = OriginSlot();
  // The marks loaded below come from the new origin's stored group, so neither radio button
  // describes them any more.
  tk::Button(this, kIdSelectAll).SetChecked(false);
  tk::Button(this, kIdSelectNone).SetChecked(false);
  // Enabling everything first also releases the previous origin's box, which was disabled while
  // that port was selected.
  EnableMembershipControls();
  if (!origin) {
    origin_list_.Select(0);
    origin = core::kVlanPortTable[0].slot;
  } else {
    DestinationBox(*origin).Enable(false);
  }
  // Replaces all the marks with the group stored for this origin. Earlier clicks are not lost, as
  // OnDestinationPort has already written them to the image.
  for (int d : core::kDestinationSlots) DestinationBox(d).SetChecked(core::IsGroupMember(image_, *origin, d));
}

void CVlanDialog::OnActivateVlan() {
  // Reads the control itself, not activation_, which this handler leaves unchanged.
  if (activation_box_.Checked()) {
    EnableMembershipControls();
    core::SwitchPortBasedVlanOn(image_);
    // Comes after EnableMembershipControls, which would otherwise enable the origin's box again.
    if (const std::optional<int> origin = OriginSlot()) DestinationBox(*origin).Enable(false);
  } else {
    DisableMembershipControls();
    core::SwitchPortBasedVlanOff(image_);
  }
}

// Runs for a click on one box and also for each slot in SelectAllOrNone. It takes the new
// membership from the box's current mark, so the mark must be final before the call.
void CVlanDialog::OnDestinationPort(int slot) {
  const std::optional<int> origin = OriginSlot();
  // Without an origin there is no group to change, so the image stays as it is.
  if (!origin) return;
  core::SetGroupMember(image_, *origin, slot, DestinationBox(slot).Checked());
}

void CVlanDialog::OnSelectAll() { SelectAllOrNone(kIdSelectAll, true); }

void CVlanDialog::OnSelectNone() { SelectAllOrNone(kIdSelectNone, false); }

// The order is marks first, then the origin's own mark, then the image. With port 1 as origin and
// "None" pressed, every box is cleared, box 1178 is marked again, and the loop stores slot 0 as a
// member and the other slots as non-members.
void CVlanDialog::SelectAllOrNone(int radio, bool mark) {
  const std::optional<int> origin = OriginSlot();
  MarkAllDestinations(mark);
  // A port always stays in its own group, whichever of the two was pressed.
  if (tk::Button(this, radio).Checked() && origin) DestinationBox(*origin).SetChecked(true);
  // Writes the whole group one slot at a time from the final marks. With no origin selected, each
  // call returns without writing.
  for (int d : core::kDestinationSlots) OnDestinationPort(d);
}

}  // namespace dialogs
