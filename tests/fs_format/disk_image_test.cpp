/*
 * Checks the builder that lays out a freshly formatted drive, from choosing a file system and
 * cluster size to the bytes of single sectors. Worked examples build an image, read sectors back
 * and compare fields at their on-disk offsets, while the sweep near the end tests the geometry
 * arithmetic alone over thousands of sizes. The last test joins the two by requiring Build to
 * agree with the calculator. Sizes and positions are in 512-byte sectors, counted from the start
 * of the drive unless a field is defined relative to the volume.
 */
#include "fs/format/disk_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fs/format/format_templates.h"
#include "fs/format/volume_label.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using format::Get16;
using format::Get32;
using format::Get64;

std::array<std::uint8_t, 512> SectorOf(const CDiskImage& image, std::uint32_t lba) {
  // Zeroed first, so bytes that the read does not fill compare as zero instead of as stack
  // leftovers.
  std::array<std::uint8_t, 512> s{};
  image.ReadImageSector(lba, s.data());
  return s;
}

std::string Text(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(NextPowerOfTwo, DoublesFromOneAndStopsAtTwoToThe31) {
  // Zero and negative input give 0, an exact power maps to itself, and input above 2^31 is held at
  // 2^31, since the next power would not fit in 32 bits. For example, 102 gives 128.
  const std::vector<std::pair<std::int64_t, std::uint32_t>> cases = {
      {-5, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 4}, {102, 128}, {32870, 65536},
      {0x80000000ll, 0x80000000u}, {0x80000001ll, 0x80000000u}, {1ll << 40, 0x80000000u}};
  for (const auto& [n, want] : cases) EXPECT_EQ(NextPowerOfTwo(n), want) << n;
}

TEST(ChooseClusterSize, FollowsTheTableAtItsLimits) {
  struct Case {
    DiskImageFsType type;
    std::uint32_t n;
    std::uint32_t spc;
    std::uint32_t align;  // exFAT only
  };
  // The rows sit on both sides of a step, since an off-by-one there changes the on-disk format.
  // FAT16 goes from 1 to 2 sectors between 0x10000 and 0x10001. The steps are not monotonic: FAT16
  // falls from 128 to 64 just past 0x800000, and exFAT from 64 to 8 at 0x3800.
  const std::vector<Case> cases = {
      {DiskImageFsType::kFat16, 0x10000, 1, 0},    {DiskImageFsType::kFat16, 0x10001, 2, 0},
      {DiskImageFsType::kFat16, 0x400000, 64, 0},  {DiskImageFsType::kFat16, 0x800000, 128, 0},
      {DiskImageFsType::kFat16, 0x800001, 64, 0},  {DiskImageFsType::kFat32, 0x1000000, 8, 0},
      {DiskImageFsType::kFat32, 0x1000001, 16, 0}, {DiskImageFsType::kFat32, 0x4000000, 32, 0},
      {DiskImageFsType::kFat32, 0x4000001, 64, 0}, {DiskImageFsType::kExFat, 0x37FF, 64, 128},
      {DiskImageFsType::kExFat, 0x3800, 8, 128},   {DiskImageFsType::kExFat, 0x7FFFF, 8, 128},
      {DiskImageFsType::kExFat, 0x80000, 64, 128}, {DiskImageFsType::kExFat, 0x4000000, 256, 2048},
      {DiskImageFsType::kFat12, 100, 64, 0},
  };
  for (const Case& c : cases) {
    CDiskImage image;
    EXPECT_EQ(image.ChooseClusterSize(c.type, c.n), c.spc) << std::hex << c.n;
    // The alignment unit is a side result of choosing the cluster size, so it is read after that
    // call on the same object.
    if (c.type == DiskImageFsType::kExFat) {
      EXPECT_EQ(image.AlignmentUnit(), c.align) << std::hex << c.n;
    }
  }
}

TEST(Build, TypeAndClusterSizeByRequest) {
  struct Case {
    std::uint32_t n;
    FormatFsRequest request;
    DiskImageFsType type;
    std::uint32_t spc;
  };
  // The request is a wish that the size can overrule: 4095 sectors become FAT12 even when exFAT is
  // asked for. For 0x20000 sectors, 2-sector clusters would give at most 65536 before the reserved
  // area and two FATs of about 508 sectors are taken out, which leaves some 65000, below 65525;
  // hence 1. At 140000 sectors the same sum leaves over 69000, so 2 is enough.
  const std::vector<Case> cases = {
      {4095, FormatFsRequest::kExFat, DiskImageFsType::kFat12, 64},
      {4095, FormatFsRequest::kFat32, DiskImageFsType::kFat12, 64},
      {0x1FFFF, FormatFsRequest::kFat32, DiskImageFsType::kFat16, 2},
      // FAT32 takes smaller clusters until it has at least 65525 of them.
      {0x20000, FormatFsRequest::kFat32, DiskImageFsType::kFat32, 1},
      {0x20000, FormatFsRequest::kNtfs, DiskImageFsType::kFat32, 1},
      {140000, FormatFsRequest::kFat32, DiskImageFsType::kFat32, 2},
      {0x3C0000, FormatFsRequest::kAuto, DiskImageFsType::kFat16, 64},
      {0x3C0000, FormatFsRequest::kFat32, DiskImageFsType::kFat32, 8},
      {0x3C0000, FormatFsRequest::kExFat, DiskImageFsType::kExFat, 64},
      {0x400000, FormatFsRequest::kAuto, DiskImageFsType::kFat32, 8},
      // No FAT16 with 64 KiB clusters: FAT32 where 32 KiB clusters are too many.
      {0x7F0000, FormatFsRequest::kFat12, DiskImageFsType::kFat32, 8},
      {0x7FFF00, FormatFsRequest::kFat12, DiskImageFsType::kFat32, 8},
      // Below the FAT16 cluster range: FAT12, as every reader would take it.
      {0x1040, FormatFsRequest::kAuto, DiskImageFsType::kFat12, 64},
      // The top of the FAT16 range with 64-sector clusters holds too many clusters.
      {0x3FFFFF, FormatFsRequest::kAuto, DiskImageFsType::kFat32, 8},
      {0x3FFF00, FormatFsRequest::kAuto, DiskImageFsType::kFat16, 64},
      {0x800000, FormatFsRequest::kFat12, DiskImageFsType::kFat32, 8},
      {0x4000000, FormatFsRequest::kAuto, DiskImageFsType::kExFat, 256},
  };
  for (const Case& c : cases) {
    CDiskImage image;
    ASSERT_NE(image.Build(c.n, ImageLayoutMode::kMbr32, u"", c.request, 0), 0u) << std::hex << c.n;
    EXPECT_EQ(image.FsType(), c.type) << std::hex << c.n;
    EXPECT_EQ(image.Geometry().sectorsPerCluster, c.spc) << std::hex << c.n;
  }
  CDiskImage exfat;
  exfat.Build(0x4000000, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kAuto, 0);
  EXPECT_EQ(exfat.AlignmentUnit(), 2048u);
}

TEST(Build, Fat12WorkedExample) {
  CDiskImage image;
  // The request names FAT32 and an MBR layout, but a drive this small gets FAT12 with no partition
  // table, so the boot sector is sector 0.
  ASSERT_EQ(image.Build(4095, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kFat32, 0), 66u);
  EXPECT_EQ(image.FsType(), DiskImageFsType::kFat12);
  EXPECT_EQ(image.Layout(), ImageLayoutMode::kNoMbr);
  const auto boot = SectorOf(image, 0);
  EXPECT_EQ(boot[0], 0xEB);
  EXPECT_EQ(boot[0x0D], 64);
  EXPECT_EQ(Get16(&boot[0x0E]), 4u);
  EXPECT_EQ(Get16(&boot[0x13]), 4095u);
  EXPECT_EQ(Get16(&boot[0x16]), 4u);
  EXPECT_EQ(Text(&boot[0x36], 8), "FAT12   ");
  EXPECT_EQ(Text(&boot[3], 8), "@SWIN4.1");
  // Reserved sectors 0 to 3 are followed by two FATs of 4 sectors each, at 4 and 8. The first
  // three bytes hold the two reserved 12-bit entries, 0xFF8 and 0xFFF.
  const auto fat1 = SectorOf(image, 4);
  const auto fat2 = SectorOf(image, 8);
  EXPECT_EQ(fat1[0], 0xF8);
  EXPECT_EQ(fat1[1], 0xFF);
  EXPECT_EQ(fat1[2], 0xFF);
  EXPECT_EQ(fat1, fat2);
  EXPECT_EQ(image.GetDataStartSector(), 44u);  // root at 12, 32 root sectors
}

TEST(Build, ExFatWorkedExample) {
  CDiskImage image;
  // 480 is the partition start 32, plus the heap offset 256, plus three 64-sector clusters for the
  // bitmap, the upcase table and the root directory.
  ASSERT_EQ(image.Build(0x80000, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kExFat, 0), 480u);
  const auto mbr = SectorOf(image, 0);
  EXPECT_EQ(Get32(&mbr[0x1B8]), 0xFA2CB833u);
  EXPECT_EQ(mbr[0x1BE], 0x80);
  EXPECT_EQ(mbr[0x1BE + 4], 0x07);
  // Bytes 454 and 458 are the start and length in the first partition entry: 0x80000 - 32 = 524256
  // sectors.
  EXPECT_EQ(Get32(&mbr[454]), 32u);
  EXPECT_EQ(Get32(&mbr[458]), 524256u);
  const auto boot = SectorOf(image, 32);
  EXPECT_EQ(Text(&boot[3], 8), "EXFAT   ");
  EXPECT_EQ(Get64(&boot[64]), 32u);
  EXPECT_EQ(Get64(&boot[72]), 524256u);
  EXPECT_EQ(Get32(&boot[80]), 128u);
  EXPECT_EQ(Get32(&boot[84]), 64u);
  EXPECT_EQ(Get32(&boot[88]), 256u);
  // (524256 - 256) / 64 is 8187.5, so the half cluster at the end is dropped.
  EXPECT_EQ(Get32(&boot[92]), 8187u);
  EXPECT_EQ(Get32(&boot[96]), 4u);
  EXPECT_EQ(Get32(&boot[100]), 0x76E8CACFu);
  // The cluster size is stored as a shift: 2^6 = 64 sectors.
  EXPECT_EQ(boot[109], 6);
  EXPECT_EQ(image.GetDataStartSector(), 480u);

  // Checksum sector and the backup region.
  std::vector<std::uint8_t> region(12 * 512);
  for (std::uint32_t i = 0; i < 12; ++i) image.ReadImageSector(32 + i, region.data() + i * 512);
  // The checksum covers the first 11 sectors, and the twelfth repeats it in all 128 of its words.
  // The backup region is a full copy that starts 12 sectors later, at 44.
  const std::uint32_t sum = ExFatBootChecksum(region.data());
  for (std::uint32_t i = 0; i < 128; ++i) EXPECT_EQ(Get32(&region[11 * 512 + 4 * i]), sum);
  for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(SectorOf(image, 32 + i), SectorOf(image, 44 + i)) << i;

  const std::uint32_t heap = 32 + 256;
  const auto fat = SectorOf(image, 32 + 128);
  EXPECT_EQ(Get32(&fat[0]), 0xFFFFFFF8u);
  EXPECT_EQ(Get32(&fat[4]), 0xFFFFFFFFu);
  // Clusters 2, 3 and 4 are one-cluster chains, each with an end mark. Entry 5, at byte 20, is the
  // first free one.
  for (int c = 2; c <= 4; ++c) EXPECT_EQ(Get32(&fat[4 * c]), 0xFFFFFFFFu) << c;
  EXPECT_EQ(Get32(&fat[20]), 0u);
  EXPECT_EQ(SectorOf(image, heap)[0], 0x07);  // clusters 2, 3, 4
  // Clusters are numbered from 2, so root cluster 4 lies two clusters into the heap.
  const auto root = SectorOf(image, heap + 2 * 64);
  // 0x03 is a volume label entry with the in-use bit 0x80 clear, because no label was given. The
  // bitmap entry 0x81 and the upcase entry 0x82 follow.
  EXPECT_EQ(root[0], 0x03);
  EXPECT_EQ(root[32], 0x81);
  EXPECT_EQ(Get32(&root[32 + 20]), 2u);
  // The bitmap needs one bit per cluster: 8187 bits round up to 1024 bytes.
  EXPECT_EQ(Get64(&root[32 + 24]), 1024u);
  EXPECT_EQ(root[64], 0x82);
  EXPECT_EQ(Get32(&root[64 + 20]), 3u);
  EXPECT_EQ(Get32(&root[64 + 4]), 0xE619D30Du);
}

TEST(Build, Fat16Layout2WorkedExample) {
  // Both sysVer values must give the same FAT16 layout.
  for (int sysVer : {0, 1}) {
    CDiskImage image;
    ASSERT_GE(image.Build(0x100000, ImageLayoutMode::kMbr64, u"", FormatFsRequest::kAuto, sysVer), 616u);
    EXPECT_EQ(image.FsType(), DiskImageFsType::kFat16);
    const auto mbr = SectorOf(image, 0);
    EXPECT_EQ(Get32(&mbr[454]), 64u);
    EXPECT_EQ(Get32(&mbr[458]), 1048512u);
    EXPECT_EQ(mbr[450], 0x06);
    const auto boot = SectorOf(image, 64);
    EXPECT_EQ(boot[1], 0x3C);
    EXPECT_EQ(Get32(&boot[0x20]), 1048512u);
    EXPECT_EQ(boot[0x0D], 16);
    EXPECT_EQ(Get16(&boot[0x16]), 256u);
    EXPECT_EQ(Get16(&boot[0x0E]), 8u);
    EXPECT_EQ(Get16(&boot[0x18]), 63u);
    EXPECT_EQ(boot[0x24], 0x80);
    // 64 for the partition start, 8 reserved and 2 * 256 FAT sectors put the root at 584; its 32
    // sectors end at 616.
    EXPECT_EQ(image.GetDataStartSector(), 616u);  // root at 584
    // Sectors 32 and 63 hold further boot sectors for the same volume. The FAT starts at 64 + 8 =
    // 72, so their reserved counts are 72 - 32 = 40 and 72 - 63 = 9, and each stores its own
    // position at 0x1C. Moving the FAT means changing all three.
    const auto c32 = SectorOf(image, 32);
    EXPECT_EQ(Get16(&c32[0x0E]), 40u);
    EXPECT_EQ(Get32(&c32[0x1C]), 32u);
    const auto c63 = SectorOf(image, 63);
    EXPECT_EQ(Get16(&c63[0x0E]), 9u);
    EXPECT_EQ(Get32(&c63[0x1C]), 63u);
  }
}

TEST(Build, Fat32BootRegionAndFsInfo) {
  CDiskImage image;
  ASSERT_NE(image.Build(0x1000000, ImageLayoutMode::kMbr32Track63, u"Disk", FormatFsRequest::kAuto, 0), 0u);
  const VolumeGeometry& g = image.Geometry();
  ASSERT_EQ(g.type, DiskImageFsType::kFat32);
  const auto boot = SectorOf(image, 32);
  EXPECT_EQ(Get16(&boot[0x0E]), 38u);
  EXPECT_EQ(Get16(&boot[0x18]), 63u);
  EXPECT_EQ(Get32(&boot[0x24]), g.fatSectors);
  EXPECT_EQ(Get16(&boot[0x32]), 6u);
  EXPECT_EQ(Text(&boot[0x47], 11), "Disk       ");
  const auto info = SectorOf(image, 33);
  EXPECT_EQ(Text(&info[0], 4), "RRaA");
  // The root directory occupies cluster 2, so one cluster fewer is free and the search for free
  // space starts at 3.
  EXPECT_EQ(Get32(&info[488]), g.clusterCount - 1);
  EXPECT_EQ(Get32(&info[492]), 3u);
  // The backup boot sector is 6 sectors after the first, at 38, with its info sector at 39. The
  // backup's free count is the "unknown" value, so the two info sectors differ on purpose while
  // the boot sectors are identical.
  const auto backupInfo = SectorOf(image, 39);
  EXPECT_EQ(Get32(&backupInfo[488]), 0xFFFFFFFFu);
  EXPECT_EQ(SectorOf(image, 38), boot);
  const auto fat = SectorOf(image, 32 + 38);
  // Entry 2 ends the root's chain, as the root takes a single cluster.
  EXPECT_EQ(Get32(&fat[8]), 0x0FFFFFFFu);
  EXPECT_EQ(fat, SectorOf(image, 32 + 38 + g.fatSectors));
  const auto root = SectorOf(image, g.firstDataSector);
  EXPECT_EQ(Text(&root[0], 11), "Disk       ");
  EXPECT_EQ(root[11], 0x08);
  // The data start lies behind the 8-sector root cluster, not at cluster 2 itself.
  EXPECT_EQ(image.GetDataStartSector(), g.firstDataSector + 8);
}

TEST(Build, Fat32SysVer1PutsClusterTwoOnAPowerOfTwo) {
  for (std::uint32_t n : {0x20000u, 0x400000u, 0x1000000u, 0x8000000u}) {
    CDiskImage image;
    ASSERT_NE(image.Build(n, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kFat32, 1), 0u) << n;
    // The offset is counted from the partition start at 32. A power of two shares no bits with the
    // number below it, for example 8192 & 8191 = 0.
    const std::uint32_t offset = image.Geometry().firstDataSector - 32;
    EXPECT_EQ(offset & (offset - 1), 0u) << std::hex << n << " offset " << offset;
  }
}

TEST(Build, Fat32SysVer1KeepsReservedSectorsInSixteenBits) {
  // 2^29 sectors: the power-of-two rule would need about 131000 reserved sectors.
  for (std::uint32_t n : {1u << 28, 1u << 29, 0xFFFFFFFFu}) {
    CDiskImage image;
    ASSERT_NE(image.Build(n, ImageLayoutMode::kMbr64, u"", FormatFsRequest::kFat32, 1), 0u) << n;
    const auto boot = SectorOf(image, 64);
    EXPECT_EQ(Get16(&boot[0x0E]), image.Geometry().reservedSectors);
    // The cap is 65503, which keeps 32 sectors of headroom below the largest value of the 16-bit
    // field.
    EXPECT_LE(image.Geometry().reservedSectors + 32, 0xFFFFu);
    // On these sizes the data area has to start on a multiple of 32768 sectors, 16 MiB, from the
    // partition start, a weaker rule than the power of two.
    EXPECT_EQ((image.Geometry().firstDataSector - 64) % 32768, 0u);
  }
}

TEST(Build, LabelsAgreeBetweenBootSectorAndRoot) {
  CDiskImage image;
  image.Build(0x10000, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kAuto, 0);
  const VolumeGeometry& g = image.Geometry();
  EXPECT_EQ(Text(&SectorOf(image, 32)[0x2B], 11), "NO NAME    ");
  // The fixed FAT16 root directory takes the 32 sectors directly before the first data sector.
  const auto emptyRoot = SectorOf(image, g.firstDataSector - 32);
  EXPECT_EQ(emptyRoot[0], 0);  // the end marker: no label entry

  image.Build(0x10000, ImageLayoutMode::kMbr32, u"Kestrum", FormatFsRequest::kAuto, 0);
  // The second Build on the same object replaces the first image, so the root position is worked
  // out again from the new geometry.
  const auto root = SectorOf(image, image.Geometry().firstDataSector - 32);
  EXPECT_EQ(Text(&root[0], 11), "Kestrum    ");
  EXPECT_EQ(root[11], 0x08);
  EXPECT_EQ(Text(&SectorOf(image, 32)[0x2B], 11), "Kestrum    ");
}

TEST(FatLabel, PaddedCutAndCleaned) {
  // Label bytes depend on the process-wide ANSI code page, so the test fixes it instead of relying
  // on test order.
  SetAnsiCodePage(1252);
  struct Case {
    std::u16string label;
    bool has;
    std::string stored;
  };
  // Labels of blanks count as no label. Letter case is kept, dots, asterisks and control
  // characters become underscores, and the result is cut or padded to 11 bytes.
  const std::vector<Case> cases = {
      {u"", false, "NO NAME    "},
      {u"   ", false, "NO NAME    "},
      {u"usb", true, "usb        "},
      {u"A.B*", true, "A_B_       "},
      {u"TWELVE_CHARS", true, "TWELVE_CHAR"},
      {u"tab\there", true, "tab_here   "},
  };
  for (const Case& c : cases) {
    const format::FatLabel l = format::MakeFatLabel(c.label);
    EXPECT_EQ(l.hasLabel, c.has);
    EXPECT_EQ(Text(l.bootLabel.data(), 11), c.stored);
    if (c.has) {
      EXPECT_EQ(Text(l.rootEntry.data(), 11), c.stored);
      EXPECT_EQ(l.rootEntry[11], 0x08);
    }
  }
}

TEST(FatLabel, DoubleByteCharactersAreNotSplit) {
  SetAnsiCodePage(936);
  // Six characters of two bytes each: only five fit in eleven bytes.
  const format::FatLabel l = format::MakeFatLabel(u"\u4E2D\u6587\u6807\u7B7E\u6D4B\u8BD5");
  // A sixth character would need bytes 10 and 11, but the field ends at byte 10, so that byte is
  // padding instead of half a character.
  EXPECT_EQ(l.bootLabel[10], ' ');
  EXPECT_EQ(AnsiToUtf16(Text(l.bootLabel.data(), 10)), u"\u4E2D\u6587\u6807\u7B7E\u6D4B");
  // Put back so that later tests do not inherit the double-byte code page.
  SetAnsiCodePage(1252);
}

TEST(ExFatLabel, ElevenUnitsWithoutHalfASurrogatePair) {
  EXPECT_EQ(format::MakeExFatLabel(u"TWELVE_CHARS"), u"TWELVE_CHAR");
  // Ten digits and a surrogate pair make 12 units. A plain cut at 11 would leave the first half of
  // the pair, so the whole pair is dropped.
  const std::u16string withPair = u"0123456789\U0001F600";
  EXPECT_EQ(format::MakeExFatLabel(withPair), u"0123456789");
  CDiskImage image;
  image.Build(0x80000, ImageLayoutMode::kNoMbr, u"Station", FormatFsRequest::kExFat, 0);
  const auto root = SectorOf(image, image.Geometry().firstDataSector + 2 * 64);
  // With a label the entry type has the in-use bit set, 0x83. Byte 1 counts the characters, and
  // they start at byte 2, so the seventh is at 2 + 2 * 6 = 14.
  EXPECT_EQ(root[0], 0x83);
  EXPECT_EQ(root[1], 7);
  EXPECT_EQ(Get16(&root[2]), u'S');
  EXPECT_EQ(Get16(&root[14]), u'n');
}

TEST(ExFatBootChecksum, SkipsVolumeFlagsAndPercentInUse) {
  std::vector<std::uint8_t> region(12 * 512);
  for (std::size_t i = 0; i < region.size(); ++i) region[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint32_t base = ExFatBootChecksum(region.data());
  // Bytes 106 and 107 are the volume flags and 112 the percentage in use, which change while a
  // volume is mounted; sector 11 holds the checksum itself. The next loop flips their direct
  // neighbours and the last covered byte to pin the edges of these gaps.
  for (std::size_t at : {106u, 107u, 112u, 11u * 512u + 3u}) {
    auto copy = region;
    copy[at] ^= 0x5A;
    EXPECT_EQ(ExFatBootChecksum(copy.data()), base) << at;
  }
  for (std::size_t at : {0u, 105u, 108u, 111u, 113u, 11u * 512u - 1u}) {
    auto copy = region;
    copy[at] ^= 0x5A;
    EXPECT_NE(ExFatBootChecksum(copy.data()), base) << at;
  }
}

TEST(UpcaseTable, HasTheSpecifiedChecksum) {
  const auto& t = format::Templates();
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < format::kExFatUpcaseBytes; ++i) {
    const std::uint8_t b = t.upcase[i / 512][i % 512];
    // Rotates the sum right by one bit and adds the next byte, wrapping at 32 bits. Byte order
    // therefore matters, unlike in a plain sum.
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + b;
  }
  EXPECT_EQ(sum, format::kExFatUpcaseChecksum);
  EXPECT_EQ(Get16(&t.upcase[0][2 * 'a']), static_cast<std::uint32_t>('A'));
}

TEST(Build, RefusesDrivesTooSmallAndBadArguments) {
  CDiskImage image;
  EXPECT_EQ(image.Build(0, ImageLayoutMode::kNoMbr, u"", FormatFsRequest::kAuto, 0), 0u);
  EXPECT_EQ(image.Build(50, ImageLayoutMode::kNoMbr, u"", FormatFsRequest::kAuto, 0), 0u);
  EXPECT_EQ(image.Build(107, ImageLayoutMode::kNoMbr, u"", FormatFsRequest::kAuto, 0), 0u);
  // 108 is the smallest size accepted here. It equals the 44 sectors before the data in the FAT12
  // worked example plus one 64-sector cluster.
  EXPECT_NE(image.Build(108, ImageLayoutMode::kNoMbr, u"", FormatFsRequest::kAuto, 0), 0u);
  EXPECT_EQ(image.Build(0x100000, static_cast<ImageLayoutMode>(4), u"", FormatFsRequest::kAuto, 0), 0u);
  EXPECT_EQ(image.Build(0x100000, ImageLayoutMode::kMbr32, u"", FormatFsRequest::kAuto, 2), 0u);
  // The build of 108 sectors succeeded earlier on this object, so this also shows that a refused
  // Build leaves no older image behind.
  EXPECT_FALSE(image.HasImage());
}

// The arithmetic over many sizes: every geometry the builder picks is one that the FAT and exFAT
// specifications accept, and Build agrees with it.
TEST(Geometry, SweepKeepsEveryVolumeInsideTheFormatsLimits) {
  std::vector<std::uint32_t> sizes;
  // Steps of about one percent: 100, 102, 104 and so on. The counter has 64 bits because a 32-bit
  // one would wrap and never pass the limit.
  for (std::uint64_t n = 100; n <= 0xFFFFFFFFull; n = n + n / 97 + 1) sizes.push_back(static_cast<std::uint32_t>(n));
  for (std::uint32_t edge : {0x1000u, 0x103Cu, 0x107Du, 0x1FFFFu, 0x20000u, 0x3FFF67u, 0x3FFF68u,
                             0x3FFFFFu, 0x400000u, 0x7FFFFFu, 0x800000u, 0x3FFFFFFu, 0x4000000u,
                             1u << 28, 1u << 29, 1u << 31, 0xFFFFFFFFu}) {
    // Adds each edge and the 63 sizes below it, where rounding to clusters is most likely to tip a
    // count over a limit.
    for (std::uint32_t d = 0; d < 64; ++d) sizes.push_back(edge - d);
  }
  int checked = 0;
  for (std::uint32_t n : sizes) {
    for (int request = 0; request <= 4; ++request) {
      for (int layout = 0; layout <= 3; ++layout) {
        for (int sysVer = 0; sysVer <= 1; ++sysVer) {
          VolumeGeometry g;
          const DiskImageFsType type = ComputeVolumeGeometry(
              n, static_cast<ImageLayoutMode>(layout), static_cast<FormatFsRequest>(request), sysVer, &g);
          if (type == DiskImageFsType::kNone) {
            // Refusal is allowed only below 4096 sectors; from there on each combination must
            // yield a volume.
            ASSERT_LT(n, 0x1000u) << "refused " << n;
            continue;
          }
          ++checked;
          const std::string where = std::to_string(n) + " r" + std::to_string(request) + " l" +
                                    std::to_string(layout) + " v" + std::to_string(sysVer);
          ASSERT_LE(g.structureEnd, n) << where;
          ASSERT_LE(g.imageSectors, n) << where;
          ASSERT_GE(g.imageSectors, g.structureEnd) << where;
          ASSERT_GE(g.clusterCount, 1u) << where;
          // The volume reaches exactly to the end of the drive, with no sectors left over.
          ASSERT_EQ(g.partitionStart + g.volumeSectors, n) << where;
          switch (type) {
            case DiskImageFsType::kFat12:
              ASSERT_LT(g.clusterCount, 4085u) << where;
              // An entry takes one and a half bytes, so a FAT of 4 sectors has room for 1365. The
              // 2 covers the reserved entries before cluster 2, here and in the FAT checks below.
              ASSERT_GE(g.fatSectors * 512ull * 2 / 3, g.clusterCount + 2ull) << where;
              break;
            case DiskImageFsType::kFat16:
              // The lower bound stays 16 clusters above the FAT12 limit, so the type does not hang
              // on an exact count.
              ASSERT_GE(g.clusterCount, 4085u + 16) << where;
              ASSERT_LE(g.clusterCount, 65524u) << where;
              ASSERT_LE(g.sectorsPerCluster, 64u) << where;  // no 64 KiB clusters
              ASSERT_GE(g.fatSectors * 256ull, g.clusterCount + 2ull) << where;
              ASSERT_EQ(g.firstDataSector % 8, 0u) << where;  // root and data on multiples of 8
              break;
            case DiskImageFsType::kFat32:
              ASSERT_GE(g.fatSectors * 128ull, g.clusterCount + 2ull) << where;
              ASSERT_GE(g.clusterCount, 65525u) << where;
              ASSERT_LE(g.clusterCount, 0x0FFFFFF5u) << where;
              ASSERT_GE(g.reservedSectors, 32u) << where;
              ASSERT_LE(g.reservedSectors, 0xFFFFu - 32) << where;
              // No fixed root area lies between the second FAT and cluster 2, unlike in FAT16.
              ASSERT_EQ(g.partitionStart + g.reservedSectors + 2 * g.fatSectors, g.firstDataSector) << where;
              // Widened to 64 bits so that a product near the 32-bit limit cannot wrap and pass by
              // accident.
              ASSERT_LE(static_cast<std::uint64_t>(g.firstDataSector - g.partitionStart) +
                            static_cast<std::uint64_t>(g.clusterCount) * g.sectorsPerCluster,
                        g.volumeSectors) << where;
              break;
            case DiskImageFsType::kExFat:
              // These offsets are relative to the volume. There is one FAT, and a gap may follow
              // it: in the worked example it ends at 128 + 64 = 192 and the heap starts at 256.
              ASSERT_LE(g.fatOffset + g.fatSectors, g.clusterHeapOffset) << where;
              ASSERT_GE(g.fatSectors * 128ull, g.clusterCount + 2ull) << where;
              ASSERT_LE(g.clusterHeapOffset + static_cast<std::uint64_t>(g.clusterCount) * g.sectorsPerCluster,
                        g.volumeSectors) << where;
              break;
            default:
              FAIL() << where;
          }
        }
      }
    }
  }
  // Each size is tried in 5 * 4 * 2 = 40 combinations, so this needs more than 2500 sizes' worth
  // of accepted geometries and catches a sweep that skips too much.
  EXPECT_GT(checked, 100000);
}

TEST(Geometry, BuildReportsTheDataStartTheCalculatorPredicts) {
  for (std::uint32_t n : {4095u, 0x1040u, 0x10000u, 0x3FFFFFu, 0x1000000u, 0x4000000u, 1u << 29, 0xFFFFFFFFu}) {
    for (int request = 0; request <= 4; ++request) {
      for (int layout = 0; layout <= 3; ++layout) {
        for (int sysVer = 0; sysVer <= 1; ++sysVer) {
          VolumeGeometry g;
          const auto lm = static_cast<ImageLayoutMode>(layout);
          const auto rq = static_cast<FormatFsRequest>(request);
          ComputeVolumeGeometry(n, lm, rq, sysVer, &g);
          CDiskImage image;
          // The return value of Build is the number of image sectors, and it must match the
          // calculator's for the same four inputs. The label does not enter the geometry.
          ASSERT_EQ(image.Build(n, lm, u"x", rq, sysVer), g.imageSectors);
          EXPECT_EQ(image.GetDataStartSector(), DataStartOf(g)) << n << " " << request << " " << layout;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum
