// Deleting one folder of many small files: rm of every file by name, and deltree of the folder,
// at 3,000, 30,000 and 90,000 files, for each of several name patterns: bare numbers, and the
// serial-numbered names a line copies (f000001.bin, IMG_0001.JPG, DSC00001.JPG), which differ
// only in a few digits. Our side is kestrum-img on FAT32 and exFAT images (512-byte
// clusters) in tmpfs; mtools (mdel of the folder's files, mdeltree of the folder) runs beside it
// on the same FAT32 image. exFAT has no peer that deletes without mounting (exfatprogs has no
// file tools, sleuthkit only reads), so its side prints its own growth. A FAT folder holds at most
// 65,536 entries, so the FAT32 side's largest folder has 60,000 files, or as many as fit when the
// names need long-name entries (IMG_10000.JPG and on), its middle one half that. Printed: medians
// and spread per side, the ratios to mtools, and how each side's time grows with the number of
// files; a delete that costs the same per file at every size grows as N^1, 3x the time at 3x the
// files. Like mdel, kestrum-img writes a folder's deletions together (the entries, then the FAT
// or, on exFAT, the bitmap).
// rm takes every path on its command line where mdel takes one pattern; a process started with
// that list alone runs in the same rounds, and the rm ratio is also printed net of it.
// Last, rm of two folders' files with the paths going from one folder to the other and back,
// against the same paths folder by folder, on FAT32 and exFAT.
//
//   fs_delete_bench [--rounds=N] [--patterns=number,f,IMG,DSC]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/fs_paired/name_patterns.h"
#include "bench/fs_paired/paired.h"

namespace {

using namespace kestrum::paired;

constexpr int kExFatCounts[] = {3000, 30000, 90000};

void MakeFolder(const std::string& folder, const NamePattern& pattern, int files) {
  Sh("mkdir -p " + Q(folder));
  for (int i = 1; i <= files; ++i) {
    std::ofstream f(folder + "/" + pattern.Name(i), std::ios::binary);
    f << std::string(100 + size_t(i % 300), char('a' + i % 26));
  }
}

std::vector<std::string> RmArgs(const std::string& tool, const std::string& image, const NamePattern& pattern, int files) {
  std::vector<std::string> argv{tool, image, "rm"};
  for (int i = 1; i <= files; ++i) argv.push_back("/o/" + pattern.Name(i));
  return argv;
}

// Each round's time of a less that of b: what a process does beyond starting with b's arguments.
Result NetOf(const Result& a, const Result& b) {
  Result net{a.name + " net", {}};
  for (size_t i = 0; i < a.seconds.size() && i < b.seconds.size(); ++i)
    net.seconds.push_back(std::max(a.seconds[i] - b.seconds[i], 1e-6));
  return net;
}

// rm of the files of two folders, the paths going from one folder to the other and back, against
// the same paths folder by folder: the engine keeps the folders it has read, so both cost alike.
void AlternatingFolders(const std::string& tool, const WorkDir& dir, int rounds) {
  constexpr int kFiles = 10000;
  const NamePattern& pattern = AllNamePatterns()[1];  // f000001.bin
  const std::string src = dir.File("alt");
  MakeFolder(src + "/a", pattern, kFiles);
  MakeFolder(src + "/b", pattern, kFiles);
  Sh("rm -f " + Q(dir.File("xa.pristine")) + " " + Q(dir.File("fa.pristine")));
  Sh("truncate -s 64M " + Q(dir.File("xa.pristine")) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 512 " +
     Q(dir.File("xa.pristine")) + " >/dev/null");
  Sh("truncate -s 64M " + Q(dir.File("fa.pristine")) + " && mkfs.fat -F 32 -s 1 " + Q(dir.File("fa.pristine")) +
     " >/dev/null");
  for (const char* image : {"xa.pristine", "fa.pristine"})
    for (const char* folder : {"/a", "/b"}) Sh(Q(tool) + " " + Q(dir.File(image)) + " copyin " + Q(src + folder));
  Sh("rm -rf " + Q(src));
  auto paths = [&](const std::string& image, bool alternate) {
    std::vector<std::string> argv{tool, image, "rm"};
    for (int i = 0; i < 2 * kFiles; ++i) {
      const int folder = alternate ? i % 2 : i / kFiles;
      argv.push_back((folder == 0 ? "/a/" : "/b/") + pattern.Name(1 + (alternate ? i / 2 : i % kFiles)));
    }
    return argv;
  };
  auto fresh = [&dir](const char* pristine, const char* work) {
    return [&dir, pristine, work] { Sh("cp --sparse=always " + Q(dir.File(pristine)) + " " + Q(dir.File(work))); };
  };
  for (const auto& [fs, pristine, work] : {std::tuple{"FAT32", "fa.pristine", "fa.img"}, std::tuple{"exFAT", "xa.pristine", "xa.img"}}) {
    auto r = Interleave(std::string("rm, two ") + fs + " folders of " + std::to_string(kFiles) + " files " +
                            pattern.Name(1) + "..., the paths alternating and folder by folder",
                        {{std::string(fs) + " kestrum-img rm, alternating", fresh(pristine, work),
                          {paths(dir.File(work), true), ""}},
                         {std::string(fs) + " kestrum-img rm, folder by folder", fresh(pristine, work),
                          {paths(dir.File(work), false), ""}}},
                        rounds);
    PrintRatio(std::string("rm ") + fs + " alternating / folder by folder", r[0], r[1], "<= 1.1");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Rounds(argc, argv);
  const std::vector<NamePattern> patterns = ChosenNamePatterns(argc, argv, "number,f,IMG,DSC");
  // The rm command line of 90,000 paths is over 2 MB: a larger stack limit raises the
  // system's limit on arguments for the processes started from here.
  rlimit stack{};
  ::getrlimit(RLIMIT_STACK, &stack);
  stack.rlim_cur = stack.rlim_max == RLIM_INFINITY ? rlim_t(256) << 20 : stack.rlim_max;
  ::setrlimit(RLIMIT_STACK, &stack);
  WorkDir dir("kestrum-delete");
  const std::string tool = KESTRUM_IMG_PATH;
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  auto fresh = [&](const std::string& pristine, const std::string& work) {
    return [&dir, pristine, work] {
      Sh("cp --sparse=always " + Q(dir.File(pristine)) + " " + Q(dir.File(work)));
    };
  };
  for (const NamePattern& pattern : patterns) {
  const int fatLargest = FatFolderFits(pattern, 60000);
  const int kFatCounts[] = {3000, fatLargest / 2, fatLargest};
  std::printf("== names: %s (FAT32 folders of %d, %d and %d files)\n\n", pattern.Name(1).c_str(), kFatCounts[0],
              kFatCounts[1], kFatCounts[2]);
  std::map<std::string, Result> at;  // "op/side/N"
  for (int step = 0; step < 3; ++step) {
    const int nx = kExFatCounts[step], nf = kFatCounts[step];
    const std::string xs = dir.File("xsrc"), fs = dir.File("fsrc");
    MakeFolder(xs + "/o", pattern, nx);
    if (nf != nx) MakeFolder(fs + "/o", pattern, nf);
    const std::string& fatSrc = nf != nx ? fs : xs;
    // The full images, made once per size (untimed).
    Sh("rm -f " + Q(dir.File("x.pristine")) + " " + Q(dir.File("f.pristine")));
    Sh("truncate -s 160M " + Q(dir.File("x.pristine")) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 512 " +
       Q(dir.File("x.pristine")) + " >/dev/null");
    Sh("truncate -s 160M " + Q(dir.File("f.pristine")) + " && mkfs.fat -F 32 -s 1 " + Q(dir.File("f.pristine")) +
       " >/dev/null");
    Sh(Q(tool) + " " + Q(dir.File("x.pristine")) + " copyin " + Q(xs + "/o"));
    Sh(Q(tool) + " " + Q(dir.File("f.pristine")) + " copyin " + Q(fatSrc + "/o"));
    Sh("rm -rf " + Q(xs) + " " + Q(fs));

    const std::string xtag = std::to_string(nx) + " files " + pattern.Name(1) + "...",
                      ftag = std::to_string(nf) + " files " + pattern.Name(1) + "...";
    auto rmX = Interleave("rm, one exFAT folder of " + xtag,
                          {{"exFAT kestrum-img rm", fresh("x.pristine", "x.img"), {RmArgs(tool, dir.File("x.img"), pattern, nx), ""}}},
                          rounds);
    auto rmF = Interleave("rm, one FAT32 folder of " + ftag,
                          {{"FAT32 kestrum-img rm", fresh("f.pristine", "f.img"), {RmArgs(tool, dir.File("f.img"), pattern, nf), ""}},
                           {"FAT32 mtools mdel", fresh("f.pristine", "m.img"), {{"mdel", "-i", dir.File("m.img"), "::/o/*"}, ""}},
                           // rm is handed every path, mdel one pattern: the start of a process with
                           // our argument list alone, so the ratio can be read net of it as well.
                           {"the same paths to /bin/true", nullptr, {RmArgs("/bin/true", dir.File("f.img"), pattern, nf), ""}}},
                          rounds);
    auto treeX = Interleave("deltree, one exFAT folder of " + xtag,
                            {{"exFAT kestrum-img deltree", fresh("x.pristine", "x.img"), {{tool, dir.File("x.img"), "deltree", "/o"}, ""}}},
                            rounds);
    auto treeF = Interleave("deltree, one FAT32 folder of " + ftag,
                            {{"FAT32 kestrum-img deltree", fresh("f.pristine", "f.img"), {{tool, dir.File("f.img"), "deltree", "/o"}, ""}},
                             {"FAT32 mtools mdeltree", fresh("f.pristine", "m.img"), {{"mdeltree", "-i", dir.File("m.img"), "::/o"}, ""}}},
                            rounds);
    PrintRatio("rm FAT32 kestrum-img / mtools", rmF[0], rmF[1], "<= 1");
    PrintRatio("rm FAT32 net of the path list / mtools", NetOf(rmF[0], rmF[2]), rmF[1], "<= 1");
    PrintRatio("deltree FAT32 kestrum-img / mtools", treeF[0], treeF[1], "<= 1");
    std::printf("\n");
    at["rm/exFAT/" + std::to_string(step)] = rmX[0];
    at["deltree/exFAT/" + std::to_string(step)] = treeX[0];
    at["rm/FAT32/" + std::to_string(step)] = rmF[0];
    at["rm/mtools/" + std::to_string(step)] = rmF[1];
    at["deltree/FAT32/" + std::to_string(step)] = treeF[0];
    at["deltree/mtools/" + std::to_string(step)] = treeF[1];
  }
  std::printf("growth with the number of files in the folder, names %s\n", pattern.Name(1).c_str());
  for (const char* op : {"rm", "deltree"})
    for (const char* side : {"exFAT", "FAT32", "mtools"}) {
      const int* counts = std::string(side) == "exFAT" ? kExFatCounts : kFatCounts;
      const std::string k = std::string(op) + "/" + side + "/";
      const bool ours = std::string(side) != "mtools";
      PrintGrowth(std::string(op) + " " + side + " " + std::to_string(counts[0]) + " to " + std::to_string(counts[1]),
                  counts[0], at[k + "0"], counts[1], at[k + "1"], ours ? "<= N^1.1" : "-");
      // With linear cost the time grows as the files: the goal leaves a tenth (3.3x at 3x the files).
      char goal[64];
      std::snprintf(goal, sizeof goal, "<= N^1.09, %.1fx at %.1fx the files", 1.1 * counts[2] / counts[1],
                    double(counts[2]) / counts[1]);
      PrintGrowth(std::string(op) + " " + side + " " + std::to_string(counts[1]) + " to " + std::to_string(counts[2]),
                  counts[1], at[k + "1"], counts[2], at[k + "2"], ours ? goal : "-");
    }
  std::printf("\n");
  }
  AlternatingFolders(tool, dir, rounds);
  return 0;
}
