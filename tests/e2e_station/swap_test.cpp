// The line's everyday motion on the simulated bus: an operator pulls tested drives and pushes
// fresh ones into the same ports, idle or while the others run, with udev events or with only
// the sysfs rescan. Every fresh drive ends on its own port's row: the row the pulled drive had.
#include <QApplication>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "app/main_window.h"
#include "app/sim_station.h"
#include "device/rescan_source.h"
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::PumpUntil;

class SwapE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_swap_test"); }
  void SetUp() override {
    folder_ = ::testing::TempDir() + "/e2e_swap_" + std::to_string(::getpid());
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string folder_;
};

struct SwapCase {
  int swapped;    // drives pulled and replaced at once
  int plugged;    // drives on the 16-row station before the swap: 16 full, 8 half-full
  bool rescan;    // no device events: the sysfs rescan alone sees the change
  bool running;   // the pulled drives (and the others) are in a slow command
};

std::string Name(const SwapCase& c) {
  char text[96];
  std::snprintf(text, sizeof text, "%d of %d, %s, %s", c.swapped, c.plugged, c.rescan ? "rescan" : "udev",
                c.running ? "running" : "idle");
  return text;
}

TEST_F(SwapE2e, EveryFreshDriveEndsOnItsOwnPortsRow) {
  const SwapCase cases[] = {
      {1, 16, false, false}, {4, 16, false, false}, {8, 16, false, false},
      {1, 8, false, false},  {4, 8, false, false},  {8, 8, false, false},
      {1, 16, true, false},  {4, 16, true, false},  {8, 16, true, false},
      {1, 8, true, false},   {4, 8, true, false},   {8, 8, true, false},
      {1, 16, false, true},  {4, 16, false, true},  {8, 16, false, true},
      {4, 8, false, true},   {8, 8, false, true},   {4, 16, true, true},
      {8, 16, true, true},   {8, 8, true, true},
  };
  int serial = 0;
  std::vector<double> toRowMs;
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(Name(c));
    const std::string station = folder_ + "/" + std::to_string(&c - cases);
    SetAppFolder(station);
    sim::SimBus bus(station + "/sim");
    const sim::HubId root = bus.AddController(0x1100, 4);
    std::vector<std::pair<sim::HubId, int>> ports;
    for (int h = 0; h < 4; ++h) {
      const sim::HubId hub = bus.AddHub(root, h + 1, 4, "SWAPHUB" + std::to_string(h + 1));
      for (int p = 1; p <= 4; ++p) ports.emplace_back(hub, p);
    }
    auto plug = [&](size_t port) {
      sim::DriveDescription d;
      d.capacitySectors = 65536;
      char text[16];
      std::snprintf(text, sizeof text, "KSW%05d", ++serial);
      d.serial = text;
      const sim::DriveId id = bus.Plug(ports[port].first, ports[port].second, sim::DriveSpecFor(d));
      if (id >= 0) sim::AttachController(*bus.Target(id), d);
      return id;
    };
    std::unique_ptr<device::SysfsRescanSource> rescan;
    StationOptions options;
    options.languageOverride = kLangEnglish;
    UseSimulatedBus(options, bus);
    if (c.rescan) {
      bus.SetEventsLost(true);  // nothing is ever heard
      rescan = std::make_unique<device::SysfsRescanSource>(bus.Roots(), std::chrono::milliseconds(50));
      options.deviceEvents = rescan.get();
    }
    MainWindow w(std::move(options));
    ASSERT_NE(w.PortManager(), nullptr);
    ASSERT_EQ(w.Rows().PortCount(), 16);
    auto engine = w.PortManager()->Engine();
    auto rowOf = [&](sim::DriveId id) {
      const std::string key = bus.Keys(id).front();
      for (int r = 0; r < engine->SlotCount(); ++r)
        if (auto worker = engine->SlotMap().GetObject(r); worker && worker->DevicePath() == key)
          return w.Rows().Present(r) ? r : -1;
      return -1;
    };
    std::vector<sim::DriveId> drives;
    for (int p = 0; p < c.plugged; ++p) drives.push_back(plug(static_cast<size_t>(p)));
    ASSERT_TRUE(PumpUntil([&] {
      return std::all_of(drives.begin(), drives.end(), [&](sim::DriveId id) { return rowOf(id) >= 0; });
    }));
    std::map<int, int> portRow;  // port -> the row its drive has
    for (int p = 0; p < c.plugged; ++p) portRow[p] = rowOf(drives[static_cast<size_t>(p)]);

    // The swapped ports are spread over the hubs: every second port, from the last.
    std::vector<int> swapped;
    for (int p = c.plugged - 1; static_cast<int>(swapped.size()) < c.swapped && p >= 0; p -= 2) swapped.push_back(p);
    for (int p = c.plugged - 2; static_cast<int>(swapped.size()) < c.swapped && p >= 0; p -= 2) swapped.push_back(p);
    if (c.running) {
      // Every drive is in a command that takes 3 s; the pulled ones' ends with their eject.
      for (sim::DriveId id : drives) {
        WorkerPtr worker = engine->SlotMap().GetObject(rowOf(id));
        ASSERT_TRUE(PumpUntil([&] { return RunWhileIdle(worker, [](CEnObject&) {}) == 0; }));
      }
      std::vector<uint64_t> before;
      for (sim::DriveId id : drives) {
        before.push_back(bus.Target(id)->CommandCount());
        bus.Target(id)->AddFault(sim::FaultRule::Latency(std::chrono::seconds(3)).Times(1));
      }
      engine->RunCommand(nullptr, kCmdRefresh, -1);
      ASSERT_TRUE(PumpUntil([&] {
        for (size_t i = 0; i < drives.size(); ++i)
          if (bus.Target(drives[i])->CommandCount() <= before[i]) return false;
        return true;
      }));
    }
    std::map<int, sim::DriveId> fresh;
    for (int p : swapped) ASSERT_TRUE(bus.Unplug(drives[static_cast<size_t>(p)]));
    const auto pushed = std::chrono::steady_clock::now();
    for (int p : swapped) fresh[p] = plug(static_cast<size_t>(p));
    std::map<int, double> seenMs;
    ASSERT_TRUE(PumpUntil([&] {
      for (const auto& [p, id] : fresh)
        if (!seenMs.count(p) && rowOf(id) == portRow[p])
          seenMs[p] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pushed).count();
      return seenMs.size() == fresh.size();
    }, 30000)) << [&] {
      std::string where;
      for (const auto& [p, id] : fresh)
        where += " port " + std::to_string(p) + " row " + std::to_string(rowOf(id)) + " (own " + std::to_string(portRow[p]) + ")";
      return where;
    }();
    for (const auto& [p, ms] : seenMs) toRowMs.push_back(ms);
    // The drives not swapped keep their rows; no row shows a drive that is not there.
    for (int p = 0; p < c.plugged; ++p)
      if (!fresh.count(p)) {
        EXPECT_EQ(rowOf(drives[static_cast<size_t>(p)]), portRow[p]) << "port " << p;
      }
    int present = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) present += w.Rows().Present(r);
    EXPECT_EQ(present, c.plugged);
    w.Shutdown();
  }
  std::sort(toRowMs.begin(), toRowMs.end());
  if (!toRowMs.empty())
    std::printf("swapped drive to its row, from its plug: median %.0f ms, max %.0f ms over %zu drives\n",
                toRowMs[toRowMs.size() / 2], toRowMs.back(), toRowMs.size());
}

}  // namespace
}  // namespace kestrum
