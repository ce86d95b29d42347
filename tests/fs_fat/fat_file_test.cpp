// The file interface: dispositions, per-file markers, positions, transfers, searches.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::BuildFatFixture;
using testing::FatFixture;
using testing::FatFixtureShape;
using testing::MountImage;
using testing::Pattern;
using testing::RawEntry;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

// Each test drives the file interface through v on a freshly built and mounted FAT image, since
// gtest makes a new fixture object per test. Results are judged through the interface itself,
// through free-cluster differences, or by looking at the raw sectors in m.device. Some tests edit
// a copy of the image with raw directory entries and mount that instead, to get states the
// interface would not write by itself.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatFixtureShape shape;
    shape.sectorsPerCluster = 8;  // 4 KiB clusters
    shape.totalSectors = 40000;
    fixture = BuildFatFixture(shape);
    m = MountImage(fixture.image);
    ASSERT_TRUE(m.volume);
    // v only borrows the volume that m owns. A test that assigns a new mount to m must set v again
    // before using it, because the old volume is gone by then.
    v = m.volume.get();
  }
  // Callers compare two results and look at the difference, so the clusters the image already uses
  // when it is built do not matter.
  uint32_t FreeClusters() {
    uint32_t spc, bps, f, t;
    v->GetDiskFreeSpace(&spc, &bps, &f, &t);
    return f;
  }
  // Only the disposition varies between tests; the other arguments stay zero or null. A refused
  // open gives InvalidFileHandle(), and a handle that does open has to be closed by the caller,
  // since an open file blocks later opens and deletes.
  FsFileHandle* Open(const std::u16string& path, uint32_t disposition) {
    return v->CreateFile(path, 0, 0, nullptr, disposition, 0, nullptr);
  }
  FatFixture fixture;
  testing::MountedVolume m;
  CFileSystem* v = nullptr;
};

TEST_F(FileTest, DispositionsOpenCreateAndTruncateAsWin32Does) {
  const auto three = Pattern(3 * 4096, 1);
  ASSERT_TRUE(WriteWholeFile(v, u"\\f.bin", three));
  // Taken after f.bin is written, so its three clusters are already missing from this count.
  const uint32_t free0 = FreeClusters();
  struct Case {
    const char16_t* path;
    uint32_t disposition;
    bool opens;
    uint64_t sizeAfter;
  } cases[] = {{u"\\f.bin", kCreateNew, false, 0},        {u"\\f.bin", kOpenExisting, true, 3 * 4096},
               {u"\\f.bin", kOpenAlways, true, 3 * 4096}, {u"\\f.bin", kTruncateExisting, true, 3 * 4096},
               {u"\\g.bin", kOpenExisting, false, 0},     {u"\\g.bin", kTruncateExisting, false, 0},
               {u"\\g.bin", kOpenAlways, true, 0},        {u"\\h.bin", kCreateNew, true, 0},
               {u"\\f.bin", kCreateAlways, true, 0}};
  // The rows share one volume and depend on their order. g.bin has to be missing for its first two
  // rows before kOpenAlways creates it, and kCreateAlways on f.bin comes last because it drops the
  // content the earlier rows measure.
  for (const auto& c : cases) {
    FsFileHandle* file = Open(c.path, c.disposition);
    EXPECT_EQ(file != InvalidFileHandle(), c.opens) << int(c.disposition);
    if (file == InvalidFileHandle()) continue;
    EXPECT_EQ(file->size, c.sizeAfter) << int(c.disposition);
    v->CloseHandle(file);
  }
  // g.bin and h.bin were created empty and hold no cluster; had either taken one, the difference
  // would be less than 3.
  EXPECT_EQ(FreeClusters(), free0 + 3);  // CREATE_ALWAYS gave the three clusters back
  std::vector<uint8_t> back;
  ASSERT_TRUE(ReadWholeFile(v, u"\\f.bin", &back));
  EXPECT_TRUE(back.empty());
}

TEST_F(FileTest, AnOpenFileCannotBeOpenedAgainUnderAnyOfItsNames) {
  ASSERT_TRUE(WriteWholeFile(v, u"\\Read me.txt", Pattern(10, 2)));
  FsFileHandle* file = Open(u"\\Read me.txt", kOpenExisting);
  ASSERT_NE(file, InvalidFileHandle());
  // The exact name, another case, the short alias and a doubled backslash all lead to one
  // directory entry. The refusal must follow the file and not the text of the path, or two handles
  // could change the same entry.
  for (const char16_t* alias : {u"\\Read me.txt", u"\\READ ME.TXT", u"\\README~1.TXT", u"\\\\read me.txt"})
    EXPECT_EQ(Open(alias, kOpenExisting), InvalidFileHandle()) << "alias";
  // The open handle blocks deletion too, here through the short alias. The same file is deleted by
  // its long name at the end, once no handle is left.
  EXPECT_EQ(v->DeleteFile(u"\\readme~1.txt"), 0);
  v->CloseHandle(file);
  FsFileHandle* again = Open(u"\\README~1.TXT", kOpenExisting);
  ASSERT_NE(again, InvalidFileHandle());
  v->CloseHandle(again);
  EXPECT_EQ(v->DeleteFile(u"\\read me.txt"), 1);
}

// Names other systems store with a leading space open as they stand; only a new entry is trimmed.
TEST_F(FileTest, ANameThatBeginsWithASpaceOpens) {
  std::vector<FatEntryBytes> entries;
  {
    // The table is built on v, so this scope ends it before the mount it works on is replaced.
    CFdtTable table(v);
    ASSERT_TRUE(table.MakeEntries(u" lead.txt", true, &entries));
  }
  // The order from MakeEntries is kept slot by slot: on FAT the parts of a long name must stand
  // directly before their short entry, or the long name is lost.
  for (size_t i = 0; i < entries.size(); ++i) fixture.SetRootEntry(uint32_t(i), entries[i].data());
  m = MountImage(fixture.image);
  ASSERT_TRUE(m.volume);
  v = m.volume.get();
  FsFileHandle* file = Open(u"\\ lead.txt", kOpenExisting);
  ASSERT_NE(file, InvalidFileHandle());
  v->CloseHandle(file);
  EXPECT_EQ(Open(u"\\lead.txt", kOpenExisting), InvalidFileHandle());
  // Writing to it replaces its content instead of making a second file.
  ASSERT_TRUE(WriteWholeFile(v, u"\\ lead.txt", Pattern(100, 3)));
  std::vector<uint8_t> back;
  ASSERT_TRUE(ReadWholeFile(v, u"\\ lead.txt", &back));
  EXPECT_EQ(back, Pattern(100, 3));
  FsFindData data;
  FsFindHandle* find = v->FindFirstFile(u"\\*", &data);
  ASSERT_NE(find, InvalidFindHandle());
  // Counting is enough here. A write that trimmed the name would have added lead.txt beside the
  // old entry, and the count would be 2.
  int files = 0;
  do {
    if (!(data.attributes & kAttrDirectory)) ++files;
  } while (v->FindNextFile(find, &data));
  v->FindClose(find);
  EXPECT_EQ(files, 1);
  // A path with blanks around a name that exists without them still finds it.
  ASSERT_TRUE(WriteWholeFile(v, u"\\plain.txt", Pattern(10, 4)));
  ASSERT_TRUE(ReadWholeFile(v, u"\\plain.txt  ", &back));
}

TEST_F(FileTest, AMissingDirectoryFailsAndLeavesNoMarkerBehind) {
  EXPECT_EQ(Open(u"\\nodir\\a.txt", kCreateAlways), InvalidFileHandle());
  // Takes the device's present bytes, so the second half starts from the volume exactly as the
  // failed create left it.
  fixture.image = m.device->Memory();
  // The directory appears (written by another writer); the same path then opens.
  FatFixture f = fixture;
  // Attribute 0x10 makes the entry a directory and 100 is its first cluster. The end mark set in
  // the FAT next closes the chain after that one cluster; with a zero there the cluster would
  // count as free and could be handed to a.txt.
  f.SetRootEntry(0, RawEntry("NODIR      ", 0x10, 100, 0).data());
  f.SetFat(100, 0xFFFF);
  m = MountImage(f.image);
  v = m.volume.get();
  FsFileHandle* file = Open(u"\\nodir\\a.txt", kCreateAlways);
  ASSERT_NE(file, InvalidFileHandle());
  v->CloseHandle(file);
}

TEST_F(FileTest, SetFilePointerStaysWithinTheFile) {
  ASSERT_TRUE(WriteWholeFile(v, u"\\p.bin", Pattern(1000, 3)));
  FsFileHandle* file = Open(u"\\p.bin", kOpenExisting);
  ASSERT_NE(file, InvalidFileHandle());
  struct Case {
    int32_t low;
    bool withHigh;
    int32_t high;
    uint32_t method;
    uint32_t expect;
  } cases[] = {{40, false, 0, kFileBegin, 40},   {-100, false, 0, kFileCurrent, 0},  {-10, false, 0, kFileEnd, 990},
               {5000, false, 0, kFileBegin, 1000}, {0, true, 1, kFileBegin, 1000},   {-5, false, 0, kFileBegin, 0},
               {7, false, 0, kFileCurrent, 7},    {100, false, 0, 9, 7}};
  // All rows move one handle, so relative moves build on the row before. From 40, a move of -100
  // stops at 0; -10 from the end of 1000 bytes gives 990; 5000 stops at 1000. A high part of 1
  // means 4 GiB and also stops at 1000. The last row passes an unknown method, which leaves the
  // position at 7 and returns it.
  for (const auto& c : cases) {
    int32_t high = c.high;
    EXPECT_EQ(v->SetFilePointer(file, c.low, c.withHigh ? &high : nullptr, c.method), c.expect) << c.low;
    // The high half is written back as well. After the stop at 1000 the position fits in the low
    // half, so the 1 passed in must come back as 0.
    if (c.withHigh) {
      EXPECT_EQ(high, 0);
    }
  }
  v->CloseHandle(file);
}

TEST_F(FileTest, WritesOfEverySizeReadBackAndCostOnlyTheirClusters) {
  // The sizes sit just below, on and just above a sector and a cluster, then run over many
  // clusters, the last ending 7 bytes into a new one.
  const size_t sizes[] = {1, 511, 512, 513, 4095, 4096, 4097, 1 << 20, 3 * (1 << 20) + 7};
  int i = 0;
  for (size_t size : sizes) {
    for (int flag : {0, 1}) {
      // Nine sizes with two flags give 18 different names, from a to r. A repeated name would free
      // its old clusters and spoil the cost measured below.
      const std::u16string name = u"\\size" + std::u16string(1, static_cast<char16_t>(u'a' + i++)) + u".bin";
      const auto data = Pattern(size, static_cast<uint32_t>(size + flag));
      const uint32_t before = FreeClusters();
      ASSERT_TRUE(WriteWholeFile(v, name, data, kCreateAlways, 65536 + 3, flag)) << size;
      // Rounds up to whole clusters: 4096 bytes cost 1 and 4097 cost 2. The entry itself adds
      // nothing, as it goes into the root.
      EXPECT_EQ(before - FreeClusters(), (size + 4095) / 4096) << size;
      std::vector<uint8_t> back;
      ASSERT_TRUE(ReadWholeFile(v, name, &back));
      EXPECT_EQ(back, data) << size << " flag " << flag;
    }
  }
}

TEST_F(FileTest, AWriteInsideTheFileKeepsTheDataAroundIt) {
  auto data = Pattern(20000, 4);
  ASSERT_TRUE(WriteWholeFile(v, u"\\mid.bin", data));
  FsFileHandle* file = Open(u"\\mid.bin", kOpenExisting);
  ASSERT_NE(file, InvalidFileHandle());
  const auto patch = Pattern(100, 5);
  // Bytes 1000 to 1099 start and end in the middle of a sector, so what surrounds them in those
  // sectors has to be kept. The write at 4090 puts 6 bytes in the first cluster and 94 in the
  // second.
  v->SetFilePointer(file, 1000, nullptr, kFileBegin);
  uint32_t n = 0;
  ASSERT_EQ(v->WriteFile(file, patch.data(), 100, &n, nullptr, 1), 1);
  // And one across a sector and a cluster boundary.
  v->SetFilePointer(file, 4090, nullptr, kFileBegin);
  ASSERT_EQ(v->WriteFile(file, patch.data(), 100, &n, nullptr, 1), 1);
  v->CloseHandle(file);
  // The expected bytes get the same two patches. The ranges do not overlap, so their order makes
  // no difference.
  std::copy(patch.begin(), patch.end(), data.begin() + 1000);
  std::copy(patch.begin(), patch.end(), data.begin() + 4090);
  std::vector<uint8_t> back;
  ASSERT_TRUE(ReadWholeFile(v, u"\\mid.bin", &back));
  EXPECT_EQ(back, data);
}

TEST_F(FileTest, AHandleSeesItsOwnWrites) {
  FsFileHandle* file = Open(u"\\own.bin", kCreateAlways);
  ASSERT_NE(file, InvalidFileHandle());
  const auto data = Pattern(10000, 6);
  uint32_t n = 0;
  ASSERT_EQ(v->WriteFile(file, data.data(), 10000, &n, nullptr, 1), 1);
  EXPECT_EQ(v->SetFilePointer(file, 5000, nullptr, kFileBegin), 5000u);
  std::vector<uint8_t> back(20000);
  ASSERT_EQ(v->ReadFile(file, back.data(), 20000, &n, nullptr), 1);
  EXPECT_EQ(n, 5000u);  // the bytes left, no more
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 5000, data.begin() + 5000));
  // The handle now stands at the end. A read there succeeds with a count of 0, whereas the write
  // of zero bytes below returns 0.
  ASSERT_EQ(v->ReadFile(file, back.data(), 20000, &n, nullptr), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(v->WriteFile(file, data.data(), 0, &n, nullptr, 1), 0);
  v->CloseHandle(file);
}

// A new file appears on the volume with its data: until the close there is no entry at all, so a
// drive pulled before leaves no empty or partial file.
TEST_F(FileTest, WithoutTheFlushFlagTheEntryWaitsForTheFatUntilClose) {
  // The name fits 8.3 in upper case, so it needs no long-name entries and its short entry lands in
  // the first root slot, where the raw checks look.
  FsFileHandle* file = Open(u"\\LATE.BIN", kCreateAlways);
  ASSERT_NE(file, InvalidFileHandle());
  const auto data = Pattern(8192, 7);
  uint32_t n = 0;
  ASSERT_EQ(v->WriteFile(file, data.data(), 8192, &n, nullptr, 0), 1);
  // Points into the device's own memory, so the same pointer shows the slot both before and after
  // the close.
  const uint8_t* entry = m.device->Memory().data() + size_t{fixture.rootStart} * 512;
  EXPECT_EQ(entry[0], 0);  // no entry yet
  EXPECT_EQ(v->GetFileAttributes(u"\\LATE.BIN"), kInvalidFileAttributes);
  ASSERT_EQ(v->CloseHandle(file), 1);
  ASSERT_EQ(std::memcmp(entry, "LATE    BIN", 11), 0);
  // The first cluster is the little-endian pair at offsets 26 and 27, and the size begins at 28.
  // Its low two bytes are enough for 8192.
  EXPECT_NE(entry[26] | entry[27] << 8, 0);
  EXPECT_EQ(entry[28] | entry[29] << 8, 8192);
  // The copy borrows GetFat to read the device's current FAT. A zero there would mean the entry
  // points at a cluster still marked free.
  FatFixture now = fixture;
  now.image = m.device->Memory();
  EXPECT_NE(now.GetFat(entry[26] | entry[27] << 8), 0u);
}

TEST_F(FileTest, SearchesListEntriesButNeverTheLabel) {
  FatFixture f = fixture;
  f.SetRootEntry(0, RawEntry("A       TXT", 0x20, 0, 0).data());
  f.SetRootEntry(1, RawEntry("MY LABEL   ", 0x08, 0, 0).data());  // a label that is not first
  f.SetRootEntry(2, RawEntry("SUB        ", 0x10, 50, 0).data());
  f.SetFat(50, 0xFFFF);
  // A subdirectory on disk starts with its two dot entries: the first points to the directory's
  // own cluster, 50, and the second uses 0, which stands for the root.
  std::memcpy(f.Cluster(50), RawEntry(".          ", 0x10, 50, 0).data(), 32);
  std::memcpy(f.Cluster(50) + 32, RawEntry("..         ", 0x10, 0, 0).data(), 32);
  m = MountImage(f.image);
  v = m.volume.get();
  std::vector<std::u16string> names;
  FsFindData data;
  FsFindHandle* find = v->FindFirstFile(u"\\*", &data);
  ASSERT_NE(find, InvalidFindHandle());
  do names.push_back(data.fileName);
  while (v->FindNextFile(find, &data));
  v->FindClose(find);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.TXT", u"SUB"}));
  names.clear();
  find = v->FindFirstFile(u"\\SUB\\*", &data);
  ASSERT_NE(find, InvalidFindHandle());
  do names.push_back(data.fileName);
  while (v->FindNextFile(find, &data));
  v->FindClose(find);
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u".."}));
  EXPECT_EQ(v->GetFileAttributes(u"\\SUB"), kAttrDirectory);
  // Neither a directory nor the label opens as a file, although both names are present in the
  // root.
  EXPECT_EQ(v->CreateFile(u"\\SUB", 0, 0, nullptr, kOpenExisting, 0, nullptr), InvalidFileHandle());
  EXPECT_EQ(v->CreateFile(u"\\MY LABEL", 0, 0, nullptr, kOpenExisting, 0, nullptr), InvalidFileHandle());
}

// Another writer can leave one name twice in a folder: the first is found, and once it is
// deleted the second, then none.
TEST_F(FileTest, ANameTwiceInAFolderIsFoundInTheFolderOrder) {
  FatFixture f = fixture;
  f.SetRootEntry(0, RawEntry("DUP     TXT", 0x20, 0, 1).data());
  f.SetRootEntry(1, RawEntry("OTHER   TXT", 0x20, 0, 5).data());
  f.SetRootEntry(2, RawEntry("DUP     TXT", 0x20, 0, 2).data());
  m = MountImage(f.image);
  v = m.volume.get();
  FsFileAttributeData info;
  // The sizes 1 and 2 tell the two DUP entries apart. OTHER lies between them and must still have
  // size 5 at the end, which shows that each deletion took only its own slot.
  for (uint32_t size : {1u, 2u}) {
    ASSERT_EQ(v->GetFileAttributesEx(u"\\dup.txt", 0, &info), 1) << size;
    EXPECT_EQ(info.sizeLow, size);
    ASSERT_EQ(v->DeleteFile(u"\\Dup.Txt"), 1) << size;
  }
  EXPECT_EQ(v->GetFileAttributesEx(u"\\DUP.TXT", 0, &info), 0);
  EXPECT_EQ(v->DeleteFile(u"\\DUP.TXT"), 0);
  ASSERT_EQ(v->GetFileAttributesEx(u"\\other.txt", 0, &info), 1);
  EXPECT_EQ(info.sizeLow, 5u);
}

TEST_F(FileTest, AnEmptyRootAnswersWithDot) {
  FsFindData data;
  // A FAT root has no dot entries on disk, so the search makes up one "." with the directory
  // attribute and then ends.
  FsFindHandle* find = v->FindFirstFile(u"\\*", &data);
  ASSERT_NE(find, InvalidFindHandle());
  EXPECT_EQ(std::u16string(data.fileName), u".");
  EXPECT_EQ(data.attributes, kAttrDirectory);
  EXPECT_EQ(v->FindNextFile(find, &data), 0);
  v->FindClose(find);
}

TEST_F(FileTest, AttributesChangeButNeverTheKind) {
  ASSERT_TRUE(WriteWholeFile(v, u"\\attr.txt", Pattern(10, 8)));
  // The directory bit and 0x80 are asked for but must not be stored. With the directory bit set,
  // the file's data would be read as directory entries.
  ASSERT_EQ(v->SetFileAttributes(u"\\attr.txt", kAttrReadOnly | kAttrHidden | kAttrDirectory | 0x80), 1);
  EXPECT_EQ(v->GetFileAttributes(u"\\attr.txt"), kAttrReadOnly | kAttrHidden);
  FsFileAttributeData info;
  ASSERT_EQ(v->GetFileAttributesEx(u"\\attr.txt", 0, &info), 1);
  EXPECT_EQ(info.sizeLow, 10u);
  EXPECT_NE(info.lastWriteTime.Ticks(), 0u);
  EXPECT_EQ(v->GetFileAttributes(u"\\none.txt"), kInvalidFileAttributes);
}

TEST_F(FileTest, TwoOpenFilesInOneFolderKeepEachOthersEntries) {
  // A holds one table of the root; B's entry lands in the same sector through another table.
  FsFileHandle* a = Open(u"\\first file.bin", kCreateAlways);
  ASSERT_NE(a, InvalidFileHandle());
  FsFileHandle* b = Open(u"\\second file.bin", kCreateAlways);
  ASSERT_NE(b, InvalidFileHandle());
  const auto da = Pattern(5000, 10), db = Pattern(7000, 11);
  uint32_t n = 0;
  // b is written and closed while a is still open. If a then wrote back a copy of the shared
  // sector taken earlier, b's entry would be lost.
  ASSERT_EQ(v->WriteFile(b, db.data(), 7000, &n, nullptr, 1), 1);
  ASSERT_EQ(v->WriteFile(a, da.data(), 5000, &n, nullptr, 1), 1);
  v->CloseHandle(b);
  v->CloseHandle(a);
  ASSERT_TRUE(WriteWholeFile(v, u"\\third.bin", Pattern(100, 12)));  // through whatever table is kept
  ASSERT_EQ(v->DeleteFile(u"\\third.bin"), 1);
  // Reads through a new mount, so the result comes from the device and not from tables the first
  // volume keeps in memory.
  auto fresh = testing::Remount(m);
  std::vector<uint8_t> back;
  ASSERT_TRUE(ReadWholeFile(fresh.volume.get(), u"\\first file.bin", &back));
  EXPECT_EQ(back, da);
  ASSERT_TRUE(ReadWholeFile(fresh.volume.get(), u"\\second file.bin", &back));
  EXPECT_EQ(back, db);
  EXPECT_EQ(fresh.volume->GetFileAttributes(u"\\third.bin"), kInvalidFileAttributes);
}

TEST_F(FileTest, TheTailFieldIsTheDeviceSectorOfTheLastRead) {
  ASSERT_TRUE(WriteWholeFile(v, u"\\tail.bin", Pattern(3 * 4096, 9)));
  FsFileHandle* file = Open(u"\\tail.bin", kOpenExisting);
  ASSERT_NE(file, InvalidFileHandle());
  uint32_t first = 0;
  // Chain positions count from 0, so 1 is the file's second cluster. Offset 4096 + 1024 lies two
  // sectors into it, hence the + 2 below.
  ASSERT_TRUE(file->clusterTable->GetCluster(1, &first));
  v->SetFilePointer(file, 4096 + 1024, nullptr, kFileBegin);
  uint8_t sector[512];
  uint32_t n = 0;
  ASSERT_EQ(v->ReadFile(file, sector, 512, &n, nullptr), 1);
  EXPECT_EQ(v->GetTailField(), v->ClusterToSector(first) + 2);
  EXPECT_EQ(std::memcmp(sector, m.device->Memory().data() + size_t{v->GetTailField()} * 512, 512), 0);
  v->CloseHandle(file);
}

}  // namespace
}  // namespace kestrum
