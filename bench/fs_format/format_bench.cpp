// The own formatter beside mkfs.fat and mkfs.exfat on the same sparse files (64 GiB and 256 GiB):
// wall time per format and bytes written (the blocks the file holds afterwards, and for our side
// also the bytes passed to the sector callback). A table of ratios follows the benchmark output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fs/format/child_process.h"
#include "fs/format/image_file.h"
#include "fs/format/own_formatter.h"

namespace {

using kestrum::ChildResult;
using kestrum::RunChild;

struct Sample {
  double seconds = 0;
  double allocatedBytes = 0;
};
std::map<std::string, Sample>& Results() {
  static std::map<std::string, Sample> results;
  return results;
}

std::string ImagePath() {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kestrum-format-bench-" + std::to_string(getpid()) + ".img";
}

bool Recreate(const std::string& path, std::uint64_t bytes) {
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return ok;
}

double Allocated(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_blocks) * 512.0 : 0.0;
}

std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
  }
  return {};
}

void Record(benchmark::State& state, const std::string& key, double allocated, double seconds) {
  state.counters["bytes_written"] = allocated;
  Sample& s = Results()[key];
  s.seconds = seconds;
  s.allocatedBytes = allocated;
}

// args: GiB, request (2 FAT32, 4 exFAT), system version, read back (0/1)
void BM_OwnFormat(benchmark::State& state) {
  const std::uint64_t sectors = static_cast<std::uint64_t>(state.range(0)) << 21;
  const auto name = state.range(1) == 4 ? u"ExFat" : u"Fat32";
  const int sysVer = static_cast<int>(state.range(2));
  const bool verify = state.range(3) != 0;
  const std::string path = ImagePath();
  double allocated = 0;
  double total = 0;
  kestrum::WriteStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    Recreate(path, sectors * 512);
    kestrum::ImageFile file;
    file.Open(path);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    kestrum::SectorAccess io = file.Access();
    if (!verify) io.read = nullptr;
    stats = {};
    if (kestrum::FormatRawDevice(io, name, u"KESTRUM", static_cast<std::uint32_t>(sectors - 1), 0, sysVer, 1,
                                 nullptr, &stats) != 1) {
      state.SkipWithError("format failed");
      break;
    }
    file.Sync();  // mkfs flushes its writes before it ends; so do we
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    file.Close();
    allocated = Allocated(path);
    state.ResumeTiming();
  }
  state.counters["callback_bytes"] = static_cast<double>(stats.sectorsWritten * 512);
  state.counters["commands"] = stats.commands;
  const std::string key = std::string(state.range(1) == 4 ? "exfat" : "fat32") + "/" +
                          std::to_string(state.range(0)) + "G" + (sysVer ? "/sysver1" : "") +
                          (verify ? "/verified" : "");
  Record(state, "own/" + key, allocated, total / static_cast<double>(state.iterations()));
  unlink(path.c_str());
}

// args: GiB, request (2 FAT32, 4 exFAT)
void BM_Mkfs(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 30;
  const bool exfat = state.range(1) == 4;
  const std::string tool = FindTool(exfat ? "mkfs.exfat" : "mkfs.fat");
  if (tool.empty()) {
    state.SkipWithError("mkfs tool not installed");
    return;
  }
  const std::string path = ImagePath();
  double allocated = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Recreate(path, bytes - 512);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> argv = exfat ? std::vector<std::string>{tool, "-L", "KESTRUM", path}
                                          : std::vector<std::string>{tool, "-F", "32", "-n", "KESTRUM", path};
    const ChildResult r = RunChild(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, 120000);
    if (!r.exited || r.exitCode != 0) {
      state.SkipWithError(r.output.c_str());
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    allocated = Allocated(path);
    state.ResumeTiming();
  }
  Record(state, std::string("mkfs/") + (exfat ? "exfat" : "fat32") + "/" + std::to_string(state.range(0)) + "G",
         allocated, total / static_cast<double>(state.iterations()));
  unlink(path.c_str());
}

// Building the image alone: time and memory held, which stay flat as the drive grows.
void BM_BuildImage(benchmark::State& state) {
  const std::uint32_t sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>(state.range(0)) << 21, 0xFFFFFFFFu));
  const auto request = static_cast<kestrum::FormatFsRequest>(state.range(1));
  kestrum::CDiskImage image;
  for (auto _ : state) {
    benchmark::DoNotOptimize(image.Build(sectors, kestrum::ImageLayoutMode::kMbr32, u"KESTRUM", request, 0));
  }
  state.counters["held_bytes"] = static_cast<double>(image.HeldSectors() * 512);
  state.counters["image_bytes"] = static_cast<double>(image.ImageSectors()) * 512;
}

void BM_GetFormatReservedSectors(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrum::GetFormatReservedSectors(u"Fat32", 64u << 21, 8192, 255));
  }
}

BENCHMARK(BM_OwnFormat)
    ->ArgNames({"GiB", "request", "sysver", "verify"})
    ->Args({64, 2, 0, 0})->Args({256, 2, 0, 0})->Args({64, 2, 1, 0})->Args({256, 2, 1, 0})
    ->Args({64, 2, 0, 1})->Args({64, 4, 0, 0})->Args({256, 4, 0, 0})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Mkfs)
    ->ArgNames({"GiB", "request"})
    ->Args({64, 2})->Args({256, 2})->Args({64, 4})->Args({256, 4})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BuildImage)
    ->ArgNames({"GiB", "request"})
    ->Args({64, 2})->Args({256, 2})->Args({2048, 2})->Args({64, 4})->Args({2048, 4})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetFormatReservedSectors)->Unit(benchmark::kMicrosecond);

void PrintRatios() {
  const auto& r = Results();
  std::printf("\n%-26s %12s %14s %12s %14s %10s %10s\n", "own vs mkfs", "own ms", "own bytes", "mkfs ms",
              "mkfs bytes", "time", "bytes");
  for (const auto& [key, own] : r) {
    if (key.rfind("own/", 0) != 0) continue;
    std::string rest = key.substr(4);
    std::string peerKey = "mkfs/" + rest.substr(0, rest.find('/', rest.find('/') + 1));
    const auto peer = r.find(peerKey);
    if (peer == r.end() || peer->second.seconds <= 0 || peer->second.allocatedBytes <= 0) continue;
    std::printf("%-26s %12.1f %14.0f %12.1f %14.0f %9.2fx %9.3fx\n", rest.c_str(), own.seconds * 1000,
                own.allocatedBytes, peer->second.seconds * 1000, peer->second.allocatedBytes,
                own.seconds / peer->second.seconds, own.allocatedBytes / peer->second.allocatedBytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  return 0;
}
