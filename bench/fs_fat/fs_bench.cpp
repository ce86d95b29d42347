// The volume engine beside mtools and dd on the same work, in one run, on images in tmpfs:
// one 512 MiB file written and read, and 3,000 small files into one folder. Each side runs as a
// process on the same image file (the engine through kestrum-img), and the in-process engine is
// measured alone as well. Ratios are printed at the end: mtools time / engine time (goal >= 1)
// and engine write throughput / dd throughput (goal >= 0.8).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/image_device.h"

namespace {

constexpr size_t kLargeBytes = size_t{512} << 20;
constexpr int kSmallFiles = 3000;

std::string g_dir;
std::map<std::string, double> g_best;  // seconds, best of the iterations

std::string Q(const std::string& s) { return "'" + s + "'"; }

double Run(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return seconds;
}

void Record(benchmark::State& state, const std::string& key, double seconds) {
  state.SetIterationTime(seconds);
  auto it = g_best.find(key);
  if (it == g_best.end() || seconds < it->second) g_best[key] = seconds;
}

std::string Img(const std::string& name) { return g_dir + "/" + name; }

// A fresh copy of the formatted image, outside the timed part.
void Fresh(const std::string& pristine, const std::string& work) {
  Run("cp --sparse=always " + Q(Img(pristine)) + " " + Q(Img(work)));
}

void Setup() {
  char tmpl[] = "/dev/shm/kestrum-fs-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  g_dir = tmpl;
  {
    std::ofstream big(Img("large.bin"), std::ios::binary);
    std::vector<uint32_t> block(1 << 18);
    for (size_t mib = 0; mib < kLargeBytes >> 20; ++mib) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint32_t>(mib * 2654435761u + i * 40503u);
      big.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  Run("mkdir -p " + Q(Img("small")));
  for (int i = 0; i < kSmallFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/small/IMG_%04d.JPG", i);  // as a camera names them
    std::ofstream f(g_dir + name, std::ios::binary);
    std::string body(512 + (i * 97) % 3500, static_cast<char>('a' + i % 26));
    f << body;
  }
  // FAT32 images: 1 GiB with 4 KiB clusters for the large file, 512 MiB for the small files.
  Run("truncate -s 1G " + Q(Img("large.pristine")) + " && mkfs.fat -F 32 -s 8 " + Q(Img("large.pristine")) +
      " >/dev/null");
  Run("truncate -s 512M " + Q(Img("small.pristine")) + " && mkfs.fat -F 32 -s 8 " + Q(Img("small.pristine")) +
      " >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " + Q(Img("small.pristine")) + " ::photos");
  // Images holding the large file already, for the reads.
  Fresh("large.pristine", "large.filled");
  Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + Q(Img("large.filled")) + " " + Q(Img("large.bin")) + " ::large.bin");
}

void LargeWriteEngine(benchmark::State& state) {
  for (auto _ : state) {
    Fresh("large.pristine", "work.img");
    Record(state, "large write engine", Run(std::string(KESTRUM_IMG_PATH) + " " + Q(Img("work.img")) + " put " +
                                                Q(Img("large.bin")) + " /large.bin"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void LargeWriteMtools(benchmark::State& state) {
  for (auto _ : state) {
    Fresh("large.pristine", "work.img");
    Record(state, "large write mtools", Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + Q(Img("work.img")) + " " +
                                             Q(Img("large.bin")) + " ::large.bin"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void LargeWriteDd(benchmark::State& state) {
  for (auto _ : state) {
    Fresh("large.pristine", "work.img");
    Record(state, "large write dd", Run("dd if=" + Q(Img("large.bin")) + " of=" + Q(Img("work.img")) +
                                         " bs=1M seek=64 conv=notrunc status=none"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void LargeReadEngine(benchmark::State& state) {
  for (auto _ : state)
    Record(state, "large read engine", Run(std::string(KESTRUM_IMG_PATH) + " " + Q(Img("large.filled")) +
                                            " get /large.bin " + Q(Img("out.bin"))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void LargeReadMtools(benchmark::State& state) {
  for (auto _ : state)
    Record(state, "large read mtools", Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(Img("large.filled")) +
                                            " ::large.bin " + Q(Img("out.bin"))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void LargeReadDd(benchmark::State& state) {
  for (auto _ : state)
    Record(state, "large read dd", Run("dd if=" + Q(Img("large.filled")) + " of=" + Q(Img("out.bin")) +
                                        " bs=1M skip=64 count=512 status=none"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void SmallFilesEngine(benchmark::State& state) {
  for (auto _ : state) {
    Fresh("small.pristine", "work.img");
    Record(state, "small files engine", Run("cd " + Q(Img("small")) + " && " + KESTRUM_IMG_PATH + " " +
                                             Q(Img("work.img")) + " put -d /photos *.JPG"));
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

void SmallFilesMtools(benchmark::State& state) {
  for (auto _ : state) {
    Fresh("small.pristine", "work.img");
    Record(state, "small files mtools", Run("cd " + Q(Img("small")) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                                             Q(Img("work.img")) + " *.JPG ::photos/"));
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

// The engine alone, in memory: what the sector seam costs without host files or processes.
void LargeWriteInProcess(benchmark::State& state) {
  using namespace kestrum;
  std::vector<uint8_t> data(1 << 20, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    Fresh("large.pristine", "work.img");
    auto device = ImageSectorDevice::OpenFile(Img("work.img"), true);
    auto volume = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                          device->SectorCount(), nullptr);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    FsFileHandle* file = volume->CreateFile(u"\\large.bin", 0, 0, nullptr, kCreateAlways, 0, nullptr);
    for (size_t i = 0; i < kLargeBytes >> 20; ++i) {
      uint32_t written = 0;
      // The H2 test's guarded write: 1 MiB with the FAT flushed every time.
      if (!volume->WriteFile(file, data.data(), 1 << 20, &written, nullptr, 1)) std::exit(1);
    }
    volume->CloseHandle(file);
    Record(state, "large write in-process", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBytes));
}

void PrintRatios() {
  auto ratio = [](const char* label, double num, double den, const char* goal) {
    std::printf("  %-44s %6.2f   (goal %s)\n", label, den > 0 ? num / den : 0.0, goal);
  };
  auto t = [](const char* key) { return g_best.count(key) ? g_best[key] : 0.0; };
  std::printf("\nSide by side (best of the runs, same images in tmpfs):\n");
  for (const auto& [key, seconds] : g_best) std::printf("  %-44s %8.3f s\n", key.c_str(), seconds);
  std::printf("Ratios:\n");
  ratio("large write: mtools time / engine time", t("large write mtools"), t("large write engine"), ">= 1");
  ratio("large read: mtools time / engine time", t("large read mtools"), t("large read engine"), ">= 1");
  ratio("small files: mtools time / engine time", t("small files mtools"), t("small files engine"), ">= 1");
  ratio("large write: engine throughput / dd", t("large write dd"), t("large write engine"), ">= 0.8");
  ratio("large write in-process: engine / dd", t("large write dd"), t("large write in-process"), ">= 0.8");
  ratio("large read: engine throughput / dd", t("large read dd"), t("large read engine"), "-");
}

}  // namespace

BENCHMARK(LargeWriteEngine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeWriteMtools)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeWriteDd)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeWriteInProcess)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeReadEngine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeReadMtools)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeReadDd)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFilesEngine)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFilesMtools)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  std::system(("rm -rf " + Q(g_dir)).c_str());
  return 0;
}
