// exFAT beside dd and beside FAT32 on the same work, in tmpfs: one 512 MiB file written and read
// (1 GiB image, 32 KiB clusters), and 3,000 small files into one folder (512 MiB images, 4 KiB
// clusters). Every side is a process on its own fresh copy of the same image, reading the same
// host files (our side through kestrum-img); the sides run interleaved. No Linux tool writes
// exFAT images without mounting them, so the small files are set beside FAT32 through
// kestrum-img, with mtools on that FAT32 image. Ratios are time / time.
//
// The engine inside this process is printed apart.
//
//   fs_exfat_bench [--rounds=N]
#include <fstream>
#include <string>
#include <vector>

#include "bench/fs_paired/paired.h"
#include "fs/image_device.h"
#include "fs/volume.h"

namespace {

using namespace kestrum::paired;

// 512 blocks of 1 MiB, the count that dd is given for the read below.
constexpr uint64_t kLargeBytes = 512ull << 20;
constexpr int kSmallFiles = 3000;

// Each round works on a new copy of the empty image, made before the clock starts. The timed part
// runs from opening the volume to closing it, so work put off until the close is counted too.
std::vector<double> InProcessLargeWrite(const WorkDir& dir, int rounds) {
  using namespace kestrum;
  std::vector<uint8_t> mib(kGuardedWriteBytes, 0x5A);
  std::vector<double> seconds;
  for (int r = 0; r < rounds; ++r) {
    Sh("cp --sparse=always " + Q(dir.File("large.pristine")) + " " + Q(dir.File("inproc.img")));
    auto dev = ImageSectorDevice::OpenFile(dir.File("inproc.img"), true);
    seconds.push_back(Seconds([&] {
      auto holder = CVolumeHolder::Open(dev->Context(), ImageSectorDevice::Read, ImageSectorDevice::Write,
                                        dev->SectorCount());
      FsFileHandle* h = CVolumeHolder::CreateFile(holder.get(), u"\\big.bin", 0, 0, kCreateAlways, 0);
      uint32_t w = 0;
      // A failed write ends the whole program with status 1, so a short file never yields a time.
      for (uint64_t done = 0; done < kLargeBytes; done += mib.size())
        if (!CVolumeHolder::WriteFile(h, mib.data(), uint32_t(mib.size()), &w)) std::exit(1);
      CVolumeHolder::CloseHandle(h);
      // The file handle is closed before the volume it belongs to, and Close takes the holder
      // over.
      CVolumeHolder::Close(std::move(holder));
    }));
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Rounds(argc, argv);
  // Set before any child is started, so that mtools inherits it and skips its sanity check of the
  // image.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  WorkDir dir("kestrum-exfat-bench");
  const std::string tool = KESTRUM_IMG_PATH;
  const std::string mkfs = "PATH=$PATH:/usr/sbin:/sbin mkfs.exfat ";
  Sh("head -c " + std::to_string(kLargeBytes) + " /dev/urandom > " + Q(dir.File("large.bin")));
  // truncate makes a file of holes, so the image takes little room until it is filled. It stays
  // empty from here on; the writing runs work on copies.
  Sh("truncate -s 1G " + Q(dir.File("large.pristine")) + " && " + mkfs + "-c 32K " + Q(dir.File("large.pristine")) +
     " >/dev/null");
  // Filled once, outside the timing; both sides of the read test only read it.
  Sh("cp --sparse=always " + Q(dir.File("large.pristine")) + " " + Q(dir.File("large.filled")) + " && " + tool + " " +
     Q(dir.File("large.filled")) + " put " + Q(dir.File("large.bin")) + " /large.bin");
  // The folder is made in the image beforehand, so that the timed runs only add files.
  Sh("truncate -s 512M " + Q(dir.File("small.exfat")) + " && " + mkfs + "-c 4K " + Q(dir.File("small.exfat")) +
     " >/dev/null && " + tool + " " + Q(dir.File("small.exfat")) + " mkdir /photos");
  // 8 sectors of 512 bytes are 4 KiB clusters, the same as -c 4K gives the exFAT image.
  Sh("truncate -s 512M " + Q(dir.File("small.fat32")) + " && mkfs.fat -F 32 -s 8 " + Q(dir.File("small.fat32")) +
     " >/dev/null && mmd -i " + Q(dir.File("small.fat32")) + " ::photos");
  Sh("mkdir -p " + Q(dir.File("small")));
  std::vector<std::string> names;
  // Names run from IMG_0000.JPG to IMG_2999.JPG, and each file is 4,096 bytes, exactly one
  // cluster. The fill letter goes round the alphabet: file 27 holds "b", as 27 % 26 is 1.
  for (int i = 0; i < kSmallFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
    std::ofstream f(dir.File("small/") + name, std::ios::binary);
    f << std::string(4096, char('a' + i % 26));
    names.push_back(name);
  }
  const std::string work = dir.File("work.img");
  // Returns a step that puts a new copy of the named image at work. All writing sides share that
  // one path, so the step has to run before each of their runs, or one would find the other's
  // files.
  auto fresh = [&](const char* pristine) {
    return [&dir, work, pristine] {
      Sh("rm -f " + Q(work) + " && cp --sparse=always " + Q(dir.File(pristine)) + " " + Q(work));
    };
  };
  // With the old output gone, each reading side creates its file anew instead of overwriting one.
  auto noOut = [&] { Sh("rm -f " + Q(dir.File("out.bin"))); };

  // dd starts 64 MiB into the image and ends at 576 MiB, well inside the 1 GiB; conv=notrunc
  // leaves the rest of the image in place.
  auto w = Interleave("large write: 512 MiB onto a fresh exFAT image",
                      {{"kestrum-img put", fresh("large.pristine"), {{tool, work, "put", dir.File("large.bin"), "/large.bin"}, ""}},
                       {"dd (no file system)", fresh("large.pristine"),
                        {{"dd", "if=" + dir.File("large.bin"), "of=" + work, "bs=1M", "seek=64", "conv=notrunc", "status=none"}, ""}}},
                      rounds);
  PrintRatio("large write kestrum-img / dd", w[0], w[1], "<= 1.25");
  // dd takes 512 MiB from offset 64 MiB, whatever lies there: the same amount of data, without
  // following the file's clusters.
  auto r = Interleave("large read: the 512 MiB file back to the host",
                      {{"kestrum-img get", noOut, {{tool, dir.File("large.filled"), "get", "/large.bin", dir.File("out.bin")}, ""}},
                       {"dd (no file system)", noOut,
                        {{"dd", "if=" + dir.File("large.filled"), "of=" + dir.File("out.bin"), "bs=1M", "skip=64", "count=512",
                          "status=none"}, ""}}},
                      rounds);
  PrintRatio("large read kestrum-img / dd", r[0], r[1], "-");
  // The names are added without a path, so the commands depend on the folder "small" that is
  // passed along with them below.
  std::vector<std::string> putX = {tool, work, "put", "-d", "/photos"};
  std::vector<std::string> mcopy = {"mcopy", "-i", work};
  for (const std::string& n : names) {
    putX.push_back(n);
    mcopy.push_back(n);
  }
  mcopy.push_back("::photos/");
  // The same command for both file systems; only the image copied to work differs.
  std::vector<std::string> putF = putX;
  auto s = Interleave("small files: 3,000 files of 4 KiB into one folder",
                      {{"exFAT kestrum-img put -d", fresh("small.exfat"), {putX, dir.File("small")}},
                       {"FAT32 kestrum-img put -d", fresh("small.fat32"), {putF, dir.File("small")}},
                       {"FAT32 mtools mcopy", fresh("small.fat32"), {mcopy, dir.File("small")}}},
                      rounds);
  // The first side's time over the second's, so below 1 means that exFAT was quicker.
  PrintRatio("small files exFAT / FAT32 (kestrum-img)", s[0], s[1], "<= 2");
  PrintRatio("small files exFAT kestrum-img / FAT32 mtools", s[0], s[2], "-");
  std::printf("\nThe engine inside this process (not compared with the processes above):\n");
  PrintInProcess("large write, 1 MiB guarded writes", InProcessLargeWrite(dir, rounds), double(kLargeBytes));
  return 0;
}
