// kestrum-img's commands run in this process on a drive whose FAT has one unreadable piece: what
// the piece lists is neither taken, freed nor followed, everything else works, and every command
// either does what it reports or leaves the volume as it was. fsck.fat judges what is left.
// Then drives with a sector that cannot be read or written: what the tool says of it is the
// engine's own account, not a guess from looking the path up again.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fs/exfat/exfat.h"
#include "fs/exfat/exfat_dir.h"
#include "platform/text.h"
#include "tests/fs_fat/support/fs_test_util.h"
#include "tools/kestrum-img/run.h"

namespace kestrum {
namespace {

using testing::Pattern;
using testing::Quote;
using testing::RunCommand;
using testing::TempDir;

struct Ran {
  int rc = 0;
  std::string out, err;
};

// FAT32 of one-sector clusters whose FAT holds five pieces of 128 sectors. keep.bin lies in the
// first piece; long.bin runs from the first piece into the second, tail.bin lies in the second.
class UnreadablePiece : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunCommand("command -v fsck.fat").exitCode, 0) << "fsck.fat is missing";
    const std::string img = dir.File("base.img");
    ASSERT_EQ(RunCommand("truncate -s 40M " + Quote(img) + " && mkfs.fat -F 32 -s 1 " + Quote(img) + " >/dev/null").exitCode, 0);
    auto m = testing::MountImage(testing::ReadHostFile(img));
    ASSERT_TRUE(m.volume);
    auto* fat = m.fat();
    ASSERT_GT(fat->LastCluster(), 4u * 16384);
    for (const auto& [name, bytes] : files) ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), name, bytes));
    m.volume.reset();
    base = m.device->Memory();
    const uint8_t* boot = base.data();
    fatStart = static_cast<uint32_t>(boot[14] | boot[15] << 8);
    ExpectClean(base, "the base image");
  }
  // The command on the base image with FAT 1's second piece unreadable.
  Ran Run(const std::vector<std::string>& args, std::vector<uint8_t>* after) {
    auto device = ImageSectorDevice::InMemory(base);
    device->FailReadsOf(fatStart + 128, fatStart + 256);
    std::vector<std::string> words{"kestrum-img", "drive"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Ran r;
    r.rc = img::Run(static_cast<int>(argv.size()), argv.data(), device.get());
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    *after = device->Memory();
    return r;
  }
  void ExpectClean(const std::vector<uint8_t>& image, const std::string& what) {
    const std::string img = dir.File("judged.img");
    ASSERT_TRUE(testing::WriteHostFile(img, image));
    const auto r = RunCommand("fsck.fat -n " + Quote(img));
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.output;
  }
  std::string Host(size_t bytes, uint32_t seed) {
    const std::string p = dir.File("host" + std::to_string(seed));
    EXPECT_TRUE(testing::WriteHostFile(p, Pattern(bytes, seed)));
    return p;
  }
  TempDir dir;
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> files{
      {u"\\keep.bin", Pattern(3000, 1)}, {u"\\long.bin", Pattern(20000 * 512, 2)}, {u"\\tail.bin", Pattern(3000, 3)}};
  std::vector<uint8_t> base;
  uint32_t fatStart = 0;
};

TEST_F(UnreadablePiece, EachCommandDoesWhatItReportsOrNothing) {
  // Free clusters by the whole FAT; the second piece's are more than a tenth of them.
  auto whole = testing::MountImage(base);
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  ASSERT_EQ(whole.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total), 1);
  whole.volume.reset();
  const struct {
    const char* what;
    std::vector<std::string> args;
    int rc;
    const char* says;      // in what it printed
    bool changes;          // the image changes
  } cases[] = {
      {"a put", {"put", Host(3000, 10), "/new.bin"}, 0, "", true},
      {"a folder", {"mkdir", "/d"}, 0, "", true},
      {"a delete of a file the piece does not list", {"rm", "/keep.bin"}, 0, "", true},
      {"a delete of a file the piece lists", {"rm", "/long.bin"}, 1, "a part of the FAT cannot be read", false},
      {"a put over a file the piece lists", {"put", Host(3000, 11), "/long.bin"}, 1, "a part of the FAT cannot be read",
       false},
      {"a put that fits the whole FAT's count but not the rest's",
       {"put", Host(size_t{freeClusters - 100} * 512, 12), "/big.bin"}, 1, "not enough free space on the volume that can be used",
       false},
      {"a deltree of everything", {"deltree", "/"}, 1, "a part of the FAT cannot be read", true},
      {"info", {"info"}, 1, "free_clusters unknown", false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> after;
    const Ran r = Run(c.args, &after);
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(after != base, c.changes) << c.what;
    ExpectClean(after, c.what);
    // Every file still listed reads back whole; those the command did not name are there.
    auto m = testing::MountImage(after);
    ASSERT_TRUE(m.volume) << c.what;
    for (const auto& [name, bytes] : files) {
      const std::string shown = "/" + Utf16ToUtf8(name.substr(1));
      if (m.volume->GetFileAttributes(name) == kInvalidFileAttributes) {
        const bool removed = (c.args[0] == "rm" && c.rc == 0 && c.args[1] == shown) || c.args[0] == "deltree";
        EXPECT_TRUE(removed && shown != "/long.bin" && shown != "/tail.bin") << c.what << ": " << shown << " is gone";
        continue;
      }
      std::vector<uint8_t> back;
      ASSERT_TRUE(testing::ReadWholeFile(m.volume.get(), name, &back)) << c.what << ": " << shown;
      EXPECT_EQ(back, bytes) << c.what << ": " << shown;
    }
    if (c.args[0] == "put" && c.rc == 0) {
      std::vector<uint8_t> back;
      ASSERT_TRUE(testing::ReadWholeFile(m.volume.get(), u"\\new.bin", &back)) << c.what;
      EXPECT_EQ(back, Pattern(3000, 10)) << c.what;
    }
  }
}

// A FAT32 or exFAT volume holding /D/f.bin and /keep.bin, and the sector where /D's first
// cluster starts.
class EngineCauses : public ::testing::Test {
 protected:
  void Make(const std::string& kind) {
    kind_ = kind;
    const bool exfat = kind == "exFAT";
    const std::string img = dir.File("base.img");
    const std::string mkfs = exfat ? "mkfs.exfat -c 4096" : "mkfs.fat -F 32 -s 1";
    ASSERT_EQ(RunCommand("truncate -s 40M " + Quote(img) + " && PATH=$PATH:/usr/sbin:/sbin " + mkfs + " " + Quote(img) +
                         " >/dev/null")
                  .exitCode,
              0);
    auto m = testing::MountImage(testing::ReadHostFile(img));
    ASSERT_TRUE(m.volume);
    ASSERT_EQ(m.volume->CreateDirectory(u"\\D", nullptr), 1);
    ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\D\\f.bin", Pattern(5000, 1)));
    ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\keep.bin", Pattern(3000, 2)));
    uint32_t first = 0;
    if (exfat) {
      auto* volume = dynamic_cast<CExFat*>(m.volume.get());
      ASSERT_NE(volume, nullptr);
      exfat::CFdtTableEx table(volume->engine());
      ASSERT_TRUE(table.OpenPath(u"\\D"));
      first = table.clusters()[0];
    } else {
      CFdtTable table(m.volume.get());
      ASSERT_EQ(table.OpenPath(u"\\D", 0), 1);
      first = table.GetFirstCluster();
    }
    folderSector = m.volume->ClusterToSector(first);
    rootSector = m.volume->ClusterToSector(0);
    m.volume->CloseAllHandles();
    m.volume.reset();
    base = m.device->Memory();
  }
  struct Ran {
    int rc = 0;
    std::string said;
    std::vector<uint8_t> after;
  };
  Ran Run(std::vector<std::string> args, const std::function<void(ImageSectorDevice&)>& fault) {
    auto device = ImageSectorDevice::InMemory(base);
    fault(*device);
    std::vector<std::string> words{"kestrum-img", "drive"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Ran r;
    r.rc = img::Run(static_cast<int>(argv.size()), argv.data(), device.get());
    ::testing::internal::GetCapturedStdout();
    r.said = ::testing::internal::GetCapturedStderr();
    r.after = device->Memory();
    return r;
  }
  std::string Host(size_t bytes, uint32_t seed) {
    const std::string p = dir.File("host" + std::to_string(seed));
    EXPECT_TRUE(testing::WriteHostFile(p, Pattern(bytes, seed)));
    return p;
  }
  TempDir dir;
  std::string kind_;
  std::vector<uint8_t> base;
  uint32_t folderSector = 0;
  uint32_t rootSector = 0;
};

// A folder that cannot be read is a sector that cannot be read: no command takes it for a path
// that is not there, and none changes the volume.
TEST_F(EngineCauses, AnUnreadableFolderIsNamedByItsSector) {
  for (const char* kind : {"FAT32", "exFAT"}) {
    Make(kind);
    // The sector, or the transfer of sectors it starts.
    const std::regex named("sectors? " + std::to_string(folderSector) + "(-[0-9]+)? cannot be read \\(status 1\\)");
    const std::vector<std::vector<std::string>> commands = {
        {"rm", "/D/f.bin"},          {"get", "/D/f.bin", dir.File("out")}, {"ls", "/D"},
        {"mv", "/D/f.bin", "/g.bin"}, {"put", Host(700, 3), "/D/new.bin"},   {"mkdir", "/D/sub"},
        {"rmdir", "/D"},             {"deltree", "/D"},
    };
    for (const auto& args : commands) {
      const Ran r = Run(args, [&](ImageSectorDevice& d) { d.FailReadsOf(folderSector, folderSector + 1); });
      const std::string what = kind_ + ": " + args[0] + " " + args[1];
      EXPECT_EQ(r.rc, 1) << what << "\n" << r.said;
      EXPECT_TRUE(std::regex_search(r.said, named)) << what << "\n" << r.said;
      EXPECT_EQ(r.said.find("does not exist"), std::string::npos) << what << "\n" << r.said;
      EXPECT_EQ(r.said.find("no such file"), std::string::npos) << what << "\n" << r.said;
      EXPECT_TRUE(r.after == base) << what << " changed the volume";
    }
  }
}

// A change that reached the volume is done when only what lies beside it could not be written:
// FAT32's FSInfo (a hint other systems count again), or the boot sector's copy of the label.
TEST_F(EngineCauses, AChangeOnTheVolumeIsDoneWhenOnlyAHintIsNotWritten) {
  Make("FAT32");
  const struct {
    std::vector<std::string> args;
    std::u16string present;  // on the volume after it ("" none)
    std::u16string gone;
    const char* note;
  } cases[] = {
      {{"put", Host(9000, 4), "/new.bin"}, u"\\new.bin", u"", "FSInfo"},
      {{"rm", "/keep.bin"}, u"", u"\\keep.bin", "FSInfo"},
      {{"mkdir", "/E"}, u"\\E", u"", "FSInfo"},
      {{"deltree", "/D"}, u"", u"\\D", "FSInfo"},
      {{"copyin", Host(4000, 5), "/"}, u"\\host5", u"", "FSInfo"},
      {{"label", "NEWNAME"}, u"", u"", "boot sector's copy of the label"},
  };
  for (const auto& c : cases) {
    // Sectors 0 (the boot sector) and 1 (FSInfo) take no write.
    const Ran r = Run(c.args, [](ImageSectorDevice& d) { d.LimitWrites(2, UINT64_MAX); });
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.rc, 0) << what << "\n" << r.said;
    EXPECT_NE(r.said.find("done, but"), std::string::npos) << what << "\n" << r.said;
    EXPECT_NE(r.said.find(c.note), std::string::npos) << what << "\n" << r.said;
    auto m = testing::MountImage(r.after);
    ASSERT_TRUE(m.volume) << what;
    if (!c.present.empty()) {
      EXPECT_NE(m.volume->GetFileAttributes(c.present), kInvalidFileAttributes) << what;
    }
    if (!c.gone.empty()) {
      EXPECT_EQ(m.volume->GetFileAttributes(c.gone), kInvalidFileAttributes) << what;
    }
    if (c.args[0] == "label") {
      char16_t label[260] = {};
      ASSERT_EQ(m.volume->GetVolumeInformation(label, 260, nullptr, 0), 1);
      EXPECT_EQ(std::u16string(label), u"NEWNAME") << what;
    }
  }
}

// An exFAT volume whose root cannot be read says so, by the root's cluster and sector, in every
// command: the rest of its first sectors read well.
TEST_F(EngineCauses, AnUnreadableExFatRootIsNamed) {
  Make("exFAT");
  for (const char* command : {"info", "ls", "label"}) {
    const Ran r = Run({command}, [&](ImageSectorDevice& d) { d.FailReadsOf(rootSector, rootSector + 1); });
    EXPECT_EQ(r.rc, 1) << command << "\n" << r.said;
    EXPECT_NE(r.said.find("the root folder's first cluster"), std::string::npos) << command << "\n" << r.said;
    EXPECT_NE(r.said.find("sector " + std::to_string(rootSector)), std::string::npos) << command << "\n" << r.said;
    EXPECT_EQ(r.said.find("its first sectors"), std::string::npos) << command << "\n" << r.said;
  }
}

}  // namespace
}  // namespace kestrum
