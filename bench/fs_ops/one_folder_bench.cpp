// One folder of many long-named files, as a camera or a copy job leaves it: 1,000 and 10,000
// files copied in, copied out and compared, on 512 MiB FAT32 and exFAT images (4 KiB clusters)
// in tmpfs. Our side is kestrum-img, mtools runs beside it on the same FAT32 image (mtools has no
// compare). Printed: medians and spread per side, exFAT against FAT32, FAT32 against mtools, and
// how each side's time grows from 1,000 to 10,000 files.
//
// Then one folder per name pattern, the serial-numbered names a line copies (bare numbers,
// f000001.bin, IMG_0001.JPG, DSC00001.JPG), which differ only in a few digits: 30,000 and 90,000
// files on exFAT, on FAT32 half of and as many as one folder holds (60,000 at most, fewer when the
// names need long-name entries). Copy-in asks for every name before it creates it, compare looks
// every file up by name: both grow as N^1 when a look-up costs the same in any folder. Printed
// per pattern: medians and spread, copy-out against mtools, and the growth with its goal.
//
// --no-mtools-copyin leaves out mcopy's copy-in of 1,000 files (over half a minute a run).
//
//   fs_one_folder_bench [--rounds=N] [--patterns=number,f,IMG,DSC] [--patterns-only] [--no-mtools-copyin]
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "bench/fs_paired/name_patterns.h"
#include "bench/fs_paired/paired.h"

namespace {

using namespace kestrum::paired;

constexpr int kCounts[] = {1000, 10000};

void MakeFolder(const std::string& root, int files) {
  Sh("mkdir -p " + Q(root + "/one"));
  for (int i = 0; i < files; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/one/Holiday photo from the long weekend number %05d.jpg", i);
    std::ofstream f(root + name, std::ios::binary);
    f << std::string(512 + size_t(i * 97 % 3500), char('a' + i % 26));
  }
}

void MakePatternFolder(const std::string& folder, const NamePattern& pattern, int files) {
  Sh("mkdir -p " + Q(folder));
  for (int i = 1; i <= files; ++i) {
    std::ofstream f(folder + "/" + pattern.Name(i), std::ios::binary);
    f << std::string(100 + size_t(i % 300), char('a' + i % 26));
  }
}

// The name patterns at two sizes per volume: copy-in, compare and copy-out, and their growth.
void RunPatterns(WorkDir& dir, const std::string& tool, int rounds, const std::vector<NamePattern>& patterns) {
  auto fresh = [&](const std::string& fs, const std::string& work) {
    return [&dir, fs, work] {
      Sh("rm -f " + Q(dir.File(work)) + " && cp --sparse=always " + Q(dir.File(fs + ".pristine")) + " " +
         Q(dir.File(work)));
    };
  };
  auto emptyOut = [&dir] { Sh("rm -rf " + Q(dir.File("out")) + " && mkdir " + Q(dir.File("out"))); };
  for (const NamePattern& pattern : patterns) {
    const int fatLargest = FatFolderFits(pattern, 60000);
    const int exCounts[2] = {30000, 90000};
    const int fatCounts[2] = {fatLargest / 2, fatLargest};
    std::printf("== names: %s (exFAT folders of %d and %d files, FAT32 of %d and %d)\n\n", pattern.Name(1).c_str(),
                exCounts[0], exCounts[1], fatCounts[0], fatCounts[1]);
    std::map<std::string, Result> at;  // "op/side/step"
    for (int step = 0; step < 2; ++step) {
      const std::string xs = dir.File("px"), fs = dir.File("pf");
      MakePatternFolder(xs + "/p", pattern, exCounts[step]);
      MakePatternFolder(fs + "/p", pattern, fatCounts[step]);
      const std::string xtag = std::to_string(exCounts[step]) + " files " + pattern.Name(1) + "...";
      const std::string ftag = std::to_string(fatCounts[step]) + " files " + pattern.Name(1) + "...";
      auto inX = Interleave("copy in, one exFAT folder of " + xtag,
                            {{"exFAT kestrum-img copyin", fresh("exfat", "x.img"), {{tool, dir.File("x.img"), "copyin", xs + "/p"}, ""}}},
                            rounds);
      auto inF = Interleave("copy in, one FAT32 folder of " + ftag,
                            {{"FAT32 kestrum-img copyin", fresh("fat32", "f.img"), {{tool, dir.File("f.img"), "copyin", fs + "/p"}, ""}}},
                            rounds);
      auto cmpX = Interleave("compare, one exFAT folder of " + xtag,
                             {{"exFAT kestrum-img compare", nullptr, {{tool, dir.File("x.img"), "compare", xs + "/p"}, ""}}}, rounds);
      auto cmpF = Interleave("compare, one FAT32 folder of " + ftag,
                             {{"FAT32 kestrum-img compare", nullptr, {{tool, dir.File("f.img"), "compare", fs + "/p"}, ""}}}, rounds);
      auto outF = Interleave("copy out, one FAT32 folder of " + ftag,
                             {{"FAT32 kestrum-img copyout", emptyOut, {{tool, dir.File("f.img"), "copyout", "/p", dir.File("out")}, ""}},
                              {"FAT32 mtools mcopy -s -n", emptyOut, {{"mcopy", "-s", "-n", "-i", dir.File("f.img"), "::/p", dir.File("out")}, ""}}},
                             rounds);
      PrintRatio("copyout FAT32 kestrum-img / mtools", outF[0], outF[1], "<= 1");
      std::printf("\n");
      const std::string k = "/" + std::to_string(step);
      at["copyin/exFAT" + k] = inX[0];
      at["copyin/FAT32" + k] = inF[0];
      at["compare/exFAT" + k] = cmpX[0];
      at["compare/FAT32" + k] = cmpF[0];
      at["copyout/FAT32" + k] = outF[0];
      at["copyout/mtools" + k] = outF[1];
      Sh("rm -rf " + Q(xs) + " " + Q(fs));
    }
    std::printf("growth with the number of files in the folder, names %s\n", pattern.Name(1).c_str());
    for (const char* op : {"copyin", "compare", "copyout"})
      for (const char* side : {"exFAT", "FAT32", "mtools"}) {
        const std::string a = std::string(op) + "/" + side + "/0", b = std::string(op) + "/" + side + "/1";
        if (!at.count(a) || !at.count(b)) continue;
        const int* counts = std::string(side) == "exFAT" ? exCounts : fatCounts;
        char goal[64];
        std::snprintf(goal, sizeof goal, "<= %.1fx at %.1fx the files", 1.1 * counts[1] / counts[0],
                      double(counts[1]) / counts[0]);
        PrintGrowth(std::string(op) + " " + side + " " + std::to_string(counts[0]) + " to " + std::to_string(counts[1]),
                    counts[0], at[a], counts[1], at[b], std::string(side) == "mtools" ? "-" : goal);
      }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = Rounds(argc, argv);
  WorkDir dir("kestrum-one-folder");
  const std::string tool = KESTRUM_IMG_PATH;
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  Sh("truncate -s 512M " + Q(dir.File("fat32.pristine")) + " && mkfs.fat -F 32 -s 8 " + Q(dir.File("fat32.pristine")) +
     " >/dev/null");
  Sh("truncate -s 512M " + Q(dir.File("exfat.pristine")) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 4096 " +
     Q(dir.File("exfat.pristine")) + " >/dev/null");
  auto fresh = [&](const std::string& fs, const std::string& work) {
    return [&dir, fs, work] {
      Sh("rm -f " + Q(dir.File(work)) + " && cp --sparse=always " + Q(dir.File(fs + ".pristine")) + " " +
         Q(dir.File(work)));
    };
  };
  auto emptyOut = [&](const std::string& out) { return [&dir, out] { Sh("rm -rf " + Q(dir.File(out)) + " && mkdir " + Q(dir.File(out))); }; };
  const std::vector<NamePattern> patterns = ChosenNamePatterns(argc, argv, "number,f,IMG,DSC");
  bool patternsOnly = false, mtoolsIn = true;
  for (int i = 1; i < argc; ++i) {
    patternsOnly |= std::string(argv[i]) == "--patterns-only";
    mtoolsIn &= std::string(argv[i]) != "--no-mtools-copyin";
  }
  if (patternsOnly) {
    RunPatterns(dir, tool, rounds, patterns);
    return 0;
  }

  std::map<std::string, Result> at;  // "op/side/N"
  for (int n : kCounts) {
    const std::string src = dir.File("src" + std::to_string(n));
    MakeFolder(src, n);
    const std::string tag = std::to_string(n) + " files";
    const Side exfatIn{"exFAT kestrum-img copyin", fresh("exfat", "x.img"), {{tool, dir.File("x.img"), "copyin", src + "/one"}, ""}};
    const Side fatIn{"FAT32 kestrum-img copyin", fresh("fat32", "f.img"), {{tool, dir.File("f.img"), "copyin", src + "/one"}, ""}};
    auto in = Interleave("copy in, one folder of " + tag, {exfatIn, fatIn}, rounds);
    // mcopy tries short-name tails against the whole folder for each name: 0.25 s for 250 such
    // names, 3.2 s for 500, 34 s or more for 1,000 here. At 10,000 it would run for hours, and at
    // 1,000 it gets its own pair of the fewest rounds.
    std::vector<Result> inMtools;
    if (n <= 1000 && mtoolsIn)
      inMtools = Interleave("copy in beside mtools, one folder of " + tag,
                            {fatIn, {"FAT32 mtools mcopy -s", fresh("fat32", "m.img"),
                                     {{"mcopy", "-s", "-i", dir.File("m.img"), src + "/one", "::/"}, ""}}},
                            5);
    else if (mtoolsIn)
      std::printf("(mtools copyin of %d long names in one folder is not run: its time grows about N^3.5)\n", n);
    // The images the copy-in left hold the folder for the reads.
    Sh("cp --sparse=always " + Q(dir.File("x.img")) + " " + Q(dir.File("x.full")) + " && cp --sparse=always " +
       Q(dir.File("f.img")) + " " + Q(dir.File("f.full")));
    auto out = Interleave("copy out, one folder of " + tag,
                          {{"exFAT kestrum-img copyout", emptyOut("out"), {{tool, dir.File("x.full"), "copyout", "/one", dir.File("out")}, ""}},
                           {"FAT32 kestrum-img copyout", emptyOut("out"), {{tool, dir.File("f.full"), "copyout", "/one", dir.File("out")}, ""}},
                           {"FAT32 mtools mcopy -s -n", emptyOut("out"), {{"mcopy", "-s", "-n", "-i", dir.File("f.full"), "::/one", dir.File("out")}, ""}}},
                          rounds);
    auto cmp = Interleave("compare, one folder of " + tag,
                          {{"exFAT kestrum-img compare", nullptr, {{tool, dir.File("x.full"), "compare", src + "/one"}, ""}},
                           {"FAT32 kestrum-img compare", nullptr, {{tool, dir.File("f.full"), "compare", src + "/one"}, ""}}},
                          rounds);
    PrintRatio("copyin exFAT / FAT32", in[0], in[1], n == 10000 ? "<= 2" : "-");
    PrintRatio("copyout exFAT / FAT32", out[0], out[1], n == 10000 ? "<= 2" : "-");
    PrintRatio("compare exFAT / FAT32", cmp[0], cmp[1], n == 10000 ? "<= 2" : "-");
    if (!inMtools.empty()) PrintRatio("copyin FAT32 kestrum-img / mtools", inMtools[0], inMtools[1], "<= 1");
    PrintRatio("copyout FAT32 kestrum-img / mtools", out[1], out[2], "<= 1");
    std::printf("\n");
    const std::string k = "/" + std::to_string(n);
    at["copyin/exFAT" + k] = in[0];
    at["copyin/FAT32" + k] = in[1];
    at["copyout/exFAT" + k] = out[0];
    at["copyout/FAT32" + k] = out[1];
    at["copyout/mtools" + k] = out[2];
    at["compare/exFAT" + k] = cmp[0];
    at["compare/FAT32" + k] = cmp[1];
    Sh("rm -rf " + Q(src));
  }
  std::printf("growth from 1,000 to 10,000 files in one folder\n");
  for (const char* op : {"copyin", "copyout", "compare"})
    for (const char* side : {"exFAT", "FAT32", "mtools"}) {
      const std::string a = std::string(op) + "/" + side + "/1000", b = std::string(op) + "/" + side + "/10000";
      if (at.count(a) && at.count(b))
        PrintGrowth(std::string(op) + " " + side, 1000, at[a], 10000, at[b], std::string(side) == "mtools" ? "-" : "<= 1.2");
    }
  std::printf("\n");
  RunPatterns(dir, tool, rounds, patterns);
  return 0;
}
