// The station on the simulated bus with port locking: 16 drives on four 4-port hubs plugged in a
// random order land in the same rows on every run and after a restart of the station; a drive
// moved to another port moves to that port's row.
#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/main_window.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "ports/port_manager.h"
#include "sim/bus.h"
#include "sim/controller/emulated_controller.h"
#include "tests/support/controller_code.h"
#include "tests/support/qt_pump.h"
#include "tests/ports/lock_fakes.h"

namespace kestrum {
namespace {

using testing::PumpUntil;

// Every step of these tests is bounded: a wait in the event pump by PumpUntil, and a step that can
// block outside it (the station's start and shutdown, the bus) by this watch. When a step outlasts
// its bound, what it waited for and how far it got go to standard error and the binary ends,
// instead of the run hanging until ctest's time-out says nothing.
class StepWatch {
 public:
  static StepWatch& Get() {
    static StepWatch watch;
    return watch;
  }
  // Steps nest: the innermost is watched, and its parent's bound starts again when it ends.
  void Begin(std::string what) {
    std::lock_guard lock(mu_);
    steps_.push_back({std::move(what), {}, std::chrono::steady_clock::now()});
  }
  void Progress(std::string progress) {
    std::lock_guard lock(mu_);
    if (!steps_.empty()) steps_.back().progress = std::move(progress);
  }
  void End() {
    std::lock_guard lock(mu_);
    steps_.pop_back();
    if (!steps_.empty()) steps_.back().since = std::chrono::steady_clock::now();
  }

 private:
  static constexpr auto kBound = std::chrono::seconds(150);  // above the pump waits' own bound
  struct Frame {
    std::string what, progress;
    std::chrono::steady_clock::time_point since;
  };
  StepWatch() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard lock(mu_);
        if (steps_.empty() || std::chrono::steady_clock::now() - steps_.back().since < kBound) continue;
        const Frame& f = steps_.back();
        std::fprintf(stderr, "app_lock_e2e_test: no end after %lld s of: %s%s%s\n",
                     static_cast<long long>(kBound.count()), f.what.c_str(), f.progress.empty() ? "" : "; last seen: ",
                     f.progress.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }).detach();
  }
  std::mutex mu_;
  std::vector<Frame> steps_;
};

struct Step {
  explicit Step(std::string what) { StepWatch::Get().Begin(std::move(what)); }
  ~Step() { StepWatch::Get().End(); }
};

// The pump's wait with its bound, saying what it waited for and what it last saw.
template <typename Pred, typename Describe>
::testing::AssertionResult WaitFor(const std::string& what, Pred pred, Describe describe) {
  Step step("waiting for " + what);
  std::string last;
  const bool ok = PumpUntil([&] {
    if (pred()) return true;
    last = describe();
    StepWatch::Get().Progress(last);
    return false;
  }, 60000);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no " << what << " within 60 s; last seen: " << last;
}

// One hub port of the line: (hub 0..3, port 1..4).
using Position = std::pair<int, int>;

// The line: a controller whose root hub carries four 4-port hubs, rebuilt the same for each run.
class Line {
 public:
  explicit Line(const std::string& folder) : bus_(folder) {
    sim::HubId root = bus_.AddController(0x1100, 4);
    for (int h = 0; h < 4; ++h) hubs_.push_back(bus_.AddHub(root, h + 1, 4, "HUB" + std::to_string(h + 1)));
  }
  sim::SimBus& Bus() { return bus_; }
  sim::DriveId Plug(int drive, Position at, bool factoryDriver = false) {
    sim::DriveDescription d;
    d.model = sim::ControllerModel::Vell;
    d.capacitySectors = 65536;
    d.serial = "KSTL" + std::to_string(1000 + drive);
    sim::DriveSpec spec = sim::DriveSpecFor(d);
    if (factoryDriver) spec.driver = "usbfs";  // held for the factory driver, not by usb-storage
    sim::DriveId id = bus_.Plug(hubs_[static_cast<size_t>(at.first)], at.second, spec);
    if (id >= 0) sim::AttachController(*bus_.Target(id), d);
    return id;
  }

 private:
  sim::SimBus bus_;
  std::vector<sim::HubId> hubs_;
};

class LockE2e : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { testing::EnsureQtApplication("app_lock_e2e_test"); }
  void SetUp() override {
    SetAppFolder(dir_.Path());
    testing::WriteControllerCode();
    if (GetParam() >= 0) IniFile(GetAppFolder() + "LockPort.ini").WriteInt("LockType", "LockType", GetParam());
  }
  void TearDown() override { SetAppFolder(""); }

  static StationOptions Options(sim::SimBus& bus) {
    StationOptions o;
    o.languageOverride = kLangEnglish;
    UseSimulatedBus(o, bus);
    return o;
  }

  // Which row shows which bus key.
  static std::map<std::string, int> RowsOf(MainWindow& w) {
    std::map<std::string, int> rows;
    auto engine = w.PortManager()->Engine();
    for (int r = 0; r < engine->SlotCount(); ++r)
      if (auto worker = engine->SlotMap().GetObject(r)) rows[worker->DevicePath()] = r;
    return rows;
  }
  static int PresentRows(const MainWindow& w) {
    int n = 0;
    for (int r = 0; r < w.Rows().PortCount(); ++r) n += w.Rows().Present(r);
    return n;
  }

  // One run of the station: a fresh line, the drives plugged one by one in a random order while
  // the window runs. Returns the row of each position.
  static std::string Seen(MainWindow& w) {
    return std::to_string(RowsOf(w).size()) + " placed, " + std::to_string(PresentRows(w)) + " rows present";
  }
  // Shuts the station down under the watch (the destructor then has nothing left to wait for).
  static void ShutDown(MainWindow& w) {
    Step step("the station's shutdown");
    w.Shutdown();
  }

  std::map<Position, int> Run(unsigned seed, int runIndex) {
    Step building("the line of run " + std::to_string(runIndex) + " (its building or its teardown)");
    Line line(dir_.Path() + "/sim" + std::to_string(runIndex));
    Step starting("the station of run " + std::to_string(runIndex) + " (its start or its end)");
    MainWindow w(Options(line.Bus()));
    EXPECT_NE(w.PortManager(), nullptr);
    if (!w.PortManager()) return {};
    std::vector<Position> order;
    for (int h = 0; h < 4; ++h)
      for (int p = 1; p <= 4; ++p) order.emplace_back(h, p);
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::map<std::string, Position> where;
    for (size_t i = 0; i < order.size(); ++i) {
      Step plugging("plugging drive " + std::to_string(i) + " of run " + std::to_string(runIndex));
      sim::DriveId id = line.Plug(static_cast<int>(i), order[i]);
      EXPECT_GE(id, 0);
      where[line.Bus().Keys(id).front()] = order[i];
      QApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    EXPECT_TRUE(WaitFor("16 drives placed in run " + std::to_string(runIndex),
                        [&] { return RowsOf(w).size() == 16 && PresentRows(w) == 16; }, [&] { return Seen(w); }));
    std::map<Position, int> byPosition;
    for (const auto& [key, row] : RowsOf(w)) byPosition[where.at(key)] = row;
    ShutDown(w);
    return byPosition;
  }

  testing::TempDir dir_;
};

TEST_P(LockE2e, DrivesLandInTheRowsOfTheirPortsWhateverTheirOrder) {
  const auto first = Run(1, 1);
  ASSERT_EQ(first.size(), 16u);
  std::set<int> rows;
  for (const auto& [pos, row] : first) rows.insert(row);
  EXPECT_EQ(rows.size(), 16u);
  EXPECT_EQ(*rows.rbegin(), 15);
  // Another order and a new start of the station: the same rows.
  EXPECT_EQ(Run(2, 2), first);
  EXPECT_EQ(Run(3, 3), first);
}

TEST_P(LockE2e, ADriveMovedToAnotherPortMovesToThatPortsRow) {
  const auto learned = Run(7, 1);
  ASSERT_EQ(learned.size(), 16u);

  Step second("the second line and station (their start or their end)");
  Line line(dir_.Path() + "/sim2");
  MainWindow w(Options(line.Bus()));
  ASSERT_NE(w.PortManager(), nullptr);
  std::map<Position, sim::DriveId> at;
  for (int h = 0; h < 4; ++h)
    for (int p = 1; p <= 4; ++p) at[{h, p}] = line.Plug(h * 4 + p, {h, p});
  ASSERT_TRUE(WaitFor("16 drives placed", [&] { return RowsOf(w).size() == 16; }, [&] { return Seen(w); }));
  const Position from{0, 2}, to{3, 4};
  const std::string moving = line.Bus().Keys(at[from]).front();
  EXPECT_EQ(RowsOf(w).at(moving), learned.at(from));

  // The drive on the target port leaves, and the moving drive is plugged there.
  ASSERT_TRUE(line.Bus().Unplug(at[to]));
  ASSERT_TRUE(line.Bus().Unplug(at[from]));
  ASSERT_TRUE(WaitFor("two drives ejected", [&] { return RowsOf(w).size() == 14; }, [&] { return Seen(w); }));
  const sim::DriveId moved = line.Plug(1 + 2, to);  // drive number 3: the serial it had on (0, 2)
  ASSERT_GE(moved, 0);
  const std::string key = line.Bus().Keys(moved).front();
  ASSERT_TRUE(WaitFor("the moved drive placed", [&] { return RowsOf(w).count(key) == 1; }, [&] { return Seen(w); }));
  EXPECT_EQ(RowsOf(w).at(key), learned.at(to));
  EXPECT_FALSE(w.Rows().Present(learned.at(from)));
  ShutDown(w);
}

// With the factory driver a drive is known by its USB device, and still takes its port's row.
TEST_P(LockE2e, FactoryDriverDrivesTakeTheRowsOfTheirPorts) {
  const auto learned = Run(11, 1);
  ASSERT_EQ(learned.size(), 16u);
  Step second("the second line and station (their start or their end)");
  Line line(dir_.Path() + "/sim2");
  MainWindow w(Options(line.Bus()));
  ASSERT_NE(w.PortManager(), nullptr);
  std::map<std::string, Position> where;
  for (Position at : {Position{3, 4}, Position{1, 1}, Position{3, 1}, Position{2, 3}}) {
    const sim::DriveId id = line.Plug(at.first * 4 + at.second, at, true);
    ASSERT_GE(id, 0);
    where[line.Bus().LibusbNames().back()] = at;
  }
  {
    Step step("switching to the factory driver");
    w.SetFactoryDriver(true);  // the libusb scan reports the four drives
  }
  ASSERT_TRUE(WaitFor("4 factory-driver drives placed", [&] { return RowsOf(w).size() == 4; },
                      [&] { return Seen(w); }));
  for (const auto& [name, row] : RowsOf(w)) {
    ASSERT_TRUE(where.count(name)) << name;
    EXPECT_EQ(row, learned.at(where.at(name))) << name;
  }
  ShutDown(w);
}

// -1: no LockType in the file (the hub groups); 3: the custom order learned on first arrival.
INSTANTIATE_TEST_SUITE_P(Types, LockE2e, ::testing::Values(-1, 3));

}  // namespace
}  // namespace kestrum
