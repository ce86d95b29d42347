// The station as an operator runs it: 16 simulated drives, Start pressed in the window, every row
// ends "Pass"; a second, longer run stopped half way; the log of a port in the log window.
// Screenshots of the window mid-run, in English and in Chinese, are kept as artefacts.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/log_window.h"
#include "app/main_window.h"
#include "app/sim_station.h"
#include "ports/port_manager.h"
#include "ports/worker_registry.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "tests/support/controller_code.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

constexpr int kDrives = 16;

SettingsRecord QuickRun() {
  SettingsRecord r = MakeFreshRecord();
  const uint16_t items[] = {kItemVidPid, kItemScsiStrings, kItemUsbStrings, kItemBcd};
  int i = 0;
  for (uint16_t id : items) r.testOrder[i++] = kTestOrderEnabled | id;
  r.runMode = 0;
  r.newVid = 0x1234;
  r.newPid = 0xABCD;
  SetFieldTextUtf8(r.scsiVendor, "ACME");
  SetFieldTextUtf8(r.scsiProduct, "Stick");
  SetFieldTextUtf8(r.usbVendor, "Acme Corp");
  SetFieldTextUtf8(r.usbProduct, "Acme Stick");
  std::memcpy(r.bcdText, "2.10", 5);
  return r;
}

class WindowRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_window_test"); }
  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-e2e-window-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    SetAppFolder(folder_);
    testing::WriteControllerCode();
    SettingsRecord r = QuickRun();
    std::string error;
    ASSERT_EQ(SaveSettings(r, SerialMerge::kOperatorEdit, &error), 0) << error;
  }
  void TearDown() override {
    SetAppFolder("");
    std::filesystem::remove_all(folder_);
  }
  static QString Status(const MainWindow& w, int row) {
    return QString::fromStdString(w.Rows().Row(row).cells[16]);
  }
  static int IdleWorkers(MainWindow& w) {
    int n = 0;
    for (int slot = 0; slot < w.Rows().PortCount(); ++slot) {
      WorkerPtr worker = w.PortManager()->Engine()->SlotMap().GetObject(slot);
      int working = -1;
      if (worker) worker->With([&](CEnObject& o) { working = o.GetWorking(); });
      n += working == 0 ? 1 : 0;
    }
    return n;
  }
  static std::string Statuses(const MainWindow& w) {
    std::string out;
    for (int r = 0; r < kDrives; ++r) out += "[" + w.Rows().Row(r).cells[15] + " | " + w.Rows().Row(r).cells[16] + "] ";
    return out;
  }
  static int RowsStarting(const MainWindow& w, const QString& prefix) {
    int n = 0;
    for (int r = 0; r < kDrives; ++r) n += Status(w, r).startsWith(prefix) ? 1 : 0;
    return n;
  }
  // Column 15: the text of a status record (the H2 phases show there).
  static int TextsStarting(const MainWindow& w, const char* prefix) {
    int n = 0;
    for (int r = 0; r < kDrives; ++r) n += w.Rows().Row(r).cells[15].rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  static void Screenshot(MainWindow& w, const std::string& name) {
    const char* binary = std::getenv("KESTRUM_BINARY_DIR");
    const QString dir = QString::fromUtf8(binary ? binary : ".") + "/artefacts/window";
    QDir().mkpath(dir);
    EXPECT_TRUE(w.grab().save(dir + "/" + QString::fromStdString(name) + ".png"));
  }
  std::string folder_;
};

TEST_F(WindowRun, StartPassesEveryRowStopEndsASecondRunAndTheLogShowsThePort) {
  SimStation station(GetAppFolder() + "sim", kDrives);
  station.SetDriveSizeMb(256);
  station.SetMediaModel(200, 40);  // 0.2 ms a command, 40 MiB/s: a second H2 run lasts seconds
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, station.Bus());
  // The second run's settings come through the Setting flow, as an operator gives them.
  options.dialogs.login = [](QWidget*, SettingsRecord&) { return true; };
  options.dialogs.settings = [](QWidget*, SettingsRecord& r) {
    r.testOrder[4] = kTestOrderEnabled | kItemH2Test;
    r.h2CapacityMb = 128;
    return true;
  };
  MainWindow w(std::move(options));
  w.resize(1600, 1000);
  w.show();
  ASSERT_NE(w.PortManager(), nullptr);
  station.PlugAll();
  ASSERT_TRUE(PumpUntil([&] {
    int n = 0;
    for (int r = 0; r < kDrives; ++r) n += w.Rows().Present(r) && !w.Rows().Row(r).cells[12].empty() ? 1 : 0;
    return n == kDrives;
  }));

  QTest::mouseClick(w.findChild<QPushButton*>("start"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return RowsStarting(w, "Pass") == kDrives; }))
      << "passed " << RowsStarting(w, "Pass") << ", row 0: " << Status(w, 0).toStdString();
  for (int r = 0; r < kDrives; ++r) EXPECT_EQ(w.Rows().Row(r).cells[6], "1234 ABCD") << r;

  ASSERT_TRUE(w.RunSettingFlow());
  // The flow refreshes every row; a Start that meets a refreshing worker is dropped, so the
  // operator (and this test) waits for the rows to settle.
  QTest::qWait(300);  // the refreshes are queued by now
  ASSERT_TRUE(PumpUntil([&] { return IdleWorkers(w) == kDrives; }));
  QTest::mouseClick(w.findChild<QPushButton*>("start"), Qt::LeftButton);
  // Half way: every row shows its progress; the window is photographed in both languages.
  ASSERT_TRUE(PumpUntil([&] { return TextsStarting(w, "Write") + TextsStarting(w, "Read") >= kDrives / 2; }));
  Screenshot(w, "run_en");
  w.SelectLanguage(kLangChinese);
  QApplication::processEvents();
  Screenshot(w, "run_zh");
  w.SelectLanguage(kLangEnglish);
  QTest::mouseClick(w.findChild<QPushButton*>("stop"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return RowsStarting(w, "Fail") == kDrives; }))
      << "failed " << RowsStarting(w, "Fail") << ": " << Statuses(w);
  EXPECT_EQ(RowsStarting(w, "Pass"), 0);

  emit w.List()->rowDoubleClicked(3);
  ASSERT_TRUE(PumpUntil([&] { return w.Log() && w.Log()->isVisible(); }));
  EXPECT_TRUE(w.Log()->Text().contains("H2")) << w.Log()->Text().toStdString();
  w.Shutdown();
}

// The line's master settings file is on a share that is gone: the window says so at start, and a
// run's serial-number item fails with its own row text while the port's log names the master and
// why it cannot be read.
TEST_F(WindowRun, AMasterThatCannotBeReadFailsTheSerialRowAndTheLogSaysWhy) {
  const std::string master = folder_ + "/share/line.cfg";  // the share's folder is not there
  SettingsRecord r = MakeFreshRecord();
  r.testOrder[0] = kTestOrderEnabled | kItemSerialNumber;
  r.itemEnabled[kItemSerialNumber] = 1;
  r.snMode = 2;  // Increase: each drive takes the line's next number
  SetFieldTextUtf8(r.snHeader, "L");
  SetFieldTextUtf8(r.snValue, "00001");
  SetFieldTextUtf8(r.linkedCfgPath, master);
  AtomicWriteFile(GetAppFolder() + "Default.cfg", std::string(reinterpret_cast<const char*>(&r), sizeof r), 0600);
  constexpr int kSerialDrives = 2;
  SimStation station(GetAppFolder() + "sim", kSerialDrives);
  station.SetDriveSizeMb(256);
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, station.Bus());
  MainWindow w(std::move(options));
  w.resize(1600, 1000);
  w.show();
  QMessageBox* warning = nullptr;
  ASSERT_TRUE(PumpUntil([&] {
    for (QMessageBox* b : w.findChildren<QMessageBox*>("linkedSettingsUnreadable"))
      if (b->isVisible()) warning = b;
    return warning != nullptr;
  }));
  EXPECT_TRUE(warning->text().contains(QString::fromStdString(master) + " cannot be read: it does not exist"))
      << warning->text().toStdString();
  warning->button(QMessageBox::Ok)->click();
  station.PlugAll();
  ASSERT_TRUE(PumpUntil([&] {
    int n = 0;
    for (int row = 0; row < kSerialDrives; ++row) n += w.Rows().Present(row) && !w.Rows().Row(row).cells[12].empty();
    return n == kSerialDrives;
  }));
  QTest::mouseClick(w.findChild<QPushButton*>("start"), Qt::LeftButton);
  const auto failed = [&] {
    int n = 0;
    for (int row = 0; row < kSerialDrives; ++row) n += Status(w, row).startsWith("Fail") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return failed() == kSerialDrives; })) << Statuses(w);
  for (int row = 0; row < kSerialDrives; ++row)
    EXPECT_EQ(w.Rows().Row(row).cells[15], "Modify S/N fail or could not find the TXT file") << row;

  emit w.List()->rowDoubleClicked(1);
  ASSERT_TRUE(PumpUntil([&] { return w.Log() && w.Log()->isVisible(); }));
  const std::string log = w.Log()->Text().toStdString();
  EXPECT_NE(log.find("S/N: the folder of the linked settings file " + master + " cannot be opened: it does not exist"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(".lock"), std::string::npos) << "the lock file is not the cause: " << log;
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
