// Tree copies beside mtools on the same work: 10,000 small files in 100 folders copied onto a
// 512 MiB image and back out, in tmpfs. Every side is a process on its own fresh copy of the same
// image (our side through kestrum-img copyin / copyout, on FAT32 and on exFAT; mtools on the
// FAT32 one); the sides run interleaved. Ratios are time / time: below 1 the first is faster.
//
//   fs_ops_bench [--rounds=N]
#include <fstream>
#include <string>
#include <vector>

#include "bench/fs_paired/paired.h"

namespace {

using namespace kestrum::paired;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

// 1 to 8 KiB per file, fixed sizes and bytes.
void MakeTree(const std::string& root) {
  std::vector<char> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    Sh("mkdir -p " + Q(folder));
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::ofstream out(folder + "/Photo_" + std::to_string(f * kFilesPerFolder + i) + ".jpg", std::ios::binary);
      out.write(data.data(), 1024 + static_cast<long>((f * 37 + i * 101) % 7168));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Rounds(argc, argv);
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  WorkDir dir("kestrum-tree-bench");
  const std::string tool = KESTRUM_IMG_PATH;
  const std::string src = dir.File("src");
  MakeTree(src);
  Sh("truncate -s 512M " + Q(dir.File("fat32.pristine")) + " && mkfs.fat -F 32 -s 8 " + Q(dir.File("fat32.pristine")) +
     " >/dev/null");
  Sh("truncate -s 512M " + Q(dir.File("exfat.pristine")) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 4K " +
     Q(dir.File("exfat.pristine")) + " >/dev/null");
  auto fresh = [&](const char* fs, const char* work) {
    return [&dir, fs, work] {
      Sh("rm -f " + Q(dir.File(work)) + " && cp --sparse=always " + Q(dir.File(std::string(fs) + ".pristine")) + " " +
         Q(dir.File(work)));
    };
  };
  // The host folders the copy-in takes; mcopy gets the same list (a shell glob would be a third process).
  std::vector<std::string> folders;
  for (int f = 0; f < kFolders; ++f) folders.push_back(src + "/folder " + std::to_string(f));
  std::vector<std::string> mcopyIn = {"mcopy", "-s", "-i", dir.File("m.img")};
  mcopyIn.insert(mcopyIn.end(), folders.begin(), folders.end());
  mcopyIn.push_back("::/");

  auto in = Interleave("copy in: 10,000 files in 100 folders",
                       {{"FAT32 kestrum-img copyin", fresh("fat32", "f.img"), {{tool, dir.File("f.img"), "copyin", src + "/", "/"}, ""}},
                        {"FAT32 mtools mcopy -s", fresh("fat32", "m.img"), {mcopyIn, ""}},
                        {"exFAT kestrum-img copyin", fresh("exfat", "x.img"), {{tool, dir.File("x.img"), "copyin", src + "/", "/"}, ""}}},
                       rounds);
  PrintRatio("copy in FAT32 kestrum-img / mtools", in[0], in[1], "<= 1");
  PrintRatio("copy in exFAT / FAT32 (kestrum-img)", in[2], in[0], "<= 2");

  auto emptyOut = [&] { Sh("rm -rf " + Q(dir.File("out")) + " && mkdir " + Q(dir.File("out"))); };
  auto out = Interleave("copy out: the same tree back to the host",
                        {{"FAT32 kestrum-img copyout", emptyOut, {{tool, dir.File("f.img"), "copyout", "/", dir.File("out")}, ""}},
                         {"FAT32 mtools mcopy -s -n", emptyOut, {{"mcopy", "-s", "-n", "-i", dir.File("f.img"), "::/*", dir.File("out")}, ""}},
                         {"exFAT kestrum-img copyout", emptyOut, {{tool, dir.File("x.img"), "copyout", "/", dir.File("out")}, ""}}},
                        rounds);
  PrintRatio("copy out FAT32 kestrum-img / mtools", out[0], out[1], "<= 1");
  PrintRatio("copy out exFAT / FAT32 (kestrum-img)", out[2], out[0], "<= 2");
  return 0;
}
