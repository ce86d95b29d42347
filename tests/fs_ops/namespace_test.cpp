// Directories made, removed and moved, and single-file copies between the host and a FAT volume,
// on in-memory FAT16 and FAT32 images.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/text.h"
#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::FatFixtureShape;
using testing::MountedVolume;
using testing::Pattern;
using testing::TempDir;

// A volume's FAT type follows from its cluster count, and FAT32 starts at 65525 clusters. 70000
// sectors at one sector per cluster stay above that even after the reserved sectors and two FATs
// of about 540 sectors each. The other branch keeps the fixture's own default for reservedSectors.
FatFixtureShape Shape(int bits) {
  FatFixtureShape shape;
  shape.bits = bits;
  if (bits == 32) {
    shape.totalSectors = 70000;
    shape.sectorsPerCluster = 1;
    shape.reservedSectors = 32;
  } else {
    shape.totalSectors = 16384;
    shape.sectorsPerCluster = 4;
  }
  return shape;
}

// The parameter is the FAT width, 16 or 32. Each test gets a newly built image, so free-cluster
// counts and cluster numbers are only ever compared within one test.
class NamespaceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m = testing::MountImage(testing::BuildFatFixture(Shape(GetParam())).image);
    ASSERT_TRUE(m.volume);
    ASSERT_NE(m.fat(), nullptr);
  }
  CFileSystem* v() { return m.volume.get(); }
  // Counts in clusters, not bytes: the replace test adds and subtracts whole clusters from this
  // value.
  uint32_t Free() {
    uint32_t free = 0;
    v()->GetDiskFreeSpace(nullptr, nullptr, &free, nullptr);
    return free;
  }
  // Returns 0xFFFFFFFF when the folder does not open or the name is not in it. That keeps a
  // missing entry apart from an empty file, whose entry records cluster 0. The root is passed as
  // an empty string here, not as a backslash.
  uint32_t FirstCluster(const std::u16string& dir, const std::u16string& name) {
    CFdtTable t(v());
    if (!t.OpenPath(dir, 0)) return 0xFFFFFFFF;
    CFdtItem* item = t.FindItem(name);
    return item ? item->GetFirstCluster() : 0xFFFFFFFF;
  }
  // The first cluster recorded in the "." or ".." entry of a directory.
  uint32_t DotCluster(uint32_t dirCluster, int index) {
    std::vector<uint8_t> sector(512);
    v()->ReadSectors(v()->ClusterToSector(dirCluster), 1, sector.data(), 512);
    const uint8_t* e = sector.data() + 32 * index;
    return uint32_t{e[26]} | uint32_t{e[27]} << 8 | uint32_t{e[20]} << 16 | uint32_t{e[21]} << 24;
  }
  // The file lands in tmp under exactly this name, which matters because copies into a folder take
  // their volume name from the host path.
  std::string Host(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string p = tmp.File(name);
    EXPECT_TRUE(testing::WriteHostFile(p, data));
    return p;
  }
  // A failed read is reported but does not stop the test; the caller then compares whatever bytes
  // did arrive.
  std::vector<uint8_t> Read(const std::u16string& path) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(testing::ReadWholeFile(v(), path, &out)) << Utf16ToUtf8(path);
    return out;
  }
  bool Exists(const std::u16string& path) { return v()->GetFileAttributes(path) != kInvalidFileAttributes; }
  MountedVolume m;
  TempDir tmp;
};

TEST_P(NamespaceTest, NewDirectoryHoldsDotEntriesPointingAtItselfAndItsParent) {
  ASSERT_EQ(v()->CreateDirectory(u"\\docs", nullptr), 1);
  ASSERT_EQ(v()->CreateDirectory(u"\\docs\\sub", nullptr), 1);
  // Names match without regard to case, so DOCS collides with docs.
  EXPECT_EQ(v()->CreateDirectory(u"\\DOCS", nullptr), 0) << "an existing name";
  EXPECT_EQ(v()->CreateDirectory(u"\\missing\\x", nullptr), 0);
  const uint32_t docs = FirstCluster(u"", u"docs");
  const uint32_t sub = FirstCluster(u"\\docs", u"sub");
  // Data clusters are numbered from 2, so a real directory can't have 0 or 1 here.
  ASSERT_GE(docs, 2u);
  EXPECT_EQ(DotCluster(docs, 0), docs);
  EXPECT_EQ(DotCluster(docs, 1), 0u) << "the root is cluster 0 in '..'";
  EXPECT_EQ(DotCluster(sub, 0), sub);
  EXPECT_EQ(DotCluster(sub, 1), docs);
  // Mounting again shows that the nested entry is found from the image itself and not from state
  // held by the first mount.
  auto again = testing::Remount(m);
  EXPECT_EQ(again.volume->GetFileAttributes(u"\\docs\\sub"), kAttrDirectory);
}

TEST_P(NamespaceTest, RemoveDirectoryOnlyWhenEmptyAndGivesItsClusterBack) {
  // Taken before the directory exists, so the final comparison covers both its cluster and the one
  // the 10-byte file used.
  const uint32_t before = Free();
  ASSERT_EQ(v()->CreateDirectory(u"\\d", nullptr), 1);
  ASSERT_TRUE(testing::WriteWholeFile(v(), u"\\d\\f.txt", Pattern(10, 1)));
  EXPECT_EQ(v()->RemoveDirectory(u"\\d"), 0);
  ASSERT_EQ(v()->DeleteFile(u"\\d\\f.txt"), 1);
  EXPECT_EQ(v()->RemoveDirectory(u"\\d"), 1);
  EXPECT_FALSE(Exists(u"\\d"));
  EXPECT_EQ(Free(), before);
  EXPECT_EQ(v()->RemoveDirectory(u"\\"), 0) << "the root stays";
}

TEST_P(NamespaceTest, MoveRenamesInPlaceAndMovesIntoADirectory) {
  const auto data = Pattern(5000, 2);
  ASSERT_TRUE(testing::WriteWholeFile(v(), u"\\a.txt", data));
  ASSERT_EQ(v()->CreateDirectory(u"\\sub", nullptr), 1);
  // The two paths differ only in case, which counts as moving a file onto itself and is refused.
  EXPECT_EQ(v()->MoveFile(u"\\a.txt", u"\\A.TXT"), 0) << "the same path";
  ASSERT_EQ(v()->MoveFile(u"\\a.txt", u"\\Long name b.txt"), 1);
  EXPECT_FALSE(Exists(u"\\a.txt"));
  EXPECT_EQ(Read(u"\\Long name b.txt"), data);
  // The target is an existing directory, so the file goes inside it and keeps its own name.
  ASSERT_EQ(v()->MoveFile(u"\\Long name b.txt", u"\\sub"), 1);
  EXPECT_EQ(Read(u"\\sub\\Long name b.txt"), data);
  ASSERT_TRUE(testing::WriteWholeFile(v(), u"\\c.txt", data));
  EXPECT_EQ(v()->MoveFile(u"\\c.txt", u"\\sub\\Long name b.txt"), 0) << "an existing file";
  // A refused move must leave the source readable and in place.
  EXPECT_EQ(Read(u"\\c.txt"), data);
}

TEST_P(NamespaceTest, MovedDirectoryKeepsItsClusterFollowsWithDotDotAndNeverGoesBelowItself) {
  ASSERT_EQ(v()->CreateDirectory(u"\\a", nullptr), 1);
  ASSERT_EQ(v()->CreateDirectory(u"\\a\\inner", nullptr), 1);
  ASSERT_EQ(v()->CreateDirectory(u"\\b", nullptr), 1);
  ASSERT_TRUE(testing::WriteWholeFile(v(), u"\\a\\inner\\f.bin", Pattern(3000, 3)));
  // Both targets lie below the directory being moved: first an existing folder, then a new name
  // inside it. Allowing either would cut the branch off from the root and make it its own
  // ancestor.
  EXPECT_EQ(v()->MoveFile(u"\\a", u"\\a\\inner"), 0);
  EXPECT_EQ(v()->MoveFile(u"\\a", u"\\a\\inner\\x"), 0);
  const uint32_t inner = FirstCluster(u"\\a", u"inner");
  const uint32_t b = FirstCluster(u"", u"b");
  // Counted after the refused moves and just before the good one, so the comparison covers that
  // single move.
  const uint32_t free = Free();
  ASSERT_EQ(v()->MoveFile(u"\\a\\inner", u"\\b"), 1);
  EXPECT_EQ(Free(), free) << "the cluster the new entry got goes back";
  EXPECT_EQ(FirstCluster(u"\\b", u"inner"), inner);
  // The directory keeps its cluster but has a new parent, so its ".." entry has to be rewritten
  // from the cluster of a to that of b.
  EXPECT_EQ(DotCluster(inner, 1), b);
  EXPECT_EQ(Read(u"\\b\\inner\\f.bin"), Pattern(3000, 3));
  EXPECT_FALSE(Exists(u"\\a\\inner"));
}

TEST_P(NamespaceTest, CopyFromHostPicksTheTargetName) {
  const auto data = Pattern(70000, 4);
  const std::string a = Host("a.txt", data);
  ASSERT_EQ(v()->CreateDirectory(u"\\docs", nullptr), 1);
  struct Case {
    std::u16string volumePath;
    std::u16string lands;
  };
  // All three paths end at the same file: a folder with a trailing backslash, a folder without
  // one, and a last part that doesn't exist. In the third case nothere.txt is dropped and the host
  // file's name is used.
  for (const Case& c : {Case{u"\\docs\\", u"\\docs\\a.txt"}, Case{u"\\docs", u"\\docs\\a.txt"},
                        Case{u"\\docs\\nothere.txt", u"\\docs\\a.txt"}}) {
    ASSERT_EQ(v()->CopyFromHost(a, c.volumePath, 0), 1) << Utf16ToUtf8(c.volumePath);
    EXPECT_EQ(Read(c.lands), data);
    // Each round has to start without the file; otherwise the next copy would be a replacement and
    // not a new entry.
    ASSERT_EQ(v()->DeleteFile(c.lands), 1);
  }
  ASSERT_TRUE(testing::WriteWholeFile(v(), u"\\docs\\b.txt", Pattern(100, 9)));
  // Only when the last part names an existing file does that name win: b.txt is overwritten and no
  // a.txt appears beside it.
  ASSERT_EQ(v()->CopyFromHost(a, u"\\docs\\b.txt", 0), 1);
  EXPECT_EQ(Read(u"\\docs\\b.txt"), data);
  EXPECT_FALSE(Exists(u"\\docs\\a.txt"));
}

TEST_P(NamespaceTest, ReplacingAFileFreesTheOldChainAndFailIfExistsLeavesItAlone) {
  const std::string a = Host("a.txt", Pattern(20000, 5));
  // No a.txt exists yet, so this copy lands as \old under the host name. The move on the next step
  // is what gives it the name a.txt.
  ASSERT_EQ(v()->CopyFromHost(Host("old", Pattern(9000, 6)), u"\\a.txt", 0), 1);
  ASSERT_EQ(v()->MoveFile(u"\\old", u"\\a.txt"), 1);
  const uint32_t free = Free();
  // The last argument is the fail-if-exists flag. With 1, the 9000 old bytes and the free count
  // must both stay as they were.
  EXPECT_EQ(v()->CopyFromHost(a, u"\\", 1), 0);
  EXPECT_EQ(Read(u"\\a.txt"), Pattern(9000, 6));
  EXPECT_EQ(Free(), free);
  ASSERT_EQ(v()->CopyFromHost(a, u"\\", 0), 1);
  EXPECT_EQ(Read(u"\\a.txt"), Pattern(20000, 5));
  const uint32_t bpc = v()->BytesPerCluster();
  // Sizes are rounded up to whole clusters. With 512-byte clusters the old file held 18 and the
  // new one needs 40, so free drops by 22; with 2048-byte clusters it goes from 5 to 10 and free
  // drops by 5.
  EXPECT_EQ(Free(), free + (9000 + bpc - 1) / bpc - (20000 + bpc - 1) / bpc);
  FsFindData found;
  FsFindHandle* find = v()->FindFirstFile(u"\\*", &found);
  int named = 0;
  // FindFirstFile has already filled in the first entry, so the body runs before the first
  // FindNextFile. A replacement must reuse the name, not add a second entry with it.
  do named += std::u16string(found.fileName) == u"a.txt";
  while (v()->FindNextFile(find, &found));
  v()->FindClose(find);
  EXPECT_EQ(named, 1);
}

TEST_P(NamespaceTest, EmptyHostFileMakesAnEntryWithoutClusters) {
  const uint32_t free = Free();
  ASSERT_EQ(v()->CopyFromHost(Host("empty", {}), u"\\", 1), 1);
  // Cluster 0 in a file's entry means that no chain is allocated, which is why the free count
  // stays the same.
  EXPECT_EQ(FirstCluster(u"", u"empty"), 0u);
  EXPECT_TRUE(Read(u"\\empty").empty());
  EXPECT_EQ(Free(), free);
}

// Counts its calls through the context pointer and returns 1, which makes the copy stop.
uint32_t StopAtOnce(uint64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, const char16_t*, void*, void* ctx) {
  ++*static_cast<int*>(ctx);
  return 1;
}

TEST_P(NamespaceTest, ProgressStopCommitsTheFirstChunkAndFails) {
  // Two full chunks of 655360 bytes and 11 more, so a copy that ignored the stop would call back
  // again and write a longer file.
  const auto data = Pattern(2 * 655360 + 11, 7);
  int calls = 0;
  FsCopyProgress block;
  block.callback = &StopAtOnce;
  block.context = &calls;
  EXPECT_EQ(v()->CopyFileFromHost(Host("big", data), u"\\", 1, &block), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(block.done, 655360u);
  // The stopped copy reports failure yet leaves a readable file, cut exactly at the end of the
  // first chunk.
  EXPECT_EQ(Read(u"\\big"), std::vector<uint8_t>(data.begin(), data.begin() + 655360));
}

TEST_P(NamespaceTest, OnlyRegularHostFilesBelowFourGiBAreCopiedIn) {
  const std::string fifo = tmp.File("fifo");
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
  // copy that opened it that way would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(v()->CopyFromHost(fifo, u"\\", 0), 0);
  const std::string real = Host("real", Pattern(10, 8));
  const std::string link = tmp.File("link");
  // The link points to a regular file that could be copied by itself, so the refusal is due to the
  // link.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(v()->CopyFromHost(link, u"\\", 0), 0);
  const std::string huge = tmp.File("huge");
  // 4 GiB is 2^32 bytes, one more than the 32-bit size field of a FAT entry can hold. truncate
  // makes the file sparse, so it takes almost no room on the host.
  ASSERT_EQ(testing::RunCommand("truncate -s 4G " + testing::Quote(huge)).exitCode, 0);
  const uint32_t free = Free();
  EXPECT_EQ(v()->CopyFromHost(huge, u"\\", 0), 0);
  EXPECT_EQ(Free(), free);
  EXPECT_FALSE(Exists(u"\\huge"));
  EXPECT_FALSE(Exists(u"\\fifo"));
  EXPECT_FALSE(Exists(u"\\link"));
}

TEST_P(NamespaceTest, CopyToHostWritesIntoAFolderWithTimesAndReadOnly) {
  const auto data = Pattern(700000, 10);
  const std::string src = Host("src.bin", data);
  // Sets access and modification time to the same even second before the copy, which carries the
  // time onto the volume and back out again.
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  // Mode 0444 has no write bit; on the volume this becomes the read-only attribute, and on the way
  // out it becomes a file without write bits again.
  ASSERT_EQ(::chmod(src.c_str(), 0444), 0);
  ASSERT_EQ(v()->CopyFromHost(src, u"\\", 0), 1);
  EXPECT_EQ(v()->GetFileAttributes(u"\\src.bin") & kAttrReadOnly, kAttrReadOnly);
  const std::string out = tmp.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(v()->CopyToHost(u"\\src.bin", out, 1), 1);
  EXPECT_EQ(testing::ReadHostFile(out + "/src.bin"), data);
  struct stat st {};
  ASSERT_EQ(::stat((out + "/src.bin").c_str(), &st), 0);
  EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtim.tv_sec) - 1500000000LL), 2) << "DOS times hold even seconds";
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(v()->CopyToHost(u"\\src.bin", out, 1), 0) << "fail-if-exists";
}

TEST_P(NamespaceTest, CopyToHostNeverWritesThroughAPlantedLink) {
  ASSERT_EQ(v()->CopyFromHost(Host("f.txt", Pattern(100, 11)), u"\\", 0), 1);
  const std::string victim = Host("victim", Pattern(50, 12));
  const std::string out = tmp.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (out + "/f.txt").c_str()), 0);
  // Replacing is allowed here, so the copy succeeds, but it must put a new file in place of the
  // link and leave the link's target unchanged.
  ASSERT_EQ(v()->CopyToHost(u"\\f.txt", out, 0), 1);
  EXPECT_EQ(testing::ReadHostFile(victim), Pattern(50, 12));
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report the regular file behind
  // it, hiding a link that was still there.
  ASSERT_EQ(::lstat((out + "/f.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_P(NamespaceTest, ManyFilesIntoOneFolderReadTheFolderOnce) {
  ASSERT_EQ(v()->CreateDirectory(u"\\many", nullptr), 1);
  std::vector<std::string> files;
  for (int i = 0; i < 400; ++i) files.push_back(Host("file number " + std::to_string(i) + ".txt", Pattern(100, i)));
  // Returns how many sectors the device read while copying files from up to, but not including,
  // to.
  auto copyRange = [&](int from, int to) {
    const uint64_t before = m.device->sectorsRead;
    for (int i = from; i < to; ++i) EXPECT_EQ(v()->CopyFromHost(files[size_t(i)], u"\\many\\", 1), 1) << i;
    return m.device->sectorsRead - before;
  };
  copyRange(0, 300);
  // Measured only after 300 files are in the folder, when reading it again would cost most. The
  // limit of 300 sectors for 100 files allows fewer than three reads per file on average.
  const uint64_t later = copyRange(300, 400);
  // Re-reading the folder would cost some 50 sectors per file here; the FSInfo sector costs one.
  EXPECT_LT(later, 300u) << "the folder of 300 files is not read again per file";
  EXPECT_EQ(Read(u"\\many\\file number 399.txt"), Pattern(100, 399));
}

// rm of paths that go from one folder to the other and back deletes as the same paths taken
// folder by folder do: each folder read once, the same bytes on the volume in the end.
TEST_P(NamespaceTest, DeletionsGoingBackAndForthBetweenTwoFoldersReadEachFolderOnce) {
  const int kFiles = 150;
  for (const char16_t* folder : {u"\\a", u"\\b"}) {
    ASSERT_EQ(v()->CreateDirectory(folder, nullptr), 1);
    for (int i = 0; i < kFiles; ++i)
      ASSERT_TRUE(testing::WriteWholeFile(v(), std::u16string(folder) + u"\\file number " + Utf8ToUtf16(std::to_string(i)),
                                          Pattern(10 + size_t(i), uint32_t(i))));
  }
  // Both runs mount these same bytes, so any difference between the final images comes from the
  // order of deletion.
  const std::vector<uint8_t> full = m.device->Memory();
  auto run = [&](bool alternate, uint64_t* sectorsRead) {
    MountedVolume w = testing::MountImage(full);
    const uint64_t before = w.device->sectorsRead;
    w.volume->BeginDeleteBatch();
    for (int i = 0; i < 2 * kFiles; ++i) {
      // With 150 files per folder, the sorted run takes a0 to a149 and then b0 to b149. The
      // alternating run takes a0, b0, a1, b1 and so on up to b149, so both delete the same 300
      // files.
      const int folder = alternate ? i % 2 : i / kFiles;
      const int file = alternate ? i / 2 : i % kFiles;
      EXPECT_EQ(w.volume->DeleteFile(std::u16string(folder == 0 ? u"\\a" : u"\\b") + u"\\file number " +
                                     Utf8ToUtf16(std::to_string(file))),
                1);
    }
    EXPECT_EQ(w.volume->EndDeleteBatch(), 1);
    *sectorsRead = w.device->sectorsRead - before;
    // The volume is destroyed before the memory is taken, so anything it writes on closing is part
    // of the compared image. The device stays valid after it.
    w.volume.reset();
    return w.device->Memory();
  };
  uint64_t sortedReads = 0, alternatingReads = 0;
  const std::vector<uint8_t> sorted = run(false, &sortedReads);
  const std::vector<uint8_t> alternating = run(true, &alternatingReads);
  EXPECT_EQ(alternatingReads, sortedReads);
  EXPECT_TRUE(alternating == sorted);
  MountedVolume after = testing::MountImage(alternating);
  FsFindData data;
  for (const char16_t* folder : {u"\\a\\*", u"\\b\\*"}) {
    FsFindHandle* find = after.volume->FindFirstFile(folder, &data);
    ASSERT_NE(find, InvalidFindHandle());
    int files = 0;
    // The "." and ".." entries carry the directory attribute and so are not counted as leftover
    // files.
    do files += (data.attributes & kAttrDirectory) == 0; while (after.volume->FindNextFile(find, &data));
    after.volume->FindClose(find);
    EXPECT_EQ(files, 0);
  }
}

// The values go to Shape through GetParam, and the lambda turns them into the test name suffixes
// Fat16 and Fat32.
INSTANTIATE_TEST_SUITE_P(Fat, NamespaceTest, ::testing::Values(16, 32),
                         [](const ::testing::TestParamInfo<int>& p) { return "Fat" + std::to_string(p.param); });

}  // namespace
}  // namespace kestrum
