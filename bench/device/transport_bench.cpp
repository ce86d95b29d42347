// Commands per second and MB/s through the transports to the simulated target, and discovery on
// a full station, measured inside this process (steady state, never ratioed against a process);
// then the same sequential 64 KiB transfers as whole processes against dd with the same block
// size on the same backing file on tmpfs, interleaved round after round, with medians, ranges and
// the per-round ratios.
//
//   device_transport_bench [--rounds=N] [google-benchmark flags]
//   device_transport_bench --side=read|write FILE     one pass over FILE through the transport
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/fs_paired/paired.h"
#include "bench/fs_paired/process_usage.h"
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

// In 512-byte sectors the file has 262,144, and one pass takes 2,048 transfers of 128 sectors. The
// size is a whole multiple of the block, so the last transfer is a full one too.
constexpr uint64_t kFileBytes = 128ull << 20;
constexpr uint32_t kBlock = 64 * 1024;

// One backing file, medium and simulated target, shared by the transfer, zero-data and image
// benchmarks. What one of them writes or adds to the target is still there for the next.
struct Fixture {
  Fixture() {
    std::string t = (std::filesystem::temp_directory_path() / "kestrum-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    medium = sim::Medium::Create(dir + "/backing.img", kFileBytes / 512);
    // Real data, not holes, so both sides read the same pages.
    std::vector<uint8_t> block(kBlock);
    // The pattern runs 0, 13, 26 and so on modulo 256. As 13 is odd, all 256 byte values occur
    // before it repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    for (uint64_t lba = 0; lba < medium->Sectors(); lba += kBlock / 512) medium->Write(lba, block);
    target = std::make_shared<sim::SimTarget>(medium, sim::GenericScsiModel::Identity{});
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::shared_ptr<sim::Medium> medium;
  std::shared_ptr<sim::SimTarget> target;
};

// Built on first use, not at program start, so a --side child process never creates this 128 MiB
// file.
Fixture& F() {
  static Fixture f;
  return f;
}

double g_sgRead = 0, g_sgWrite = 0, g_botRead = 0;

// Builds a 10-byte read or write command; SCSI wants its numbers high byte first. LBA 0x00012345
// goes into bytes 2 to 5 as 00 01 23 45, and a count of 128 sectors into bytes 7 and 8 as 00 80.
// The other bytes stay zero.
Cdb Rw10(uint8_t op, uint32_t lba, uint16_t count) {
  Cdb c{};
  c[0] = op;
  c[2] = uint8_t(lba >> 24); c[3] = uint8_t(lba >> 16); c[4] = uint8_t(lba >> 8); c[5] = uint8_t(lba);
  c[7] = uint8_t(count >> 8); c[8] = uint8_t(count);
  return c;
}

// Opcode 0x00 is TEST UNIT READY, which moves no data, so the figure is the cost of a command's
// path alone. Making the transport calls F() before the loop, which keeps building the fixture out
// of the timing.
void BM_ZeroDataCommands(benchmark::State& state) {
  sim::SimTransport t(F().target, "bench");
  const auto cmd = device::MakeCommand(Cdb{0x00}, {}, DataDirection::None);
  for (auto _ : state) {
    auto r = device::SendScsiCommand(t, cmd);
    if (!r.Good()) state.SkipWithError("command failed");
    // Keeps the compiler from dropping a result that is otherwise only tested.
    benchmark::DoNotOptimize(r);
  }
  // kIsRate makes the library divide the iteration count by the measured time.
  state.counters["cmds/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZeroDataCommands);

// The same command over Bulk-Only, where a command wrapper goes out before it and a status wrapper
// comes back after it. Set beside the benchmark above, it shows what that framing costs.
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

// Steady 64 KiB transfers over the shared medium. make is a factory, so that each caller brings
// its own kind of transport and building it stays outside the timed loop. The speed is left in
// *out in units of 1,000,000 bytes per second.
template <typename MakeTransport>
void Sequential(benchmark::State& state, MakeTransport make, uint8_t op, double* out) {
  auto t = make();
  std::vector<uint8_t> buf(kBlock, 0x5A);
  const uint32_t sectors = kBlock / 512;
  const uint32_t total = static_cast<uint32_t>(F().medium->Sectors());
  uint32_t lba = 0;
  // Only 0x28, READ(10), counts as a read; any other opcode sends the buffer out. The callers pass
  // 0x28 or 0x2A, WRITE(10).
  const auto dir = op == 0x28 ? DataDirection::In : DataDirection::Out;
  // A wall clock of its own around the whole loop; the speed in *out comes from this and not from
  // the library's timer.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = device::SendScsiCommand(*t, device::MakeCommand(Rw10(op, lba, static_cast<uint16_t>(sectors)), buf, dir));
    if (!r.Done()) state.SkipWithError("transfer failed");
    // Starts over at the end of the medium: after LBA 262,016 comes 0. The total is a multiple of
    // 128, so no transfer runs past the last sector.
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

// At least a second of measured time each, so that a figure averages over many commands.
BENCHMARK(BM_Read64KPassThrough)->MinTime(1.0);
BENCHMARK(BM_Read64KBulkOnly)->MinTime(1.0);
BENCHMARK(BM_Write64KPassThrough)->MinTime(1.0);

// A full station: 12 four-port hubs with 48 drives of two units each.
struct Station {
  // 3 controllers with 4 hubs of 4 ports make 48 drives, and two units each make 96. The
  // controllers get different ids, 0x1e2d to 0x1e2f, and ports count from 1.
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
  // The bus goes first, so that nothing in it still uses the folder when the files are deleted.
  ~Station() {
    bus.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<sim::SimBus> bus;
};

// The library may call this function several times while it settles the iteration count; the
// static station is built once and reused. The 96 is 48 drives by two units, so a list that misses
// one is reported as an error.
void BM_ListStation(benchmark::State& state) {
  static Station s;
  for (auto _ : state) {
    auto list = device::ListUsbStorageDevices(s.bus->Roots());
    if (list.size() != 96) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_ListStation)->Unit(benchmark::kMillisecond);

// Creating the topology is inside the loop, so building the tree and finding one drive in it are
// timed together. The expected 4 is the port of the last drive that Station plugs.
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
  // A static initialiser runs once, although this function is called for each set of arguments and
  // often more than once for each. Without it every call would add another SectorModel to the
  // shared target.
  static const bool added = [] {
    F().target->AddModel(std::make_shared<SectorModel>(F().medium));
    return true;
  }();
  (void)added;
  // The second argument is in KiB and the transport takes bytes: 32 becomes 32,768.
  sim::SimTransport t(F().target, "bench", static_cast<uint32_t>(state.range(1)) << 10);
  std::vector<uint8_t> image(static_cast<std::size_t>(state.range(0)) << 20);
  // Marks the first byte of each 4 KiB page with the page number modulo 256: offset 20,480 gets 5.
  // The marks repeat after 1 MiB; all other bytes are zero.
  for (std::size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<uint8_t>(i >> 12);
  // The target is shared and its counter runs on, so only the difference belongs to this
  // benchmark.
  const uint64_t before = F().target->CommandCount();
  for (auto _ : state) {
    if (!device::WriteImageVerified(t, image, 63)) state.SkipWithError("write failed");
  }
  state.counters["cmds/image"] =
      static_cast<double>(F().target->CommandCount() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
// The two 16 MiB runs differ only in the transfer limit, and so show what small transfers cost;
// the 1 MiB run shows a small image.
BENCHMARK(BM_WriteImageVerified)->Args({1, 1024})->Args({16, 1024})->Args({16, 32})->Unit(benchmark::kMillisecond);

// ---- whole processes: the transport against dd, interleaved ----

// One pass over the whole file in 64 KiB commands through the pass-through transport, as dd
// makes one pass in 64 KiB blocks.
int Side(bool write, const std::string& file) {
  // The length comes from the file itself, so the caller must have made it before. The result is
  // the exit status: 2 when the file cannot be used, 3 when a command fails, 0 after a full pass.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size <= 0) return 2;
  auto medium = sim::Medium::Create(file, static_cast<uint64_t>(st.st_size) / 512);
  if (!medium) return 2;
  auto target = std::make_shared<sim::SimTarget>(medium, sim::GenericScsiModel::Identity{});
  sim::SimTransport t(target, "bench");
  std::vector<uint8_t> buf(kBlock, 0);   // what dd writes: zeros
  const uint32_t sectors = kBlock / 512;
  const auto dir = write ? DataDirection::Out : DataDirection::In;
  // Each step asks for a full 128 sectors, so the file's size should be a multiple of 64 KiB, as
  // the one from AgainstDd is.
  for (uint32_t lba = 0; lba < medium->Sectors(); lba += sectors) {
    auto r = device::SendScsiCommand(
        t, device::MakeCommand(Rw10(write ? 0x2A : 0x28, lba, static_cast<uint16_t>(sectors)), buf, dir));
    if (!r.Good()) return 3;
  }
  return 0;
}

// Makes its own backing file and times both programs on it, first for reading, then for writing.
// Each side is a child process, so start and exit count for both alike.
void AgainstDd(const std::string& self, int rounds) {
  paired::WorkDir dir("kestrum-transport");
  const std::string file = dir.File("backing.img");
  {
    // Real data, not holes, so both sides read the same pages.
    auto medium = sim::Medium::Create(file, kFileBytes / 512);
    std::vector<uint8_t> block(kBlock);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
    for (uint64_t lba = 0; lba < medium->Sectors(); lba += kBlock / 512) medium->Write(lba, block);
  }
  // The count comes to 2,048, the number of commands Side sends over the same file.
  const std::string bs = "bs=" + std::to_string(kBlock), count = "count=" + std::to_string(kFileBytes / kBlock);
  std::printf("\nWhole processes: one pass over a %llu MiB file on %s in 64 KiB transfers, the pass-through transport\n"
              "to the simulated target (this program as --side=...) against dd bs=64k; %d rounds, A B then B A; %s\n",
              static_cast<unsigned long long>(kFileBytes >> 20), dir.path.c_str(), rounds, paired::LoadLine().c_str());
  for (const bool write : {false, true}) {
    const std::vector<std::string> ours{self, write ? "--side=write" : "--side=read", file};
    // conv=notrunc keeps dd from cutting the file to nothing first; both sides then overwrite the
    // same existing pages.
    const std::vector<std::string> dd =
        write ? std::vector<std::string>{"dd", "if=/dev/zero", "of=" + file, bs, count, "conv=notrunc"}
              : std::vector<std::string>{"dd", "if=" + file, "of=/dev/null", bs, count};
    std::vector<double> ourMBs, ddMBs, ourCpu, ddCpu, speedRatio, cpuRatio;
    // Even rounds run the transport first, odd rounds dd, so that a drift in the machine's speed
    // does not favour one side. In C++ -1 % 2 is -1, so the warm-up round also starts with dd.
    for (int r = -1; r < rounds; ++r) {   // round -1 warms the page cache and is not counted
      paired::Usage a, b;
      if (r % 2 == 0) a = paired::RunMeasured(ours);
      b = paired::RunMeasured(dd);
      if (r % 2 != 0) a = paired::RunMeasured(ours);
      if (r < 0) continue;
      // Bytes by wall time in units of 1,000,000: 134,217,728 bytes in 0.05 s are about 2,684
      // MB/s.
      ourMBs.push_back(static_cast<double>(kFileBytes) / a.wall / 1e6);
      ddMBs.push_back(static_cast<double>(kFileBytes) / b.wall / 1e6);
      ourCpu.push_back(a.Cpu() * 1000);
      ddCpu.push_back(b.Cpu() * 1000);
      // Taken within a round, where both runs are neighbours in time and share the machine's load.
      // Above 1 the transport was faster; in the CPU ratio below, above 1 means it used more.
      speedRatio.push_back(ourMBs.back() / ddMBs.back());
      // A run too short to show any CPU time would mean dividing by zero; such a round adds no CPU
      // ratio, so this list can be shorter than the others.
      if (b.Cpu() > 0) cpuRatio.push_back(a.Cpu() / b.Cpu());
    }
    const auto o = paired::SpreadOf(ourMBs), d = paired::SpreadOf(ddMBs), q = paired::SpreadOf(speedRatio);
    const auto oc = paired::SpreadOf(ourCpu), dc = paired::SpreadOf(ddCpu), qc = paired::SpreadOf(cpuRatio);
    std::printf("  %-5s transport %7.0f MB/s [%.0f .. %.0f]   dd %7.0f MB/s [%.0f .. %.0f]   speed ours / dd %.2f (rounds %.2f .. %.2f)\n",
                write ? "write" : "read", o.median, o.low, o.high, d.median, d.low, d.high, q.median, q.low, q.high);
    std::printf("        CPU (user + system) %6.1f ms [%.1f .. %.1f]   dd %6.1f ms [%.1f .. %.1f]   CPU ours / dd %.2f (rounds %.2f .. %.2f)\n",
                oc.median, oc.low, oc.high, dc.median, dc.low, dc.high, qc.median, qc.low, qc.high);
  }
  std::printf("  (each whole process includes its start and exit; the in-process figures above are steady state, apart)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before anything else, because this is how AgainstDd starts the program again: a child
  // must not run the benchmarks or start children of its own.
  if (argc == 3 && (std::string(argv[1]) == "--side=read" || std::string(argv[1]) == "--side=write"))
    return Side(std::string(argv[1]) == "--side=write", argv[2]);
  // Every backing file in the benchmark's scratch on tmpfs: a disk's write-back would time the
  // disk, not the transports.
  const int rounds = paired::Rounds(argc, argv, 9);
  // --rounds is taken out because the library does not know it and ReportUnrecognizedArguments
  // would end the run over it.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) != 0) rest.push_back(argv[i]);
  int restCount = static_cast<int>(rest.size());
  char self[4096];
  // The program's own full path, which works however it was started. readlink writes no
  // terminator, so one byte is kept free for the one added below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::printf("In this process, steady state (not compared with any process):\n");
  // Removes the flags the library knows and lowers restCount to match; whatever is left is then
  // reported as unrecognized.
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  AgainstDd(self, rounds);
  return 0;
}
