// The window's start and end as the operator meets them: settings that were set aside are told
// before the first run, a failed exit save is shown, a script error box does not keep the
// program alive, and a worker stuck in a drive does not keep it from ending.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/auto_control.h"
#include "app/dialogs/dialog_model.h"
#include "link/machine_protocol.h"
#include "app/main_window.h"
#include "app/sim_station.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "sim/bus.h"
#include "sim/target.h"
#include "tests/support/controller_code.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("app_lifecycle_tests"); }
  void SetUp() override { SetAppFolder(tmp_.Path()); }
  void TearDown() override { SetAppFolder(""); }

  void Save(const SettingsRecord& r) {
    std::string error;
    ASSERT_EQ(SaveSettings(const_cast<SettingsRecord&>(r), SerialMerge::kOperatorEdit, &error), 0) << error;
  }
  static QMessageBox* Box(QWidget& w, const char* name) {
    for (QMessageBox* b : w.findChildren<QMessageBox*>())
      if (b->isVisible() && (name == nullptr || b->objectName() == name)) return b;
    return nullptr;
  }
  // A picture of a box for the artefacts, as the operator sees it.
  static void Keep(QWidget& box, const char* name) {
    const char* binary = std::getenv("KESTRUM_BINARY_DIR");
    const QString dir = QString::fromUtf8(binary ? binary : ".") + "/artefacts/lifecycle";
    QDir().mkpath(dir);
    EXPECT_TRUE(box.grab().save(dir + "/" + name + ".png"));
  }
  static StationOptions Options() {
    StationOptions o;
    o.languageOverride = kLangEnglish;
    return o;
  }

  kestrum::testing::TempDir tmp_{"kestrum-lifecycle"};
};

TEST_F(Lifecycle, SettingsSetAsideAtStartAreToldInTheWindowBeforeTheFirstRun) {
  AtomicWriteFile(GetAppFolder() + "Default.cfg", std::string(100, 'x'), 0600);
  MainWindow w(Options());
  w.show();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (box = Box(w, "settingsSetAside")) != nullptr; }, 10000));
  const std::string text = box->text().toStdString();
  Keep(*box, "settings_set_aside");
  EXPECT_NE(text.find("100 bytes, not 9608"), std::string::npos) << text;
  EXPECT_NE(text.find(GetAppFolder() + "Default.cfg.bad"), std::string::npos) << text;
  EXPECT_NE(text.find("empty administrator password"), std::string::npos) << text;
  EXPECT_EQ(box->windowModality(), Qt::WindowModal) << "nothing starts before it is read";
  EXPECT_TRUE(FileExists(GetAppFolder() + "Default.cfg.bad"));
  box->accept();
}

TEST_F(Lifecycle, AnIntactDefaultCfgStartsWithoutABox) {
  Save(MakeFreshRecord());
  MainWindow w(Options());
  w.show();
  QTest::qWait(200);
  EXPECT_EQ(Box(w, nullptr), nullptr);
}

TEST_F(Lifecycle, AFailedSaveAtExitIsShownInTheWindow) {
  // A linked file the station reads but will not replace: longer than a record.
  SettingsRecord r = MakeFreshRecord();
  const std::string linked = GetAppFolder() + "line.cfg";
  SetFieldTextUtf8(r.linkedCfgPath, linked);
  Save(MakeFreshRecord());
  AtomicWriteFile(GetAppFolder() + "Default.cfg",
                  std::string(reinterpret_cast<const char*>(&r), sizeof r), 0600);
  std::string longer(reinterpret_cast<const char*>(&r), sizeof r);
  longer += std::string(92, 'x');
  AtomicWriteFile(linked, longer, 0600);

  MainWindow w(Options());
  w.show();
  std::string shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (QMessageBox* box = Box(w, "saveDataFail")) {
      shown = box->text().toStdString();
      Keep(*box, "save_data_fail");
      box->accept();
    }
  });
  poll.start(20);
  w.close();
  EXPECT_EQ(shown.rfind("Save data fail!", 0), 0u) << shown;
  EXPECT_NE(shown.find("line.cfg"), std::string::npos) << shown;
}

// A master that was there at start and is gone when the station saves (deleted on the share
// meanwhile) is not made again from this station's settings, whose serial-number position may be
// older than what the line took since: at Exit and at OK of a Setting flow that left the serial
// fields alone, the box says so in the window's language, and Default.cfg is saved.
TEST_F(Lifecycle, AMasterGoneWhenTheStationSavesIsNotMadeAgainAndTheBoxSaysWhyInTheWindowsLanguage) {
  struct Way {
    const char* name;
    std::function<void(MainWindow&)> save;
  };
  const Way ways[] = {
      {"Exit", [](MainWindow& w) { w.close(); }},
      {"OK of the Setting flow", [](MainWindow& w) { w.RunSettingFlow(); }},
  };
  for (const Way& way : ways) {
    for (const uint16_t language : {kLangEnglish, kLangChinese}) {
      SCOPED_TRACE(std::string(way.name) + (language == kLangEnglish ? ", English" : ", Chinese"));
      SettingsRecord r = MakeFreshRecord();
      const std::string linked = GetAppFolder() + "line.cfg";
      SetFieldTextUtf8(r.linkedCfgPath, linked);
      Save(r);
      StationOptions options = Options();
      options.languageOverride = language;
      options.dialogs.login = [](QWidget*, SettingsRecord&) { return true; };
      options.dialogs.settings = [](QWidget*, SettingsRecord&) { return true; };
      MainWindow w(options);
      w.show();
      ASSERT_TRUE(std::filesystem::remove(linked));
      std::string shown;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QMessageBox* box = Box(w, "saveDataFail")) {
          shown = box->text().toStdString();
          Keep(*box, language == kLangEnglish ? "linked_gone_en" : "linked_gone_zh");
          box->accept();
        }
      });
      poll.start(20);
      way.save(w);
      EXPECT_EQ(shown, SubstituteArgs(LoadResString(32906, language), {linked}));
      EXPECT_NE(shown.find(language == kLangEnglish ? "is gone" : "已不存在"), std::string::npos) << shown;
      EXPECT_FALSE(FileExists(linked)) << "made again from the station's memory";
      EXPECT_TRUE(FileExists(GetAppFolder() + "Default.cfg"));
      w.Shutdown();
      std::filesystem::remove(GetAppFolder() + "Default.cfg");
    }
  }
}

TEST_F(Lifecycle, ASignalEndsTheStationWithoutWaitingForAnAnswer) {
  SettingsRecord r = MakeFreshRecord();
  SetFieldTextUtf8(r.linkedCfgPath, GetAppFolder() + "no-folder/line.cfg");
  Save(MakeFreshRecord());
  AtomicWriteFile(GetAppFolder() + "Default.cfg",
                  std::string(reinterpret_cast<const char*>(&r), sizeof r), 0600);
  MainWindow w(Options());
  w.show();
  // Exit pressed, the box up, and then the system asks the station to end.
  bool sawBox = false;
  QTimer::singleShot(0, &w, [&] {
    ASSERT_TRUE(PumpUntil([&] { return Box(w, "saveDataFail") != nullptr; }, 10000));
    sawBox = true;
    w.Terminate();
  });
  w.close();
  EXPECT_TRUE(sawBox);
  EXPECT_FALSE(w.isVisible());
}

TEST_F(Lifecycle, ClosingTheWindowEndsTheProgramWhileAScriptErrorIsShown) {
  SettingsRecord r = MakeFreshRecord();
  r.autoControlMode = kAutoTcp;
  SetFieldTextUtf8(r.link.scriptFile, "missing.lua");
  SetFieldTextUtf8(r.link.serverIp, "127.0.0.1");
  r.link.tcpPort = 1;
  Save(r);
  auto* w = new MainWindow(Options());
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  ASSERT_TRUE(PumpUntil([&] { return Box(*w, nullptr) != nullptr; }, 10000));
  EXPECT_NE(Box(*w, nullptr)->text().indexOf("missing.lua"), -1) << Box(*w, nullptr)->text().toStdString();
  QTimer::singleShot(0, w, [w] { w->close(); });
  QTimer stuck;
  stuck.setSingleShot(true);
  QObject::connect(&stuck, &QTimer::timeout, [] { QApplication::exit(7); });
  stuck.start(10000);
  EXPECT_EQ(QApplication::exec(), 0) << "the program kept running after its window closed";
}

// Two drives take serial numbers from a counter while the linked settings file cannot take the
// counter's progress; then the station starts again and they run again. A number that went to a
// drive is never given to a drive again.
TEST_F(Lifecycle, ASerialNumberIsNeverHandedOutTwiceAcrossRestarts) {
  testing::WriteControllerCode();
  SettingsRecord r = MakeFreshRecord();
  r.testOrder[0] = kTestOrderEnabled | kItemSerialNumber;
  r.snMode = 2;
  r.snCharset = 0;
  SetFieldTextUtf8(r.snHeader, "L");
  SetFieldTextUtf8(r.snValue, "00000");
  const std::string linked = GetAppFolder() + "line.cfg";
  SetFieldTextUtf8(r.linkedCfgPath, linked);
  Save(MakeFreshRecord());
  const std::string record(reinterpret_cast<const char*>(&r), sizeof r);
  AtomicWriteFile(GetAppFolder() + "Default.cfg", record, 0600);
  AtomicWriteFile(linked, record + std::string(92, 'x'), 0600);  // read at start, never replaced

  SimStation station(GetAppFolder() + "sim", 2);
  std::vector<std::string> handedOut;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    StationOptions options = Options();
    UseSimulatedBus(options, station.Bus());
    auto w = std::make_unique<MainWindow>(std::move(options));
    w->show();
    if (start == 0) station.PlugAll();
    ASSERT_TRUE(PumpUntil([&] {
      return w->Rows().Present(0) && w->Rows().Present(1) && !w->Rows().Row(0).cells[12].empty() &&
             !w->Rows().Row(1).cells[12].empty();
    }));
    const std::string before[2] = {w->Rows().Row(0).cells[7], w->Rows().Row(1).cells[7]};
    w->StartAll();
    const auto ended = [&](int row) {
      const std::string& status = w->Rows().Row(row).cells[16];
      return status.rfind("Pass", 0) == 0 || status.rfind("Fail", 0) == 0;
    };
    ASSERT_TRUE(PumpUntil([&] { return ended(0) && ended(1); }));
    w->RefreshAll();
    QTest::qWait(500);
    for (int row = 0; row < 2; ++row) {
      const std::string serial = w->Rows().Row(row).cells[7];
      if (w->Rows().Row(row).cells[16].rfind("Pass", 0) == 0) {
        handedOut.push_back(serial);
      } else {
        EXPECT_EQ(serial, before[row]) << "a failed item wrote the drive";
      }
    }
    w.reset();  // the station ends (its exit save fails too) and is started again
  }
  std::vector<std::string> sorted = handedOut;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "handed out: " << ::testing::PrintToString(handedOut);
}

// A drive that takes 40 s over every command: the run's worker cannot stop before Exit's wait
// is over. Run in a child, which ends as the program does afterwards.
TEST_F(Lifecycle, ExitEndsWhileAWorkerIsStuckInADrive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child ends without its destructors: its folder goes first.
        const std::string folder = tmp_.Path();
        const auto end = [folder](int code) {
          std::error_code ec;
          std::filesystem::remove_all(folder, ec);
          std::fflush(nullptr);
          std::_Exit(code);
        };
        // Before the wait was capped the child stayed in Shutdown: end it with its own code.
        std::thread([end] {
          std::this_thread::sleep_for(std::chrono::seconds(25));
          end(3);
        }).detach();
        testing::WriteControllerCode();
        SettingsRecord r = MakeFreshRecord();
        r.testOrder[0] = kTestOrderEnabled | kItemFormat;
        Save(r);
        SimStation station(GetAppFolder() + "sim", 1);
        station.SetDriveSizeMb(64);
        StationOptions options = Options();
        UseSimulatedBus(options, station.Bus());
        MainWindow w(std::move(options));
        w.show();
        station.PlugAll();
        if (!PumpUntil([&] { return w.Rows().Present(0) && !w.Rows().Row(0).cells[12].empty(); }, 60000))
          end(4);
        for (sim::DriveId d : station.Bus().Drives())
          station.Bus().Target(d)->AddFault(sim::FaultRule::Latency(std::chrono::seconds(40)));
        w.StartAll();
        QTest::qWait(500);
        w.close();
        end(w.WorkersAbandoned() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrum
