/*
 * Checks raw-device formatting against a drive in memory: which sectors are written, in what
 * order, and what is left behind when a transfer fails. Most tests seed sectors or arm a fault on
 * a FakeDrive, pass its Access() to FormatRawDevice or ProbeSectorZero, then inspect the log and
 * the stored sectors. The last argument before the failure pointer picks the layout: 0 for no MBR,
 * 1 and 2 for a partition at 32 and 64, -1 to derive it from sector 0. The later tests check the
 * sector arithmetic that aligns the data area, comparing it with geometry computed separately.
 */
#include "fs/format/own_formatter.h"

#include <gtest/gtest.h>

#include <random>

#include "fake_drive.h"
#include "fs/format/format_templates.h"

namespace kestrum {
namespace {

using format::Get16;
using format::Get32;
using test::FakeDrive;

// Fills the first partition entry at 0x1BE (446): type at +4, start LBA at +8 (454), sector count
// at +12 (458). Byte 0 stays zero, so the sector does not begin with a boot sector's jump.
std::array<std::uint8_t, 512> MbrWithPartitionAt(std::uint32_t start) {
  std::array<std::uint8_t, 512> s{};
  s[0x1BE] = 0x80;
  s[0x1BE + 4] = 0x0C;
  format::Put32(&s[454], start);
  format::Put32(&s[458], 1000);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// The match ignores case but is otherwise exact: a trailing space, or a name outside the list such
// as FAT16, falls back to automatic instead of failing.
TEST(FormatRequestFromName, IgnoresCaseAndDefaultsToAutomatic) {
  EXPECT_EQ(FormatRequestFromName(u"Fat32"), FormatFsRequest::kFat32);
  EXPECT_EQ(FormatRequestFromName(u"fat12"), FormatFsRequest::kFat12);
  EXPECT_EQ(FormatRequestFromName(u"ntfs"), FormatFsRequest::kNtfs);
  EXPECT_EQ(FormatRequestFromName(u"ExFat"), FormatFsRequest::kExFat);
  EXPECT_EQ(FormatRequestFromName(u""), FormatFsRequest::kAuto);
  EXPECT_EQ(FormatRequestFromName(u"FAT32 "), FormatFsRequest::kAuto);
  EXPECT_EQ(FormatRequestFromName(u"FAT16"), FormatFsRequest::kAuto);
}

TEST(ProbeSectorZero, TellsAnMbrFromABootSector) {
  struct Case {
    const char* what;
    std::uint8_t first;
    std::uint32_t start;
    bool signature;
    int layout;
  };
  // The two jump rows keep the start and signature of the first row, so only byte 0 can turn the
  // answer to 0. The last row does the same for the signature.
  const Case cases[] = {
      {"mbr at 32", 0x33, 32, true, 1},
      {"mbr at 2048", 0xFA, 2048, true, 2},
      {"fat boot sector", 0xEB, 32, true, 0},
      {"boot sector with the near jump", 0xE9, 32, true, 0},
      {"no signature", 0x33, 32, false, 0},
  };
  for (const auto& c : cases) {
    test::FakeDrive drive(4096);
    std::uint8_t s[512] = {};
    s[0] = c.first;
    // The start is stored little-endian byte by byte: 2048 (0x800) becomes 00 08 00 00 at offsets
    // 454 to 457.
    for (int i = 0; i < 4; ++i) s[454 + i] = static_cast<std::uint8_t>(c.start >> (8 * i));
    if (c.signature) {
      s[510] = 0x55;
      s[511] = 0xAA;
    }
    drive.Put(0, s);
    int layout = -1;
    EXPECT_EQ(ProbeSectorZero(drive.Access(), &layout), 1) << c.what;
    EXPECT_EQ(layout, c.layout) << c.what;
  }
  // An unreadable sector 0 is a failure, never a layout.
  test::FakeDrive drive(4096);
  drive.failSectorZeroRead = true;
  // 7 is no layout the probe reports, so finding it unchanged shows that a failed probe leaves the
  // output alone.
  int layout = 7;
  EXPECT_EQ(ProbeSectorZero(drive.Access(), &layout), 0);
  EXPECT_EQ(layout, 7);
}

TEST(FormatRawDevice, WritesBootSectorZeroedFirstAndWholeLast) {
  FakeDrive drive(0x100000);
  // Sector 32 is where layout 1 puts the boot sector. Its final content alone would not show the
  // order of writes, so each version is collected.
  drive.watchLba = 32;
  ASSERT_EQ(FormatRawDevice(drive.Access(false), u"", u"", 0x100000, 0, 0, 1), 1);
  std::vector<FakeDrive::Transfer> writes;
  for (const auto& t : drive.log) {
    if (t.write) writes.push_back(t);
  }
  // Stops the test here if writes are missing, because the indexing and back() below would run
  // past the vector.
  ASSERT_GE(writes.size(), 4u);
  // The old partition start (0 here), then the zeroed boot sector at 32, ..., the boot sector.
  EXPECT_EQ(writes[0].lba, 0u);
  EXPECT_EQ(writes[1].lba, 32u);
  EXPECT_EQ(writes[1].count, 1u);
  EXPECT_TRUE(std::all_of(writes[1].first.begin(), writes[1].first.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(writes.back().lba, 32u);
  EXPECT_EQ(writes.back().count, 1u);
  EXPECT_EQ(writes.back().first[0], 0xEB);
  for (const auto& t : writes) EXPECT_LE(t.count, 128u);
  // Every write of sector 32 but the last one carried zeros.
  ASSERT_GE(drive.watched.size(), 3u);
  // The bound i + 1 < size leaves out the last entry, the real boot sector. An interruption before
  // that write thus finds zeros at 32, not a boot sector for a half-made volume.
  for (std::size_t i = 0; i + 1 < drive.watched.size(); ++i) {
    EXPECT_TRUE(std::all_of(drive.watched[i].begin(), drive.watched[i].end(), [](auto b) { return b == 0; })) << i;
  }
  EXPECT_EQ(drive.Get(32)[0], 0xEB);
  EXPECT_EQ(Get32(&drive.Get(0)[454]), 32u);
}

// Old data is planted in both FATs, the root cluster and a reserved sector. The first three must
// come back zeroed, while the reserved sector and the cluster after the root must never be
// written.
TEST(FormatRawDevice, ZeroesTheFatsAndRootButLeavesMeaninglessSectorsAlone) {
  FakeDrive drive(0x1000000);
  std::array<std::uint8_t, 512> junk;
  junk.fill(0x5A);
  CDiskImage probe;
  // Built with the same size, layout, request and system version as the format below, so that its
  // geometry gives the sector numbers that format will use.
  probe.Build(0x1000000, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kAuto, 0);
  const VolumeGeometry g = probe.Geometry();
  const std::uint32_t fat1 = 32 + g.reservedSectors;
  for (std::uint32_t lba : {fat1 + 5, fat1 + g.fatSectors + 9, g.firstDataSector + 1, 32u + 20u}) {
    drive.Put(lba, junk.data());
  }
  ASSERT_EQ(FormatRawDevice(drive.Access(), u"", u"", 0x1000000, 0, 0, 1), 1);
  EXPECT_EQ(drive.Get(fat1 + 5)[0], 0);
  EXPECT_EQ(drive.Get(fat1 + g.fatSectors + 9)[0], 0);
  EXPECT_EQ(drive.Get(g.firstDataSector + 1)[0], 0);  // the root cluster
  EXPECT_FALSE(drive.EverWritten(32 + 20));           // a reserved sector of no meaning
  EXPECT_FALSE(drive.EverWritten(g.firstDataSector + g.sectorsPerCluster));
}

// The first write goes to the old partition start, 2048 here. The drive logs a write even when it
// fails it, so a count of 1 means that nothing followed.
TEST(FormatRawDevice, FailingZeroSectorWriteWritesNothingElse) {
  FakeDrive drive(0x100000);
  drive.failWriteNumber = 0;
  FormatFailure why{};
  EXPECT_EQ(FormatRawDevice(drive.Access(), u"", u"", 0x100000, 2048, 0, 1, &why), 0);
  EXPECT_EQ(why, FormatFailure::kZeroSectorFailed);
  EXPECT_EQ(std::count_if(drive.log.begin(), drive.log.end(), [](auto& t) { return t.write; }), 1);
}

TEST(FormatRawDevice, ReadBackMismatchFailsAndLeavesBootSectorZeroed) {
  FakeDrive drive(0x100000);
  std::array<std::uint8_t, 512> oldBoot{};
  oldBoot[0] = 0xEB;
  drive.Put(32, oldBoot.data());
  // LBA 100 lies inside the new partition, 68 sectors past its boot sector. The write succeeds and
  // only the comparison can notice the flipped bit, which is reported as kWriteFailed.
  drive.corruptReadLba = 100;
  FormatFailure why{};
  EXPECT_EQ(FormatRawDevice(drive.Access(), u"", u"", 0x100000, 32, 0, 1, &why), 0);
  EXPECT_EQ(why, FormatFailure::kWriteFailed);
  EXPECT_EQ(drive.Get(32)[0], 0);
}

TEST(FormatRawDevice, FailedWriteMidImageStops) {
  FakeDrive drive(0x100000);
  // The index is 0-based, so five writes succeed and the sixth fails. Six logged writes therefore
  // mean that there was no retry and no further write.
  drive.failWriteNumber = 5;
  EXPECT_EQ(FormatRawDevice(drive.Access(false), u"", u"", 0x100000, 0, 0, 1), 0);
  int writes = 0;
  for (const auto& t : drive.log) writes += t.write;
  EXPECT_EQ(writes, 6);
  EXPECT_EQ(drive.Get(32)[0], 0);
}

// With layout -1, the format follows what sector 0 held. An MBR at 2048 gives a start of 64 for
// the FAT requests but 32 for ExFat; an MBR at 32 stays at 32; a blank or boot sector gives a
// volume without an MBR.
TEST(FormatRawDevice, LayoutFromTheDrive) {
  struct Case {
    const char16_t* name;
    int sector0;  // 0 blank, 1 MBR at 2048, 2 MBR at 32, 3 boot sector
    std::uint32_t wantBoot;
  };
  const std::vector<Case> cases = {
      {u"", 1, 64}, {u"Fat32", 1, 64}, {u"ExFat", 1, 32}, {u"", 2, 32},
      {u"Fat32", 3, 0}, {u"", 0, 0}, {u"ExFat", 3, 0},
  };
  for (const Case& c : cases) {
    FakeDrive drive(0x800000);
    if (c.sector0 == 1) drive.Put(0, MbrWithPartitionAt(2048).data());
    if (c.sector0 == 2) drive.Put(0, MbrWithPartitionAt(32).data());
    if (c.sector0 == 3) {
      std::array<std::uint8_t, 512> boot{};
      boot[0] = 0xEB;
      boot[510] = 0x55;
      boot[511] = 0xAA;
      drive.Put(0, boot.data());
    }
    ASSERT_EQ(FormatRawDevice(drive.Access(), c.name, u"", 0x800000, 0, 0, -1), 1);
    const auto s0 = drive.Get(0);
    // Without an MBR the volume starts at LBA 0, so sector 0 is itself the boot sector and there
    // is no partition entry to read.
    if (c.wantBoot == 0) {
      EXPECT_EQ(s0[0], 0xEB) << c.sector0;
    } else {
      EXPECT_EQ(Get32(&s0[454]), c.wantBoot) << c.sector0;
      EXPECT_EQ(drive.Get(c.wantBoot)[0], 0xEB) << c.sector0;
    }
  }
}

TEST(FormatRawDevice, UnreadableSectorZeroFailsTheFormat) {
  FakeDrive drive(0x100000);
  drive.Put(0, MbrWithPartitionAt(2048).data());
  drive.failSectorZeroRead = true;
  FormatFailure why{};
  // Layout -1 makes the probe necessary. Its failure must end the format before the first write,
  // though the old start is given.
  EXPECT_EQ(FormatRawDevice(drive.Access(), u"", u"", 0x100000, 2048, 0, -1, &why), 0);
  EXPECT_EQ(why, FormatFailure::kProbeFailed);
  EXPECT_TRUE(std::none_of(drive.log.begin(), drive.log.end(), [](auto& t) { return t.write; }));
}

TEST(FormatRawDevice, RefusedSizeOrOldStartOffTheDrive) {
  FakeDrive tiny(64);
  FormatFailure why{};
  EXPECT_EQ(FormatRawDevice(tiny.Access(), u"", u"", 64, 0, 0, 0, &why), 0);
  EXPECT_EQ(why, FormatFailure::kSizeRefused);
  // An empty log shows that the size is refused before any transfer, reads included.
  EXPECT_TRUE(tiny.log.empty());

  // A corrupt MBR naming a start past the drive must not block a repair.
  FakeDrive drive(0x100000);
  EXPECT_EQ(FormatRawDevice(drive.Access(), u"", u"", 0x100000, 0xFFFFFFFF, 0, 1, &why), 1);
}

TEST(FormatRawDevice, EdgeCaseSizesByName) {
  struct Case {
    const char16_t* name;
    DiskImageFsType type;
    std::uint32_t spc;
  };
  // 0x3C0000 sectors is 1.875 GiB. Automatic picks FAT16 with 64 sectors per cluster, at most
  // 61440 clusters and so within FAT16's limit; the same size by name gives FAT32 with 8.
  for (const Case& c : {Case{u"", DiskImageFsType::kFat16, 64}, Case{u"Fat32", DiskImageFsType::kFat32, 8},
                        Case{u"ExFat", DiskImageFsType::kExFat, 64}}) {
    FakeDrive drive(0x3C0000);
    ASSERT_EQ(FormatRawDevice(drive.Access(false), c.name, u"", 0x3C0000, 0, 0, 1), 1);
    const auto boot = drive.Get(32);
    if (c.type == DiskImageFsType::kExFat) {
      // exFAT stores the cluster size as a power of two at byte 109: 6 means 64 sectors. FAT
      // stores the count itself at 0x0D.
      EXPECT_EQ(1u << boot[109], c.spc);
    } else {
      EXPECT_EQ(boot[0x0D], c.spc);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[c.type == DiskImageFsType::kFat32 ? 0x52 : 0x36]), 5),
                c.type == DiskImageFsType::kFat32 ? "FAT32" : "FAT16");
    }
  }
}

// Data start, counted from the volume's own sector 0, of a format over n sectors.
std::uint32_t D(std::uint32_t n, const char16_t* name, ImageLayoutMode layout, int sysVer) {
  VolumeGeometry g;
  ComputeVolumeGeometry(n, layout, FormatRequestFromName(name), sysVer, &g);
  return DataStartOf(g);
}

TEST(GetFormatReservedSectors, AlignsTheDataStart) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> size(0x200000, 0xF0000000);
  int viaA = 0;
  for (int i = 0; i < 300; ++i) {
    const std::uint32_t n = size(rng);
    const char16_t* name = (i % 3 == 0) ? u"" : (i % 3 == 1 ? u"Fat32" : u"ExFat");
    const ImageLayoutMode layout = (i % 3 == 2) ? ImageLayoutMode::kNoMbr : ImageLayoutMode::kMbr32;
    for (std::uint16_t a : {8, 64, 1024, 8192, 65535}) {
      for (std::uint8_t b : {1, 8, 255}) {
        const std::uint16_t p = GetFormatReservedSectors(name, n, a, b);
        // Reserving p sectors shrinks the formatted area to n - p, which can change the FAT size
        // and so the data start. The geometry is therefore computed again for the smaller size
        // before p is added.
        const std::uint32_t start = p + D(n - p, name, layout, 1);
        if (start % a == 0) {
          ++viaA;
        } else {
          EXPECT_EQ(start % b, 0u) << n << " A " << a << " B " << int(b) << " P " << p;
        }
      }
    }
  }
  // Alignment to b is the fallback, and b = 1 accepts anything. Of the 4500 combinations, more
  // than 1000 must reach a, or the check above would prove little.
  EXPECT_GT(viaA, 1000);
}

// Zero is returned for NTFS, for a zero alignment and when no reserve fits. With both alignments 1
// the answer is 1, not 0.
TEST(GetFormatReservedSectors, SpecialCases) {
  EXPECT_EQ(GetFormatReservedSectors(u"NTFS", 0x1000000, 8192, 8), 0);
  EXPECT_EQ(GetFormatReservedSectors(u"ntfs", 0x1000000, 8192, 8), 0);
  EXPECT_EQ(GetFormatReservedSectors(u"Fat32", 0x1000000, 1, 1), 1);
  EXPECT_EQ(GetFormatReservedSectors(u"Fat32", 0x1000000, 0, 8), 0);
  EXPECT_EQ(GetFormatReservedSectors(u"Fat32", 0x1000000, 8, 0), 0);
  EXPECT_EQ(GetFormatReservedSectors(u"Fat32", 0x8000, 8192, 8), 0);  // nothing fits
}

TEST(GetFormatReservedSectors, HoldsForTheLayoutTheCallerFormatsWith) {
  const std::uint32_t n = 0x3A00000;
  const std::uint16_t p = GetFormatReservedSectors(u"Fat32", n, 8192, 8, ImageLayoutMode::kMbr64, 0);
  FakeDrive drive(n);
  ASSERT_EQ(FormatRawDevice(drive.Access(false), u"Fat32", u"", n - p, 0, 0, 2), 1);
  CDiskImage image;
  image.Build(n - p, ImageLayoutMode::kMbr64, u"", FormatFsRequest::kFat32, 0);
  // The image counts from the start of the formatted area, so p is added to get the position on
  // the whole drive. 8192 sectors is 4 MiB.
  EXPECT_EQ((p + image.GetDataStartSector()) % 8192, 0u);
}

TEST(GetFat32DataStart, Fat16BelowTheThresholdFat32FromIt) {
  CDiskImage fat16;
  fat16.Build(0x1FFFF, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kFat32, 1);
  ASSERT_EQ(fat16.FsType(), DiskImageFsType::kFat16);
  ASSERT_EQ(fat16.Geometry().sectorsPerCluster, 2u);
  EXPECT_EQ(GetFat32DataStart(0x1FFFF), fat16.GetDataStartSector());
  const std::uint32_t d = GetFat32DataStart(0x20000);
  CDiskImage fat32;
  fat32.Build(0x20000, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kFat32, 1);
  // Takes off the partition start of 32 and one cluster; the rest must be a power of two. 4096 &
  // 4095 is 0, while 4100 & 4099 is 4096 and would fail.
  const std::uint32_t offset = d - 32 - fat32.Geometry().sectorsPerCluster;
  EXPECT_EQ(offset & (offset - 1), 0u) << d;
}

}  // namespace
}  // namespace kestrum
