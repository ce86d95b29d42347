// A tree of many folders, as a line's copy job of one folder per unit leaves it: F folders of 10
// small files each, F = 300, 1,000 and 3,000, on 512 MiB FAT32 and exFAT images (4 KiB clusters)
// in tmpfs. Every tree operation runs beside its mtools peer on the same FAT32 image: copyin
// against mcopy -s, copyout against mcopy -s -n, ls -r against mdir -/, deltree against mdeltree;
// compare has no peer. exFAT runs the same work (no peer reads or writes exFAT without mounting).
// Each side is a process on its own fresh copy of the same image, the sides interleaved round
// after round. Printed per F: medians and spread, the ratios to mtools (goal at 3,000 folders:
// <= 1), and how each side's time grows from 300 to 1,000 and from 1,000 to 3,000 folders: a walk
// that costs the same per folder at every size grows as the folders do (goal: at most 1.1 times
// that).
//
// mcopy -s slows with the square of the folders (minutes a run at 3,000): --no-copyin leaves the
// copy-in out, and the images the walks read are made by one untimed copyin each.
//
//   fs_many_folders_bench [--rounds=N] [--folders=300,1000,3000] [--no-copyin]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/fs_paired/paired.h"

namespace {

using namespace kestrum::paired;

constexpr int kFilesPerFolder = 10;

// 1 to 4 KiB per file, fixed sizes and bytes.
void MakeTree(const std::string& root, int folders) {
  std::vector<char> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  for (int f = 0; f < folders; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    Sh("mkdir -p " + Q(folder));
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::ofstream out(folder + "/Photo_" + std::to_string(f * kFilesPerFolder + i) + ".jpg", std::ios::binary);
      out.write(data.data(), 1024 + static_cast<long>((f * 37 + i * 101) % 3072));
    }
  }
}

std::vector<int> FolderCounts(int argc, char** argv) {
  std::vector<int> counts{300, 1000, 3000};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--folders=", 10) != 0) continue;
    counts.clear();
    for (const char* p = argv[i] + 10; *p != 0;) {
      counts.push_back(std::atoi(p));
      while (*p != 0 && *p != ',') ++p;
      if (*p == ',') ++p;
    }
  }
  return counts;
}

bool Flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Rounds(argc, argv);
  const std::vector<int> counts = FolderCounts(argc, argv);
  const bool copyin = !Flag(argc, argv, "--no-copyin");
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  WorkDir dir("kestrum-many-folders");
  const std::string tool = KESTRUM_IMG_PATH;
  Sh("truncate -s 512M " + Q(dir.File("fat32.pristine")) + " && mkfs.fat -F 32 -s 8 " + Q(dir.File("fat32.pristine")) +
     " >/dev/null");
  Sh("truncate -s 512M " + Q(dir.File("exfat.pristine")) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 4K " +
     Q(dir.File("exfat.pristine")) + " >/dev/null");
  auto copyOf = [&](const std::string& from, const std::string& work) {
    return [&dir, from, work] {
      Sh("rm -f " + Q(dir.File(work)) + " && cp --sparse=always " + Q(dir.File(from)) + " " + Q(dir.File(work)));
    };
  };
  auto emptyOut = [&dir] { Sh("rm -rf " + Q(dir.File("out")) + " && mkdir " + Q(dir.File("out"))); };

  // "op/side/F" -> result; the sides: FAT32 (kestrum-img), mtools, exFAT (kestrum-img).
  std::map<std::string, Result> at;
  const char* const kSides[] = {"FAT32", "mtools", "exFAT"};
  auto keep = [&](const char* op, int folders, const std::vector<Result>& r) {
    for (size_t s = 0; s < r.size(); ++s) at[std::string(op) + "/" + kSides[s] + "/" + std::to_string(folders)] = r[s];
  };
  for (const int folders : counts) {
    const std::string src = dir.File("src");
    MakeTree(src, folders);
    const std::string tag = std::to_string(folders) + " folders of " + std::to_string(kFilesPerFolder) + " files";
    std::printf("== %s\n", tag.c_str());
    // mcopy gets the list of folders the copy-in takes (a shell glob would be a third process).
    std::vector<std::string> mcopyIn = {"mcopy", "-s", "-i", dir.File("m.img")};
    for (int f = 0; f < folders; ++f) mcopyIn.push_back(src + "/folder " + std::to_string(f));
    mcopyIn.push_back("::/");
    std::vector<Result> in;
    if (copyin) {
      in = Interleave("copy in, " + tag,
                      {{"FAT32 kestrum-img copyin", copyOf("fat32.pristine", "f.img"),
                        {{tool, dir.File("f.img"), "copyin", src + "/", "/"}, ""}},
                       {"FAT32 mtools mcopy -s", copyOf("fat32.pristine", "m.img"), {mcopyIn, ""}},
                       {"exFAT kestrum-img copyin", copyOf("exfat.pristine", "x.img"),
                        {{tool, dir.File("x.img"), "copyin", src + "/", "/"}, ""}}},
                      rounds);
      keep("copyin", folders, in);
    } else {
      copyOf("fat32.pristine", "f.img")();
      copyOf("exfat.pristine", "x.img")();
      Sh(Q(tool) + " " + Q(dir.File("f.img")) + " copyin " + Q(src + "/") + " / >/dev/null 2>&1 && " + Q(tool) + " " +
         Q(dir.File("x.img")) + " copyin " + Q(src + "/") + " / >/dev/null 2>&1");
    }
    // The images the copy-in left hold the tree for the walks that read it.
    Sh("cp --sparse=always " + Q(dir.File("f.img")) + " " + Q(dir.File("f.full")) + " && cp --sparse=always " +
       Q(dir.File("x.img")) + " " + Q(dir.File("x.full")));
    auto out = Interleave("copy out, " + tag,
                          {{"FAT32 kestrum-img copyout", emptyOut, {{tool, dir.File("f.full"), "copyout", "/", dir.File("out")}, ""}},
                           {"FAT32 mtools mcopy -s -n", emptyOut,
                            {{"mcopy", "-s", "-n", "-i", dir.File("f.full"), "::/*", dir.File("out")}, ""}},
                           {"exFAT kestrum-img copyout", emptyOut, {{tool, dir.File("x.full"), "copyout", "/", dir.File("out")}, ""}}},
                          rounds);
    keep("copyout", folders, out);
    auto ls = Interleave("list every folder, " + tag,
                         {{"FAT32 kestrum-img ls -r", nullptr, {{tool, dir.File("f.full"), "ls", "-r", "/"}, ""}},
                          {"FAT32 mtools mdir -/", nullptr, {{"mdir", "-/", "-i", dir.File("f.full"), "::/"}, ""}},
                          {"exFAT kestrum-img ls -r", nullptr, {{tool, dir.File("x.full"), "ls", "-r", "/"}, ""}}},
                         rounds);
    keep("ls", folders, ls);
    auto cmp = Interleave("compare, " + tag,
                          {{"FAT32 kestrum-img compare", nullptr, {{tool, dir.File("f.full"), "compare", src + "/"}, ""}},
                           {"exFAT kestrum-img compare", nullptr, {{tool, dir.File("x.full"), "compare", src + "/"}, ""}}},
                          rounds);
    at["compare/FAT32/" + std::to_string(folders)] = cmp[0];
    at["compare/exFAT/" + std::to_string(folders)] = cmp[1];
    auto del = Interleave("delete the tree, " + tag,
                          {{"FAT32 kestrum-img deltree", copyOf("f.full", "f.img"), {{tool, dir.File("f.img"), "deltree", "/"}, ""}},
                           {"FAT32 mtools mdeltree", copyOf("f.full", "m.img"), {{"mdeltree", "-i", dir.File("m.img"), "::/*"}, ""}},
                           {"exFAT kestrum-img deltree", copyOf("x.full", "x.img"), {{tool, dir.File("x.img"), "deltree", "/"}, ""}}},
                          rounds);
    keep("deltree", folders, del);
    const char* goal = folders >= 3000 ? "<= 1" : "-";
    if (copyin) PrintRatio("copyin FAT32 kestrum-img / mtools", in[0], in[1], goal);
    PrintRatio("copyout FAT32 kestrum-img / mtools", out[0], out[1], goal);
    PrintRatio("ls -r FAT32 kestrum-img / mdir -/", ls[0], ls[1], goal);
    PrintRatio("deltree FAT32 kestrum-img / mdeltree", del[0], del[1], goal);
    if (copyin) PrintRatio("copyin exFAT / FAT32 (kestrum-img)", in[2], in[0], "-");
    PrintRatio("copyout exFAT / FAT32 (kestrum-img)", out[2], out[0], "-");
    PrintRatio("compare exFAT / FAT32 (kestrum-img)", cmp[1], cmp[0], "-");
    PrintRatio("deltree exFAT / FAT32 (kestrum-img)", del[2], del[0], "-");
    std::printf("\n");
    Sh("rm -rf " + Q(src) + " " + Q(dir.File("out")));
  }
  std::printf("growth with the number of folders\n");
  for (size_t k = 0; k + 1 < counts.size(); ++k) {
    const int a = counts[k], b = counts[k + 1];
    char goal[64];
    std::snprintf(goal, sizeof goal, "<= %.1fx at %.1fx the folders", 1.1 * b / a, double(b) / a);
    for (const char* op : {"copyin", "copyout", "ls", "compare", "deltree"})
      for (const char* side : kSides) {
        const std::string ka = std::string(op) + "/" + side + "/" + std::to_string(a);
        const std::string kb = std::string(op) + "/" + side + "/" + std::to_string(b);
        if (!at.count(ka) || !at.count(kb)) continue;
        PrintGrowth(std::string(op) + " " + side + " " + std::to_string(a) + " to " + std::to_string(b), a, at[ka], b,
                    at[kb], std::string(side) == "mtools" ? "-" : goal);
      }
  }
  return 0;
}
