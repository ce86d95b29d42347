// 48 simulated drives running the built items at once against one drive alone, with every
// command taking the emulator's latency so that device time dominates as with real drives. The
// wall-time ratio shows whether a shared lock serialises the workers; the station's CPU time per
// drive is reported beside it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "sim_station.h"

namespace kestrum::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Waits in different drives can overlap, so 48 workers that run freely should take about as long
// as one, while workers held behind a shared lock would add their waits up.
constexpr uint32_t kLatencyMs = 2;

// RUSAGE_SELF sums user and system time over all threads of the process, so the difference of two
// readings includes the worker threads. The result is in milliseconds: 1 s and 500000 us give
// 1500.
double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Carries the mean wall time of a run, keyed by drive count, from the benchmark function to main.
// A repeated run with the same count overwrites the earlier value.
std::map<int64_t, double>& WallMs() {
  static std::map<int64_t, double> m;
  return m;
}

void BM_ItemRun(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ItemStation station;
  RowRecorder recorder;
  for (int i = 0; i < n; ++i) {
    sim::DriveDescription d = SmallDrive();
    d.faults.latencyMs = kLatencyMs;
    station.Plug(d);
  }
  SettingsRecord s = ItemsRecord({kItemVidPid, kItemWriteProtect, kItemScsiStrings, kItemUsbStrings, kItemBcd,
                                  kItemSerialNumber, kItemLedFreq, kItemSetVolume, kItemFwVersion,
                                  kItemCheckCapacity},
                                 0);
  SetFieldTextUtf8(s.snValue, "000000");
  s.bins[0] = {32, 0x0000FF00};
  station.UseSettings(s);
  // Opened ahead of the timed loop, so opening is not measured; the same workers run again in each
  // iteration.
  std::vector<std::unique_ptr<CI2CObject>> workers;
  for (int i = 0; i < n; ++i) {
    workers.push_back(station.Worker(i, recorder.Window()));
    if (workers.back()->Open() != 1) {
      state.SkipWithError("a simulated drive did not open");
      return;
    }
  }
  double cpuMs = 0, wallMs = 0;
  int failed = 0;
  for (auto _ : state) {
    const double c0 = ProcessCpuMs();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element without a lock; the
    // results are read only after the joins.
    std::vector<int32_t> results(static_cast<std::size_t>(n));
    // The index is captured by value because i moves on while the threads start.
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = workers[static_cast<std::size_t>(i)]->Run(); });
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cpuMs += ProcessCpuMs() - c0;
    wallMs += wall;
    for (int32_t r : results) failed += r != 0;
    state.SetIterationTime(wall / 1000.0);
  }
  if (failed) state.SkipWithError("a run failed");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["drives"] = n;
  // The total is shared over iterations and drives: 3 iterations of 48 drives divide it by 144.
  state.counters["cpu_ms_per_drive"] = cpuMs / (iterations * n);
  state.counters["wall_ms"] = wallMs / iterations;
  WallMs()[n] = wallMs / iterations;
}
BENCHMARK(BM_ItemRun)->Arg(1)->Arg(48)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto& wall = kestrum::testing::WallMs();
  // A benchmark filter or a drive that did not open can leave an entry out, and then no ratio is
  // printed.
  if (wall.count(1) && wall.count(48) && wall.at(1) > 0) {
    std::printf("items: 48 drives %.1f ms, 1 drive %.1f ms, wall-time ratio %.2f (goal below 1.5)\n", wall.at(48),
                wall.at(1), wall.at(48) / wall.at(1));
  }
  benchmark::Shutdown();
  return 0;
}
