// The port side under load with fake workers: 48 drives arriving at once until all are attached
// and then removed, the pool's wake latency, and the processor time of an idle station.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ports/port_manager.h"
#include "ports/thread_pool.h"
#include "tests/ports/port_fakes.h"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeDevices;
using testing::FakeFactory;
using testing::FakeUi;
using testing::WaitUntil;

constexpr int kDrives = 48;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The manager is created, called and destroyed inside ui.Run, so a new call on pm belongs there
// too. ui is declared first and so destroyed last: it still works when the destructor uses it to
// reset pm.
struct Station {
  FakeUi ui;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::unique_ptr<CPortManager> pm;
  Station() {
    ui.Run([&] { pm = CPortManager::Create(ui.Window(), 0, {factory, devices, nullptr}); });
  }
  ~Station() {
    ui.Run([&] { pm.reset(); });
  }
  void ArriveAll() {
    ui.Run([&] {
      for (int i = 0; i < kDrives; ++i) pm->OnDiskArrival("/sys/fake/drive" + std::to_string(i));
    });
  }
  void RemoveAll() {
    ui.Run([&] {
      for (int i = 0; i < kDrives; ++i) pm->OnDiskRemoval("/sys/fake/drive" + std::to_string(i));
    });
  }
};

void BM_Attach48ThenDetach48(benchmark::State& state) {
  Station station;
  double attachMs = 0;
  double detachMs = 0;
  int rounds = 0;
  for (auto _ : state) {
    // The message counts run on over the rounds, so each round waits for its own starting count
    // plus 48. With one message a drive, the third round starts at 96 and waits for 144.
    const int added = station.ui.Count(WM_PORT_STATUS, "!adddisk");
    const int ejected = station.ui.Count(WM_PORT_STATUS, "!eject");
    const auto t0 = Clock::now();
    station.ArriveAll();
    if (!station.ui.WaitCount(WM_PORT_STATUS, "!adddisk", added + kDrives)) {
      state.SkipWithError("not all drives were attached");
      break;
    }
    const auto t1 = Clock::now();
    station.RemoveAll();
    // The eject messages alone don't end the round: the live count must also fall to 0, so that
    // detach time includes the workers' end and no worker reaches into the next round.
    if (!station.ui.WaitCount(WM_PORT_STATUS, "!eject", ejected + kDrives) ||
        !WaitUntil([&] { return station.factory->stats->alive.load() == 0; })) {
      state.SkipWithError("not all drives were detached");
      break;
    }
    const auto t2 = Clock::now();
    attachMs += Ms(t1 - t0);
    detachMs += Ms(t2 - t1);
    ++rounds;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  // A failure in the first round leaves rounds at 0, and the division is skipped.
  if (rounds) {
    state.counters["attach48_ms"] = attachMs / rounds;
    state.counters["detach48_ms"] = detachMs / rounds;
  }
}
BENCHMARK(BM_Attach48ThenDetach48)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// From AddTask to the task's first instruction on an idle pool of 64 threads.
void BM_PoolWakeLatency(benchmark::State& state) {
  CThreadPool pool;
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  Clock::time_point started;
  for (auto _ : state) {
    {
      // Cleared before the task is queued: a flag left true from the last round would let the wait
      // return at once with the old start time.
      std::lock_guard lock(mu);
      ran = false;
    }
    const auto t0 = Clock::now();
    pool.AddTask([&] {
      // The clock is read before the lock is taken, so waiting for mu doesn't count as wake
      // latency.
      const auto t = Clock::now();
      std::lock_guard lock(mu);
      started = t;
      ran = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    // The predicate covers a task that finished before this wait began: its notification is gone,
    // but ran is already true.
    cv.wait(lock, [&] { return ran; });
    state.SetIterationTime(std::chrono::duration<double>(started - t0).count());
  }
}
BENCHMARK(BM_PoolWakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// 48 drives attached, nothing to do: the processor time the whole process uses per second.
void BM_IdleStationCpu(benchmark::State& state) {
  Station station;
  station.ArriveAll();
  // Attached is not yet idle: the first refreshes must be through as well, or their work would
  // count as idle time.
  if (!station.ui.WaitCount(WM_PORT_STATUS, "!adddisk", kDrives) ||
      !WaitUntil([&] { return station.factory->stats->refreshes.load() == kDrives; })) {
    state.SkipWithError("not all drives were attached");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double cpuMs = 0;
  double wallMs = 0;
  for (auto _ : state) {
    const double c0 = ProcessCpuMs();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpuMs += ProcessCpuMs() - c0;
    wallMs += Ms(Clock::now() - t0);
  }
  // Divided by the measured time, since a sleep may overrun its second: 6 ms of processor time
  // over 3000 ms gives 2.
  state.counters["cpu_ms_per_s"] = cpuMs / (wallMs / 1000.0);
}
// The count is fixed because the library otherwise sizes a run by processor time, and a sleeping
// iteration uses hardly any.
BENCHMARK(BM_IdleStationCpu)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
