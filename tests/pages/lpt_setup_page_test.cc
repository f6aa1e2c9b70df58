// The LPT Setup page with real widgets, real clicks and real timer ticks,
// against the emulated switch.
#include "pages/lpt_setup_page.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config_transfer.h"
#include "core/port_io.h"
#include "core/serial_link.h"
#include "emu/emulated_port.h"
#include "emu/emulated_switch.h"
#include "ports/ppdev_port.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/screen_checks.h"
#include "toolkit/toolkit.h"

namespace pages {
namespace {

using Menu = CParallelPortMenu;
using Bases = emu::EmulatedPort::Bases;

// A tick runs about 390 transfers; a sanitizer build is many times slower.
constexpr int kTestTimeoutMs = 20000;

// Values the tested registers hold before a test: none of them a pattern.
std::uint8_t BeforeValue(std::uint16_t reg) { return static_cast<std::uint8_t>(0x80 + reg); }

// A backend in front of the emulated port whose chosen ports fail the way a
// real one does: every access records the backend's text. `deliver` passes
// the access on all the same (a port that works but reports errors).
class FaultyPort final : public core::PortIo {
 public:
  FaultyPort(emu::EmulatedPort& inner, Bases bases) : inner_(inner), bases_(bases) {}

  void Fail(unsigned index, std::string text, bool deliver) {
    faults_[index] = Fault{std::move(text), deliver};
  }

  void Write(std::uint16_t address, std::uint8_t value) override {
    if (const Fault* f = FaultAt(address)) {
      RecordFault(f->text);
      if (!f->deliver) return;
    }
    inner_.Write(address, value);
  }
  std::uint8_t Read(std::uint16_t address) override {
    if (const Fault* f = FaultAt(address)) {
      RecordFault(f->text);
      if (!f->deliver) return 0xFF;
    }
    return inner_.Read(address);
  }
  std::uint16_t LptBase(unsigned index) override { return index < bases_.size() ? bases_[index] : 0; }
  std::string Name() const override { return "faulty test port"; }

 private:
  struct Fault {
    std::string text;
    bool deliver;
  };
  const Fault* FaultAt(std::uint16_t address) const {
    for (unsigned i = 0; i < bases_.size(); ++i) {
      if (bases_[i] != 0 && address >= bases_[i] && address < bases_[i] + 3 && faults_[i]) return &*faults_[i];
    }
    return nullptr;
  }

  emu::EmulatedPort& inner_;
  Bases bases_;
  std::optional<Fault> faults_[core::kLptPorts];
};

// The backend under the page's link for the whole test. It passes every
// access on to the backend plugged into it, so that a test can put the page
// on another PC, or on a failing port, without building a new page; the
// faults that backend records are recorded here as well, where the link and
// the page look for them.
class PortSocket final : public core::PortIo {
 public:
  void Plug(core::PortIo& backend) {
    backend_ = &backend;
    faults_seen_ = backend.FaultCount();
  }

  void Write(std::uint16_t address, std::uint8_t value) override {
    backend_->Write(address, value);
    TakeFaults();
  }
  std::uint8_t Read(std::uint16_t address) override {
    const std::uint8_t value = backend_->Read(address);
    TakeFaults();
    return value;
  }
  std::uint16_t LptBase(unsigned index) override {
    const std::uint16_t base = backend_->LptBase(index);
    TakeFaults();
    return base;
  }
  std::string Name() const override { return backend_->Name(); }
  std::string NoPortReason(unsigned index) override { return backend_->NoPortReason(index); }

 private:
  void TakeFaults() {
    if (backend_->FaultCount() < faults_seen_) faults_seen_ = 0;
    for (; faults_seen_ < backend_->FaultCount(); ++faults_seen_) RecordFault(backend_->LastFault());
  }

  core::PortIo* backend_ = nullptr;
  unsigned long faults_seen_ = 0;
};

class LptSetupPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint16_t r = 0; r <= core::kWriteTestFirstRegister; ++r) switch_.SetRegister(r, BeforeValue(r));
    Plug(emu::EmulatedPort::kDefaultBases);
  }


  // The cable of the switch goes to LPT1 of a PC whose ports are `bases`.
  void Plug(Bases bases) { Plug(std::make_unique<emu::EmulatedPort>(switch_, bases, 0)); }

  // The page's link goes on `backend` from now on; the base address in use
  // stays as it is.
  void Plug(std::unique_ptr<core::PortIo> backend) {
    socket_.Plug(*backend);
    port_ = std::move(backend);
  }

  // The main window's order: the start-up read takes LPT1, then the page loads.
  void StartUp() {
    ShowPage();
    link_.SetLptBaseAddress(link_.LptBaseFromBios(0));
    page_.LoadPage();
  }

  void ShowPage() {
    page_.Create();
    page_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page_));
  }

  QString Text(int id) const { return tk::ControlText(&page_, id); }
  QComboBox* List() const { return tk::FindControlAs<QComboBox>(&page_, Menu::kIdPortList); }
  QProgressBar* Bar() const { return tk::FindControlAs<QProgressBar>(&page_, Menu::kIdProgress); }

  // Opens the list and clicks the entry, as a user does.
  void Choose(const QString& entry) {
    QComboBox* list = List();
    const int index = list->findText(entry);
    ASSERT_GE(index, 0) << entry.toStdString();
    list->showPopup();
    QAbstractItemView* view = list->view();
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->isVisible(); }));
    // The popup ignores a click that follows its opening too closely.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    const QRect item = view->visualRect(list->model()->index(index, list->modelColumn()));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    ASSERT_TRUE(QTest::qWaitFor([view] { return !view->isVisible(); }));
    ASSERT_EQ(list->currentIndex(), index);
  }

  void ClickTest() { QTest::mouseClick(tk::FindControl(&page_, Menu::kIdTestButton), Qt::LeftButton); }

  bool TestDone() const {
    return Text(Menu::kIdReadStatus) == "Done." && Text(Menu::kIdWriteStatus) == "Done." &&
           !Text(Menu::kIdWriteResult).isEmpty();
  }
  void WaitForTest() { ASSERT_TRUE(QTest::qWaitFor([this] { return TestDone(); }, kTestTimeoutMs)); }

  void ExpectResults(const char* read, const char* write) {
    EXPECT_EQ(Text(Menu::kIdReadResult), read);
    EXPECT_EQ(Text(Menu::kIdWriteResult), write);
  }

  // What stands below "Fail": why the read and the write test failed.
  void ExpectReasons(const char* read, const char* write) {
    EXPECT_EQ(Text(Menu::kIdReadReason), read);
    EXPECT_EQ(Text(Menu::kIdWriteReason), write);
  }

  void ExpectRegistersAsBefore() {
    for (std::uint16_t r = 0; r <= core::kWriteTestFirstRegister; ++r) {
      EXPECT_EQ(switch_.Register(r), BeforeValue(r)) << "register " << r;
    }
  }

  std::size_t IdentityReads() const {
    std::size_t n = 0;
    for (const emu::Transfer& t : switch_.transfers()) {
      if (t.direction == emu::Direction::kRead && t.address == core::kIdentityRegister) ++n;
    }
    return n;
  }

  emu::EmulatedSwitch switch_;
  std::unique_ptr<core::PortIo> port_;
  // Declared in the order they rest on each other: the socket passes on to
  // port_, the link is on the socket, the page on the link.
  PortSocket socket_;
  core::SerialLink link_{socket_};
  Menu page_{link_};
};

// -------------------------------------------------------------- template 109

TEST_F(LptSetupPageTest, ControlsStandWhereTemplate109PutsThem) {
  ShowPage();
  const tk::DialogUnits du(page_.font());
  struct Place {
    int id;
    int x, y, cx, cy;
  };
  static constexpr Place kPlaces[] = {
      {1018, 102, 10, 39, 48},  {1003, 102, 25, 40, 14},  {1213, 21, 49, 161, 13}, {1054, 29, 87, 62, 22},
      {1057, 107, 87, 64, 12},  {1058, 117, 139, 52, 8},  {1055, 33, 142, 71, 8},  {1056, 95, 159, 62, 8},
      {1002, 15, 180, 169, 14}, {1004, 117, 201, 73, 14},
      // added: the reasons below the results, the backend's error text
      {1060, 107, 99, 74, 16},  {1061, 117, 149, 66, 8},  {1059, 15, 218, 190, 32},
  };
  for (const Place& p : kPlaces) {
    SCOPED_TRACE(p.id);
    QWidget* w = tk::FindControl(&page_, p.id);
    ASSERT_NE(w, nullptr);
    const QRect expected = du.Rect(p.x, p.y, p.cx, p.cy);
    EXPECT_EQ(w->pos(), expected.topLeft());
    EXPECT_EQ(w->width(), expected.width());
    // A combo box's height is its field's; the template's includes the list.
    if (p.id != Menu::kIdPortList) {
      EXPECT_EQ(w->height(), expected.height());
    }
    EXPECT_TRUE(w->isVisible());
  }

  struct Labelled {
    const char* text;
    int x, y, cx, cy;
  };
  static constexpr Labelled kLabels[] = {
      {"Parallel Port : ", 22, 12, 42, 8},
      {"Parallel Port Address : ", 22, 28, 69, 8},
  };
  for (const Labelled& l : kLabels) {
    SCOPED_TRACE(l.text);
    const QLabel* found = nullptr;
    for (const QLabel* label : page_.findChildren<QLabel*>()) {
      if (label->text() == l.text) found = label;
    }
    ASSERT_NE(found, nullptr);
    // At its place; wider than the template where the font needs it, the
    // whole text shown and clear of the field beside it.
    const QRect place = du.Rect(l.x, l.y, l.cx, l.cy);
    EXPECT_EQ(found->pos(), place.topLeft());
    EXPECT_EQ(found->height(), place.height());
    EXPECT_GE(found->width(), std::max(place.width(), found->sizeHint().width()));
    EXPECT_LE(found->geometry().right(), du.X(102));
  }
  static constexpr Labelled kGroups[] = {{"Read Test", 19, 68, 166, 49}, {"Write Test", 19, 126, 166, 49}};
  for (const Labelled& g : kGroups) {
    SCOPED_TRACE(g.text);
    const QGroupBox* found = nullptr;
    for (const QGroupBox* group : page_.findChildren<QGroupBox*>()) {
      if (group->title() == g.text) found = group;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->geometry(), du.Rect(g.x, g.y, g.cx, g.cy));
  }

  QComboBox* list = List();
  ASSERT_EQ(list->count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list->itemText(i), QString("LPT%1").arg(i + 1));
  }
  EXPECT_EQ(list->currentIndex(), -1);
  EXPECT_EQ(Text(Menu::kIdAddress), "");
  EXPECT_EQ(Text(Menu::kIdNotice), "Notice: Parallel Port Mode is SPP/Normal(BIOS)");
  for (int id : {1054, 1057, 1058, 1055, 1056, 1059, 1060, 1061}) {
    EXPECT_EQ(Text(id), "") << id;
  }
  EXPECT_EQ(Bar()->minimum(), 0);
  EXPECT_EQ(Bar()->maximum(), 100);
  EXPECT_EQ(Bar()->value(), 0);
  EXPECT_EQ(tk::FindControlAs<QPushButton>(&page_, Menu::kIdTestButton)->text(), "Parallel Port Testing");
  EXPECT_EQ(page_.Caption(), "LPT Setup");
  // Everything, the added error line too, lies inside the page.
  for (const QWidget* w : page_.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    EXPECT_TRUE(page_.rect().contains(w->geometry())) << w->objectName().toStdString();
  }
}

TEST_F(LptSetupPageTest, EveryControlIsNamedByTheLabelBesideItAndTextsStayInTheirFrames) {
  ShowPage();
  screen_checks::ExpectEveryControlNamed(&page_);
  struct Named {
    int id;
    const char* name;
  };
  constexpr Named kNamed[] = {
      {Menu::kIdPortList, "Parallel Port"},
      {Menu::kIdAddress, "Parallel Port Address"},
      {Menu::kIdTestButton, "Parallel Port Testing"},
      {Menu::kIdProgress, "Port test progress"},
  };
  for (const Named& n : kNamed) EXPECT_EQ(tk::FindControl(&page_, n.id)->accessibleName(), n.name) << n.id;
  screen_checks::ExpectTextsInsideTheirFrames(&page_);
}

// ----------------------------------------------------------------- start-up

TEST_F(LptSetupPageTest, StartUpShowsTheBiosLpt1) {
  struct Case {
    std::uint16_t lpt1;
    const char* field;
    int selection;
  };
  static constexpr Case kCases[] = {
      {0x378, "0x378", 0},
      {0x3BC, "0x3BC", -1},
      {0x20F, "0x20F", 3},
      {0x278, "0x278", -1},
      {0, "N/A", -1},
  };
  ShowPage();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    Plug({c.lpt1, 0, 0, 0});
    switch_.ClearTransfers();
    StartUp();
    EXPECT_EQ(Text(Menu::kIdAddress), c.field);
    EXPECT_EQ(List()->currentIndex(), c.selection);
    EXPECT_EQ(link_.LptBaseAddress(), c.lpt1);
    EXPECT_TRUE(switch_.transfers().empty());
  }
}

// ------------------------------------------------------------- port choice

TEST_F(LptSetupPageTest, ChoosingAPortMakesLaterTransfersUseIt) {
  Plug({0x378, 0x278, 0, 0x3BC});
  StartUp();

  Choose("LPT2");
  EXPECT_EQ(Text(Menu::kIdAddress), "0x278");
  EXPECT_EQ(link_.LptBaseAddress(), 0x278);
  Choose("LPT4");
  EXPECT_EQ(Text(Menu::kIdAddress), "0x3BC");
  EXPECT_EQ(link_.LptBaseAddress(), 0x3BC);
  EXPECT_EQ(Text(Menu::kIdPortFault), "");

  // No third port: nothing at all goes out until another port is chosen.
  Choose("LPT3");
  EXPECT_EQ(Text(Menu::kIdAddress), "N/A");
  EXPECT_EQ(link_.LptBaseAddress(), 0);
  switch_.ClearTransfers();
  link_.WriteSwitchRegister(0x010, 0x77);
  ClickTest();
  WaitForTest();
  ExpectResults("Fail", "Fail");
  EXPECT_TRUE(switch_.transfers().empty());
  EXPECT_EQ(switch_.Register(0x010), BeforeValue(0x010));

  Choose("LPT1");
  EXPECT_EQ(Text(Menu::kIdAddress), "0x378");
  link_.WriteSwitchRegister(0x010, 0x77);
  EXPECT_EQ(switch_.Register(0x010), 0x77);
}

TEST_F(LptSetupPageTest, AddressFieldRefusesTypingAndAlwaysShowsThePortInUse) {
  Plug({0x378, 0x278, 0, 0});
  StartUp();
  QLineEdit* field = tk::FindControlAs<QLineEdit>(&page_, Menu::kIdAddress);
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isReadOnly());
  for (const char* typed : {"0x3bc", "12345", "xyz"}) {
    SCOPED_TRACE(typed);
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, typed);
    EXPECT_EQ(field->text(), "0x378") << "a typed address would be shown but never used";
    EXPECT_EQ(link_.LptBaseAddress(), 0x378);
  }
  switch_.ClearTransfers();
  link_.WriteSwitchRegister(0x005, 0x42);
  EXPECT_EQ(switch_.Register(0x005), 0x42);  // still through LPT1

  // A choice in the list is the one way to another port.
  Choose("LPT2");
  EXPECT_EQ(Text(Menu::kIdAddress), "0x278");
  EXPECT_EQ(link_.LptBaseAddress(), 0x278);
}

// ---------------------------------------------------------------- port test

TEST_F(LptSetupPageTest, HealthySwitchPassesAndKeepsItsRegisters) {
  StartUp();
  ClickTest();
  EXPECT_EQ(Text(Menu::kIdReadStatus), "Testing Reading...");
  EXPECT_TRUE(page_.IsTestArmed());
  EXPECT_TRUE(switch_.transfers().empty());  // the test waits for the tick
  WaitForTest();
  EXPECT_FALSE(page_.IsTestArmed());
  ExpectResults("Pass", "Pass");
  ExpectReasons("", "");
  EXPECT_EQ(Text(Menu::kIdPortFault), "");
  EXPECT_EQ(Bar()->value(), 100);
  EXPECT_EQ(IdentityReads(), 100u);
  // Every register was really written with both patterns, and got its value back.
  std::set<std::pair<std::uint16_t, int>> written;
  for (const emu::Transfer& t : switch_.transfers()) {
    if (t.direction == emu::Direction::kWrite) written.insert({t.address, t.value});
  }
  for (std::uint16_t r = 0; r <= core::kWriteTestFirstRegister; ++r) {
    EXPECT_TRUE(written.count({r, 0x55}) && written.count({r, 0xAA})) << "register " << r;
  }
  ExpectRegistersAsBefore();
  EXPECT_EQ(switch_.protocol_errors(), 0u);
  EXPECT_EQ(switch_.too_fast_changes(), 0u);
}

TEST_F(LptSetupPageTest, ResultsAgainstTheThresholds) {
  struct Case {
    const char* name;
    int bad_identity_reads;                   // of the 100
    std::set<std::uint16_t> fail_first;       // registers that do not keep 0x55
    std::set<std::uint16_t> fail_second;      // ... 0xAA
    const char* read;
    const char* write;
    const char* read_reason;
    const char* write_reason;
  };
  const QString advice = "The switch did not answer as expected. Check the cable, the switch's power and the "
                         "port chosen, then run the test again.";
  const Case kCases[] = {
      {"99 of 100 reads", 1, {}, {}, "Fail", "Pass", "99 of 100 reads gave 0xDA", ""},
      {"35 of 36 registers", 0, {0x011}, {}, "Pass", "Pass", "", ""},
      {"34 of 36 registers", 0, {0x023}, {0x000}, "Pass", "Fail", "", "34 of 36 registers"},
      {"57 of 100 reads, 33 of 36 registers", 43, {0x001, 0x010}, {0x022}, "Fail", "Fail",
       "57 of 100 reads gave 0xDA", "33 of 36 registers"},
  };
  StartUp();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    switch_.SetRegisterHook([&c, reads = 0](emu::Direction d, std::uint16_t address, std::uint8_t value) mutable {
      if (d == emu::Direction::kRead && address == core::kIdentityRegister) {
        return ++reads <= c.bad_identity_reads ? std::uint8_t{0x5A} : value;
      }
      if (d == emu::Direction::kWrite && value == 0x55 && c.fail_first.count(address)) return std::uint8_t{0x57};
      if (d == emu::Direction::kWrite && value == 0xAA && c.fail_second.count(address)) return std::uint8_t{0xA8};
      return value;
    });
    ClickTest();
    WaitForTest();
    switch_.SetRegisterHook(nullptr);
    ExpectResults(c.read, c.write);
    ExpectReasons(c.read_reason, c.write_reason);
    // Nothing of the backend nor of a register to tell: what to do instead.
    const bool failed = std::string(c.read) == "Fail" || std::string(c.write) == "Fail";
    EXPECT_EQ(Text(Menu::kIdPortFault), failed ? advice : QString());
    // A register that failed a pattern is written back like a passing one.
    ExpectRegistersAsBefore();
  }
  // Each reason fits the room below its result, inside its group box.
  for (const auto& [id, lines] : {std::pair{Menu::kIdReadReason, 2}, {Menu::kIdWriteReason, 1}}) {
    SCOPED_TRACE(id);
    auto* label = tk::FindControlAs<QLabel>(&page_, id);
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->text().isEmpty());
    if (lines == 1) {
      EXPECT_LE(label->sizeHint().width(), label->width());
    } else {
      EXPECT_LE(label->heightForWidth(label->width()), label->height());
    }
  }
  screen_checks::ExpectTextsInsideTheirFrames(&page_);
}

TEST_F(LptSetupPageTest, ProgressMovesInStepsWithTheTexts) {
  StartUp();
  struct Seen {
    int position;
    QString read_result, read_status, write_status, write_result;
  };
  std::vector<Seen> seen;
  QObject::connect(Bar(), &QProgressBar::valueChanged, &page_, [&](int position) {
    seen.push_back({position, Text(Menu::kIdReadResult), Text(Menu::kIdReadStatus), Text(Menu::kIdWriteStatus),
                    Text(Menu::kIdWriteResult)});
  });
  ClickTest();
  WaitForTest();
  std::vector<int> positions;
  for (const Seen& s : seen) positions.push_back(s.position);
  // The bar starts at 0, so the first step (0) changes nothing.
  const std::vector<int> expected = {5, 10, 15, 20, 25, 30, 35, 40, 45, 75, 85, 90, 95, 100};
  ASSERT_EQ(positions, expected);
  const Seen& end_of_read = seen[8];  // 45
  EXPECT_EQ(end_of_read.read_result, "");
  EXPECT_EQ(end_of_read.read_status, "Testing Reading...");
  const Seen& start_of_write = seen[9];  // 75
  EXPECT_EQ(start_of_write.read_result, "Pass");
  EXPECT_EQ(start_of_write.read_status, "Done.");
  EXPECT_EQ(start_of_write.write_status, "Testing...");
  EXPECT_EQ(start_of_write.write_result, "");
  EXPECT_EQ(seen.back().write_result, "");  // 100 comes before the result
  EXPECT_EQ(Text(Menu::kIdWriteStatus), "Done.");

  // A second test starts from wherever the bar stands.
  seen.clear();
  ClickTest();
  EXPECT_EQ(Bar()->value(), 100);
  WaitForTest();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().position, 0);
  EXPECT_EQ(seen.back().position, 100);
}

// A result belongs to the port it was measured on: choosing another port
// clears every result, reason and status and the bar; a test on a port the
// computer does not have says so, as the link check of the command line does,
// and where to choose another.
TEST_F(LptSetupPageTest, ChoosingAnotherPortClearsTheResultsAndNoPortIsNamedAsTheCause) {
  Plug({0x378, 0x278, 0, 0x3BC});
  StartUp();
  ClickTest();
  WaitForTest();
  ExpectResults("Pass", "Pass");
  EXPECT_EQ(Bar()->value(), 100);

  Choose("LPT2");
  ExpectResults("", "");
  ExpectReasons("", "");
  EXPECT_EQ(Text(Menu::kIdReadStatus), "");
  EXPECT_EQ(Text(Menu::kIdWriteStatus), "");
  EXPECT_EQ(Bar()->value(), 0);
  EXPECT_EQ(Text(Menu::kIdPortFault), "");

  Choose("LPT3");
  ClickTest();
  WaitForTest();
  ExpectResults("Fail", "Fail");
  EXPECT_EQ(Text(Menu::kIdPortFault),
            "LPT3 is not a parallel port this computer lists (it has no address: \"N/A\"). Choose the port the "
            "switch is connected to and try again.");
  // The same cause, word for word, as the link check gives it elsewhere.
  EXPECT_EQ(Text(Menu::kIdPortFault).toStdString(), core::CheckLink(link_).message);

  // Another port chosen while a test is armed: the results go, the test
  // stays armed and runs on the new port.
  ClickTest();
  Choose("LPT1");
  EXPECT_TRUE(page_.IsTestArmed());
  EXPECT_EQ(Text(Menu::kIdReadStatus), "Testing Reading...");
  ExpectResults("", "");
  EXPECT_EQ(Text(Menu::kIdPortFault), "");
  WaitForTest();
  ExpectResults("Pass", "Pass");
}

TEST_F(LptSetupPageTest, SecondClickClearsResultsAndRestartsWithOneTick) {
  StartUp();
  ClickTest();
  WaitForTest();
  ExpectResults("Pass", "Pass");
  switch_.ClearTransfers();

  ClickTest();
  ExpectResults("", "");
  EXPECT_EQ(Text(Menu::kIdReadStatus), "Testing Reading...");
  EXPECT_EQ(Text(Menu::kIdWriteStatus), "Done.");  // keeps what it showed
  QTest::qWait(300);
  ClickTest();  // while armed: the delay starts again
  ExpectResults("", "");
  EXPECT_EQ(Text(Menu::kIdReadStatus), "Testing Reading...");
  ASSERT_TRUE(QTest::qWaitFor([this] { return !Text(Menu::kIdWriteResult).isEmpty(); }, kTestTimeoutMs));
  ExpectResults("Pass", "Pass");
  EXPECT_FALSE(page_.IsTestArmed());
  EXPECT_EQ(IdentityReads(), 100u);
  const std::size_t after_tick = switch_.transfers().size();
  // The timer was stopped after its tick: nothing more comes.
  QTest::qWait(1500);
  EXPECT_EQ(switch_.transfers().size(), after_tick);
}

// The test against a switch whose latched bits flip at random: reads are
// sound, so every register is as before or named exactly as it stands.
TEST_F(LptSetupPageTest, FaultySwitchLeavesEveryRegisterAsBeforeOrNamesIt) {
  struct Case {
    double rate;
    std::uint64_t seed;
  };
  static constexpr Case kCases[] = {{0.01, 1}, {0.01, 2}, {0.01, 3}, {0.2, 7}};
  StartUp();
  bool named_some = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " seed " << c.seed);
    for (std::uint16_t r = 0; r <= core::kWriteTestFirstRegister; ++r) switch_.SetRegister(r, BeforeValue(r));
    switch_.SetBitFlips(c.rate, c.seed, emu::FlipTarget::kWrittenBits);
    ClickTest();
    WaitForTest();
    switch_.SetBitFlips(0.0, 0, emu::FlipTarget::kWrittenBits);
    // What the switch really holds, in the order the test went.
    std::vector<core::RegisterProblem> changed;
    for (int r = core::kWriteTestFirstRegister; r >= 0; --r) {
      const auto reg = static_cast<std::uint16_t>(r);
      if (switch_.Register(reg) != BeforeValue(reg)) {
        changed.push_back({core::RegisterProblem::Kind::kNotRestored, reg, BeforeValue(reg), switch_.Register(reg)});
      }
    }
    named_some = named_some || !changed.empty();
    EXPECT_EQ(Text(Menu::kIdReadResult), "Pass");
    if (!changed.empty()) {
      EXPECT_EQ(Text(Menu::kIdPortFault), QString::fromStdString(core::RegisterProblemText(changed)));
      EXPECT_EQ(Text(Menu::kIdWriteResult), "Fail");
    } else if (Text(Menu::kIdWriteResult) == "Fail") {
      // Too few registers kept the patterns, and every one its value.
      EXPECT_TRUE(Text(Menu::kIdPortFault).startsWith("The switch did not answer as expected."));
      EXPECT_TRUE(Text(Menu::kIdWriteReason).endsWith(" of 36 registers"));
    } else {
      EXPECT_EQ(Text(Menu::kIdPortFault), "");
    }
  }
  EXPECT_TRUE(named_some);
}

TEST_F(LptSetupPageTest, RegisterNotRestoredOrNotLearntIsNamedAndFails) {
  emu::EmulatedPort inner(switch_);
  auto faulty = std::make_unique<FaultyPort>(inner, Bases{0x378, 0, 0, 0});
  FaultyPort& port = *faulty;
  Plug(std::move(faulty));
  StartUp();
  const std::string flaky = "PPRSTATUS on /dev/parport0 failed (Input/output error)";
  const QString dropped = "Register 0x010 could not be restored: it reads 0xAA, it held 0x90. Check the cable; Save "
                          "writes it again.";
  struct Case {
    const char* name;
    std::uint16_t writeback_dropped;  // its write-back never sticks; 0xFFFF for none
    std::uint16_t never_agrees;       // its reads differ every time; 0xFFFF for none
    bool flaky_port;                  // the backend also reports errors
    QString text;
    const char* read;
  };
  const Case kCases[] = {
      {"write-back dropped", 0x010, 0xFFFF, false, dropped, "Pass"},
      {"reads never agree", 0xFFFF, 0x00F, false,
       "Register 0x00F was not tested: no two reads in a row agreed. Check the cable and run the test again.", "Pass"},
      {"with a backend fault", 0x010, 0xFFFF, true, dropped + "\n" + QString::fromStdString(flaky), "Fail"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::uint16_t r = 0; r <= core::kWriteTestFirstRegister; ++r) switch_.SetRegister(r, BeforeValue(r));
    if (c.flaky_port) port.Fail(0, flaky, true);
    switch_.SetRegisterHook([this, &c, reads = 0](emu::Direction d, std::uint16_t address, std::uint8_t value) mutable {
      if (d == emu::Direction::kRead && address == c.never_agrees) return static_cast<std::uint8_t>(++reads);
      if (d == emu::Direction::kWrite && address == c.writeback_dropped && value == BeforeValue(address)) {
        return switch_.Register(address);
      }
      return value;
    });
    switch_.ClearTransfers();
    ClickTest();
    WaitForTest();
    switch_.SetRegisterHook(nullptr);
    EXPECT_EQ(Text(Menu::kIdPortFault), c.text);
    ExpectResults(c.read, "Fail");
    // Enough registers kept both patterns: the reason is the text below.
    ExpectReasons(c.flaky_port ? "see below" : "", "see below");
    for (std::uint16_t r = 0; r <= core::kWriteTestFirstRegister; ++r) {
      EXPECT_EQ(switch_.Register(r), r == c.writeback_dropped ? 0xAA : BeforeValue(r)) << "register " << r;
    }
    for (const emu::Transfer& t : switch_.transfers()) {
      EXPECT_FALSE(t.address == c.never_agrees && t.direction == emu::Direction::kWrite) << "written: " << int{t.value};
    }
  }

  // The next test on a sound switch clears the text.
  Plug(std::make_unique<emu::EmulatedPort>(switch_));
  ClickTest();
  EXPECT_EQ(Text(Menu::kIdPortFault), "");
  WaitForTest();
  ExpectResults("Pass", "Pass");
  EXPECT_EQ(Text(Menu::kIdPortFault), "");
}

// A dialog the test opens over the page, as the saving dialog or the VLAN
// dialog would be opened.
constexpr tk::ControlTemplate kOtherDialogControls[] = {
    {1, tk::Kind::kDefaultPushButton, "OK", 20, 20, 50, 14, tk::kTabStop},
};
const tk::DialogTemplate kOtherDialog = {"Dialog", 120, 45, tk::kCaption | tk::kSystemMenu, kOtherDialogControls};

TEST_F(LptSetupPageTest, TickArrivesInsideAnotherModalDialog) {
  StartUp();
  ClickTest();
  tk::Dialog other(kOtherDialog, &page_);
  bool done_inside = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &page_, [&] {
    if (!other.IsRunning()) return;
    if (TestDone()) {
      done_inside = true;
      other.EndDialog(tk::kResultOk);
    }
  });
  watch.start(10);
  QTimer::singleShot(kTestTimeoutMs, &other, [&] { other.EndDialog(tk::kResultCancel); });
  EXPECT_EQ(other.RunModal(), tk::kResultOk);
  EXPECT_TRUE(done_inside);
  ExpectResults("Pass", "Pass");
  ExpectRegistersAsBefore();
}

TEST_F(LptSetupPageTest, RefusedTimerRunsTheTestAtOnce) {
  StartUp();
  page_.timers().RefuseStarts(true);
  ClickTest();
  EXPECT_TRUE(TestDone());
  EXPECT_FALSE(page_.IsTestArmed());
  ExpectResults("Pass", "Pass");
  EXPECT_EQ(Bar()->value(), 100);
  EXPECT_EQ(IdentityReads(), 100u);
}

// ------------------------------------------------------------ port faults

TEST_F(LptSetupPageTest, BackendFaultsShowOnThePageAndNeverPass) {
  emu::EmulatedPort inner(switch_, {0x378, 0x278, 0, 0}, 0);
  auto faulty = std::make_unique<FaultyPort>(inner, Bases{0x378, 0x278, 0, 0});
  FaultyPort& port = *faulty;
  Plug(std::move(faulty));
  const std::string locked = "cannot open /dev/parport1: permission denied";
  port.Fail(1, locked, false);
  StartUp();

  Choose("LPT2");
  EXPECT_EQ(Text(Menu::kIdAddress), "0x278");
  EXPECT_EQ(Text(Menu::kIdPortFault), QString::fromStdString(locked));
  ExpectResults("Fail", "Fail");
  ExpectReasons("see below", "see below");
  ClickTest();
  EXPECT_EQ(Text(Menu::kIdPortFault), "");
  ExpectReasons("", "");
  WaitForTest();
  ExpectResults("Fail", "Fail");
  ExpectReasons("see below", "see below");
  EXPECT_EQ(Text(Menu::kIdPortFault), QString::fromStdString(locked));

  Choose("LPT1");
  EXPECT_EQ(Text(Menu::kIdPortFault), "");
  ClickTest();
  WaitForTest();
  ExpectResults("Pass", "Pass");
  ExpectReasons("", "");

  // Every transfer reached the switch, yet the backend reported errors:
  // the test does not pass on what the reads happened to return.
  const std::string flaky = "PPRSTATUS on /dev/parport0 failed (Input/output error)";
  port.Fail(0, flaky, true);
  ClickTest();
  WaitForTest();
  ExpectResults("Fail", "Fail");
  EXPECT_EQ(Text(Menu::kIdPortFault), QString::fromStdString(flaky));
  ExpectRegistersAsBefore();
}

TEST_F(LptSetupPageTest, StartUpFaultIsShownByLoadPage) {
  emu::EmulatedPort inner(switch_);
  auto faulty = std::make_unique<FaultyPort>(inner, Bases{0x378, 0, 0, 0});
  faulty->Fail(0, "/dev/parport0 does not exist", false);
  Plug(std::move(faulty));
  ShowPage();
  link_.SetLptBaseAddress(link_.LptBaseFromBios(0));
  (void)link_.ReadSwitchRegister(0x000);  // what the start-up read does
  page_.LoadPage();
  EXPECT_EQ(Text(Menu::kIdAddress), "0x378");
  EXPECT_EQ(Text(Menu::kIdPortFault), "/dev/parport0 does not exist");
}

// The Linux backend itself behind the page: the kernel lists parport0, but
// its device node may not be opened.
TEST_F(LptSetupPageTest, PpdevPortThatCannotBeOpenedShowsItsError) {
  ports::PpdevCalls calls;
  calls.read_text = [](const std::string& path) -> std::optional<std::string> {
    if (path == "/proc/sys/dev/parport/parport0/base-addr") return "888\t-1\n";
    return std::nullopt;
  };
  calls.open = [](const char*, int) { return -EACCES; };
  calls.close = [](int) { return 0; };
  calls.ioctl = [](int, unsigned long, unsigned char*) { return -EBADF; };
  Plug(std::make_unique<ports::PpdevPort>(calls));
  StartUp();
  EXPECT_EQ(Text(Menu::kIdAddress), "0x378");

  Choose("LPT2");
  Choose("LPT1");
  const QString error = Text(Menu::kIdPortFault);
  EXPECT_TRUE(error.contains("/dev/parport0")) << error.toStdString();
  EXPECT_TRUE(error.contains("permission denied")) << error.toStdString();
  ExpectResults("Fail", "Fail");

  ClickTest();
  WaitForTest();
  ExpectResults("Fail", "Fail");
  EXPECT_EQ(Text(Menu::kIdPortFault), error);
}

}  // namespace
}  // namespace pages
