// Geometry, the FAT, cluster chains, allocation and what a failed or interrupted write leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::BuildFatFixture;
using testing::FatFixture;
using testing::FatFixtureShape;
using testing::MountImage;
using testing::Pattern;
using testing::RawEntry;

struct GeometryCase {
  int bits;
  uint32_t total;
  uint32_t spc;
  uint32_t rootEntries;
  bool total16;
  int32_t expectType;  // 0: refused
  uint32_t fatSize = 0;
  uint32_t clusters = 0;  // the count the case is about (0: whatever the layout gives)
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
  *os << "FAT" << c.bits << " " << c.total << " sectors";
}

class GeometryTable : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTable, CountsClustersAsTheFatSpecificationDoes) {
  const GeometryCase& c = GetParam();
  FatFixtureShape shape;
  shape.bits = c.bits;
  shape.totalSectors = c.total;
  shape.sectorsPerCluster = c.spc;
  shape.rootEntries = c.rootEntries;
  shape.total16 = c.total16;
  shape.fatSize = c.fatSize;
  if (c.bits == 32) shape.reservedSectors = 32;
  FatFixture f = BuildFatFixture(shape);
  if (c.clusters != 0) {
    ASSERT_EQ(f.clusterCount, c.clusters);
  }
  auto m = MountImage(f.image);
  if (c.expectType == 0) {
    EXPECT_FALSE(m.volume) << f.clusterCount << " clusters";
    return;
  }
  ASSERT_TRUE(m.volume) << "status " << m.status;
  EXPECT_EQ(m.volume->TypeCode(), c.expectType);
  EXPECT_EQ(m.volume->ClusterCount(), f.clusterCount);
  EXPECT_EQ(m.volume->GetDataStartSector(), f.dataStart);
  EXPECT_EQ(m.volume->GetRootDirSector(), f.rootStart);
  uint32_t spc, bps, freeClusters, total;
  ASSERT_EQ(m.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total), 1);
  EXPECT_EQ(total, f.clusterCount);
  EXPECT_EQ(freeClusters, f.clusterCount - (c.bits == 32 ? 1 : 0));  // FAT32: the root's cluster
}

// With one sector per cluster, 1 reserved sector, 2 FATs and 512 root entries (32 sectors).
constexpr uint32_t Fat12Total(uint32_t clusters) { return clusters + 1 + 2 * 12 + 32; }
constexpr uint32_t Fat16Total(uint32_t clusters, uint32_t fatSize) { return clusters + 1 + 2 * fatSize + 32; }

INSTANTIATE_TEST_SUITE_P(
    Engine, GeometryTable,
    ::testing::Values(GeometryCase{12, 2880, 1, 224, true, kFsTypeFat12},  // a 1.44 MB floppy
                      GeometryCase{12, Fat12Total(4084), 1, 512, true, kFsTypeFat12, 12, 4084},
                      GeometryCase{16, Fat16Total(4085, 16), 1, 512, true, kFsTypeFat16, 16, 4085},
                      GeometryCase{16, Fat16Total(65524, 256), 1, 512, false, kFsTypeFat16, 256, 65524},
                      // 65525 clusters in a FAT16 layout: no FAT16 and no FAT32 either
                      GeometryCase{16, Fat16Total(65525, 256), 1, 512, false, 0, 256, 65525},
                      GeometryCase{16, 200000, 4, 512, false, kFsTypeFat16},  // 16-bit total field 0
                      GeometryCase{16, 300000, 8, 4096, false, kFsTypeFat16},  // a large fixed root
                      GeometryCase{32, 65525 + 32 + 2 * 512, 1, 0, false, kFsTypeFat32, 512, 65525},
                      GeometryCase{32, 4000, 1, 0, false, kFsTypeFat32}));  // the FAT32 layout decides

TEST(FatTable, Fat12EntryAcrossASectorBoundaryReachesBothSectorsAndBothFats) {
  FatFixtureShape shape;
  shape.bits = 12;
  shape.totalSectors = 2000;
  shape.sectorsPerCluster = 1;
  FatFixture f = BuildFatFixture(shape);
  for (uint32_t c = 2; c <= 340; ++c) f.SetFat(c, 0xFFF);  // 341 is the first free cluster
  auto m = MountImage(f.image);
  ASSERT_TRUE(m.volume);
  ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\A.BIN", Pattern(512, 1)));
  FatFixture after = f;
  after.image = m.device->Memory();
  EXPECT_EQ(after.GetFat(341), 0xFFFu);
  // Cluster 341's 12 bits are the last byte of FAT sector 0 and the first of sector 1, in both FATs.
  const uint8_t* fat1 = after.Sector(after.fatStart);
  const uint8_t* fat2 = after.Sector(after.fatStart + after.fatSize);
  EXPECT_EQ(std::memcmp(fat1, fat2, size_t{after.fatSize} * 512), 0);
  EXPECT_EQ(fat1[511] & 0xF0, 0xF0);
  EXPECT_EQ(fat1[512], 0xFF);
}

struct HostileCase {
  const char* what;
  uint32_t firstCluster;
  uint32_t size;
  void (*links)(FatFixture&);
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class HostileChains : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileChains, AreRefusedWithTheStatusWordNeverFollowed) {
  const HostileCase& c = GetParam();
  FatFixture f = BuildFatFixture({});
  f.SetRootEntry(0, RawEntry("BAD     BIN", 0x20, c.firstCluster, c.size).data());
  c.links(f);
  auto m = MountImage(f.image);
  ASSERT_TRUE(m.volume);
  std::vector<uint8_t> data;
  EXPECT_FALSE(testing::ReadWholeFile(m.volume.get(), u"\\BAD.BIN", &data)) << c.what;
  EXPECT_EQ(m.volume->Status(), kFsStatusCorrupt) << c.what;
  // Writing never goes through a broken chain either, and deleting never frees past it.
  EXPECT_FALSE(testing::WriteWholeFile(m.volume.get(), u"\\BAD.BIN", Pattern(5000, 2), kOpenExisting)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, HostileChains,
    ::testing::Values(
        HostileCase{"a loop of two", 5, 10000, [](FatFixture& f) { f.SetFat(5, 6); f.SetFat(6, 5); }},
        HostileCase{"a cluster linked to itself", 5, 10000, [](FatFixture& f) { f.SetFat(5, 5); }},
        HostileCase{"a link to cluster 1", 5, 10000, [](FatFixture& f) { f.SetFat(5, 1); }},
        HostileCase{"a link to a free cluster", 5, 10000, [](FatFixture& f) { f.SetFat(5, 0); }},
        HostileCase{"a link past the last cluster", 5, 10000, [](FatFixture& f) { f.SetFat(5, 0xFF00); }},
        HostileCase{"a first cluster past the end", 0xFFF0, 100, [](FatFixture&) {}},
        HostileCase{"a first cluster of 1", 1, 100, [](FatFixture&) {}},
        HostileCase{"a size beyond the chain", 5, 100000, [](FatFixture& f) { f.SetFat(5, 0xFFFF); }},
        HostileCase{"data without clusters", 0, 100, [](FatFixture&) {}}));

TEST(FatTable, FreedClustersAreCountedAndFoundAgainInTheSameMount) {
  for (int bits : {12, 16, 32}) {
    FatFixtureShape shape;
    shape.bits = bits;
    shape.totalSectors = bits == 32 ? 70000 : 3000;
    shape.sectorsPerCluster = 1;
    if (bits == 32) shape.reservedSectors = 32;
    if (bits != 32) shape.rootEntries = 64;
    FatFixture f = BuildFatFixture(shape);
    auto m = MountImage(f.image);
    ASSERT_TRUE(m.volume) << bits;
    uint32_t spc, bps, free0, total;
    m.volume->GetDiskFreeSpace(&spc, &bps, &free0, &total);
    const auto half = Pattern(size_t{free0 / 2} * 512, 3);
    ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\first.bin", half)) << bits;
    ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\second.bin", Pattern(size_t{free0 / 4} * 512, 4)));
    ASSERT_EQ(m.volume->DeleteFile(u"\\first.bin"), 1);
    uint32_t free1;
    m.volume->GetDiskFreeSpace(&spc, &bps, &free1, &total);
    EXPECT_EQ(free1, free0 - free0 / 4) << bits;
    // The clusters below the last allocation are found again.
    ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\third.bin", half)) << bits;
    std::vector<uint8_t> back;
    ASSERT_TRUE(testing::ReadWholeFile(m.volume.get(), u"\\third.bin", &back));
    EXPECT_EQ(back, half);
  }
}

TEST(FatTable, AFullVolumeRefusesTheWriteAndKeepsItsFat) {
  FatFixtureShape shape;
  shape.totalSectors = 4400;
  shape.sectorsPerCluster = 1;
  shape.bits = 16;
  FatFixture f = BuildFatFixture(shape);
  auto m = MountImage(f.image);
  ASSERT_TRUE(m.volume);
  uint32_t spc, bps, freeClusters, total;
  m.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total);
  ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\fill.bin", Pattern(size_t{freeClusters - 2} * 512, 5)));
  const std::vector<uint8_t> before = m.device->Memory();
  FsFileHandle* file = m.volume->CreateFile(u"\\more.bin", 0, 0, nullptr, kCreateAlways, 0, nullptr);
  ASSERT_NE(file, InvalidFileHandle());
  const auto big = Pattern(5 * 512, 6);
  uint32_t written = 1;
  EXPECT_EQ(m.volume->WriteFile(file, big.data(), static_cast<uint32_t>(big.size()), &written, nullptr, 1), 0);
  EXPECT_EQ(written, 0u);
  m.volume->CloseHandle(file);
  uint32_t after;
  m.volume->GetDiskFreeSpace(&spc, &bps, &after, &total);
  EXPECT_EQ(after, 2u);
  // Only the new, empty entry reached the volume: the FAT on it is as before.
  FatFixture now = f;
  now.image = m.device->Memory();
  EXPECT_EQ(std::memcmp(now.Sector(f.fatStart), before.data() + size_t{f.fatStart} * 512, size_t{f.fatSize} * 1024), 0);
}

// Every file's chain on the volume must be whole and no cluster may belong to two files.
void ExpectConsistent(const std::vector<uint8_t>& image, const std::string& context) {
  auto m = MountImage(image);
  ASSERT_TRUE(m.volume) << context;
  CFat16* fat = m.fat();
  FsFindData data;
  FsFindHandle* find = m.volume->FindFirstFile(u"\\*", &data);
  ASSERT_NE(find, InvalidFindHandle()) << context;
  std::set<uint32_t> owned;
  do {
    if (data.fileName[0] == u'.' && data.fileName[1] == 0) continue;
    std::u16string name = data.fileName;
    CFdtTable table(m.volume.get());
    ASSERT_TRUE(table.OpenPath(u"", 0));
    CFdtItem* item = table.FindItem(name);
    ASSERT_NE(item, nullptr) << context;
    if (item->GetFirstCluster() == 0) {
      EXPECT_EQ(item->GetFileSize(), 0u) << context;
      continue;
    }
    std::vector<uint32_t> chain;
    ASSERT_TRUE(fat->GetClusterChain(item->GetFirstCluster(), chain, 0)) << context;
    EXPECT_GE(uint64_t{chain.size()} * fat->BytesPerCluster(), item->GetFileSize()) << context;
    for (uint32_t c : chain) EXPECT_TRUE(owned.insert(c).second) << context << ": cluster " << c << " shared";
  } while (m.volume->FindNextFile(find, &data));
  m.volume->FindClose(find);
}

TEST(WriteOrder, APulledDriveNeverLeavesTwoFilesSharingClusters) {
  // One sequence of changes; the drive goes away at each write in turn.
  auto run = [](CFileSystem* v) {
    testing::WriteWholeFile(v, u"\\keep.bin", Pattern(9000, 7));
    testing::WriteWholeFile(v, u"\\a long name.bin", Pattern(30000, 8), kCreateAlways, 4096, 0);
    testing::WriteWholeFile(v, u"\\keep.bin", Pattern(3000, 9));  // replaced
    v->DeleteFile(u"\\a long name.bin");
    testing::WriteWholeFile(v, u"\\late.bin", Pattern(40000, 10), kCreateAlways, 8192, 1);
  };
  FatFixtureShape shape;
  shape.totalSectors = 6000;
  shape.sectorsPerCluster = 1;
  FatFixture f = BuildFatFixture(shape);
  uint64_t totalWrites = 0;
  {
    auto m = MountImage(f.image);
    run(m.volume.get());
    totalWrites = m.device->writes;
    ExpectConsistent(m.device->Memory(), "no failure");
  }
  ASSERT_GT(totalWrites, 10u);
  for (uint64_t n = 1; n <= totalWrites; ++n) {
    auto m = MountImage(f.image);
    m.device->FailTransfer(ImageSectorDevice::FailOn::kWrite, n, true);
    run(m.volume.get());
    m.volume.reset();
    ExpectConsistent(m.device->Memory(), "pulled at write " + std::to_string(n));
  }
}

TEST(WriteOrder, AFailedWriteUndoesItsFatChanges) {
  FatFixture f = BuildFatFixture({});
  auto m = MountImage(f.image);
  ASSERT_TRUE(m.volume);
  uint32_t spc, bps, free0, total;
  m.volume->GetDiskFreeSpace(&spc, &bps, &free0, &total);
  FsFileHandle* file = m.volume->CreateFile(u"\\x.bin", 0, 0, nullptr, kCreateAlways, 0, nullptr);
  ASSERT_NE(file, InvalidFileHandle());
  const auto data = Pattern(65536, 11);
  m.device->FailTransfer(ImageSectorDevice::FailOn::kWrite, 1);  // the data write
  uint32_t written = 0;
  EXPECT_EQ(m.volume->WriteFile(file, data.data(), 65536, &written, nullptr, 1), 0);
  uint32_t free1;
  m.volume->GetDiskFreeSpace(&spc, &bps, &free1, &total);
  EXPECT_EQ(free1, free0);
  // The handle a write of which failed writes no more, and puts nothing on the volume.
  EXPECT_EQ(m.volume->WriteFile(file, data.data(), 65536, &written, nullptr, 1), 0);
  EXPECT_EQ(m.volume->CloseHandle(file), 0);
  EXPECT_EQ(m.volume->GetFileAttributes(u"\\x.bin"), kInvalidFileAttributes);
  // A new handle starts from a clean chain.
  file = m.volume->CreateFile(u"\\x.bin", 0, 0, nullptr, kCreateAlways, 0, nullptr);
  ASSERT_NE(file, InvalidFileHandle());
  ASSERT_EQ(m.volume->WriteFile(file, data.data(), 65536, &written, nullptr, 1), 1);
  m.volume->CloseHandle(file);
  std::vector<uint8_t> back;
  ASSERT_TRUE(testing::ReadWholeFile(m.volume.get(), u"\\x.bin", &back));
  EXPECT_EQ(back, data);
  m.volume->GetDiskFreeSpace(&spc, &bps, &free1, &total);
  EXPECT_EQ(free1, free0 - 65536 / (spc * bps));
}

// A file's end that lets go of a cluster it linked to: an append to an opened file whose FAT
// reached the volume and whose entry did not, taken back at the close. The cluster taken lies in
// a FAT sector before the file's last one, so written in the FAT's order the free mark would go
// first; a drive pulled at any write of the close must never leave the file's last cluster
// linking to a free one, in either FAT copy.
TEST(WriteOrder, AnEndThatLetsGoOfAClusterIsWrittenBeforeThatClusterIsFree) {
  const struct {
    int bits;
    uint32_t totalSectors;
    uint32_t reserved;
  } kinds[] = {{12, 3000, 1}, {16, 8192, 1}, {32, 70000, 32}};
  constexpr uint32_t kLast = 2000;  // in a later FAT sector than the low clusters, in every width
  for (const auto& kind : kinds) {
    FatFixtureShape shape;
    shape.bits = kind.bits;
    shape.totalSectors = kind.totalSectors;
    shape.sectorsPerCluster = 1;
    shape.reservedSectors = kind.reserved;
    FatFixture f = BuildFatFixture(shape);
    const uint32_t end = kind.bits == 12 ? 0xFFF : kind.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    f.SetFat(kLast, end);
    f.SetRootEntry(0, RawEntry("A       BIN", 0x20, kLast, 512).data());
    const uint32_t last = f.clusterCount + 1;
    // Every in-use entry of both copies links to a cluster in use.
    auto linksToFree = [&](const std::vector<uint8_t>& image) -> std::string {
      for (uint32_t copy = 0; copy < f.numberOfFats; ++copy) {
        FatFixture view = f;
        view.image = image;
        view.fatStart = f.fatStart + copy * f.fatSize;
        for (uint32_t c = 2; c <= last; ++c) {
          const uint32_t to = view.GetFat(c) & 0x0FFFFFFF;
          if (to >= 2 && to <= last && view.GetFat(to) == 0)
            return "copy " + std::to_string(copy + 1) + ": " + std::to_string(c) + " links to free " + std::to_string(to);
        }
      }
      return "";
    };
    const auto more = Pattern(512, 5);
    int linkedThenFailed = 0;
    for (uint64_t k = 1; k <= 6; ++k) {
      for (uint64_t j = 1; j <= 6; ++j) {
        const std::string where = "FAT" + std::to_string(kind.bits) + ", write " + std::to_string(k) +
                                  " of the append failing, the drive pulled at write " + std::to_string(j) + " of the close";
        auto m = MountImage(f.image);
        ASSERT_TRUE(m.volume) << where;
        FsFileHandle* file = m.volume->CreateFile(u"\\A.BIN", 0, 0, nullptr, kOpenExisting, 0, nullptr);
        ASSERT_NE(file, InvalidFileHandle()) << where;
        m.volume->SetFilePointer(file, 0, nullptr, kFileEnd);
        m.device->FailTransfer(ImageSectorDevice::FailOn::kWrite, k);
        uint32_t written = 0;
        const bool appended = m.volume->WriteFile(file, more.data(), 512, &written, nullptr, 1) != 0;
        // The case the close must order: the link on the volume, the append failed after it.
        FatFixture onVolume = f;
        onVolume.image = m.device->Memory();
        if (!appended && (onVolume.GetFat(kLast) & 0x0FFFFFFF) != end) ++linkedThenFailed;
        m.device->FailTransfer(ImageSectorDevice::FailOn::kWrite, j, true);
        m.volume->CloseHandle(file);
        m.volume.reset();
        const std::string problem = linksToFree(m.device->Memory());
        EXPECT_EQ(problem, "") << where;
      }
    }
    EXPECT_GT(linkedThenFailed, 0) << "FAT" << kind.bits << ": no append failed after its link reached the volume";
  }
}

// A FAT32 volume of one-sector clusters whose FAT has 547 sectors, five pieces of 128.
FatFixtureShape Fat32Of70000Sectors() {
  FatFixtureShape shape;
  shape.bits = 32;
  shape.totalSectors = 70000;
  shape.sectorsPerCluster = 1;
  shape.reservedSectors = 32;
  return shape;
}

TEST(FatTable, Fat32FsInfoFollowsTheFreeCount) {
  FatFixture f = BuildFatFixture(Fat32Of70000Sectors());
  auto m = MountImage(f.image);
  ASSERT_TRUE(m.volume);
  ASSERT_TRUE(testing::WriteWholeFile(m.volume.get(), u"\\f.bin", Pattern(10 * 512, 12)));
  uint32_t spc, bps, freeClusters, total;
  m.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total);
  const uint8_t* info = m.device->Memory().data() + 512;
  const uint32_t stored = info[488] | info[489] << 8 | info[490] << 16 | static_cast<uint32_t>(info[491]) << 24;
  EXPECT_EQ(stored, freeClusters);
  EXPECT_EQ(freeClusters, f.clusterCount - 1 - 10);
}

// The root in cluster 2, B.BIN in clusters 3 and 16384 (the first of the second FAT piece), C.BIN
// in cluster 40000 (the third).
FatFixture PiecedFat32() {
  FatFixture f = BuildFatFixture(Fat32Of70000Sectors());
  f.SetFat(3, 16384);
  f.SetFat(16384, 0x0FFFFFFF);
  f.SetFat(40000, 0x0FFFFFFF);
  f.SetRootEntry(0, RawEntry("B       BIN", 0x20, 3, 1024).data());
  f.SetRootEntry(1, RawEntry("C       BIN", 0x20, 40000, 100).data());
  std::memcpy(f.Cluster(3), Pattern(512, 21).data(), 512);
  std::memcpy(f.Cluster(16384), Pattern(512, 22).data(), 512);
  std::memcpy(f.Cluster(40000), Pattern(100, 23).data(), 100);
  return f;
}

uint32_t StoredFsInfoFree(const std::vector<uint8_t>& image) {
  const uint8_t* info = image.data() + 512;
  return info[488] | info[489] << 8 | info[490] << 16 | static_cast<uint32_t>(info[491]) << 24;
}

void SetStoredFsInfoFree(FatFixture& f, uint32_t free) {
  uint8_t* info = f.Sector(1);
  for (int i = 0; i < 4; ++i) info[488 + i] = static_cast<uint8_t>(free >> (8 * i));
}

TEST(FatOnDemand, ADeleteReadsOnlyTheFatItReachesAndKeepsTheFsInfoCount) {
  struct Case {
    const char* what;
    int64_t stored;  // FSInfo's count at the mount, relative to the true one; INT64_MIN: none
    bool readsWholeFat;
  };
  const Case cases[] = {
      {"a true count", 0, false},
      {"no count", INT64_MIN, true},
      {"a count past the volume", 1 << 20, true},
  };
  for (const Case& c : cases) {
    FatFixture f = PiecedFat32();
    ASSERT_GT(f.fatSize, 4 * 128u);
    const uint32_t trueFree = f.clusterCount - 4;
    SetStoredFsInfoFree(f, c.stored == INT64_MIN ? 0xFFFFFFFF : static_cast<uint32_t>(trueFree + c.stored));
    auto m = MountImage(f.image);
    ASSERT_TRUE(m.volume) << c.what;
    ASSERT_EQ(m.volume->DeleteFile(u"\\C.BIN"), 1) << c.what;
    // With a count to keep, the mount and the delete read the first and third pieces, not the FAT
    // between them; without one the whole FAT is counted.
    if (c.readsWholeFat) {
      EXPECT_GE(m.device->sectorsRead, uint64_t{f.fatSize}) << c.what;
    } else {
      EXPECT_LT(m.device->sectorsRead, uint64_t{f.fatSize}) << c.what;
    }
    EXPECT_EQ(StoredFsInfoFree(m.device->Memory()), trueFree + 1) << c.what;
    uint32_t spc, bps, freeClusters, total;
    m.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total);
    EXPECT_EQ(freeClusters, trueFree + 1) << c.what;
    std::vector<uint8_t> back;
    ASSERT_TRUE(testing::ReadWholeFile(m.volume.get(), u"\\B.BIN", &back)) << c.what;
    EXPECT_EQ(back.size(), 1024u) << c.what;
  }
}

TEST(FatOnDemand, AnUnreadableFatPieceIsNeitherFollowedNorTakenNorWritten) {
  const FatFixture f = PiecedFat32();
  const uint32_t badFirst = f.fatStart + 128, badEnd = f.fatStart + 256;  // the second piece of FAT 1
  auto piecesOnDisk = [&](const std::vector<uint8_t>& image) {
    std::vector<uint8_t> bytes;
    for (uint32_t copy = 0; copy < 2; ++copy) {
      const uint8_t* p = image.data() + size_t{badFirst + copy * f.fatSize} * 512;
      bytes.insert(bytes.end(), p, p + 128 * 512);
    }
    return bytes;
  };
  const std::vector<uint8_t> piecesBefore = piecesOnDisk(f.image);
  auto checkAfter = [&](testing::MountedVolume& m, const char* what) {
    auto again = testing::Remount(m);
    EXPECT_EQ(piecesOnDisk(again.device->Memory()), piecesBefore) << what;
    // Nothing was put in the clusters the piece holds.
    EXPECT_EQ(std::memcmp(again.device->Memory().data() + size_t{f.dataStart + 16384 - 2} * 512,
                          Pattern(512, 22).data(), 512),
              0)
        << what;
    ASSERT_TRUE(again.volume) << what;
    std::vector<uint8_t> back;
    ASSERT_TRUE(testing::ReadWholeFile(again.volume.get(), u"\\C.BIN", &back)) << what;
    EXPECT_EQ(back, Pattern(100, 23)) << what;
    ExpectConsistent(again.device->Memory(), what);
  };
  {
    auto m = MountImage(f.image);
    ASSERT_TRUE(m.volume);
    m.device->FailReadsOf(badFirst, badEnd);
    // B's chain goes on into the piece: the read fails rather than ending early.
    std::vector<uint8_t> back;
    EXPECT_FALSE(testing::ReadWholeFile(m.volume.get(), u"\\B.BIN", &back));
    EXPECT_EQ(m.volume->DeleteFile(u"\\B.BIN"), 0);
    checkAfter(m, "delete");
  }
  {
    auto m = MountImage(f.image);
    ASSERT_TRUE(m.volume);
    m.device->FailReadsOf(badFirst, badEnd);
    // More clusters than the first piece has free: the allocation passes the piece it cannot read.
    EXPECT_FALSE(testing::WriteWholeFile(m.volume.get(), u"\\big.bin", Pattern(17000 * 512, 24)));
    checkAfter(m, "write");
  }
  {
    auto m = MountImage(f.image);
    ASSERT_TRUE(m.volume);
    m.device->FailReadsOf(badFirst, badEnd);
    uint32_t spc, bps, freeClusters, total;
    EXPECT_EQ(m.volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total), 0) << "a count over a FAT not all read";
    // The piece it could not read takes nothing from the rest of the volume (the status word
    // keeps telling of the failed read).
    testing::WriteWholeFile(m.volume.get(), u"\\small.bin", Pattern(3000, 25));
    auto again = testing::Remount(m);
    std::vector<uint8_t> back;
    ASSERT_TRUE(testing::ReadWholeFile(again.volume.get(), u"\\small.bin", &back));
    EXPECT_EQ(back, Pattern(3000, 25));
    checkAfter(again, "count");
  }
  {
    // The first piece is read at the mount: a drive that cannot give it is not mounted.
    auto device = ImageSectorDevice::InMemory(f.image);
    device->FailReadsOf(f.fatStart + 127, f.fatStart + 128);
    int32_t status = 0;
    EXPECT_FALSE(CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                         device->SectorCount(), &status));
    EXPECT_EQ(status, kFsStatusIoError);
  }
}

}  // namespace
}  // namespace kestrum
