// The whole station in its window on the simulated bus: drives plugged in fill their rows with
// model and capacity through real workers; a drive pulled out leaves its row.
#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "app/main_window.h"
#include "app/sim_station.h"
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

class StationE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_station_test"); }
  void SetUp() override {
    // A station folder of its own per test: port locks and images do not carry over.
    folder_ = ::testing::TempDir() + "/e2e_station_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SetAppFolder(folder_);
    for (const char* family : {"8463", "8563"}) {
      MakeDirs(GetAppFolder() + "code/" + family);
      AtomicWriteFile(GetAppFolder() + "code/" + family + "/code.bin", std::string(2048, '\x5A'), 0644);
    }
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);  // drive images are large: leave nothing behind
  }

  // The rows that show a drive: model in column 12, total capacity in column 3.
  static int FilledRows(const MainWindow& w) {
    int n = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r)
      if (w.Rows().Present(r) && !w.Rows().Row(r).cells[12].empty() && !w.Rows().Row(r).cells[3].empty()) ++n;
    return n;
  }

  std::string folder_;
};

TEST_F(StationE2e, PluggedDrivesFillTheirRowsAndAPulledOneLeavesIt) {
  SimStation station(GetAppFolder() + "sim", 6);
  sim::SimBus* bus = &station.Bus();
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, *bus);
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);

  // Plugged while the station runs: each arrival goes through the event source.
  station.PlugAll();
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 6; })) << "filled " << FilledRows(w);
  std::set<std::string> models;
  // The rows are those of the drives' hub ports under the port-locking rules.
  for (int r = 0; r < w.Rows().PortCount(); ++r) {
    if (!w.Rows().Present(r)) continue;
    models.insert(w.Rows().Row(r).cells[12]);
    EXPECT_NE(w.Rows().Row(r).cells[3].find("MB"), std::string::npos) << w.Rows().Row(r).cells[3];
  }
  EXPECT_GE(models.size(), 4u);  // the station mixes models: each is identified as itself

  auto drives = bus->Drives();
  ASSERT_FALSE(drives.empty());
  // Pull out the first drive; its row is no longer present, the others stay.
  ASSERT_TRUE(bus->Unplug(drives.front()));
  ASSERT_TRUE(PumpUntil([&] {
    int present = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) present += w.Rows().Present(r);
    return present == 5;
  }));
  EXPECT_EQ(FilledRows(w), 5);
  w.Shutdown();
}

// What real hubs do that a tidy bus does not: the sg and block nodes come 200 ms after the SCSI
// device's event, and each drive's first command meets UNIT ATTENTION after power-on.
TEST_F(StationE2e, LateNodesAndUnitAttentionStillFillTheRows) {
  SimStation station(GetAppFolder() + "sim", 4);
  sim::SimBus* bus = &station.Bus();
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, *bus);
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);
  bus->SetNodeDelay(std::chrono::milliseconds(200));
  bus->SetUnitAttentionOnPlug(true);
  station.PlugAll();  // the demo's formatter waits for the nodes too
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 4; })) << "filled " << FilledRows(w);
  w.Shutdown();
}

// Factory-driver mode on drives that usb-storage holds: switching it on takes each drive from its
// driver and attaches it over bulk-only; switching it off gives the drives back to usb-storage,
// and the rows fill again through the SCSI side.
TEST_F(StationE2e, FactoryModeTakesBoundDrivesAndGivesThemBack) {
  SimStation station(GetAppFolder() + "sim", 3);
  sim::SimBus* bus = &station.Bus();
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, *bus);
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);
  station.PlugAll();
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 3; })) << "filled " << FilledRows(w);
  auto drivers = [bus](const std::string& want) {
    for (sim::DriveId id : bus->Drives())
      if (bus->DriverOf(id) != want) return false;
    return true;
  };
  EXPECT_TRUE(drivers("usb-storage"));

  w.SetFactoryDriver(true);
  ASSERT_TRUE(PumpUntil([&] { return drivers("usbfs") && FilledRows(w) == 3; })) << "filled " << FilledRows(w);

  w.SetFactoryDriver(false);
  ASSERT_TRUE(PumpUntil([&] { return drivers("usb-storage"); }));
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 3; })) << "filled " << FilledRows(w);
  // The restart's scan and the arrivals of the given-back drives both report each drive: the
  // shutdown comes while their attach tasks may still run, and none of them outlives the bus.
  w.Shutdown();
}

// Events lost to an overflowing event buffer: the source's rescan reports every drive that is
// there, and the ones that left while nobody heard.
TEST_F(StationE2e, AResyncAfterLostEventsFindsEveryDrive) {
  SimStation station(GetAppFolder() + "sim", 5);
  sim::SimBus* bus = &station.Bus();
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, *bus);
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);
  auto present = [&w] {
    int n = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) n += w.Rows().Present(r);
    return n;
  };
  bus->SetEventsLost(true);
  station.PlugAll();
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(present(), 0);  // nothing was heard
  bus->SetEventsLost(false);
  bus->RaiseOverflow();
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 5; })) << "filled " << FilledRows(w);

  // A drive pulled out unheard leaves its row at the next resync; the others stay.
  bus->SetEventsLost(true);
  ASSERT_TRUE(bus->Unplug(bus->Drives().front()));
  bus->SetEventsLost(false);
  bus->RaiseOverflow();
  ASSERT_TRUE(PumpUntil([&] { return present() == 4; })) << "present " << present();
  EXPECT_EQ(FilledRows(w), 4);
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
