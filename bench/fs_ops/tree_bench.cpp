// Tree copies beside mtools on the same work: 10,000 small files in 100 folders copied onto a FAT32
// image and back out, on sparse images in /dev/shm (or /tmp). Each iteration runs the engine and
// mcopy on fresh copies of the same image; the reported time is the engine's, and the counters
// give both times and the engine-to-mtools ratio (below 1: the engine is faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs/image_device.h"
#include "fs/volume.h"

namespace {

using kestrum::CFileSystem;
using kestrum::ImageSectorDevice;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

std::string Dir() {
  static const std::string dir =
      (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) + "/kestrum_tree_bench_" +
      std::to_string(getpid());
  return dir;
}

int Sh(const std::string& command) { return std::system(command.c_str()); }

// The host tree (once): 1 to 8 KiB per file, fixed sizes and bytes.
const std::string& HostTree() {
  static const std::string src = [] {
    const std::string root = Dir() + "/src";
    std::filesystem::create_directories(root);
    std::vector<char> data(8192);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = root + "/folder " + std::to_string(f);
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string path = folder + "/Photo_" + std::to_string(f * kFilesPerFolder + i) + ".jpg";
        FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(data.data(), 1, 1024 + static_cast<size_t>((f * 37 + i * 101) % 7168), out);
        std::fclose(out);
      }
    }
    return root;
  }();
  return src;
}

// A pristine FAT32 image (once); each run works on a fresh copy of it.
const std::string& Pristine() {
  static const std::string img = [] {
    const std::string path = Dir() + "/pristine.img";
    Sh("truncate -s 512M '" + path + "' && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 32 -s 8 '" + path +
       "' >/dev/null");
    return path;
  }();
  return img;
}

void Fresh(const std::string& img) {
  std::filesystem::remove(img);
  Sh("cp --sparse=always '" + Pristine() + "' '" + img + "'");
}

double Seconds(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool EngineCopyIn(const std::string& img) {
  auto device = ImageSectorDevice::OpenFile(img, true);
  int32_t status = 0;
  auto volume = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                        device->SectorCount(), &status);
  return volume && volume->CopyTreeFromHost(HostTree() + "/", u"\\", nullptr, nullptr, 0, 2048) == 1;
}

bool EngineCopyOut(const std::string& img, const std::string& out) {
  auto device = ImageSectorDevice::OpenFile(img, false);
  int32_t status = 0;
  auto volume = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                        device->SectorCount(), &status);
  return volume && volume->CopyTreeToHost(u"\\", out, nullptr, nullptr, 0, 2048) == 1;
}

void Report(benchmark::State& state, const char* what, double engine, double mtools, int iterations) {
  state.counters["engine_s"] = engine / iterations;
  state.counters["mtools_s"] = mtools / iterations;
  state.counters["ratio"] = engine / mtools;
  std::printf("%s: engine %.3f s, mtools %.3f s, engine/mtools %.2f\n", what, engine / iterations,
              mtools / iterations, engine / mtools);
}

void BM_CopyTreeIn(benchmark::State& state) {
  HostTree();
  const std::string a = Dir() + "/in_engine.img", b = Dir() + "/in_mtools.img";
  double engine = 0, mtools = 0;
  int n = 0;
  for (auto _ : state) {
    Fresh(a);
    Fresh(b);
    bool ok = true;
    const double e = Seconds([&] { ok = EngineCopyIn(a); });
    const double m = Seconds([&] {
      ok = ok && Sh("MTOOLS_SKIP_CHECK=1 mcopy -s -i '" + b + "' '" + HostTree() + "'/* ::/") == 0;
    });
    if (!ok) {
      state.SkipWithError("copy failed");
      break;
    }
    state.SetIterationTime(e);
    engine += e;
    mtools += m;
    ++n;
  }
  if (n > 0) Report(state, "copy in", engine, mtools, n);
}

void BM_CopyTreeOut(benchmark::State& state) {
  const std::string img = Dir() + "/out.img";
  Fresh(img);
  if (!EngineCopyIn(img)) {
    state.SkipWithError("setup copy failed");
    return;
  }
  const std::string outA = Dir() + "/out_engine", outB = Dir() + "/out_mtools";
  double engine = 0, mtools = 0;
  int n = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(outA);
    std::filesystem::remove_all(outB);
    std::filesystem::create_directories(outA);
    std::filesystem::create_directories(outB);
    bool ok = true;
    const double e = Seconds([&] { ok = EngineCopyOut(img, outA); });
    const double m = Seconds([&] {
      ok = ok && Sh("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + img + "' '::/*' '" + outB + "'") == 0;
    });
    if (!ok) {
      state.SkipWithError("copy failed");
      break;
    }
    state.SetIterationTime(e);
    engine += e;
    mtools += m;
    ++n;
  }
  if (n > 0) Report(state, "copy out", engine, mtools, n);
}

BENCHMARK(BM_CopyTreeIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyTreeOut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Dir());
  return 0;
}
