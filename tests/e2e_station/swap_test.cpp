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
#include "ports/port_manager.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/qt_pump.h"

namespace kestrum {
namespace {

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

// Passes the bus's events on, noting when each storage unit's arrival went out; while holding,
// removals wait until Release.
class EventTap final : public device::DeviceEventSource {
 public:
  explicit EventTap(device::DeviceEventSource& inner) : inner_(inner) {
    id_ = inner_.Subscribe([this](const device::DeviceEvent& e) { Pass(e); });
  }
  ~EventTap() override { inner_.Unsubscribe(id_); }
  uint64_t Subscribe(Handler handler) override { return hub_.Subscribe(std::move(handler)); }
  void Unsubscribe(uint64_t id) override { hub_.Unsubscribe(id); }

  void HoldRemovals() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::vector<device::DeviceEvent> held;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      held.swap(held_);
    }
    for (const device::DeviceEvent& e : held) hub_.Publish(e);
  }
  bool ArrivalSeen(const std::string& key, Clock::time_point* at) {
    std::lock_guard lock(mu_);
    auto it = arrivals_.find(key);
    if (it == arrivals_.end()) return false;
    *at = it->second;
    return true;
  }

 private:
  void Pass(const device::DeviceEvent& e) {
    {
      std::lock_guard lock(mu_);
      if (e.kind == device::DeviceEventKind::Removal && holding_) {
        held_.push_back(e);
        return;
      }
      if (e.kind == device::DeviceEventKind::Arrival && e.subsystem == "scsi") arrivals_[e.key] = Clock::now();
    }
    hub_.Publish(e);
  }

  device::DeviceEventSource& inner_;
  uint64_t id_ = 0;
  device::DeviceEventHub hub_;
  std::mutex mu_;
  bool holding_ = false;
  std::vector<device::DeviceEvent> held_;
  std::map<std::string, Clock::time_point> arrivals_;
};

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

}  // namespace
}  // namespace kestrum
