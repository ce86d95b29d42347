// Tree operations against dosfstools, mtools and exfatprogs on image files: trees the engine copies
// in read back identical through mtools and pass fsck; trees mtools copies in compare equal through
// the engine, and each kind of change makes the compare fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "fs/exfat/exfat_names.h"
#include "fs/tree_ops.h"
#include "platform/text.h"
#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::CommandResult;
using testing::Pattern;
using testing::Quote;
using testing::RunCommand;
using testing::TempDir;

// One volume format to test. The image path is appended to mkfs, so that string must end where the
// path can follow, and cluster has to agree with its -s option: 4 sectors of 512 bytes are 2048.
struct Layout {
  const char* name;
  const char* size;
  const char* mkfs;
  uint32_t cluster;  // bytes
};

// The FAT32 image uses one-sector clusters because 48 MiB is 98304 sectors, which leaves well over
// the 65525 clusters FAT32 needs. With four sectors per cluster there would be fewer than 25000.
const Layout kLayouts[] = {
    {"Fat12", "8M", "mkfs.fat -F 12 -s 4", 2048},
    {"Fat16", "64M", "mkfs.fat -F 16 -s 4", 2048},
    {"Fat32", "48M", "mkfs.fat -F 32 -s 1", 512},
};

// Counts only the calls made with reason 255 and returns 0 so that the walk goes on. The compare
// test expects exactly one such call for each equal file.
uint32_t Count255(uint64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t reason, const char16_t*, void*,
                  void* context) {
  if (reason == 255) ++*static_cast<int*>(context);
  return 0;
}

// Every test starts from a newly formatted image file in dir and a host tree in src. The engine
// and the command-line tools take turns on the same image, so a mounted volume has to be closed
// before a tool checks what the engine wrote.
class TreeOracle : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    // The settings go into the process environment because the tools run as child processes and
    // inherit them. The UTF-8 locale is needed for the non-ASCII file name, and UTC keeps time
    // conversion the same on every machine.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // A missing tool fails the test instead of skipping it, so a run without the tools can't pass
    // for a good one.
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mdel", "mlabel"})
      ASSERT_EQ(RunCommand(std::string("command -v ") + tool).exitCode, 0) << tool << " is missing";
    img = dir.File("vol.img");
    ASSERT_EQ(Sh("truncate -s " + std::string(GetParam().size) + " " + Quote(img)).exitCode, 0);
    auto r = Sh(std::string(GetParam().mkfs) + " " + Quote(img));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    src = dir.File("src");
    MakeTree();
  }
  static CommandResult Sh(const std::string& command) { return RunCommand(command); }
  // Creates the parent folders first, so rel may name a branch that doesn't exist yet. A failed
  // ASSERT here returns only from Put, not from the test.
  void Put(const std::string& rel, const std::vector<uint8_t>& data) {
    const std::string p = src + "/" + rel;
    std::filesystem::create_directories(p.substr(0, p.rfind('/')));
    ASSERT_TRUE(testing::WriteHostFile(p, data)) << p;
  }
  // Sizes around the cluster, long and non-ASCII names, a deep branch, a folder of many files.
  void MakeTree() {
    const uint32_t c = GetParam().cluster;
    // For 2048-byte clusters these are 0, 1, 2047, 2048, 2049 and 1048577 bytes: no cluster, one
    // partly filled, one exactly full, one byte into a second, and a long chain. The index is also
    // the pattern seed, so the file of c + 1 bytes has seed 4.
    const size_t sizes[] = {0, 1, c - 1, c, c + 1, (1u << 20) + 1};
    for (size_t i = 0; i < std::size(sizes); ++i)
      Put("sizes/file " + std::to_string(sizes[i]) + ".bin", Pattern(sizes[i], static_cast<uint32_t>(i)));
    Put("A rather long folder name for testing/ünïcødé 名字.txt", Pattern(333, 50));
    Put("a/b/c/d/e/f/deep.txt", Pattern(77, 51));
    // Sizes run from 100 to 249 bytes, each with its own seed, so two files swapped by mistake
    // would show up as different.
    for (int i = 0; i < 150; ++i) Put("many/IMG_" + std::to_string(1000 + i) + ".JPG", Pattern(100 + i, 100 + i));
  }
  void ExpectClean() {
    // With -n fsck.fat only reports and changes nothing, so the image stays as the engine left it.
    // Exit code 0 means that it found no errors.
    auto r = Sh("fsck.fat -n " + Quote(img));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  std::unique_ptr<testing::MountedVolume> Mount() {
    auto m = std::make_unique<testing::MountedVolume>(testing::MountFile(img));
    EXPECT_TRUE(m->volume);
    return m;
  }
  void MCopyIn() {
    // The star stands outside the quoted part so that the shell expands it: the children of src go
    // into the volume's root, not src itself.
    auto r = Sh("mcopy -s -i " + Quote(img) + " " + Quote(src) + "/* ::/");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  TempDir dir;
  std::string img, src;
};

TEST_P(TreeOracle, EngineCopyReadsBackIdenticalThroughMtoolsAndPassesFsck) {
  {
    // The inner block destroys the volume before fsck.fat and mcopy open the image.
    auto m = Mount();
    // The trailing slash makes the engine copy the contents of src, so the volume's root lines up
    // with src in the later diff.
    ASSERT_EQ(m->volume->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
  }
  ExpectClean();
  const std::string out = dir.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // Here the pattern is in quotes because it names files on the volume; mcopy has to expand it,
  // not the shell.
  auto r = Sh("mcopy -s -n -i " + Quote(img) + " '::/*' " + Quote(out));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto diff = Sh("diff -r " + Quote(src) + " " + Quote(out));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

TEST_P(TreeOracle, MtoolsTreeComparesEqualAndCopiesOutIdentical) {
  MCopyIn();
  auto m = Mount();
  int equal = 0;
  ASSERT_EQ(m->volume->CompareTree(src + "/", u"\\", &Count255, &equal), 1);
  // Six sizes, the long-named file, the deep file and 150 images make 158. Folders are not
  // counted, and a file that was skipped would lower the number even if the compare returned 1.
  EXPECT_EQ(equal, 6 + 1 + 1 + 150);
  const std::string out = dir.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(m->volume->CopyTreeToHost(u"\\", out, nullptr, nullptr, 0, 2048), 1);
  auto diff = Sh("diff -r " + Quote(src) + " " + Quote(out));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

TEST_P(TreeOracle, EachChangeMtoolsMakesFailsTheCompare) {
  const std::string victim = "sizes/file " + std::to_string(GetParam().cluster + 1) + ".bin";
  const std::string changedFile = dir.File("changed.bin");
  // Must give the same bytes as MakeTree wrote for this file, hence seed 4, the place of c + 1 in
  // its list of sizes. With another seed, the one-byte change below would differ everywhere.
  auto original = Pattern(GetParam().cluster + 1, 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> replacement;  // empty: the file is deleted
  };
  std::vector<uint8_t> flipped = original;
  // One bit in the middle changes and the length stays the same, so only a comparison of the
  // contents can notice it.
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<uint8_t> longer = original;
  // The added byte is zero and the rest is equal, so a compare that stopped at the host file's
  // length would miss it.
  longer.push_back(0);
  for (const Case& c : {Case{"a changed byte", flipped}, Case{"a longer file", longer}, Case{"a missing file", {}}}) {
    // Each case starts from the full, unchanged tree. In the first round the volume is still empty
    // and mdeltree has nothing to delete, so its message and exit code are ignored.
    ASSERT_EQ(Sh("mdeltree -i " + Quote(img) + " '::/*' 2>/dev/null; true").exitCode, 0);
    MCopyIn();
    if (c.replacement.empty()) {
      ASSERT_EQ(Sh("mdel -i " + Quote(img) + " " + Quote("::/" + victim)).exitCode, 0);
    } else {
      ASSERT_TRUE(testing::WriteHostFile(changedFile, c.replacement));
      ASSERT_EQ(Sh("mcopy -o -i " + Quote(img) + " " + Quote(changedFile) + " " + Quote("::/" + victim)).exitCode, 0);
    }
    auto m = Mount();
    // The host tree is never touched, so a result of 0 comes from the one change made on the
    // volume.
    EXPECT_EQ(m->volume->CompareTree(src + "/", u"\\", nullptr, nullptr), 0) << c.what;
  }
}

TEST_P(TreeOracle, DeleteTreeEmptiesAnMtoolsVolumeAndKeepsItsLabel) {
  MCopyIn();
  // The label is an entry in the root directory, next to the files, so deleting everything in the
  // root has to pass over it.
  ASSERT_EQ(Sh("mlabel -i " + Quote(img) + " ::KESTRUM").exitCode, 0);
  {
    auto m = Mount();
    ASSERT_EQ(m->volume->DeleteTree(u"\\", nullptr, nullptr), 1);
  }
  ExpectClean();
  auto listing = Sh("mdir -a -b -i " + Quote(img) + " ::/");
  // With -b mdir prints bare paths only, so an empty root gives no output at all.
  EXPECT_EQ(listing.output, "");
  auto label = Sh("mlabel -s -i " + Quote(img) + " ::");
  EXPECT_NE(label.output.find("KESTRUM"), std::string::npos) << label.output;
  // As many clusters in use as on a fresh volume with just the label.
  const std::string fresh = dir.File("fresh.img");
  ASSERT_EQ(Sh("truncate -s " + std::string(GetParam().size) + " " + Quote(fresh) + " && " + GetParam().mkfs + " " +
               Quote(fresh) + " >/dev/null && mlabel -i " + Quote(fresh) + " ::KESTRUM").exitCode, 0);
  // Keeps what follows the last colon and space of the fsck.fat output, its summary of files and
  // clusters. The text before it holds the image path, which differs between the two images.
  auto usage = [](const std::string& fsck) { return fsck.substr(fsck.rfind(": ") + 2); };
  EXPECT_EQ(usage(Sh("fsck.fat -n " + Quote(img)).output), usage(Sh("fsck.fat -n " + Quote(fresh)).output));
}

TEST_P(TreeOracle, DirectoriesMadeMovedAndRemovedByTheEngineAreClean) {
  {
    auto m = Mount();
    CFileSystem* v = m->volume.get();
    ASSERT_EQ(v->CreateDirectory(u"\\one", nullptr), 1);
    ASSERT_EQ(v->CreateDirectory(u"\\one\\Two with a long name", nullptr), 1);
    ASSERT_EQ(v->CreateDirectory(u"\\three", nullptr), 1);
    ASSERT_EQ(v->CopyFromHost(src + "/a/b/c/d/e/f/deep.txt", u"\\one\\Two with a long name\\", 1), 1);
    // The target exists, so the folder moves into \three under its own name. This also empties
    // \one, which the later RemoveDirectory depends on.
    ASSERT_EQ(v->MoveFile(u"\\one\\Two with a long name", u"\\three"), 1);
    ASSERT_EQ(v->MoveFile(u"\\three\\Two with a long name\\deep.txt", u"\\three\\Two with a long name\\Renamed deep.txt"), 1);
    ASSERT_EQ(v->RemoveDirectory(u"\\one"), 1);
  }
  ExpectClean();
  const std::string out = dir.File("deep.txt");
  auto r = Sh("mcopy -n -i " + Quote(img) + " '::/three/Two with a long name/Renamed deep.txt' " + Quote(out));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(testing::ReadHostFile(out), Pattern(77, 51));
  // A listing of the removed folder has to fail, which shows that mtools no longer finds it
  // either.
  EXPECT_NE(Sh("mdir -i " + Quote(img) + " ::/one").exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TreeOracle, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

#ifdef KESTRUM_IMG
// The image tool's namespace and tree commands, checked with mtools and fsck.fat.
TEST(ImageToolOracle, TreeCommandsLeaveACleanVolumeMtoolsReads) {
  // Every step is a separate run of the tool on the same image, so each command works from what
  // the one before left in the file.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  TempDir dir;
  const std::string img = dir.File("t.img");
  ASSERT_EQ(RunCommand("truncate -s 32M " + Quote(img) + " && mkfs.fat -F 16 " + Quote(img)).exitCode, 0);
  const std::string src = dir.File("src");
  std::filesystem::create_directories(src + "/inner");
  ASSERT_TRUE(testing::WriteHostFile(src + "/inner/data.bin", Pattern(9000, 1)));
  const std::string tool = std::string(KESTRUM_IMG) + " " + Quote(img) + " ";
  // The order matters: copyin without a trailing slash creates /one/src, mv takes it to /two/src,
  // and only then is /one empty enough for rmdir.
  const std::vector<std::string> steps = {"mkdir /one /two", "copyin " + Quote(src) + " /one", "mv /one/src /two",
                                         "rmdir /one", "compare " + Quote(src + "/inner") + " /two/src"};
  for (const std::string& step : steps) {
    auto r = RunCommand(tool + step);
    ASSERT_EQ(r.exitCode, 0) << step << ": " << r.output;
  }
  auto fsck = RunCommand("fsck.fat -n " + Quote(img));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  const std::string viaMtools = dir.File("m.bin");
  ASSERT_EQ(RunCommand("mcopy -n -i " + Quote(img) + " ::/two/src/inner/data.bin " + Quote(viaMtools)).exitCode, 0);
  EXPECT_EQ(testing::ReadHostFile(viaMtools), Pattern(9000, 1));
  const std::string out = dir.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // The trailing slash copies what is inside /two, so the tree arrives as out/src and not as
  // out/two/src.
  ASSERT_EQ(RunCommand(tool + "copyout /two/ " + Quote(out)).exitCode, 0);
  EXPECT_EQ(RunCommand("diff -r " + Quote(src) + " " + Quote(out + "/src")).exitCode, 0);
  EXPECT_NE(RunCommand(tool + "rmdir /two").exitCode, 0) << "not empty";
  ASSERT_EQ(RunCommand(tool + "deltree /").exitCode, 0);
  EXPECT_EQ(RunCommand("mdir -a -b -i " + Quote(img) + " ::/").output, "");
  // Checked a second time because deltree frees clusters and directory entries, where lost chains
  // would show.
  fsck = RunCommand("fsck.fat -n " + Quote(img));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}
#endif

TEST(ExFatTreeOracle, TheSameWalksRunOnExFat) {
  setenv("TZ", "UTC", 1);
  for (const char* tool : {"mkfs.exfat", "fsck.exfat"})
    ASSERT_EQ(RunCommand(std::string("command -v ") + tool).exitCode, 0) << tool << " is missing";
  TempDir dir;
  const std::string img = dir.File("x.img");
  ASSERT_EQ(RunCommand("truncate -s 64M " + Quote(img) + " && mkfs.exfat " + Quote(img)).exitCode, 0);
  const std::string src = dir.File("src");
  // The exit code isn't checked; if the folders were missing, the asserted writes into them would
  // fail.
  RunCommand("mkdir -p " + Quote(src + "/sub/deeper"));
  ASSERT_TRUE(testing::WriteHostFile(src + "/top.bin", Pattern(300000, 1)));
  ASSERT_TRUE(testing::WriteHostFile(src + "/sub/deeper/Long name é.txt", Pattern(5, 2)));
  ASSERT_TRUE(testing::WriteHostFile(src + "/sub/empty", {}));
  {
    auto m = testing::MountFile(img);
    ASSERT_TRUE(m.volume);
    // Makes sure that the volume was recognised as exFAT, so the walks below really run on that
    // format.
    ASSERT_EQ(m.volume->TypeCode(), kFsTypeExFat);
    ASSERT_EQ(m.volume->CopyTreeFromHost(src + "/", u"\\", nullptr, nullptr, 0, 2048), 1);
    EXPECT_EQ(m.volume->CompareTree(src + "/", u"\\", nullptr, nullptr), 1);
    const std::string out = dir.File("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(m.volume->CopyTreeToHost(u"\\", out, nullptr, nullptr, 0, 2048), 1);
    auto diff = RunCommand("diff -r " + Quote(src) + " " + Quote(out));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }
  auto fsck = RunCommand("fsck.exfat -n " + Quote(img));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  {
    auto m = testing::MountFile(img);
    // The host's sub/empty has no bytes, so a single byte on the volume is enough to make the
    // compare fail.
    ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\sub\\empty", {1}));
    EXPECT_EQ(m.volume->CompareTree(src + "/", u"\\", nullptr, nullptr), 0) << "a longer file";
    ASSERT_EQ(m.volume->DeleteTree(u"\\", nullptr, nullptr), 1);
    FsFindData found;
    FsFindHandle* find = m.volume->FindFirstFile(u"\\*", &found);
    ASSERT_NE(find, InvalidFindHandle());
    int entries = 0;
    // Skips the dot names, so the count is right whether or not the listing includes them.
    do entries += std::u16string(found.fileName) != u"." && std::u16string(found.fileName) != u"..";
    while (m.volume->FindNextFile(find, &found));
    m.volume->FindClose(find);
    EXPECT_EQ(entries, 0);
  }
  // The second check covers the deletions; the block above has closed the volume by then.
  fsck = RunCommand("fsck.exfat -n " + Quote(img));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
}


// A damaged folder entry that leads back to a folder on its own way (the root, or its parent's
// parent): every walk ends at it, rather than going round to the depth limit, and nothing that
// lives is freed for it.
struct LoopKind {
  const char* name;
  const char* mkfs;
  const char* size;
  // Selects which kind of directory entry gets patched: a single FAT entry, or an exFAT entry set
  // with a checksum.
  bool exfat;
};

// Reads little-endian. The top byte is widened to uint32_t first, because shifting a promoted int
// by 24 could run into its sign bit.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
void Set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 32-byte entry of a FAT folder named `name` (8.3, upper case, one letter) anywhere in the image.
uint8_t* FatEntry(std::vector<uint8_t>& image, char name) {
  const std::string want = std::string(1, name) + std::string(10, ' ');
  for (size_t at = 0; at + 32 <= image.size(); at += 32)
    if (std::memcmp(&image[at], want.data(), 11) == 0 && (image[at + 11] & 0x10) != 0) return &image[at];
  return nullptr;
}

// The file entry of an exFAT set whose name is the one letter `name`.
uint8_t* ExFatSet(std::vector<uint8_t>& image, char16_t name) {
  for (size_t at = 0; at + 96 <= image.size(); at += 32) {
    const uint8_t* e = &image[at];
    if (e[0] == 0x85 && e[1] >= 2 && e[32] == 0xC0 && e[35] == 1 && e[64] == 0xC1 && e[66] == name && e[67] == 0)
      return &image[at];
  }
  return nullptr;
}

// KeepLoopLog receives only the line and no context pointer, so the lines are gathered in a global
// and cleared before the copy whose messages are checked.
std::string g_loopLog;
void KeepLoopLog(const std::string& line) { g_loopLog += line + "\n"; }

TEST(FolderLoopOracle, AFolderLeadingBackToOneOnItsWayEndsEveryWalkThere) {
  const LoopKind kinds[] = {
      {"FAT12", "mkfs.fat -F 12 -s 1", "2M", false},
      {"FAT16", "mkfs.fat -F 16 -s 1", "16M", false},
      {"FAT32", "mkfs.fat -F 32 -s 1", "40M", false},
      {"exFAT", "mkfs.exfat -c 512", "8M", true},
  };
  for (const LoopKind& kind : kinds) {
    // In the tree \A\B\C, C is redirected either to the root or to A. Together with the four
    // formats that makes eight rounds, each on its own image.
    for (const bool toRoot : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (toRoot ? ": C leads to the root" : ": C leads to A"));
      TempDir dir;
      const std::string img = dir.File("v.img");
      const auto made = RunCommand("truncate -s " + std::string(kind.size) + " " + Quote(img) +
                                   " && PATH=$PATH:/usr/sbin:/sbin " + kind.mkfs + " " + Quote(img) + " >/dev/null");
      ASSERT_EQ(made.exitCode, 0) << made.output;
      std::vector<uint8_t> image;
      {
        auto m = testing::MountFile(img);
        ASSERT_TRUE(m.volume);
        for (const char16_t* folder : {u"\\A", u"\\A\\B", u"\\A\\B\\C"})
          ASSERT_EQ(m.volume->CreateDirectory(folder, nullptr), 1);
        ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\TOP.TXT", Pattern(700, 1)));
        ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\A\\X.TXT", Pattern(1000, 2)));
        m.volume->CloseAllHandles();
        // Read while the volume is still mounted but after its handles are closed. The damage is
        // then done to this copy in memory, not to the image file.
        image = testing::ReadHostFile(img);
      }
      if (!kind.exfat) {
        uint8_t* c = FatEntry(image, 'C');
        uint8_t* a = FatEntry(image, 'A');
        ASSERT_TRUE(c && a);
        // Cluster 0 in a folder entry is the root, as ".." holds it.
        const uint8_t* from = toRoot ? nullptr : a;
        // These four bytes hold the high and low halves of the first cluster. Copying them from
        // A's entry makes C open A's directory.
        for (int at : {20, 21, 26, 27}) c[at] = from ? from[at] : 0;
      } else {
        uint8_t* c = ExFatSet(image, u'C');
        uint8_t* a = ExFatSet(image, u'A');
        ASSERT_TRUE(c && a);
        uint8_t* stream = c + 32;
        if (toRoot) {
          // Bytes 108 and 109 of the exFAT boot sector are the shifts for bytes per sector and
          // sectors per cluster. With the 512-byte clusters asked for here, they add up to 9.
          const uint32_t clusterBytes = 1u << (image[108] + image[109]);
          stream[1] &= static_cast<uint8_t>(~0x02);  // the root is a FAT chain
          // Offset 96 of the boot sector holds the root's first cluster, and offset 20 of the
          // stream entry holds the folder's.
          Set32(stream + 20, Get32(&image[96]));
          // The valid length at offset 8 and the data length at offset 24 are 64 bits wide. Both
          // are cleared first because Set32 fills only the lower half. One cluster is a plausible
          // folder size, as the root has no entry to take a size from.
          std::memset(stream + 8, 0, 8);
          std::memset(stream + 24, 0, 8);
          Set32(stream + 8, clusterBytes);
          Set32(stream + 24, clusterBytes);
        } else {
          // A's stream entry starts 32 bytes into its set, so 33, 40 and 52 are its offsets 1, 8
          // and 20. The last copy takes 12 bytes, covering the first cluster and the data length
          // after it.
          stream[1] = a[33];
          std::memcpy(stream + 8, a + 40, 8);
          std::memcpy(stream + 20, a + 52, 12);
        }
        const size_t count = size_t{c[1]} + 1;
        // Has to come after all the other changes, as the checksum covers the whole set. With an
        // old sum the set would count as corrupt, and the walk might never reach the loop.
        const uint16_t sum = exfat::ExFatSetChecksum(c, count);
        c[2] = static_cast<uint8_t>(sum);
        c[3] = static_cast<uint8_t>(sum >> 8);
      }
      auto m = testing::MountImage(image);
      ASSERT_TRUE(m.volume);
      SetTreeLogSink(&KeepLoopLog);
      // The read limit further down spans the measuring, the copy and the deletion together.
      const uint64_t before = m.device->sectorsRead;
      TreeOps ops(*m.volume);
      uint64_t total = 0;
      ops.MeasureVolumeTree(u"\\A", &total, nullptr);
      // Below A there is only X.TXT with 1000 bytes. Going through the loop once would give at
      // least 2000 by way of A, or 1700 by way of the root with TOP.TXT.
      EXPECT_LE(total, 1000u) << "a file counted again through the loop";
      const std::string out = dir.File("out");
      ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
      g_loopLog.clear();
      EXPECT_EQ(m.volume->CopyTreeToHost(u"\\", out, nullptr, nullptr, 0, 2048), 0);
      EXPECT_TRUE(std::filesystem::is_empty(out)) << "a tree that cannot be read whole is refused before a copy";
      EXPECT_NE(g_loopLog.find("cannot list folder \\A\\B\\C on the volume"), std::string::npos) << g_loopLog;
      // Either result is accepted here. It is kept because the checks after the remount depend on
      // whether the deletion claims to be complete.
      const int deleted = m.volume->DeleteTree(u"\\", nullptr, nullptr);
      EXPECT_LT(m.device->sectorsRead - before, 1000u) << "the walks went round the loop";
      SetTreeLogSink(nullptr);
      m.volume->CloseAllHandles();
      // A: either gone whole or still there with B in it; the clusters of what lives stay its own.
      auto again = testing::Remount(m);
      ASSERT_TRUE(again.volume);
      FsFindData found;
      FsFindHandle* find = again.volume->FindFirstFile(u"\\A\\*", &found);
      // Success promises that A is gone. After a failure A may remain, but if it still lists it
      // must still contain B.
      if (deleted == 1) {
        EXPECT_EQ(find, InvalidFindHandle()) << "reported deleted, yet A lists";
      } else if (find != InvalidFindHandle()) {
        bool sawB = false;
        do sawB = sawB || std::u16string(found.fileName) == u"B";
        while (again.volume->FindNextFile(find, &found));
        EXPECT_TRUE(sawB);
      }
      if (find != InvalidFindHandle()) again.volume->FindClose(find);
      // A new file takes only free clusters: the folders that live still list.
      ASSERT_TRUE(testing::WriteWholeFile(again.volume.get(), u"\\NEW.BIN", Pattern(200000, 3)));
      std::vector<uint8_t> back;
      ASSERT_TRUE(testing::ReadWholeFile(again.volume.get(), u"\\NEW.BIN", &back));
      EXPECT_EQ(back, Pattern(200000, 3));
      if (deleted != 1) {
        // Listing B after the large write shows whether its directory cluster is still its own.
        FsFindHandle* still = again.volume->FindFirstFile(u"\\A\\B\\*", &found);
        EXPECT_NE(still, InvalidFindHandle()) << "B no longer lists: its clusters were handed out";
        if (still != InvalidFindHandle()) again.volume->FindClose(still);
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
