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
#include "device/rescan_source.h"
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/controller_code.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

// The station's options on a simulated bus, in English so that the row texts can be compared.
StationOptions EnglishOn(sim::SimBus& bus) {
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, bus);
  return options;
}

class StationE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_station_test"); }
  void SetUp() override {
    // A station folder of its own per test: port locks and images do not carry over.
    folder_ = ::testing::TempDir() + "/e2e_station_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SetAppFolder(folder_);
    testing::WriteControllerCode();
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
  MainWindow w(EnglishOn(*bus));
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
  MainWindow w(EnglishOn(*bus));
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
  MainWindow w(EnglishOn(*bus));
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
  MainWindow w(EnglishOn(*bus));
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

// Drives pulled while the port manager restarts (a lock-type change): the rows are placed
// again from what is there, and a row whose drive left is not offered as present.
TEST_F(StationE2e, ARestartLeavesNoRowPresentWithoutItsDrive) {
  SimStation station(GetAppFolder() + "sim", 6);
  sim::SimBus* bus = &station.Bus();
  MainWindow w(EnglishOn(*bus));
  ASSERT_NE(w.PortManager(), nullptr);
  station.PlugAll();
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 6; })) << "filled " << FilledRows(w);
  auto present = [&w] {
    int n = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) n += w.Rows().Present(r);
    return n;
  };
  const auto drives = bus->Drives();
  ASSERT_EQ(w.PortManager()->Restart([&] {
    ASSERT_TRUE(bus->Unplug(drives[0]));
    ASSERT_TRUE(bus->Unplug(drives[3]));
  }), 1);
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 4 && present() == 4; }))
      << "filled " << FilledRows(w) << ", present " << present();
  w.Shutdown();
}

// The auto-machine lock type on a real line: a drive whose serial names its hub group takes that
// group's row; one whose serial does not (or that has none) is lent a row that says why.
TEST_F(StationE2e, AutoMachineDrivesWithoutAGroupNumberGetGuestRowsThatSayWhy) {
  IniFile(GetAppFolder() + "LockPort.ini").WriteInt("LockType", "LockType", 4);
  sim::SimBus bus(GetAppFolder() + "sim");
  const sim::HubId hub = bus.AddHub(bus.AddController(0x1100, 7), 1, 4);
  MainWindow w(EnglishOn(bus));
  ASSERT_NE(w.PortManager(), nullptr);
  struct Plugged {
    const char* serial;
    int port;
    std::string key;
  };
  std::vector<Plugged> drives = {{"2KST0001", 3, ""}, {"KSTL0002", 1, ""}, {"", 2, ""}};
  for (Plugged& p : drives) {
    sim::DriveDescription d;
    d.capacitySectors = 65536;
    d.serial = p.serial;
    const sim::DriveId id = bus.Plug(hub, p.port, sim::DriveSpecFor(d));
    ASSERT_GE(id, 0);
    sim::AttachController(*bus.Target(id), d);
    p.key = bus.Keys(id).front();
  }
  auto rowOf = [&w](const std::string& key) {
    auto engine = w.PortManager()->Engine();
    for (int r = 0; r < engine->SlotCount(); ++r)
      if (auto worker = engine->SlotMap().GetObject(r); worker && worker->DevicePath() == key) return r;
    return -1;
  };
  auto placed = [&] {
    int n = 0;
    for (const Plugged& p : drives) n += rowOf(p.key) >= 0 && w.Rows().Present(rowOf(p.key));
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return placed() == 3; })) << "placed " << placed();
  EXPECT_EQ(rowOf(drives[0].key), 4 * 1 + 2) << "group 2, port 3";
  const struct {
    const std::string& key;
    const char* says;
  } guests[] = {{drives[1].key, "\"KSTL0002\" does not begin with a hub group number"},
                {drives[2].key, "no USB serial number"}};
  for (const auto& g : guests) {
    const int row = rowOf(g.key);
    ASSERT_GE(row, 0);
    EXPECT_NE(row, 6);
    EXPECT_TRUE(PumpUntil([&] { return w.Rows().Row(row).cells[16].find(g.says) != std::string::npos; }))
        << "row " << row << ": " << w.Rows().Row(row).cells[16] << "|" << w.Rows().Row(row).cells[15] << "|"
        << w.Rows().Row(row).cells[12] << "|" << w.Rows().Row(row).cells[1];
  }
  w.Shutdown();
}

// A drive pulled in the middle of a slow command: its eject ends the command (the device
// commands after it are cancelled, not retried) and frees the worker, and fresh drives plugged
// meanwhile get their rows whatever the pulled one's command does.
TEST_F(StationE2e, APulledDriveInASlowCommandHoldsUpNoOtherDrive) {
  sim::SimBus bus(GetAppFolder() + "sim");
  const sim::HubId hub = bus.AddHub(bus.AddController(0x1100, 7), 1, 4);
  MainWindow w(EnglishOn(bus));
  ASSERT_NE(w.PortManager(), nullptr);
  auto plug = [&](int port) {
    sim::DriveDescription d;
    d.capacitySectors = 65536;
    d.serial = "KSTP" + std::to_string(port);
    const sim::DriveId id = bus.Plug(hub, port, sim::DriveSpecFor(d));
    if (id >= 0) sim::AttachController(*bus.Target(id), d);
    return id;
  };
  auto engine = w.PortManager()->Engine();
  auto rowOf = [&](sim::DriveId id) {
    const std::string key = bus.Keys(id).front();
    for (int r = 0; r < engine->SlotCount(); ++r)
      if (auto worker = engine->SlotMap().GetObject(r); worker && worker->DevicePath() == key) return r;
    return -1;
  };
  const sim::DriveId pulled = plug(1);
  ASSERT_GE(pulled, 0);
  ASSERT_TRUE(PumpUntil([&] { return rowOf(pulled) >= 0 && w.Rows().Present(rowOf(pulled)); }));
  const int row = rowOf(pulled);
  // Let the row's first refresh end, then start one that meets a command taking two minutes.
  WorkerPtr worker = engine->SlotMap().GetObject(row);
  ASSERT_TRUE(PumpUntil([&] { return RunWhileIdle(worker, [](CEnObject&) {}) == 0; }));
  auto target = bus.Target(pulled);
  target->AddFault(sim::FaultRule::Latency(std::chrono::minutes(2)).Times(1));
  const uint64_t before = target->CommandCount();
  ASSERT_EQ(engine->RunCommand(nullptr, kCmdRefresh, row), 0);
  ASSERT_TRUE(PumpUntil([&] { return target->CommandCount() > before; }));

  ASSERT_TRUE(bus.Unplug(pulled));
  const sim::DriveId fresh[] = {plug(2), plug(3)};
  ASSERT_TRUE(PumpUntil([&] {
    return !w.Rows().Present(row) && rowOf(fresh[0]) >= 0 && rowOf(fresh[1]) >= 0 &&
           w.Rows().Present(rowOf(fresh[0])) && w.Rows().Present(rowOf(fresh[1]));
  }));
  EXPECT_TRUE(PumpUntil([&] { return worker->Destroyed(); })) << "the pulled drive's command never ended";
  w.Shutdown();
}

// A station where no device events can come (no udevd to pass them on): the periodic rescan
// of sysfs finds the drives plugged and pulled.
TEST_F(StationE2e, WithoutDeviceEventsTheRescanOfSysfsSeesPlugsAndPulls) {
  SimStation station(GetAppFolder() + "sim", 4);
  sim::SimBus* bus = &station.Bus();
  bus->SetEventsLost(true);  // nothing is ever heard
  device::SysfsRescanSource rescan(bus->Roots(), std::chrono::milliseconds(50));
  StationOptions options = EnglishOn(*bus);
  options.deviceEvents = &rescan;
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);
  auto present = [&w] {
    int n = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) n += w.Rows().Present(r);
    return n;
  };
  station.PlugAll();
  ASSERT_TRUE(PumpUntil([&] { return FilledRows(w) == 4; })) << "filled " << FilledRows(w);
  ASSERT_TRUE(bus->Unplug(bus->Drives().front()));
  ASSERT_TRUE(PumpUntil([&] { return present() == 3; })) << "present " << present();
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
