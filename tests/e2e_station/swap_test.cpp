// The line's everyday motion on the simulated bus: an operator pulls tested drives and pushes
// fresh ones into the same ports, idle or while the others run, with udev events or with only
// the sysfs rescan. Every fresh drive ends on its own port's row: the row the pulled drive had.
// When the fresh drive is heard before the pulled one's removal, it waits for the row (a full
// station) or is lent a free row and moves to its own once that frees (a half-full one).
#include <QApplication>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/main_window.h"
#include "app/sim_station.h"
#include "device/rescan_source.h"
#include "fs/format/own_formatter.h"
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/controller_code.h"
#include "tests/support/event_tap.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

using kestrum::testing::EventTap;
using kestrum::testing::PumpUntil;
using Clock = std::chrono::steady_clock;


enum class Events {
  kUdev,         // removals, then arrivals, as the bus raises them
  kLateRemoval,  // the fresh drives are heard before the pulled ones' removals
  kRescan,       // no device events: the sysfs rescan alone sees the change
};

struct SwapCase {
  int swapped;  // drives pulled and replaced at once
  int plugged;  // drives on the 16-row station before the swap: 16 full, 8 half-full
  Events events;
  bool running;  // every drive is in a slow command when the swap happens
};

std::string Name(const SwapCase& c) {
  const char* events = c.events == Events::kUdev ? "Udev" : c.events == Events::kRescan ? "Rescan" : "LateRemoval";
  return std::to_string(c.swapped) + "Of" + std::to_string(c.plugged) + events + (c.running ? "Running" : "Idle");
}

void PrintTo(const SwapCase& c, std::ostream* os) { *os << Name(c); }

std::vector<SwapCase> AllCases() {
  std::vector<SwapCase> cases;
  for (Events events : {Events::kUdev, Events::kLateRemoval, Events::kRescan})
    for (bool running : {false, true})
      for (int plugged : {16, 8})
        for (int swapped : {1, 4, 8}) cases.push_back({swapped, plugged, events, running});
  return cases;
}

// The row that shows the drive: the one its worker holds, once the window counts it present.
int ShownRow(MainWindow& w, sim::SimBus& bus, sim::DriveId id) {
  auto engine = w.PortManager()->Engine();
  const std::string key = bus.Keys(id).front();
  for (int r = 0; r < engine->SlotCount(); ++r)
    if (auto worker = engine->SlotMap().GetObject(r); worker && worker->DevicePath() == key)
      return w.Rows().Present(r) ? r : -1;
  return -1;
}

constexpr auto kRescanPeriod = std::chrono::milliseconds(250);

// Placement times of the swapped drives, by how the station heard of them.
struct Figures {
  std::map<std::string, std::vector<double>> ms;
};
Figures& AllFigures() {
  static Figures f;
  return f;
}

class SwapE2e : public ::testing::TestWithParam<SwapCase> {
 protected:
  static void SetUpTestSuite() { kestrum::testing::EnsureQtApplication("e2e_swap_test"); }
  static void TearDownTestSuite() {
    for (auto& [what, ms] : AllFigures().ms) {
      if (ms.empty()) continue;
      std::sort(ms.begin(), ms.end());
      std::printf("swapped drive to its own row, %s: median %.0f ms, max %.0f ms over %zu drives\n", what.c_str(),
                  ms[ms.size() / 2], ms.back(), ms.size());
    }
  }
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

TEST_P(SwapE2e, EveryFreshDriveEndsOnItsOwnPortsRow) {
  const SwapCase c = GetParam();
  SetAppFolder(folder_);
  sim::SimBus bus(folder_ + "/sim");
  const sim::HubId root = bus.AddController(0x1100, 4);
  std::vector<std::pair<sim::HubId, int>> ports;
  for (int h = 0; h < 4; ++h) {
    const sim::HubId hub = bus.AddHub(root, h + 1, 4, "SWAPHUB" + std::to_string(h + 1));
    for (int p = 1; p <= 4; ++p) ports.emplace_back(hub, p);
  }
  int serial = 0;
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
  EventTap tap(bus.Events());
  std::unique_ptr<device::SysfsRescanSource> rescan;
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, bus);
  options.deviceEvents = &tap;
  if (c.events == Events::kRescan) {
    bus.SetEventsLost(true);  // nothing is ever heard
    rescan = std::make_unique<device::SysfsRescanSource>(bus.Roots(), kRescanPeriod);
    options.deviceEvents = rescan.get();
  }
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);
  ASSERT_EQ(w.Rows().PortCount(), 16);
  auto engine = w.PortManager()->Engine();
  auto rowOf = [&](sim::DriveId id) { return ShownRow(w, bus, id); };
  std::vector<sim::DriveId> drives;
  for (int p = 0; p < c.plugged; ++p) drives.push_back(plug(static_cast<size_t>(p)));
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(drives.begin(), drives.end(), [&](sim::DriveId id) { return rowOf(id) >= 0; });
  }));
  std::map<int, int> portRow;  // port -> the row its drive has
  for (int p = 0; p < c.plugged; ++p) {
    portRow[p] = rowOf(drives[static_cast<size_t>(p)]);
    ASSERT_EQ(portRow[p], p) << "each hub's ports have its four rows";
  }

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
    // A worker still in the station's own refresh of its drive drops this one, as a command at
    // the running level is dropped: a drive that has not been asked anything yet is asked again.
    Clock::time_point asked = Clock::now();
    ASSERT_TRUE(PumpUntil([&] {
      const bool again = Clock::now() - asked > std::chrono::milliseconds(500);
      if (again) asked = Clock::now();
      bool all = true;
      for (size_t i = 0; i < drives.size(); ++i)
        if (bus.Target(drives[i])->CommandCount() <= before[i]) {
          all = false;
          if (const int row = rowOf(drives[i]); again && row >= 0) engine->RunCommand(nullptr, kCmdRefresh, row);
        }
      return all;
    }));
  }

  if (c.events == Events::kLateRemoval) tap.HoldRemovals();
  std::map<int, sim::DriveId> fresh;
  for (int p : swapped) ASSERT_TRUE(bus.Unplug(drives[static_cast<size_t>(p)]));
  Clock::time_point rowsFree = Clock::now();
  for (int p : swapped) fresh[p] = plug(static_cast<size_t>(p));
  const Clock::time_point pushed = Clock::now();
  auto placed = [&](std::map<int, double>* ms, auto from) {
    for (const auto& [p, id] : fresh)
      if (!ms->count(p) && rowOf(id) == portRow[p]) {
        Clock::time_point start;
        if (from(id, &start)) (*ms)[p] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    return ms->size() == fresh.size();
  };
  auto where = [&] {
    std::string text;
    for (const auto& [p, id] : fresh)
      text += " port " + std::to_string(p) + " row " + std::to_string(rowOf(id)) + " (own " +
              std::to_string(portRow[p]) + ")";
    return text;
  };

  if (c.events == Events::kLateRemoval) {
    // Until the pulled drives are heard gone, a fresh drive cannot have its row: on a full
    // station it waits for one, on a half-full one it is lent a free row.
    if (c.plugged == 16) {
      ASSERT_TRUE(PumpUntil([&] { return engine->AwaitingCount() == c.swapped; }, 30000))
          << engine->AwaitingCount() << " of " << c.swapped << " wait";
      for (const auto& [p, id] : fresh) EXPECT_EQ(rowOf(id), -1) << "port " << p;
    } else {
      ASSERT_TRUE(PumpUntil([&] {
        return std::all_of(fresh.begin(), fresh.end(), [&](const auto& f) { return rowOf(f.second) >= c.plugged; });
      }, 30000)) << where();
      for (const auto& [p, id] : fresh) EXPECT_FALSE(engine->SlotMap().IsOwner(rowOf(id))) << "port " << p;
    }
    rowsFree = Clock::now();
    tap.Release();
  }

  std::map<int, double> seenMs;
  const bool ok = PumpUntil([&] {
    return placed(&seenMs, [&](sim::DriveId id, Clock::time_point* start) {
      if (c.events == Events::kUdev) return tap.ArrivalSeen(bus.Keys(id).front(), start);
      *start = c.events == Events::kRescan ? pushed : rowsFree;
      return true;
    });
  }, 30000);
  ASSERT_TRUE(ok) << where();
  for (const auto& [p, id] : fresh) EXPECT_TRUE(engine->SlotMap().IsOwner(portRow[p])) << "port " << p;
  const char* from = c.events == Events::kUdev       ? "udev, from its arrival event"
                     : c.events == Events::kRescan ? "sysfs rescan every 250 ms, from its plug"
                                                   : "heard before the removal, from the removal";
  std::vector<double> ms;
  for (const auto& [p, t] : seenMs) ms.push_back(t);
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.0f ms, max %.0f ms (%s)\n", Name(c).c_str(), ms[ms.size() / 2], ms.back(), from);
  auto& all = AllFigures().ms[from];
  all.insert(all.end(), ms.begin(), ms.end());

  // The drives not swapped keep their rows; no row shows a drive that is not there, and no
  // lent row is left behind.
  for (int p = 0; p < c.plugged; ++p)
    if (!fresh.count(p)) {
      EXPECT_EQ(rowOf(drives[static_cast<size_t>(p)]), portRow[p]) << "port " << p;
    }
  ASSERT_TRUE(PumpUntil([&] {
    int present = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) present += w.Rows().Present(r);
    return present == c.plugged;
  }, 30000)) << "rows shown as holding a drive differ from the drives plugged";
  EXPECT_EQ(engine->AwaitingCount(), 0);
  w.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwapE2e, ::testing::ValuesIn(AllCases()),
                         [](const auto& p) { return Name(p.param); });

// Drives that change rows while they run: a guest that moves home when the pulled drive of its
// port is heard gone, and a guest an owner pushes off its row. The row a drive moves onto shows
// that drive in every cell, never the one that used the row before; a drive pulled during its
// run ends the window's run count and its row's timer.
class MovedRowsE2e : public SwapE2e {
 protected:
  // The station's settings: a Format slowed by the drives, no device line in the run's last row
  // (so that nothing but the move and the refresh decide what columns 1 to 14 show).
  void WriteSettings() {
    SetAppFolder(folder_ + "/");
    testing::WriteControllerCode();
    SettingsRecord r = MakeFreshRecord();
    r.testOrder[0] = kTestOrderEnabled | kItemFormat;
    r.fatFormat = 1;
    r.uiShowId = 0;
    r.adminPasswordHash[0] = 0;   // no password: a refresh shows the device line
    std::string error;
    ASSERT_EQ(SaveSettings(r, SerialMerge::kOperatorEdit, &error), 0) << error;
  }
};

int MediumRead(uintptr_t ctx, uint32_t lba, uint32_t, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<sim::Medium*>(ctx)->Read(lba, std::span<uint8_t>(buffer, bytes)) ? 1 : 0;
}
int MediumWrite(uintptr_t ctx, uint32_t lba, uint32_t, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<sim::Medium*>(ctx)->Write(lba, std::span<const uint8_t>(buffer, bytes)) ? 1 : 0;
}

// Columns 6 to 14 name the drive (VID and PID, serial number, strings, model, flash, firmware).
std::vector<std::string> Identity(const PortRow& row) {
  return std::vector<std::string>(row.cells.begin() + 6, row.cells.begin() + 15);
}

TEST_F(MovedRowsE2e, AMovedRowShowsOnlyTheDriveNowInItsPort) {
  WriteSettings();
  sim::SimBus bus(folder_ + "/sim");
  // A root hub of five ports: four hubs, and a drive straight on the fifth, which has no row of
  // its own and so is lent one.
  const sim::HubId root = bus.AddController(0x1100, 5);
  std::vector<sim::HubId> hubs;
  for (int h = 0; h < 4; ++h) hubs.push_back(bus.AddHub(root, h + 1, 4, "MOVEHUB" + std::to_string(h + 1)));
  int serial = 0;
  std::map<sim::DriveId, std::string> serials;
  auto plug = [&](sim::HubId hub, int port) {
    sim::DriveDescription d;
    d.capacitySectors = 131072;
    char text[16];
    std::snprintf(text, sizeof text, "KMV%05d", ++serial);
    d.serial = text;
    sim::DriveSpec unit = sim::DriveSpecFor(d);
    // Its nodes come a little later: time to give it the volume it leaves the factory with, so
    // that its row shows its device line.
    unit.nodeDelay = std::chrono::milliseconds(300);
    const sim::DriveId id = bus.Plug(hub, port, unit);
    if (id >= 0) {
      sim::AttachController(*bus.Target(id), d);
      serials[id] = text;
      SectorAccess io{reinterpret_cast<uintptr_t>(bus.Target(id)->GetMedium().get()), MediumRead, MediumWrite};
      EXPECT_EQ(FormatRawDevice(io, u"FAT32", u"MOVED", d.capacitySectors, 0, 1, 1), 1);
    }
    return id;
  };
  EventTap tap(bus.Events());
  StationOptions options;
  options.languageOverride = kLangEnglish;
  UseSimulatedBus(options, bus);
  options.deviceEvents = &tap;
  MainWindow w(std::move(options));
  ASSERT_NE(w.PortManager(), nullptr);
  auto engine = w.PortManager()->Engine();
  auto rowOf = [&](sim::DriveId id) { return ShownRow(w, bus, id); };
  auto filled = [&](sim::DriveId id) {
    const int r = rowOf(id);
    return r >= 0 && w.Rows().Row(r).cells[7] == serials[id];
  };
  auto working = [&](sim::DriveId id) {
    int level = 0;
    const int r = rowOf(id);
    if (WorkerPtr worker = r >= 0 ? engine->SlotMap().GetObject(r) : nullptr)
      worker->With([&](CEnObject& o) { level = o.GetWorking(); });
    return level;
  };
  auto slow = [&](sim::DriveId id) { bus.Target(id)->AddFault(sim::FaultRule::Latency(std::chrono::milliseconds(40))); };
  // Refreshes the drive's row and gives what columns 6 to 14 showed before and after.
  auto refreshed = [&](sim::DriveId id) {
    const int r = rowOf(id);
    const std::vector<std::string> before = Identity(w.Rows().Row(r));
    engine->RunCommand(nullptr, kCmdRefresh, r);
    EXPECT_TRUE(PumpUntil([&] { return filled(id) && working(id) == 0; }, 30000));
    return std::make_pair(before, Identity(w.Rows().Row(r)));
  };

  // An owner pushes a running guest onto a row an earlier drive used. The guest on the root port
  // is lent row 0; a drive on the first hub's port 2 has row 1 and is pulled (its cells stay on
  // row 1 until a drive comes).
  const sim::DriveId guest = plug(root, 5);
  ASSERT_TRUE(PumpUntil([&] { return filled(guest); }));
  ASSERT_EQ(rowOf(guest), 0);
  const sim::DriveId earlier = plug(hubs[0], 2);
  ASSERT_TRUE(PumpUntil([&] { return filled(earlier); }));
  ASSERT_EQ(rowOf(earlier), 1);
  ASSERT_TRUE(bus.Unplug(earlier));
  ASSERT_TRUE(PumpUntil([&] { return !w.Rows().Present(1); }));
  slow(guest);
  engine->RunCommand(nullptr, kCmdRun, 0);
  ASSERT_TRUE(PumpUntil([&] { return working(guest) == 2 && w.Rows().RunningTestCount() == 1; }));
  const sim::DriveId owner = plug(hubs[0], 1);
  ASSERT_TRUE(PumpUntil([&] { return filled(owner) && rowOf(guest) == 1; }, 30000));
  EXPECT_EQ(rowOf(owner), 0);
  EXPECT_EQ(working(guest), 2) << "the guest's run ended before it was pushed";
  EXPECT_EQ(w.Rows().Row(1).cells[7], serials[guest]) << "row 1 shows the pulled drive " << serials[earlier];
  ASSERT_TRUE(PumpUntil([&] { return working(guest) == 0 && w.Rows().RunningTestCount() == 0; }, 60000))
      << w.Rows().RunningTestCount() << " runs still counted";
  EXPECT_TRUE(w.Rows().Timers().empty());
  EXPECT_EQ(w.Rows().Row(1).cells[16].rfind("Pass", 0), 0u) << w.Rows().Row(1).cells[16];
  {
    const auto [before, after] = refreshed(guest);
    EXPECT_EQ(before, after) << "a cell of row 1 shows another drive";
  }

  // A guest moves home during its run: the station is half full, a drive is pulled and a fresh
  // one pushed into its port is heard before the removal, so it is lent a free row; the removal
  // is heard while every drive runs, and a second running drive is pulled for good.
  std::vector<sim::DriveId> drives{owner};
  for (int p = 2; p <= 4; ++p) drives.push_back(plug(hubs[0], p));
  for (int p = 1; p <= 4; ++p) drives.push_back(plug(hubs[1], p));
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(drives.begin(), drives.end(), [&](sim::DriveId id) { return filled(id); });
  }, 30000));
  const sim::DriveId pulled = drives[5], gone = drives[3];
  const int home = rowOf(pulled);
  tap.HoldRemovals();
  ASSERT_TRUE(bus.Unplug(pulled));
  const sim::DriveId fresh = plug(hubs[1], 2);
  ASSERT_TRUE(PumpUntil([&] { return filled(fresh); }, 30000));
  const int lent = rowOf(fresh);
  ASSERT_NE(lent, home);
  drives.push_back(fresh);
  std::vector<sim::DriveId> running;
  for (sim::DriveId id : drives)
    if (id != pulled) {
      slow(id);
      running.push_back(id);
    }
  w.StartAll();
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(running.begin(), running.end(), [&](sim::DriveId id) { return working(id) == 2; });
  }, 30000));
  ASSERT_TRUE(bus.Unplug(gone));
  tap.Release();
  ASSERT_TRUE(PumpUntil([&] { return rowOf(fresh) == home; }, 30000));
  EXPECT_EQ(working(fresh), 2) << "the fresh drive's run ended before it moved home";
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(running.begin(), running.end(), [&](sim::DriveId id) { return id == gone || working(id) == 0; });
  }, 60000));
  EXPECT_TRUE(PumpUntil([&] { return w.Rows().RunningTestCount() == 0; }, 5000))
      << w.Rows().RunningTestCount() << " runs still counted after two pulls";
  EXPECT_TRUE(w.Rows().Timers().empty()) << w.Rows().Timers().begin()->first << " still timed";
  EXPECT_EQ(w.Rows().Row(home).cells[7], serials[fresh]) << "the home row shows the pulled drive " << serials[pulled];
  EXPECT_EQ(w.Rows().Row(home).cells[16].rfind("Pass", 0), 0u) << w.Rows().Row(home).cells[16];
  for (int c = 1; c < kPortColumns; ++c)
    EXPECT_EQ(w.Rows().Row(lent).cells[static_cast<std::size_t>(c)], "") << "the lent row keeps column " << c;
  EXPECT_FALSE(w.Rows().Present(lent));
  {
    const auto [before, after] = refreshed(fresh);
    EXPECT_EQ(before, after) << "a cell of the home row shows another drive";
  }
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
