// exFAT engine beside dd on the same work: one 512 MiB file, and 3,000 small files into one
// folder, on sparse images in /dev/shm (or /tmp). Prints the engine-to-dd ratio for the large file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/image_device.h"
#include "fs/volume.h"

namespace {

using kestrum::CVolumeHolder;
using kestrum::FsFileHandle;
using kestrum::ImageSectorDevice;

constexpr uint64_t kLargeBytes = 512ull << 20;
constexpr int kSmallFiles = 3000;
constexpr uint32_t kSmallBytes = 4096;

std::string Dir() {
  static std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  return dir;
}

std::string Image(const char* name) { return Dir() + "/kestrum_exfat_bench_" + name + "_" + std::to_string(getpid()) + ".img"; }

bool Format(const std::string& img, const char* size, const char* cluster) {
  std::filesystem::remove(img);
  const std::string cmd = std::string("truncate -s ") + size + " '" + img +
                          "' && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c " + cluster + " '" + img + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

double g_engineLarge = 0, g_ddLarge = 0;

void BM_EngineLargeFile(benchmark::State& state) {
  const std::string img = Image("large");
  std::vector<uint8_t> mib(kestrum::kGuardedWriteBytes, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    if (!Format(img, "1G", "32K")) {
      state.SkipWithError("mkfs.exfat failed");
      break;
    }
    auto dev = ImageSectorDevice::OpenFile(img, true);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto holder = CVolumeHolder::Open(dev->Context(), ImageSectorDevice::Read, ImageSectorDevice::Write,
                                      dev->SectorCount());
    FsFileHandle* h = CVolumeHolder::CreateFile(holder.get(), u"\\big.bin", 0, 0, kestrum::kCreateAlways, 0);
    uint32_t w = 0;
    for (uint64_t done = 0; done < kLargeBytes; done += mib.size())
      if (!CVolumeHolder::WriteFile(h, mib.data(), uint32_t(mib.size()), &w)) state.SkipWithError("write failed");
    CVolumeHolder::CloseHandle(h);
    CVolumeHolder::Close(std::move(holder));
    g_engineLarge = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["device_writes"] = double(dev->writes);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kLargeBytes));
  std::filesystem::remove(img);
}
BENCHMARK(BM_EngineLargeFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdLargeFile(benchmark::State& state) {
  const std::string img = Image("dd");
  for (auto _ : state) {
    state.PauseTiming();
    if (!Format(img, "1G", "32K")) {
      state.SkipWithError("mkfs.exfat failed");
      break;
    }
    state.ResumeTiming();
    // The same bytes into the same image at the heap's offset, 1 MiB at a time.
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "dd if=/dev/zero of='" + img + "' bs=1M count=512 seek=64 conv=notrunc status=none";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
    g_ddLarge = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kLargeBytes));
  std::filesystem::remove(img);
}
BENCHMARK(BM_DdLargeFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineSmallFiles(benchmark::State& state) {
  const std::string img = Image("small");
  std::vector<uint8_t> data(kSmallBytes, 0x33);
  for (auto _ : state) {
    state.PauseTiming();
    if (!Format(img, "256M", "4K")) {
      state.SkipWithError("mkfs.exfat failed");
      break;
    }
    auto dev = ImageSectorDevice::OpenFile(img, true);
    state.ResumeTiming();
    auto holder = CVolumeHolder::Open(dev->Context(), ImageSectorDevice::Read, ImageSectorDevice::Write,
                                      dev->SectorCount());
    holder->Volume()->CreateDirectory(u"\\photos", nullptr);
    for (int i = 0; i < kSmallFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
      std::u16string path = u"\\photos\\";
      for (const char* p = name; *p; ++p) path.push_back(char16_t(*p));
      FsFileHandle* h = CVolumeHolder::CreateFile(holder.get(), path, 0, 0, kestrum::kCreateAlways, 0);
      uint32_t w = 0;
      holder->Volume()->WriteFile(h, data.data(), kSmallBytes, &w, nullptr, 1);
      CVolumeHolder::CloseHandle(h);
    }
    CVolumeHolder::Close(std::move(holder));
    state.counters["device_writes"] = double(dev->writes);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kSmallFiles));
  std::filesystem::remove(img);
}
BENCHMARK(BM_EngineSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdSmallFiles(benchmark::State& state) {
  // dd writing the same 3,000 x 4 KiB into one image, one process per file as a tool would.
  const std::string img = Image("ddsmall");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(img);
    std::system(("truncate -s 256M '" + img + "'").c_str());
    state.ResumeTiming();
    const std::string cmd = "for i in $(seq 0 " + std::to_string(kSmallFiles - 1) + "); do dd if=/dev/zero of='" +
                            img + "' bs=4096 count=1 seek=$((i+64)) conv=notrunc status=none; done";
    std::system(cmd.c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kSmallFiles));
  std::filesystem::remove(img);
}
BENCHMARK(BM_DdSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_engineLarge > 0 && g_ddLarge > 0)
    std::printf("large file: engine %.0f MB/s, dd %.0f MB/s, engine/dd = %.2f (goal >= 0.80)\n",
                kLargeBytes / 1e6 / g_engineLarge, kLargeBytes / 1e6 / g_ddLarge, g_ddLarge / g_engineLarge);
  return 0;
}
