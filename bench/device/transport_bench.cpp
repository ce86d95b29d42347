// Commands per second and MB/s through the transports to the simulated target, beside dd with
// the same block size on the same backing file in the same run; and discovery on a full station.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "device/bot.h"
#include "device/raw_sector.h"
#include "sim/sector_model.h"
#include "device/storage.h"
#include "device/topology.h"
#include "device/transport.h"
#include "sim/bulk_pipe.h"
#include "sim/bus.h"
#include "sim/target.h"

namespace {

using namespace kestrum;
using device::Cdb;
using device::DataDirection;

constexpr uint64_t kFileBytes = 128ull << 20;
constexpr uint32_t kBlock = 64 * 1024;

struct Fixture {
  Fixture() {
    std::string t = (std::filesystem::temp_directory_path() / "kestrum-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    medium = sim::Medium::Create(dir + "/backing.img", kFileBytes / 512);
    // Real data, not holes, so both sides read the same pages.
    std::vector<uint8_t> block(kBlock);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    for (uint64_t lba = 0; lba < medium->Sectors(); lba += kBlock / 512) medium->Write(lba, block);
    target = std::make_shared<sim::SimTarget>(medium, sim::GenericScsiModel::Identity{});
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::shared_ptr<sim::Medium> medium;
  std::shared_ptr<sim::SimTarget> target;
};

Fixture& F() {
  static Fixture f;
  return f;
}

double g_ddRead = 0, g_ddWrite = 0, g_sgRead = 0, g_sgWrite = 0, g_botRead = 0;

Cdb Rw10(uint8_t op, uint32_t lba, uint16_t count) {
  Cdb c{};
  c[0] = op;
  c[2] = uint8_t(lba >> 24); c[3] = uint8_t(lba >> 16); c[4] = uint8_t(lba >> 8); c[5] = uint8_t(lba);
  c[7] = uint8_t(count >> 8); c[8] = uint8_t(count);
  return c;
}

void BM_ZeroDataCommands(benchmark::State& state) {
  sim::SimTransport t(F().target, "bench");
  const auto cmd = device::MakeCommand(Cdb{0x00}, {}, DataDirection::None);
  for (auto _ : state) {
    auto r = device::SendScsiCommand(t, cmd);
    if (!r.Good()) state.SkipWithError("command failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["cmds/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZeroDataCommands);

void BM_ZeroDataCommandsBulkOnly(benchmark::State& state) {
  device::BotTransport t(std::make_unique<sim::SimBulkPipe>(F().target), {}, "bench");
  const auto cmd = device::MakeCommand(Cdb{0x00}, {}, DataDirection::None);
  for (auto _ : state) {
    auto r = device::SendScsiCommand(t, cmd);
    if (!r.Good()) state.SkipWithError("command failed");
  }
  state.counters["cmds/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZeroDataCommandsBulkOnly);

template <typename MakeTransport>
void Sequential(benchmark::State& state, MakeTransport make, uint8_t op, double* out) {
  auto t = make();
  std::vector<uint8_t> buf(kBlock, 0x5A);
  const uint32_t sectors = kBlock / 512;
  const uint32_t total = static_cast<uint32_t>(F().medium->Sectors());
  uint32_t lba = 0;
  const auto dir = op == 0x28 ? DataDirection::In : DataDirection::Out;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = device::SendScsiCommand(*t, device::MakeCommand(Rw10(op, lba, static_cast<uint16_t>(sectors)), buf, dir));
    if (!r.Done()) state.SkipWithError("transfer failed");
    lba = (lba + sectors) % total;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  *out = static_cast<double>(state.iterations()) * kBlock / secs / 1e6;
  state.counters["MB/s"] = *out;
}

void BM_Read64KPassThrough(benchmark::State& state) {
  Sequential(state, [] { return std::make_unique<sim::SimTransport>(F().target, "bench"); }, 0x28, &g_sgRead);
}
void BM_Write64KPassThrough(benchmark::State& state) {
  Sequential(state, [] { return std::make_unique<sim::SimTransport>(F().target, "bench"); }, 0x2A, &g_sgWrite);
}
void BM_Read64KBulkOnly(benchmark::State& state) {
  Sequential(
      state,
      [] { return std::make_unique<device::BotTransport>(std::make_unique<sim::SimBulkPipe>(F().target),
                                                         device::BotEndpoints{}, "bench"); },
      0x28, &g_botRead);
}

// Runs dd over the whole backing file with the same block size; returns MB/s by our own clock.
double RunDd(bool write) {
  const std::string file = F().medium->Path();
  const std::string count = "count=" + std::to_string(kFileBytes / kBlock);
  const std::string bs = "bs=" + std::to_string(kBlock);
  const std::string in = "if=" + std::string(write ? "/dev/zero" : file);
  const std::string out = "of=" + std::string(write ? file : "/dev/null");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    if (write) ::execlp("dd", "dd", in.c_str(), out.c_str(), bs.c_str(), count.c_str(), "conv=notrunc", nullptr);
    else ::execlp("dd", "dd", in.c_str(), out.c_str(), bs.c_str(), count.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(kFileBytes) / secs / 1e6;
}

void DdBench(benchmark::State& state, bool write, double* out) {
  double sum = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double mbs = RunDd(write);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (mbs <= 0) state.SkipWithError("dd failed");
    sum += mbs;
    ++runs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
  *out = runs ? sum / runs : 0;
  state.counters["MB/s"] = *out;
}
void BM_DdRead64K(benchmark::State& state) { DdBench(state, false, &g_ddRead); }
void BM_DdWrite64K(benchmark::State& state) { DdBench(state, true, &g_ddWrite); }

void BM_RatioToDd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_ddRead);
  state.counters["read_vs_dd"] = g_ddRead > 0 ? g_sgRead / g_ddRead : 0;
  state.counters["write_vs_dd"] = g_ddWrite > 0 ? g_sgWrite / g_ddWrite : 0;
  state.counters["bot_read_vs_dd"] = g_ddRead > 0 ? g_botRead / g_ddRead : 0;
}

BENCHMARK(BM_DdRead64K)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read64KPassThrough)->MinTime(1.0);
BENCHMARK(BM_Read64KBulkOnly)->MinTime(1.0);
BENCHMARK(BM_DdWrite64K)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write64KPassThrough)->MinTime(1.0);
BENCHMARK(BM_RatioToDd)->Iterations(1);

// A full station: 12 four-port hubs with 48 drives of two units each.
struct Station {
  Station() {
    std::string t = (std::filesystem::temp_directory_path() / "kestrum-station-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    bus = std::make_unique<sim::SimBus>(dir);
    for (int c = 0; c < 3; ++c) {
      auto root = bus->AddController(static_cast<uint16_t>(0x1e2d + c), 4);
      for (int h = 1; h <= 4; ++h) {
        auto hub = bus->AddHub(root, h, 4);
        for (int p = 1; p <= 4; ++p) {
          sim::DriveSpec spec;
          spec.luns = {sim::LunSpec{5, 2048}, sim::LunSpec{0, 2048}};
          bus->Plug(hub, p, spec);
        }
      }
    }
  }
  ~Station() {
    bus.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<sim::SimBus> bus;
};

void BM_ListStation(benchmark::State& state) {
  static Station s;
  for (auto _ : state) {
    auto list = device::ListUsbStorageDevices(s.bus->Roots());
    if (list.size() != 96) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ListStation)->Unit(benchmark::kMillisecond);

void BM_TopologyStation(benchmark::State& state) {
  static Station s;
  const std::string key = s.bus->Keys(s.bus->Drives().back())[0];
  for (auto _ : state) {
    auto t = device::CUsbTopology::Create(false, s.bus->Roots());
    if (t->GetPortNumber(key) != 4) state.SkipWithError("drive not found");
  }
}
BENCHMARK(BM_TopologyStation)->Unit(benchmark::kMillisecond);

using sim::SectorModel;

// A verified image write of a formatter's metadata image: write, read-back and verify pass.
// Arguments: image MiB, the transport's limit in KiB (32 as usb-storage gives some drives).
void BM_WriteImageVerified(benchmark::State& state) {
  static const bool added = [] {
    F().target->AddModel(std::make_shared<SectorModel>(F().medium));
    return true;
  }();
  (void)added;
  sim::SimTransport t(F().target, "bench", static_cast<uint32_t>(state.range(1)) << 10);
  std::vector<uint8_t> image(static_cast<std::size_t>(state.range(0)) << 20);
  for (std::size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<uint8_t>(i >> 12);
  const uint64_t before = F().target->CommandCount();
  for (auto _ : state) {
    if (!device::WriteImageVerified(t, image, 63)) state.SkipWithError("write failed");
  }
  state.counters["cmds/image"] =
      static_cast<double>(F().target->CommandCount() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_WriteImageVerified)->Args({1, 1024})->Args({16, 1024})->Args({16, 32})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
