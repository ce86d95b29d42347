// FAT32 beside mtools and dd on the same work, in tmpfs: one 512 MiB file written and read, and
// 3,000 small files into one folder. Every side is a process on its own fresh copy of the same
// image, reading the same host files (our side through kestrum-img); the sides run interleaved.
// Ratios are kestrum-img time / peer time: below 1 kestrum-img is faster. dd moves the same bytes
// without a file system, so it is the bound a copy can reach (goal: within 1.25 of it, that is
// at least 0.8 of its throughput).
//
// The engine inside this process, the way the H2 test drives it (1 MiB guarded writes, the FAT
// flushed after each), is printed apart.
//
//   fs_bench [--rounds=N]
#include <fstream>
#include <string>
#include <vector>

#include "bench/fs_paired/paired.h"
#include "fs/fs.h"
#include "fs/image_device.h"

namespace {

using namespace kestrum::paired;

constexpr size_t kLargeBytes = size_t{512} << 20;
constexpr int kSmallFiles = 3000;

void MakeInputs(const WorkDir& dir, std::vector<std::string>* smallNames) {
  {
    std::ofstream big(dir.File("large.bin"), std::ios::binary);
    std::vector<uint32_t> block(1 << 18);
    for (size_t mib = 0; mib < kLargeBytes >> 20; ++mib) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint32_t>(mib * 2654435761u + i * 40503u);
      big.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  Sh("mkdir -p " + Q(dir.File("small")));
  for (int i = 0; i < kSmallFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);  // as a camera names them
    std::ofstream f(dir.File("small/") + name, std::ios::binary);
    f << std::string(512 + size_t(i * 97 % 3500), char('a' + i % 26));
    smallNames->push_back(name);
  }
  // 1 GiB with 4 KiB clusters for the large file, 512 MiB for the small files.
  Sh("truncate -s 1G " + Q(dir.File("large.pristine")) + " && mkfs.fat -F 32 -s 8 " + Q(dir.File("large.pristine")) +
     " >/dev/null");
  Sh("truncate -s 512M " + Q(dir.File("small.pristine")) + " && mkfs.fat -F 32 -s 8 " + Q(dir.File("small.pristine")) +
     " >/dev/null && mmd -i " + Q(dir.File("small.pristine")) + " ::photos");
  Sh("cp --sparse=always " + Q(dir.File("large.pristine")) + " " + Q(dir.File("large.filled")) + " && mcopy -i " +
     Q(dir.File("large.filled")) + " " + Q(dir.File("large.bin")) + " ::large.bin");
}

// The engine in this process: 512 MiB through the guarded 1 MiB write, from a constant buffer.
std::vector<double> InProcessLargeWrite(const WorkDir& dir, int rounds) {
  using namespace kestrum;
  std::vector<uint8_t> data(1 << 20, 0x5A);
  std::vector<double> seconds;
  for (int r = 0; r < rounds; ++r) {
    Sh("cp --sparse=always " + Q(dir.File("large.pristine")) + " " + Q(dir.File("inproc.img")));
    auto device = ImageSectorDevice::OpenFile(dir.File("inproc.img"), true);
    auto volume = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                          device->SectorCount(), nullptr);
    if (!volume) std::exit(1);
    seconds.push_back(Seconds([&] {
      FsFileHandle* file = volume->CreateFile(u"\\large.bin", 0, 0, nullptr, kCreateAlways, 0, nullptr);
      for (size_t i = 0; i < kLargeBytes >> 20; ++i) {
        uint32_t written = 0;
        if (!volume->WriteFile(file, data.data(), 1 << 20, &written, nullptr, 1)) std::exit(1);
      }
      volume->CloseHandle(file);
    }));
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Rounds(argc, argv);
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  WorkDir dir("kestrum-fs-bench");
  std::vector<std::string> smallNames;
  MakeInputs(dir, &smallNames);
  const std::string tool = KESTRUM_IMG_PATH;
  const std::string work = dir.File("work.img");
  auto fresh = [&](const char* pristine) {
    return [&dir, work, pristine] {
      Sh("rm -f " + Q(work) + " && cp --sparse=always " + Q(dir.File(pristine)) + " " + Q(work));
    };
  };
  auto noOut = [&] { Sh("rm -f " + Q(dir.File("out.bin"))); };

  auto w = Interleave("large write: 512 MiB onto a fresh FAT32 image",
                      {{"kestrum-img put", fresh("large.pristine"), {{tool, work, "put", dir.File("large.bin"), "/large.bin"}, ""}},
                       {"mtools mcopy", fresh("large.pristine"), {{"mcopy", "-i", work, dir.File("large.bin"), "::large.bin"}, ""}},
                       {"dd (no file system)", fresh("large.pristine"),
                        {{"dd", "if=" + dir.File("large.bin"), "of=" + work, "bs=1M", "seek=64", "conv=notrunc", "status=none"}, ""}}},
                      rounds);
  PrintRatio("large write kestrum-img / mtools", w[0], w[1], "<= 1");
  PrintRatio("large write kestrum-img / dd", w[0], w[2], "<= 1.25");
  auto r = Interleave("large read: the 512 MiB file back to the host",
                      {{"kestrum-img get", noOut, {{tool, dir.File("large.filled"), "get", "/large.bin", dir.File("out.bin")}, ""}},
                       {"mtools mcopy", noOut, {{"mcopy", "-n", "-i", dir.File("large.filled"), "::large.bin", dir.File("out.bin")}, ""}},
                       {"dd (no file system)", noOut,
                        {{"dd", "if=" + dir.File("large.filled"), "of=" + dir.File("out.bin"), "bs=1M", "skip=64", "count=512",
                          "status=none"}, ""}}},
                      rounds);
  PrintRatio("large read kestrum-img / mtools", r[0], r[1], "<= 1");
  PrintRatio("large read kestrum-img / dd", r[0], r[2], "-");
  std::vector<std::string> put = {tool, work, "put", "-d", "/photos"};
  std::vector<std::string> mcopy = {"mcopy", "-i", work};
  for (const std::string& n : smallNames) {
    put.push_back(n);
    mcopy.push_back(n);
  }
  mcopy.push_back("::photos/");
  auto s = Interleave("small files: 3,000 camera files into one FAT32 folder",
                      {{"kestrum-img put -d", fresh("small.pristine"), {put, dir.File("small")}},
                       {"mtools mcopy", fresh("small.pristine"), {mcopy, dir.File("small")}}},
                      rounds);
  PrintRatio("small files kestrum-img / mtools", s[0], s[1], "<= 1");
  std::printf("\nThe engine inside this process (not compared with the processes above):\n");
  PrintInProcess("large write, 1 MiB guarded writes", InProcessLargeWrite(dir, rounds), double(kLargeBytes));
  return 0;
}
