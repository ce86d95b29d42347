// kestrum-img's commands run in this process on a drive whose FAT has one unreadable piece: what
// the piece lists is neither taken, freed nor followed, everything else works, and every command
// either does what it reports or leaves the volume as it was. fsck.fat judges what is left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace kestrum
