// The operator's commands of the main window, driven as an operator would, on fake workers.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/log_window.h"
#include "app/main_window.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/text.h"
#include "ports/port_manager.h"
#include "settings/settings.h"
#include "tests/ports/port_fakes.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::FakeConfig;
using kestrum::testing::FakeDevices;
using kestrum::testing::FakeFactory;
using kestrum::testing::Gate;

using kestrum::testing::PumpUntil;

// The path is a drive's identity in these tests, so the factory's configuration and the presence
// list must use the same string. DrivePath(2) gives "/sys/devices/fake/host2/target2:0:0/2:0:0:0".
std::string DrivePath(int i) {
  return "/sys/devices/fake/host" + std::to_string(i) + "/target" + std::to_string(i) + ":0:0/" +
         std::to_string(i) + ":0:0:0";
}

class OperatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("app_operator_tests"); }
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // literal. The new folder is empty: a window finds no Default.cfg in it and begins with a
    // fresh record.
    char tmpl[] = "/tmp/kestrum-operator-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    station_ = tmpl;
    SetAppFolder(station_);
  }
  void TearDown() override {
    SetAppFolder("");
    std::filesystem::remove_all(station_);
  }
  // n drives present before the station starts, so its start-up scan attaches them all.
  StationOptions Options(int drives, FakeConfig config = {}) {
    // The drives are configured before a window exists, because its start-up scan is what creates
    // their workers. One FakeConfig serves them all, so gated drives share a single Gate.
    std::vector<std::string> paths;
    for (int i = 0; i < drives; ++i) {
      paths.push_back(DrivePath(i + 1));
      factory_->Configure(paths.back(), config);
    }
    devices_->SetPresent(paths);
    StationOptions o;
    o.languageOverride = kLangEnglish;
    o.makeServices = kestrum::testing::FakeServices(factory_, devices_);
    return o;
  }
  static int Present(const MainWindow& w) {
    int n = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) n += w.Rows().Present(r) ? 1 : 0;
    return n;
  }
  std::string station_;
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
};

TEST_F(OperatorTest, StartAndStopReachEveryPortOfThe32Rows) {
  FakeConfig gated;
  gated.runGate = std::make_shared<Gate>();  // runs last until stopped
  StationOptions options = Options(32, gated);
  MainWindow w(options);
  w.SelectDeviceCount(1);  // 32 rows; the port manager restarts and attaches the drives again
  // Both halves matter: the rows show what the window has placed, and the worker count is exactly
  // 32 only with none left over from before the restart. Start pressed before the last attach
  // would miss a port, and runs would stay below 32.
  ASSERT_TRUE(PumpUntil([&] { return Present(w) == 32 && factory_->stats->alive.load() == 32; }));
  QTest::mouseClick(w.findChild<QPushButton*>("start"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runs.load() == 32; }));
  // The gated runs do not end by themselves, so 32 ended runs show that Stop reached each port.
  QTest::mouseClick(w.findChild<QPushButton*>("stop"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runsEnded.load() == 32; }));
  EXPECT_EQ(factory_->stats->overlapSeen.load(), 0);
  w.Shutdown();
}

TEST_F(OperatorTest, RowMenuCommandsOnlyItsPortAndNoMenuOnAnEmptyRow) {
  FakeConfig gated;
  gated.runGate = std::make_shared<Gate>();
  StationOptions options = Options(24, gated);
  MainWindow w(options);
  w.SelectDeviceCount(1);
  ASSERT_TRUE(PumpUntil([&] { return Present(w) == 24 && factory_->stats->alive.load() == 24; }));
  EXPECT_EQ(w.MakePortMenu(30), nullptr);  // no drive in row 30
  w.StartAll();
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runs.load() == 24; }));
  // The caller owns the menu that MakePortMenu returns. Its second action is triggered by index,
  // so the text is checked first: were the order to change, another command would go to the port.
  std::unique_ptr<QMenu> menu(w.MakePortMenu(20));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[1]->text(), "Sto&p");
  menu->actions()[1]->trigger();
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runsEnded.load() == 1; }));
  WorkerPtr stopped = w.PortManager()->Engine()->SlotMap().GetObject(20);
  ASSERT_TRUE(stopped);
  int working = -1;
  // The count of ended runs can rise before the worker has cleared its working state, so that
  // state is polled on its own. Starting from -1, working can reach 0 only by a value read inside
  // With.
  ASSERT_TRUE(PumpUntil([&] {
    stopped->With([&](CEnObject& o) { working = o.GetWorking(); });
    return working == 0;
  }));
  // Every other port still runs.
  QTest::qWait(50);
  EXPECT_EQ(factory_->stats->runsEnded.load(), 1);
  w.StopAll();
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runsEnded.load() == 24; }));
  w.Shutdown();
}

TEST_F(OperatorTest, DoubleClickShowsTheRowsLogAndAnEmptyRowShowsNone) {
  FakeConfig config;
  config.log = "H2 test\r\nWrite 100%\r\n";
  StationOptions options = Options(1, config);
  MainWindow w(options);
  ASSERT_TRUE(PumpUntil([&] { return w.Rows().Present(0); }));
  // The empty row comes first, while no log window exists; once row 0 has opened one, Log() would
  // no longer be null whatever row 3 did.
  emit w.List()->rowDoubleClicked(3);
  QApplication::processEvents();
  EXPECT_EQ(w.Log(), nullptr);
  emit w.List()->rowDoubleClicked(0);
  ASSERT_TRUE(PumpUntil([&] { return w.Log() != nullptr; }));
  EXPECT_TRUE(w.Log()->isVisible());
  EXPECT_EQ(w.Log()->Text(), "H2 test\nWrite 100%\n");
  w.Shutdown();
}

TEST_F(OperatorTest, NoButtonIsTheDefaultSoEnterStartsNothing) {
  FakeConfig gated;
  gated.runGate = std::make_shared<Gate>();
  StationOptions options = Options(2, gated);
  MainWindow w(options);
  ASSERT_TRUE(PumpUntil([&] { return Present(w) == 2; }));
  // In a Qt dialog Enter presses the default button, and an autoDefault button becomes the default
  // when it gets the focus, so both flags have to be off on each button.
  for (auto* b : w.findChildren<QPushButton*>()) {
    EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
    EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
  }
  w.show();
  QTest::keyClick(&w, Qt::Key_Return);
  QTest::keyClick(w.List(), Qt::Key_Enter);
  // Two drives are present, so a start by mistake would raise runs; the wait gives it time to
  // show.
  QTest::qWait(50);
  EXPECT_EQ(factory_->stats->runs.load(), 0);
  w.Shutdown();
}

TEST_F(OperatorTest, TestItemListShowsWhatARunWillRun) {
  SettingsRecord record = MakeFreshRecord();
  // An entry is an item id with the enabled flag added. Here 3, 1 and 25 are listed in that order
  // and 6, without the flag, is skipped, which makes three rows. The names are the strings 2010 +
  // id: 3 gives 2013 and 1 gives 2011; 25 has no name and shows its number.
  record.testOrder[0] = kTestOrderEnabled | 3;
  record.testOrder[1] = kTestOrderEnabled | 1;
  record.testOrder[2] = 6;  // not enabled
  record.testOrder[3] = kTestOrderEnabled | 25;
  record.runMode = 1;
  std::string error;
  // Saved before the window is built, because the window loads the settings as it starts.
  ASSERT_EQ(SaveSettings(record, SerialMerge::kOperatorEdit, &error), 0) << error;
  StationOptions options;
  options.languageOverride = kLangEnglish;
  MainWindow w(options);
  QListWidget* list = w.TestItemList();
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(0)->text().toStdString(), LoadResString(2013));
  EXPECT_EQ(list->item(1)->text().toStdString(), LoadResString(2011));
  EXPECT_NE(list->item(2)->text().indexOf("25"), -1);  // an unknown id is named, not hidden
  EXPECT_EQ(w.TestItemsCaptionLabel()->text(), "Test Items:Verify Func");
  EXPECT_EQ(w.windowTitle(), "Norvane Kestrum 2020-09-03(Ver1.0.3.36) [Default.cfg]");
  w.SelectLanguage(kLangChinese);
  EXPECT_EQ(w.TestItemsCaptionLabel()->text(), QString::fromUtf8("测试项目:验证功能"));
  EXPECT_EQ(w.TestItemList()->count(), 3);
  w.SelectLanguage(kLangEnglish);
}

TEST_F(OperatorTest, EmptyOrderShowsNoTestItem) {
  StationOptions options;
  options.languageOverride = kLangEnglish;
  MainWindow w(options);
  ASSERT_EQ(w.TestItemList()->count(), 1);
  EXPECT_EQ(w.TestItemList()->item(0)->text(), "--No test item--");
  EXPECT_EQ(w.TestItemsCaptionLabel()->text(), "Test Items:Run&Modify");
}

// The Setting flow: what each way through the login and the settings dialog leaves behind.
TEST_F(OperatorTest, SettingFlowTable) {
  // A changed password is saved whatever becomes of the settings dialog: in the second case that
  // dialog edits the order and is cancelled, and the file has the new digest but not the new
  // order. In the first case the dialog is never opened, so its settingsOk plays no part.
  struct Case {
    const char* name;
    bool loginOk;
    bool changePassword;
    bool settingsOk;
    bool expectSaved;       // Default.cfg rewritten with the edits
    bool expectPassword;    // the new digest reached Default.cfg
  } cases[] = {
      {"login cancelled", false, false, true, false, false},
      {"password changed then cancel", true, true, false, false, true},
      {"ok", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationOptions options;
    options.languageOverride = kLangEnglish;
    int settingsRuns = 0;
    options.dialogs.login = [&](QWidget*, SettingsRecord& r) {
      if (c.changePassword) SetFieldTextUtf8(r.adminPasswordHash, "0123456789abcdef0123456789abcdef");
      return c.loginOk;
    };
    options.dialogs.settings = [&](QWidget*, SettingsRecord& r) {
      ++settingsRuns;
      // The edit is made even when the dialog is then cancelled, so the checks show that a
      // cancelled edit is dropped.
      r.testOrder[0] = kTestOrderEnabled | 6;
      return c.settingsOk;
    };
    MainWindow w(options);
    const auto before = ReadWholeFile(GetAppFolder() + "Default.cfg");
    ASSERT_TRUE(before);
    w.setWindowTitle("untouched");
    w.RunSettingFlow();
    EXPECT_EQ(settingsRuns, c.loginOk ? 1 : 0);
    EXPECT_EQ(w.windowTitle() == "untouched", !c.loginOk);  // the title only after a login
    SettingsRecord saved{};
    const auto after = ReadWholeFile(GetAppFolder() + "Default.cfg");
    ASSERT_TRUE(after && after->size() == sizeof saved);
    std::memcpy(&saved, after->data(), sizeof saved);
    EXPECT_EQ(saved.testOrder[0] == (kTestOrderEnabled | 6), c.expectSaved);
    EXPECT_EQ(FieldTextUtf8(saved.adminPasswordHash) == "0123456789abcdef0123456789abcdef",
              c.expectPassword);
    if (!c.expectSaved && !c.expectPassword) {
      EXPECT_EQ(*before, *after);
    }
    EXPECT_EQ(w.TestItemList()->item(0)->text().toStdString() == LoadResString(2016), c.expectSaved);
    w.Shutdown();
    // Each case must start from a fresh record. Left in place, the file would carry the digest of
    // the second case into the third, which expects none. It goes after Shutdown, so nothing
    // written on closing remains.
    std::filesystem::remove(GetAppFolder() + "Default.cfg");
  }
}

TEST_F(OperatorTest, SerialPositionThatMovedDuringTheDialogSurvivesItsOk) {
  StationOptions options;
  options.languageOverride = kLangEnglish;
  // The dialog callbacks are set up before the window exists, so they reach it through this
  // pointer, which is assigned before the flow runs them.
  MainWindow* window = nullptr;
  options.dialogs.login = [](QWidget*, SettingsRecord&) { return true; };
  options.dialogs.settings = [&](QWidget*, SettingsRecord& r) {
    // A worker reports its new list position while the dialog is open.
    PortStatusRecord sn{};
    WriteFixedTextUtf8(sn.command, 260, "!SNnum");
    sn.number1 = 42;
    sn.number2 = 1234;
    SendMessage(window->Hwnd(), WM_PORT_STATUS, 0, 0, std::make_shared<PortStatusRecord>(sn));
    r.h2CapacityMb = 7;  // an unrelated edit
    return true;
  };
  MainWindow w(options);
  window = &w;
  // OK has to keep both changes: the capacity 7 edited in r, and the position 42 and 1234 reported
  // meanwhile. Storing the position the dialog was opened with would set the serial list back.
  ASSERT_TRUE(w.RunSettingFlow());
  EXPECT_EQ(w.Settings().snListRow, 42u);
  EXPECT_EQ(w.Settings().snListTextOffset, 1234u);
  EXPECT_EQ(w.Settings().h2CapacityMb, 7u);
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// A restart (device count, lock type) makes a new engine: its first run still hands the workers
// the settings, or they would run with whatever copy they had, or none.
TEST_F(OperatorTest, FirstRunAfterARestartLoadsTheSettings) {
  StationOptions options = Options(2);
  MainWindow w(options);
  ASSERT_TRUE(PumpUntil([&] { return Present(w) == 2; }));
  // Counted before the restart: under load the new engine may hand the settings over before
  // the run is asked for, which is as good.
  const int loadsBefore = factory_->stats->loads.load();
  w.SelectDeviceCount(1);
  // Four created means two workers from before the restart and two from the new engine; two alive
  // means the first pair is gone. The rows alone could still be showing the old pair.
  ASSERT_TRUE(PumpUntil([&] {
    return Present(w) == 2 && factory_->stats->alive.load() == 2 && factory_->stats->created.load() == 4;
  }));
  w.StartAll();
  ASSERT_TRUE(PumpUntil([&] { return factory_->stats->runsEnded.load() == 2; }));
  EXPECT_GT(factory_->stats->loads.load(), loadsBefore);
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
