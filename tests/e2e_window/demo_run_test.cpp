// The demo station as ./dev demo makes it: its settings run format, capacity check, copy and
// verify of its files and a small H2 on simulated drives of every demo size; Start ends every row
// in its bin with "Pass" and the elapsed time, each shown whole in its cell; the title names the
// demo's settings file. Screenshots of the finished run, at 16 and 48 ports in English and
// Chinese, are kept as artefacts.
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <set>

#include "app/demo_station.h"
#include "app/main_window.h"
#include "app/sim_station.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "settings/settings.h"
#include "settings/test_order.h"
#include "tests/support/controller_code.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

class DemoRun : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_demo_test"); }
  void SetUp() override { SetAppFolder(dir_.Path()); }
  void TearDown() override { SetAppFolder(""); }
  static void Screenshot(MainWindow& w, const std::string& name) {
    const char* binary = std::getenv("KESTRUM_BINARY_DIR");
    const QString dir = QString::fromUtf8(binary ? binary : ".") + "/artefacts/window";
    QDir().mkpath(dir);
    EXPECT_TRUE(w.grab().save(dir + "/" + QString::fromStdString(name) + ".png"));
  }
  kestrum::testing::TempDir dir_{"kestrum-e2e-demo"};
};

TEST(DemoSettings, RunARealSequenceFromTheStationsOwnFiles) {
  const SettingsRecord r = DemoSettings("/srv/station/");
  EXPECT_EQ(TestItemsToRun(r), (std::vector<uint16_t>{kItemFormat, kItemCheckCapacity, kItemCopyFiles,
                                                      kItemVerifyFiles, kItemH2Test}));
  for (uint16_t id : TestItemsToRun(r)) EXPECT_EQ(r.itemEnabled[id], 1u) << id;  // the dialog ticks them
  EXPECT_EQ(FieldTextUtf8(r.copySourcePath), "/srv/station/demo-files");
  EXPECT_EQ(FieldTextUtf8(r.linkedCfgPath), "/srv/station/Demo.cfg");
  EXPECT_EQ(r.tag, MakeFreshRecord().tag);
}

TEST_P(DemoRun, StartEndsEveryRowInItsBinWithPassAndTime) {
  const int drives = GetParam();
  std::string error;
  ASSERT_TRUE(PrepareDemoStation(&error)) << error;
  testing::WriteControllerCode();
  if (drives > 16) IniFile(GetAppFolder() + "LockPort.ini").WriteInt("Device", "Count", drives > 32 ? 2 : 1);
  SimStation station(GetAppFolder() + "sim", drives);
  station.SetMediaModel(50, 200);
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, station.Bus());
  MainWindow w(std::move(options));
  w.resize(1600, 1000);
  w.show();
  ASSERT_NE(w.PortManager(), nullptr);
  EXPECT_TRUE(w.windowTitle().endsWith("[Demo.cfg]")) << w.windowTitle().toStdString();
  EXPECT_EQ(w.TestItemList()->count(), 5);
  station.PlugAll();
  const auto identified = [&] {
    int n = 0;
    for (int r = 0; r < drives; ++r) n += w.Rows().Present(r) && !w.Rows().Row(r).cells[12].empty() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return identified() == drives; })) << identified();

  QTest::mouseClick(w.findChild<QPushButton*>("start"), Qt::LeftButton);
  const QRegularExpression passed("^Pass\\n\\d\\d:\\d\\d:\\d\\d$");
  const auto done = [&] {
    int n = 0;
    for (int r = 0; r < drives; ++r) n += QString::fromStdString(w.Rows().Row(r).cells[16]).startsWith("Pass") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return done() == drives; }, 300000)) << done();
  PortListView* list = w.List();
  const QRegularExpression binned("^Bin([1-4]), Write \\S+ MB/s, Read \\S+ MB/s$");
  std::set<QString> bins;
  for (int r = 0; r < drives; ++r) {
    SCOPED_TRACE(r);
    const QString status = QString::fromStdString(w.Rows().Row(r).cells[16]);
    EXPECT_TRUE(passed.match(status).hasMatch()) << status.toStdString();
    // The bin of its size and the H2 speeds.
    const QString text = QString::fromStdString(w.Rows().Row(r).cells[15]);
    const auto match = binned.match(text);
    EXPECT_TRUE(match.hasMatch()) << text.toStdString();
    bins.insert(match.captured(1));
    const QRect cell = list->visualRect(list->model()->index(r, 16));
    EXPECT_EQ(CellLines(status, list->font(), list->viewport(), cell), status.split('\n'));
  }
  // The four demo sizes fall in the four bins.
  EXPECT_EQ(bins, (std::set<QString>{"1", "2", "3", "4"}));
  const std::string suffix = std::to_string(drives);
  Screenshot(w, "demo_" + suffix + "_en");
  w.SelectLanguage(kLangChinese);
  QApplication::processEvents();
  Screenshot(w, "demo_" + suffix + "_zh");
  w.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Ports, DemoRun, ::testing::Values(16, 48));

}  // namespace
}  // namespace kestrum
