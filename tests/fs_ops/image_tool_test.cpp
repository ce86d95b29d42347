// kestrum-img as a user meets it: what it reports is what the volume holds, and a command that
// fails leaves the volume as it found it. Checked with mtools, fsck.fat and fsck.exfat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "fs/exfat/exfat_dir.h"
#include "fs/exfat/exfat_format.h"
#include "fs/path_depth.h"
#include "platform/text.h"
#include "tests/fs_exfat/exfat_testbench.h"
#include "tests/fs_fat/support/fs_test_util.h"

#ifdef KESTRUM_IMG
namespace kestrum {
namespace {

using testing::Pattern;
using testing::Quote;
using testing::RunCommand;
using testing::TempDir;

class ImageTool : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mkfs.exfat"})
      ASSERT_EQ(RunCommand(std::string("command -v ") + tool).exitCode, 0) << tool << " is missing";
  }
  std::string Fat(const std::string& size, const std::string& options = "-F 16") {
    const std::string img = dir.File("fat.img");
    EXPECT_EQ(RunCommand("truncate -s " + size + " " + Quote(img) + " && mkfs.fat " + options + " " + Quote(img))
                  .exitCode,
              0);
    return img;
  }
  testing::CommandResult Tool(const std::string& img, const std::string& args) {
    return RunCommand(std::string(KESTRUM_IMG) + " " + Quote(img) + " " + args);
  }
  std::string Host(const std::string& name, size_t bytes, uint32_t seed) {
    const std::string p = dir.File(name);
    EXPECT_TRUE(testing::WriteHostFile(p, Pattern(bytes, seed)));
    return p;
  }
  uint64_t FreeBytes(const std::string& img) {
    const std::string info = Tool(img, "info").output;
    auto field = [&](const std::string& key) {
      const size_t at = info.find("\n" + key + " ");
      return at == std::string::npos ? 0ull : std::stoull(info.substr(at + key.size() + 2));
    };
    return field("free_clusters") * field("sectors_per_cluster") * field("bytes_per_sector");
  }
  void ExpectClean(const std::string& img) {
    auto r = RunCommand("fsck.fat -n " + Quote(img));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  TempDir dir;
};

// A put over a file writes the new data beside the old and switches the entry last. Without room
// for both it still replaces the file: the old one's clusters are let go once the new data fills
// what is free, and the rest goes into them.
TEST_F(ImageTool, APutOverAFileWithoutRoomForBothStillReplacesIt) {
  for (const bool exfat : {false, true}) {
    const std::string img = dir.File(exfat ? "ex.img" : "fat.img");
    ASSERT_EQ(RunCommand("rm -f " + Quote(img) + " && truncate -s 16M " + Quote(img) + " && PATH=$PATH:/usr/sbin:/sbin " +
                         (exfat ? "mkfs.exfat -c 4096 " : "mkfs.fat -F 16 ") + Quote(img) + " >/dev/null")
                  .exitCode,
              0);
    const uint64_t free0 = FreeBytes(img);
    const auto old = static_cast<size_t>(free0 * 4 / 10), filler = old, fresh = static_cast<size_t>(free0 / 2);
    ASSERT_EQ(Tool(img, "put " + Quote(Host("old", old, 1)) + " /a.bin").exitCode, 0);
    ASSERT_EQ(Tool(img, "put " + Quote(Host("filler", filler, 2)) + " /filler.bin").exitCode, 0);
    ASSERT_LT(FreeBytes(img), fresh) << "no room beside the old file";
    const auto r = Tool(img, "put " + Quote(Host("fresh", fresh, 3)) + " /a.bin");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const auto& [name, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"/a.bin", Pattern(fresh, 3)},
                                      {"/filler.bin", Pattern(filler, 2)}}) {
      ASSERT_EQ(Tool(img, std::string("get ") + name + " " + Quote(dir.File("back"))).exitCode, 0) << name;
      EXPECT_TRUE(testing::ReadHostFile(dir.File("back")) == bytes) << (exfat ? "exFAT " : "FAT ") << name;
    }
    // Every cluster the old file held came back: the free space is what the two files leave.
    const std::string info = Tool(img, "info").output;
    const uint64_t cluster = 512 * std::stoull(info.substr(info.find("\nsectors_per_cluster ") + 21));
    auto used = [&](uint64_t bytes) { return (bytes + cluster - 1) / cluster * cluster; };
    EXPECT_EQ(FreeBytes(img), free0 - used(fresh) - used(filler)) << (exfat ? "exFAT" : "FAT");
    if (exfat) {
      std::string out;
      EXPECT_EQ(exfat::test::RunCommand("PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " + Quote(img), &out), 0) << out;
    } else {
      ExpectClean(img);
    }
  }
}

TEST_F(ImageTool, PutToANameThatBeginsWithASpaceReplacesThatFile) {
  const std::string img = Fat("8M", "-F 12");
  ASSERT_EQ(RunCommand("mcopy -i " + Quote(img) + " " + Quote(Host("old", 10, 1)) + " '::/ lead.txt'").exitCode, 0);
  auto r = Tool(img, "put " + Quote(Host("new", 20, 2)) + " '/ lead.txt'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(RunCommand("mdir -b -i " + Quote(img) + " ::/").output, "::/ lead.txt\n");
  ASSERT_EQ(RunCommand("mcopy -n -i " + Quote(img) + " '::/ lead.txt' " + Quote(dir.File("back"))).exitCode, 0);
  EXPECT_EQ(testing::ReadHostFile(dir.File("back")), Pattern(20, 2));
  r = Tool(img, "get '/ lead.txt' " + Quote(dir.File("got")));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(testing::ReadHostFile(dir.File("got")), Pattern(20, 2));
  ExpectClean(img);
}

// A put that cannot fit (full volume, FAT's 4 GiB limit, a pipe that outruns the space) fails,
// says why, and leaves no file and no lost space.
TEST_F(ImageTool, AFailedPutLeavesNothingBehind) {
  const std::string img = Fat("8M", "-F 12");
  const std::string big = dir.File("big");
  ASSERT_EQ(RunCommand("truncate -s 20M " + Quote(big)).exitCode, 0);
  const std::string huge = dir.File("huge");
  ASSERT_EQ(RunCommand("truncate -s 4G " + Quote(huge)).exitCode, 0);
  const std::string pipe = dir.File("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(Tool(img, "put " + Quote(Host("kept", 3000, 3)) + " /kept").exitCode, 0);
  const std::string before = Tool(img, "info").output;
  const struct {
    const char* what;
    std::string command;
    const char* says;
  } cases[] = {
      {"full volume", "put " + Quote(big) + " /big", "not enough free space"},
      {"4 GiB", "put " + Quote(huge) + " /big", "4 GiB"},
      {"a pipe", "put " + Quote(pipe) + " /big", "failed"},
      {"over a file", "put " + Quote(big) + " /kept", "not enough free space"},
  };
  for (const auto& c : cases) {
    const std::string feed = c.command.find(pipe) != std::string::npos
                                 ? "(head -c 20000000 /dev/zero > " + Quote(pipe) + " &) ; "
                                 : "";
    auto r = RunCommand(feed + std::string(KESTRUM_IMG) + " " + Quote(img) + " " + c.command);
    EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << ": " << r.output;
    EXPECT_EQ(RunCommand("mdir -b -i " + Quote(img) + " ::/").output, "::/kept\n") << c.what;
    EXPECT_EQ(Tool(img, "info").output, before) << c.what;
    ExpectClean(img);
  }
}

// A FAT32 root is a folder like any other: it grows cluster by cluster as a tree of long names
// is copied into it (a fixed FAT12/16 root does not).
TEST_F(ImageTool, AFat32RootTakesATreeOfManyLongNames) {
  const std::string img = Fat("40M", "-F 32 -s 1");
  const std::string tree = dir.File("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  for (int i = 0; i < 60; ++i) Host("tree/a long file name, number " + std::to_string(i) + ".txt", 100 + i, uint32_t(i));
  ASSERT_EQ(::mkdir((tree + "/and a folder with a long name").c_str(), 0755), 0);
  Host("tree/and a folder with a long name/inside it, a file", 5000, 99);
  auto r = Tool(img, "copyin " + Quote(tree + "/"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string listed = RunCommand("mdir -b -i " + Quote(img) + " ::/").output;
  for (int i = 0; i < 60; ++i)
    EXPECT_NE(listed.find("::/a long file name, number " + std::to_string(i) + ".txt\n"), std::string::npos) << i;
  r = Tool(img, "compare " + Quote(tree + "/"));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectClean(img);
}

// A label that does not fit the volume is refused with the reason, never cut: by label and by
// format alike, on FAT (11 bytes) and exFAT (11 characters).
TEST_F(ImageTool, ALabelThatDoesNotFitIsRefused) {
  const std::string img = Fat("8M", "-F 12");
  ASSERT_EQ(Tool(img, "label 'OLD'").exitCode, 0);
  const std::string exfatImg = dir.File("x.img");
  ASSERT_TRUE(exfat::test::MakeExFat(exfatImg, 16ull << 20, 4096));
  const struct {
    std::string image, args;
    const char* says;
  } cases[] = {
      {img, "label 'twelve chars'", "a FAT label holds 11 bytes, it takes 12"},
      {img, "label 'a*b'", "a FAT label holds none of"},
      {exfatImg, "label 'twelve chars'", "an exFAT label holds 11 characters, it has 12"},
      {dir.File("new.img"), "format -t fat12 -n 16384 -L 'twelve chars'", "a FAT label holds 11 bytes"},
      {dir.File("new.img"), "format -t exfat -n 65536 -L 'twelve chars'", "an exFAT label holds 11 characters"},
  };
  for (const auto& c : cases) {
    const auto before = testing::ReadHostFile(c.image);
    auto r = Tool(c.image, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_TRUE(testing::ReadHostFile(c.image) == before) << c.args;
  }
  EXPECT_EQ(Tool(img, "label").output, "OLD\n");
  ASSERT_EQ(Tool(img, "label 'eleven char'").exitCode, 0);
  EXPECT_EQ(Tool(img, "label").output, "ELEVEN CHAR\n");
  ExpectClean(img);
  const std::string formatted = dir.File("f.img");
  ASSERT_EQ(Tool(formatted, "format -t fat12 -n 16384 -L 'eleven char'").exitCode, 0);
  EXPECT_EQ(Tool(formatted, "label").output, "eleven char\n");
}

// 2 TiB is one sector more than a volume can count: the image is formatted without its last
// sector, as mkfs.exfat does; one sector more is refused with the reason.
TEST_F(ImageTool, FormatTakesTwoTebibytesAndNamesTheLimitPastIt) {
  const std::string img = dir.File("n.img");
  auto r = Tool(img, "format -t exfat -l 0 -n 4294967296");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("volume sectors 4294967295"), std::string::npos) << r.output;
  auto fsck = RunCommand("fsck.exfat -n " + Quote(img));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  ASSERT_EQ(Tool(img, "put " + Quote(Host("f", 5000, 7)) + " /f").exitCode, 0);
  r = Tool(img, "format -n 4294967297");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("2 TiB"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("usage"), std::string::npos) << r.output;
  EXPECT_EQ(Tool(img, "format -n x").exitCode, 2);
}

// Sizes of 4 GiB and more are listed whole. The file is made by stretching a small one's
// recorded size on a volume that has room for it.
TEST_F(ImageTool, LsShowsSizesPastFourGiB) {
  const std::string img = dir.File("x.img");
  ASSERT_TRUE(exfat::test::MakeExFat(img, 64ull << 20, 4096));
  ASSERT_EQ(Tool(img, "put " + Quote(Host("small", 100, 4)) + " /big.bin").exitCode, 0);
  {
    exfat::test::Mounted m(img);
    ASSERT_TRUE(m.ok());
    exfat::CFdtTableEx root(*m.volume);
    ASSERT_TRUE(root.Load(exfat::DirLocation{}));
    exfat::CFdtItemEx* item = root.FindItem(u"big.bin");
    ASSERT_NE(item, nullptr);
    item->SetSizes(100, (5ull << 30) + 7);
    ASSERT_TRUE(root.UpdateSetChecksum(item));
    ASSERT_TRUE(root.Flush());
  }
  auto r = Tool(img, "ls");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find(std::to_string((5ull << 30) + 7) + " big.bin"), std::string::npos) << r.output;
}

// Names with blanks around them or trailing dots, and a tree as deep as folders may go, make the
// whole round on each volume type: copyin, compare, copyout, a second put of the same name,
// deltree. The volume holds each name as it stores it (FAT without the blanks and trailing dots,
// exFAT without the blanks) and finds it again by the name it was given.
TEST_F(ImageTool, NamesAndDepthsMakeTheWholeRoundOnEveryVolumeType) {
  struct Volume {
    const char* what;
    const char* make;  // run on the image path
    bool exfat;
  } volumes[] = {{"FAT12", "truncate -s 16M IMG && mkfs.fat -F 12 IMG", false},
                 {"FAT16", "truncate -s 32M IMG && mkfs.fat -F 16 IMG", false},
                 {"FAT32", "truncate -s 64M IMG && mkfs.fat -F 32 -s 1 IMG", false},
                 {"exFAT", "truncate -s 32M IMG && mkfs.exfat IMG", true}};
  for (const Volume& vol : volumes) {
    TempDir d;
    const std::string img = d.File("v.img");
    std::string make = vol.make;
    for (size_t at; (at = make.find("IMG")) != std::string::npos;) make.replace(at, 3, Quote(img));
    ASSERT_EQ(RunCommand(make + " >/dev/null").exitCode, 0) << vol.what;
    const std::string src = d.File("src");
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    // Host name -> the name the volume shows.
    std::vector<std::pair<std::string, std::string>> names = {
        {" lead.txt", "lead.txt"}, {"trail.", vol.exfat ? "trail." : "trail"}, {"both . ", vol.exfat ? "both ." : "both"}};
    if (vol.exfat) names.push_back({"...", "..."});
    uint32_t seed = 10;
    for (const auto& [host, shown] : names) {
      ASSERT_TRUE(testing::WriteHostFile(src + "/" + host, Pattern(700 + seed, seed))) << host;
      ++seed;
    }
    // Folders down to the deepest level a folder may take below the root, a file in the last.
    std::string deep = src + "/tree";
    for (int level = 1; level < kMaxFolderDepth; ++level) deep += "/d";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(deep)).exitCode, 0);
    ASSERT_TRUE(testing::WriteHostFile(deep + "/bottom.bin", Pattern(3000, 99)));

    auto r = Tool(img, "copyin " + Quote(src + "/"));
    ASSERT_EQ(r.exitCode, 0) << vol.what << r.output;
    r = Tool(img, "compare " + Quote(src + "/"));
    EXPECT_EQ(r.exitCode, 0) << vol.what << r.output;
    const std::string listed = Tool(img, "ls").output;
    for (const auto& [host, shown] : names)
      EXPECT_NE(listed.find(" " + shown + "\n"), std::string::npos) << vol.what << " " << shown << "\n" << listed;
    // A second put of the same name replaces the file; get finds it by the name given.
    r = Tool(img, "put " + Quote(Host("again", 55, 5)) + " '/ lead.txt'");
    EXPECT_EQ(r.exitCode, 0) << vol.what << r.output;
    r = Tool(img, "get '/ lead.txt' " + Quote(d.File("got")));
    ASSERT_EQ(r.exitCode, 0) << vol.what << r.output;
    EXPECT_EQ(testing::ReadHostFile(d.File("got")), Pattern(55, 5)) << vol.what;

    const std::string out = d.File("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    r = Tool(img, "copyout / " + Quote(out));
    ASSERT_EQ(r.exitCode, 0) << vol.what << r.output;
    std::string back = out + "/tree";
    for (int level = 1; level < kMaxFolderDepth; ++level) back += "/d";
    EXPECT_EQ(testing::ReadHostFile(back + "/bottom.bin"), Pattern(3000, 99)) << vol.what;
    EXPECT_EQ(testing::ReadHostFile(out + "/" + names[1].second), Pattern(711, 11)) << vol.what;

    r = Tool(img, "deltree /");
    ASSERT_EQ(r.exitCode, 0) << vol.what << r.output;
    EXPECT_EQ(Tool(img, "ls").output, "") << vol.what;
    auto fsck = RunCommand(std::string(vol.exfat ? "fsck.exfat" : "fsck.fat") + " -n " + Quote(img));
    EXPECT_EQ(fsck.exitCode, 0) << vol.what << fsck.output;
  }
}

// mkdir and mv make no folder past the depth limit, on FAT and exFAT alike; a file may still go
// into the deepest folder, and deltree takes all of it.
TEST_F(ImageTool, NoOperationMakesAFolderPastTheDepthLimit) {
  for (const bool exfat : {false, true}) {
    TempDir d;
    const std::string img = d.File("v.img");
    const std::string make = exfat ? "truncate -s 16M " + Quote(img) + " && mkfs.exfat " + Quote(img)
                                   : "truncate -s 16M " + Quote(img) + " && mkfs.fat -F 16 " + Quote(img);
    ASSERT_EQ(RunCommand(make + " >/dev/null").exitCode, 0);
    std::string args, deepest;
    for (int level = 1; level <= kMaxFolderDepth; ++level) {
      deepest += "/d";
      args += " " + deepest;
    }
    auto r = Tool(img, "mkdir" + args);
    ASSERT_EQ(r.exitCode, 0) << exfat << r.output;
    EXPECT_NE(Tool(img, "mkdir " + deepest + "/past").exitCode, 0) << exfat;
    ASSERT_EQ(Tool(img, "mkdir /m /m/inner /m/inner/leaf").exitCode, 0);
    EXPECT_NE(Tool(img, "mv /m " + deepest + "/m").exitCode, 0) << exfat;
    // A folder whose subfolders would pass the limit stays, though it would fit itself.
    const std::string third = deepest.substr(0, deepest.size() - 4);  // two levels up
    EXPECT_NE(Tool(img, "mv /m " + third + "/m").exitCode, 0) << exfat;
    EXPECT_NE(Tool(img, "mv /m " + third).exitCode, 0) << exfat;  // into that folder, under its name
    const std::string fits = deepest.substr(0, deepest.size() - 6);  // three levels up: m/inner/leaf fit
    r = Tool(img, "mv /m " + fits + "/m");
    EXPECT_EQ(r.exitCode, 0) << exfat << r.output;
    ASSERT_EQ(Tool(img, "put " + Quote(Host("f", 30, 6)) + " /f").exitCode, 0);
    r = Tool(img, "mv /f " + deepest + "/f");
    EXPECT_EQ(r.exitCode, 0) << exfat << r.output;
    const auto list = Tool(img, "ls -r");
    EXPECT_EQ(list.exitCode, 0) << exfat << list.output;
    std::string shown = deepest + "/f";
    for (char& c : shown)
      if (c == '/') c = '\\';
    const std::string& listed = list.output;
    EXPECT_NE(listed.find(" " + shown + "\n"), std::string::npos) << exfat << listed;
    EXPECT_EQ(listed.find("past"), std::string::npos) << exfat;
    r = Tool(img, "deltree /");
    ASSERT_EQ(r.exitCode, 0) << exfat << r.output;
    EXPECT_EQ(Tool(img, "ls").output, "") << exfat;
  }
}

// A host tree one folder deeper than folders may go, a name FAT cannot hold and two names the
// volume takes for one are refused with the reason before anything is written; so is a copy into
// a folder that does not exist.
TEST_F(ImageTool, CopyinRefusesWhatTheVolumeCannotHoldBeforeWriting) {
  const std::string img = Fat("16M", "-F 12");
  ASSERT_EQ(Tool(img, "put " + Quote(Host("kept", 100, 1)) + " /kept").exitCode, 0);
  const auto before = testing::ReadHostFile(img);
  std::string tooDeep = dir.File("deep");
  for (int level = 0; level <= kMaxFolderDepth; ++level) tooDeep += "/d";
  ASSERT_EQ(RunCommand("mkdir -p " + Quote(tooDeep)).exitCode, 0);
  ASSERT_TRUE(testing::WriteHostFile(tooDeep + "/f", Pattern(10, 2)));
  const std::string dots = dir.File("dots");
  ASSERT_EQ(::mkdir(dots.c_str(), 0755), 0);
  ASSERT_TRUE(testing::WriteHostFile(dots + "/...", Pattern(10, 3)));
  const std::string twins = dir.File("twins");
  ASSERT_EQ(::mkdir(twins.c_str(), 0755), 0);
  ASSERT_TRUE(testing::WriteHostFile(twins + "/a", Pattern(10, 4)));
  ASSERT_TRUE(testing::WriteHostFile(twins + "/ a", Pattern(10, 5)));
  const struct {
    std::string args;
    const char* says;
  } cases[] = {{"copyin " + Quote(dir.File("deep")), "tree too deep"},
               {"copyin " + Quote(dots), "name not allowed on the volume"},
               {"copyin " + Quote(twins), "are one name on the volume"},
               {"copyin " + Quote(twins + "/"), "are one name on the volume"},
               {"copyin " + Quote(dots) + " /missing", "no folder \\missing on the volume"}};
  for (const auto& c : cases) {
    auto r = Tool(img, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(testing::ReadHostFile(img), before) << c.args;
  }
}

// Every refusal says why, and a copyin that cannot fit is refused before it writes a byte: the
// tree's clusters and folder entries are counted first, a fixed root's free entries too.
TEST_F(ImageTool, EveryRefusalNamesItsCauseAndLeavesTheImageAsItWas) {
  const std::string small = Fat("8M", "-F 12");
  ASSERT_EQ(Tool(small, "put " + Quote(Host("kept", 100, 1)) + " /kept").exitCode, 0);
  ASSERT_EQ(Tool(small, "mkdir /full").exitCode, 0);
  ASSERT_EQ(Tool(small, "put " + Quote(Host("inner", 10, 2)) + " /full/inner").exitCode, 0);
  ASSERT_EQ(Tool(small, "put " + Quote(Host("kept2", 10, 2)) + " /full/kept").exitCode, 0);
  // A tree bigger than the free space; a 128-deep one whose files together are; one of many
  // empty files, more than the fixed root has entries for; one that fits, copied in once.
  const std::string big = dir.File("big");
  ASSERT_EQ(::mkdir(big.c_str(), 0755), 0);
  Host("big/a", 4'500'000, 3);
  Host("big/b", 4'500'000, 4);
  std::string deep = dir.File("deep");
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  for (int level = 1; level < kMaxFolderDepth; ++level) {
    deep += "/d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteHostFile(deep + "/f", Pattern(70'000, uint32_t(level))));
  }
  const std::string many = dir.File("many");
  ASSERT_EQ(::mkdir(many.c_str(), 0755), 0);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(testing::WriteHostFile(many + "/F" + std::to_string(i), {}));
  const std::string tree = dir.File("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  Host("tree/x", 1000, 5);
  ASSERT_EQ(Tool(small, "copyin " + Quote(tree)).exitCode, 0);

  // An exFAT volume whose bitmap calls a file's cluster free: read, never written.
  const std::string hostile = dir.File("hostile.img");
  ASSERT_TRUE(exfat::test::MakeExFat(hostile, 16ull << 20, 4096));
  ASSERT_EQ(Tool(hostile, "put " + Quote(Host("k", 5000, 6)) + " /kept").exitCode, 0);
  {
    exfat::test::Mounted m(hostile);
    ASSERT_TRUE(m.ok());
    auto h = m.files->CreateFile(u"\\kept", kOpenExisting);
    ASSERT_TRUE(h);
    const uint32_t cluster = h->firstCluster;
    m.files->CloseHandle(std::move(h));
    uint8_t root[512];
    ASSERT_TRUE(m.io->Read(m.volume->ClusterToSector(m.volume->rootCluster()), 1, root));
    uint32_t bitmap = 0;
    for (unsigned e = 0; e < 512; e += 32)
      if (root[e] == exfat::kTypeBitmap) bitmap = exfat::Get32(root + e + exfat::kPrimaryFirstCluster);
    ASSERT_NE(bitmap, 0u);
    uint8_t sector[512];
    const uint32_t lba = m.volume->ClusterToSector(bitmap) + (cluster - 2) / 8 / 512;
    ASSERT_TRUE(m.io->Read(lba, 1, sector));
    sector[(cluster - 2) / 8 % 512] &= uint8_t(~(1u << ((cluster - 2) % 8)));
    ASSERT_TRUE(m.io->Write(lba, 1, sector));
  }
  const char* readOnly = "read-only: its allocation bitmap calls free clusters that are in use";

  // A FAT12 root of 16 entries, all taken; and an image of zeros.
  const std::string tinyRoot = dir.File("tiny.img");
  ASSERT_EQ(RunCommand("truncate -s 2M " + Quote(tinyRoot) + " && mkfs.fat -F 12 -s 1 -r 16 " + Quote(tinyRoot)).exitCode, 0);
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += " " + Quote(Host("F" + std::to_string(i), 10, uint32_t(40 + i)));
  ASSERT_EQ(Tool(tinyRoot, "put -d /" + sixteen).exitCode, 0);
  const std::string empty = dir.File("empty.img");
  ASSERT_EQ(RunCommand("truncate -s 1M " + Quote(empty)).exitCode, 0);

  // Last, a volume filled to its last cluster.
  const std::string filled = dir.File("filled.img");
  ASSERT_EQ(RunCommand("truncate -s 8M " + Quote(filled) + " && mkfs.fat -F 12 " + Quote(filled)).exitCode, 0);
  const uint64_t fillBytes = FreeBytes(filled);
  ASSERT_GT(fillBytes, 0u);
  ASSERT_EQ(Tool(filled, "put " + Quote(Host("fill", fillBytes, 7)) + " /fill").exitCode, 0);
  // A fresh volume and a folder one cluster too big for it: the sizes round alike.
  const std::string roomy = dir.File("roomy.img");
  ASSERT_EQ(RunCommand("truncate -s 8M " + Quote(roomy) + " && mkfs.fat -F 12 " + Quote(roomy)).exitCode, 0);
  const std::string over = dir.File("over");
  ASSERT_EQ(::mkdir(over.c_str(), 0755), 0);
  Host("over/all", FreeBytes(roomy), 8);

  const struct {
    const char* what;
    std::string image;
    std::string args;
    const char* says;
  } cases[] = {
      {"tree bigger than the free space", small, "copyin " + Quote(big), "not enough free space: the tree needs 9.0 MB, "},
      {"deep tree bigger than the free space", small, "copyin " + Quote(dir.File("deep")), "not enough free space"},
      {"more entries than the root has", small, "copyin " + Quote(many + "/"), "the root folder has room for"},
      {"second copyin of the same tree", small, "copyin " + Quote(tree), "\\tree already exists on the volume"},
      {"rm of a missing file", small, "rm /nothing", "no such file or folder"},
      {"rm in a missing folder", small, "rm /gone/f", "/gone does not exist"},
      {"rm of a folder", small, "rm /full", "/full is a folder: rmdir removes an empty folder, deltree"},
      {"rmdir of a file", small, "rmdir /kept", "/kept is a file: rm removes it"},
      {"rmdir of the root", small, "rmdir /", "the root folder stays"},
      {"mkdir under a missing folder", small, "mkdir /nope/sub", "/nope does not exist"},
      {"mkdir under a file", small, "mkdir /kept/sub", "/kept is a file, not a folder"},
      {"mv onto an existing name", small, "mv /kept /full/inner", "/full/inner already exists"},
      {"mv into a folder that holds the name", small, "mv /kept /full", "/full/kept already exists"},
      {"mv of a missing file", small, "mv /nothing /other", "no such file or folder"},
      {"mv of a folder into itself", small, "mv /full /full/deeper", "a folder cannot move into itself"},
      {"mv into a missing folder", small, "mv /kept /nope/kept", "/nope does not exist"},
      {"put into a missing folder", small, "put " + Quote(Host("p", 10, 9)) + " /nope/p", "/nope does not exist"},
      {"put onto a folder", small, "put " + Quote(Host("p", 10, 9)) + " /full", "/full is a folder"},
      {"put into a full root", tinyRoot, "put " + Quote(Host("p", 10, 9)) + " '/a long name.txt'",
       "the root folder is full: a FAT12/16 root holds 16 entries and cannot grow"},
      {"mkdir in a full root", tinyRoot, "mkdir /D", "the root folder is full"},
      {"get of a missing file", small, "get /nothing " + Quote(dir.File("out")), "no such file or folder"},
      {"get of a folder", small, "get /full " + Quote(dir.File("out")), "/full is a folder"},
      {"ls of a missing folder", small, "ls /nothing", "no such file or folder"},
      {"ls of a file", small, "ls /kept", "/kept is a file, not a folder"},
      {"deltree of a missing folder", small, "deltree /nothing", "no such file or folder"},
      {"an image without a volume", empty, "ls", "holds no FAT12, FAT16, FAT32 or exFAT volume"},
      {"rmdir of a full folder", small, "rmdir /full", "the folder is not empty"},
      {"mkdir over a folder", small, "mkdir /full", "it already exists"},
      {"put on a read-only volume", hostile, "put " + Quote(Host("n", 10, 8)) + " /new", readOnly},
      {"rm on a read-only volume", hostile, "rm /kept", readOnly},
      {"mkdir on a read-only volume", hostile, "mkdir /d", readOnly},
      {"copyin on a read-only volume", hostile, "copyin " + Quote(tree), readOnly},
      {"mkdir on a full volume", filled, "mkdir /d", "the volume is full"},
      {"copyin on a full volume", filled, "copyin " + Quote(tree), "not enough free space"},
      {"tree a cluster bigger than the free space", roomy, "copyin " + Quote(over), " clusters, "},
  };
  for (const auto& c : cases) {
    const auto before = testing::ReadHostFile(c.image);
    auto r = Tool(c.image, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_EQ(r.output.find("status"), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_TRUE(testing::ReadHostFile(c.image) == before) << c.what;
  }
  ExpectClean(small);
  ExpectClean(filled);

  // The count is not so cautious that a tree that fits is refused: 94 % of the free space.
  const std::string fits = dir.File("fits");
  ASSERT_EQ(::mkdir(fits.c_str(), 0755), 0);
  ASSERT_EQ(Tool(small, "deltree /tree").exitCode, 0);
  const uint64_t freeBytes = FreeBytes(small);
  for (int i = 0; i < 4; ++i) Host("fits/p" + std::to_string(i), freeBytes * 94 / 100 / 4, uint32_t(20 + i));
  auto r = Tool(small, "copyin " + Quote(fits));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectClean(small);
}

// A copyin is refused before it writes only when it cannot fit. The clusters a tree takes are
// measured by copying it onto a copy of the image; then a tree that takes exactly the free
// clusters goes in, and with one cluster less it is refused, where the engine's own copy fails
// too. Files and folders, names longer than a cluster of entries, into the root and into a folder
// whose last cluster is nearly full, on FAT12, FAT16 (up to its 65,524 clusters), FAT32 and exFAT.
TEST_F(ImageTool, CopyinTakesATreeThatFitsExactlyAndRefusesOneClusterMore) {
  const struct {
    const char* name;
    std::string make;  // " IMG" appended
    bool exfat;
  } kinds[] = {
      {"FAT12", "truncate -s 2M IMG && mkfs.fat -F 12 -s 1", false},
      {"FAT16", "truncate -s 8M IMG && mkfs.fat -F 16 -s 1", false},
      {"FAT16 of 65,524 clusters", "truncate -s 33827328 IMG && mkfs.fat -a -F 16 -s 1 -R 1 -f 2 -r 512", false},
      {"FAT32", "truncate -s 40M IMG && mkfs.fat -F 32 -s 1", false},
      {"exFAT", "truncate -s 8M IMG && PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -c 512", true},
  };
  // The trees: one file; folders of long names, one of them nested; names longer than a cluster
  // of entries (512-byte clusters hold 16), in a folder of their own too.
  ASSERT_EQ(::mkdir(dir.File("one").c_str(), 0755), 0);
  Host("one/data.bin", 12345, 1);
  ASSERT_EQ(::mkdir(dir.File("tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("tree/Holiday photos").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("tree/Holiday photos/inner folder").c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i)
    Host("tree/Holiday photos/Photo from the long weekend " + std::to_string(i) + ".jpg", 100 + 37 * size_t(i),
         uint32_t(10 + i));
  Host("tree/Holiday photos/inner folder/x.txt", 700, 2);
  Host("tree/readme.txt", 3000, 3);
  const std::string longName(236, 'n');
  ASSERT_EQ(::mkdir(dir.File("long").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("long/f").c_str(), 0755), 0);
  Host("long/" + longName + ".bin", 2000, 4);
  Host("long/f/" + longName + ".txt", 600, 5);
  const struct {
    const char* what;
    std::string host;
  } trees[] = {{"one file", dir.File("one/")}, {"folders of long names", dir.File("tree")},
               {"names longer than a cluster of entries", dir.File("long/")}};
  const std::string empty = Host("empty", 0, 0);
  std::string thirteen;  // 8.3 names that leave a new folder's first cluster one free entry
  for (int i = 0; i < 13; ++i) thirteen += " " + Quote(Host("F" + std::to_string(i), 0, 0));
  auto freeClusters = [&](const std::string& img) {
    const std::string info = Tool(img, "info").output;
    const size_t at = info.find("\nfree_clusters ");
    return at == std::string::npos ? 0ull : std::stoull(info.substr(at + 15));
  };
  auto fsck = [&](const std::string& img, bool exfat) {
    return RunCommand(std::string(exfat ? "PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n " : "fsck.fat -n ") + Quote(img));
  };
  for (const auto& kind : kinds) {
    for (const char* into : {"/", "/into"}) {
      // The volume the copy starts from: an empty file to be grown to the size wanted, and the
      // folder copied into.
      const std::string base = dir.File("base.img");
      ASSERT_EQ(RunCommand("rm -f " + Quote(base) + " && " + std::regex_replace(kind.make, std::regex("IMG"), Quote(base)) +
                           " " + Quote(base) + " >/dev/null")
                    .exitCode,
                0)
          << kind.name;
      ASSERT_EQ(Tool(base, "put " + Quote(empty) + " /filler").exitCode, 0) << kind.name;
      if (std::string(into) == "/into") {
        ASSERT_EQ(Tool(base, "mkdir /into").exitCode, 0);
        ASSERT_EQ(Tool(base, "put -d /into" + thirteen).exitCode, 0);
      }
      const std::vector<uint8_t> pristine = testing::ReadHostFile(base);
      const uint64_t free = freeClusters(base);
      ASSERT_GT(free, 0u) << kind.name;
      for (const auto& tree : trees) {
        const std::string where = std::string(kind.name) + ", " + tree.what + " into " + into;
        const std::string work = dir.File("work.img");
        ASSERT_TRUE(testing::WriteHostFile(work, pristine));
        auto r = Tool(work, "copyin " + Quote(tree.host) + " " + into);
        ASSERT_EQ(r.exitCode, 0) << where << "\n" << r.output;
        const uint64_t takes = free - freeClusters(work);
        ASSERT_GT(takes, 0u) << where;
        for (const uint64_t left : {takes, takes - 1}) {
          const std::string what = where + (left == takes ? ", exactly" : ", one cluster short");
          ASSERT_TRUE(testing::WriteHostFile(work, pristine));
          const std::string filler = Host("fill", size_t(free - left) * 512, 6);
          ASSERT_EQ(Tool(work, "put " + Quote(filler) + " /filler").exitCode, 0) << what;
          ASSERT_EQ(freeClusters(work), left) << what;
          const std::vector<uint8_t> before = testing::ReadHostFile(work);
          r = Tool(work, "copyin " + Quote(tree.host) + " " + into);
          if (left == takes) {
            EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.output;
            EXPECT_EQ(freeClusters(work), 0u) << what;
            const auto check = fsck(work, kind.exfat);
            EXPECT_EQ(check.exitCode, 0) << what << "\n" << check.output;
          } else {
            EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.output;
            EXPECT_NE(r.output.find("not enough free space"), std::string::npos) << what << "\n" << r.output;
            EXPECT_TRUE(testing::ReadHostFile(work) == before) << what;
            // Not a cautious count: the engine's own copy cannot fit it either.
            auto m = testing::MountImage(before);
            ASSERT_TRUE(m.volume) << what;
            const std::u16string folder = std::string(into) == "/" ? u"\\" : u"\\into";
            EXPECT_EQ(m.volume->CopyTreeFromHost(tree.host, folder, nullptr, nullptr, 0, 2048), 0) << what;
            m.volume->CloseAllHandles();
          }
        }
      }
    }
  }
}

// A FAT12/16 root cannot grow: a copy into it is refused exactly when the engine's own copy runs
// out of root entries, whatever number of them other files leave free.
TEST_F(ImageTool, CopyinIntoARootThatCannotGrowIsRefusedExactlyWhenItDoesNotFit) {
  const std::string tree = dir.File("top/");
  ASSERT_EQ(::mkdir(dir.File("top").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("top/Folder of a long name").c_str(), 0755), 0);
  Host("top/Folder of a long name/inside.txt", 100, 1);
  Host("top/a long name for the root.txt", 100, 2);
  Host("top/SHORT.TXT", 100, 3);
  const struct {
    const char* size;
    const char* format;
  } kinds[] = {{"2M", "-F 12 -s 1 -r 16"}, {"8M", "-F 16 -s 1 -r 32"}};
  for (const auto& kind : kinds) {
    const std::string options = std::string(kind.format);
    const std::string base = dir.File("root.img");
    ASSERT_EQ(RunCommand("rm -f " + Quote(base) + " && truncate -s " + kind.size + " " + Quote(base) + " && mkfs.fat " +
                         kind.format + " " + Quote(base) + " >/dev/null")
                  .exitCode,
              0);
    const std::vector<uint8_t> pristine = testing::ReadHostFile(base);
    auto m = testing::MountImage(pristine);
    ASSERT_TRUE(m.volume);
    const uint64_t slots = uint64_t{m.volume->GetRootDirSectors()} * 512 / 32;
    int fits = 0, refused = 0;
    for (uint64_t pads = 0; pads <= slots; ++pads) {
      const std::string where = options + ", " + std::to_string(pads) + " entries taken";
      std::vector<uint8_t> image = pristine;
      {
        auto padded = testing::MountImage(image);
        for (uint64_t i = 0; i < pads; ++i)
          ASSERT_TRUE(testing::WriteWholeFile(padded.volume.get(), u"\\P" + Utf8ToUtf16(std::to_string(i)), {}))
              << where;
        padded.volume->CloseAllHandles();
        padded.volume.reset();
        image = padded.device->Memory();
      }
      auto own = testing::MountImage(image);
      ASSERT_TRUE(own.volume) << where;
      const bool copies = own.volume->CopyTreeFromHost(tree, u"\\", nullptr, nullptr, 0, 2048) == 1;
      own.volume->CloseAllHandles();
      ASSERT_TRUE(testing::WriteHostFile(base, image));
      const auto r = Tool(base, "copyin " + Quote(tree));
      EXPECT_EQ(r.exitCode, copies ? 0 : 1) << where << "\n" << r.output;
      if (!copies) {
        EXPECT_NE(r.output.find("the root folder has room for"), std::string::npos) << where << "\n" << r.output;
        EXPECT_TRUE(testing::ReadHostFile(base) == image) << where;
      }
      (copies ? fits : refused) += 1;
    }
    EXPECT_GT(fits, 0) << options;
    EXPECT_GT(refused, 0) << options;
  }
}

}  // namespace
}  // namespace kestrum
#endif
