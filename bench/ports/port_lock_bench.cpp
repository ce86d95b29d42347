// Port locking under a full batch: 48 drives on 12 four-port hubs ask for their rows at once, on
// a line whose LockPort.ini already holds its hub groups (16 [LockPort] entries: the 12 groups of
// these hubs and 4 left by hubs no longer connected) and, for the custom order, its 48 rows.
// Figures: the batch's wall time, LockPort.ini parses per attach (the cache's misses) and INI
// calls per attach. The rules run over an in-memory tree and over the sysfs tree of the
// simulated bus, whose snapshot per drive is what a real station builds.
#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <set>
#include <thread>

#include <unistd.h>

#include "platform/files.h"
#include "platform/ini.h"
#include "ports/port_lock.h"
#include "sim/bus.h"
#include "tests/ports/lock_fakes.h"

namespace kestrum {
namespace {

constexpr int kDrives = 48;

struct Line {
  std::vector<std::string> keys;
  LockTopologyFactory topology;
};

// 12 hubs on a root hub of 12 ports, four drives each, in memory.
Line FakeLine(testing::FakeUsbTree& tree) {
  Line line;
  std::string root = tree.RootHub(12);
  for (int h = 0; h < 12; ++h) {
    std::string hub = tree.Hub(root, h + 1, 4, "6&1f&0&" + std::to_string(h + 1));
    for (int p = 1; p <= 4; ++p) line.keys.push_back(tree.Drive(hub, p));
  }
  line.topology = tree.Factory();
  return line;
}

// The same on the simulated bus: the rules read its sysfs tree as they read /sys.
Line SimLine(sim::SimBus& bus) {
  Line line;
  sim::HubId root = bus.AddController(0x1e2d, 12);
  for (int h = 0; h < 12; ++h) {
    sim::HubId hub = bus.AddHub(root, h + 1, 4);
    for (int p = 1; p <= 4; ++p) {
      sim::DriveSpec spec;
      spec.serial = "BENCH" + std::to_string(h * 4 + p);
      spec.luns = {sim::LunSpec{0, 2048}};
      sim::DriveId id = bus.Plug(hub, p, spec);
      line.keys.push_back(bus.Keys(id).front());
    }
  }
  line.topology = MakeUsbLockTopology(bus.Roots());
  return line;
}

// One batch: every drive asks at once. Returns the wall time in seconds.
double Batch(PortLock& rules, const Line& line, std::vector<int>* slots) {
  std::barrier start(kDrives + 1);
  std::vector<std::thread> threads;
  slots->assign(kDrives, -9);
  for (int i = 0; i < kDrives; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      (*slots)[static_cast<size_t>(i)] = rules.PreferredSlot(line.keys[static_cast<size_t>(i)], 48, false);
    });
  const auto t0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Run(benchmark::State& state, bool onSysfs) {
  const int type = static_cast<int>(state.range(0));
  testing::TempDir dir;
  const std::string path = dir.Path() + "/LockPort.ini";
  testing::FakeUsbTree tree;
  std::unique_ptr<sim::SimBus> bus;
  Line line;
  if (onSysfs) {
    bus = std::make_unique<sim::SimBus>(dir.Path() + "/bus");
    line = SimLine(*bus);
  } else {
    line = FakeLine(tree);
  }
  IniFile(path).WriteInt("LockType", "LockType", type);
  // The line's first batch learns its groups (and rows); four stale entries join them.
  std::vector<int> slots;
  {
    PortLock learn(path, line.topology);
    Batch(learn, line, &slots);
  }
  IniFile(path).Update([](IniDocument& d) {
    for (int g = 12; g < 16; ++g) d.Set("LockPort", "Hub" + std::to_string(g), "port9\\port" + std::to_string(g) + "\\roothub\\0000\\com:1");
    return true;
  });
  PortLock rules(path, line.topology);
  const uint64_t reads0 = IniFile::DiskReads(), calls0 = IniFile::Lookups();
  uint64_t batches = 0;
  for (auto _ : state) {
    state.SetIterationTime(Batch(rules, line, &slots));
    ++batches;
  }
  std::set<int> distinct(slots.begin(), slots.end());
  if (distinct.size() != kDrives || *distinct.begin() != 0) state.SkipWithError("drives shared a row");
  const double attaches = static_cast<double>(batches * kDrives);
  state.counters["file_reads_per_attach"] = static_cast<double>(IniFile::DiskReads() - reads0) / attaches;
  state.counters["ini_calls_per_attach"] = static_cast<double>(IniFile::Lookups() - calls0) / attaches;
}

// A fresh line's first batch: every hub block (and row) is registered, one atomic write each.
void BM_FirstBatch48InMemoryTree(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  testing::TempDir dir;
  testing::FakeUsbTree tree;
  const Line line = FakeLine(tree);
  const std::string path = dir.Path() + "/LockPort.ini";
  std::vector<int> slots;
  uint64_t reads = 0, batches = 0;
  for (auto _ : state) {
    ::unlink(path.c_str());
    IniFile(path).WriteInt("LockType", "LockType", type);
    PortLock rules(path, line.topology);
    const uint64_t reads0 = IniFile::DiskReads();
    state.SetIterationTime(Batch(rules, line, &slots));
    reads += IniFile::DiskReads() - reads0;
    ++batches;
  }
  state.counters["file_reads_per_attach"] = static_cast<double>(reads) / static_cast<double>(batches * kDrives);
}

void BM_Batch48InMemoryTree(benchmark::State& state) { Run(state, false); }
void BM_Batch48SysfsTree(benchmark::State& state) { Run(state, true); }

// Lock types: 1 hub groups, 2 sorting board, 3 custom order.
BENCHMARK(BM_FirstBatch48InMemoryTree)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Batch48InMemoryTree)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Batch48SysfsTree)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
