/*
 * Lays out a small FAT12, FAT16 or FAT32 volume in a zeroed byte vector, optionally behind a
 * partition table. BuildFatFixture works out the geometry first and stores it in the fixture, then
 * writes the boot sector, the reserved FAT entries and an optional label. The FAT and root helpers
 * find their place from that stored geometry, so it has to be set before they are called. Tests
 * use the same helpers afterwards to add chains and entries, and nothing checks that these agree
 * with each other.
 */
#include "tests/fs_fat/support/fat_fixture.h"

#include <cstring>

namespace kestrum::testing {
namespace {

// Stores the low 16 bits, low byte first, and drops the rest. Put32 and RawEntry rely on that to
// split a wider value.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

}  // namespace

FatFixture BuildFatFixture(const FatFixtureShape& shape) {
  FatFixture f;
  f.bits = shape.bits;
  f.partitionStart = shape.partitionStart;
  f.sectorsPerCluster = shape.sectorsPerCluster;
  f.numberOfFats = shape.numberOfFats;
  const uint32_t rootSectors = shape.bits == 32 ? 0 : (shape.rootEntries * 32 + 511) / 512;
  uint32_t fatSize = shape.fatSize;
  if (fatSize == 0) {
    // Enough for every cluster the volume could hold, plus the two reserved entries.
    const uint32_t clustersUpper = shape.totalSectors / shape.sectorsPerCluster + 2;
    const uint64_t fatBytes = shape.bits == 12 ? (uint64_t{clustersUpper} * 3 + 1) / 2 : uint64_t{clustersUpper} * (shape.bits / 8);
    fatSize = static_cast<uint32_t>((fatBytes + 511) / 512);
  }
  f.fatSize = fatSize;
  const uint32_t dataOffset = shape.reservedSectors + shape.numberOfFats * fatSize + rootSectors;
  // With the default shape the data starts after 1 + 2 * 9 + 32 = 51 sectors, which leaves 8141 /
  // 4 = 2035 whole clusters.
  f.clusterCount = (shape.totalSectors - dataOffset) / shape.sectorsPerCluster;
  f.image.assign(size_t{shape.partitionStart + shape.totalSectors} * 512, 0);
  f.fatStart = shape.partitionStart + shape.reservedSectors;
  f.dataStart = shape.partitionStart + dataOffset;
  f.rootCluster = shape.bits == 32 ? 2 : 0;
  f.rootStart = shape.bits == 32 ? f.dataStart : f.fatStart + shape.numberOfFats * fatSize;

  if (shape.partitionStart != 0) {
    // The first partition entry starts at byte 446, with its type at +4, first sector at +8 and
    // length at +12.
    uint8_t* mbr = f.Sector(0);
    mbr[446 + 4] = shape.bits == 32 ? 0x0C : 0x06;
    Put32(mbr + 446 + 8, shape.partitionStart);
    Put32(mbr + 446 + 12, shape.totalSectors);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
  }
  uint8_t* b = f.Sector(shape.partitionStart);
  b[0] = 0xEB;
  b[1] = shape.bits == 32 ? 0x58 : 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "KESTRUM ", 8);
  Put16(b + 11, 512);
  b[13] = static_cast<uint8_t>(shape.sectorsPerCluster);
  Put16(b + 14, shape.reservedSectors);
  b[16] = static_cast<uint8_t>(shape.numberOfFats);
  Put16(b + 17, shape.bits == 32 ? 0 : shape.rootEntries);
  // Only one of the two total fields is filled; the other stays zero, which tells a reader to use
  // its partner.
  if (shape.bits != 32 && shape.total16 && shape.totalSectors < 65536) Put16(b + 19, shape.totalSectors);
  else Put32(b + 32, shape.totalSectors);
  b[21] = 0xF8;
  Put16(b + 24, 63);
  Put16(b + 26, 255);
  Put32(b + 28, shape.partitionStart);
  char label[12] = "NO NAME    ";
  if (!shape.label.empty()) {
    // The label is padded with spaces or cut to 11 bytes, and its case is kept as given.
    std::memset(label, ' ', 11);
    std::memcpy(label, shape.label.data(), shape.label.size() < 11 ? shape.label.size() : 11);
  }
  if (shape.bits == 32) {
    Put32(b + 36, fatSize);
    Put32(b + 44, 2);
    Put16(b + 48, 1);
    Put16(b + 50, 6);
    b[64] = 0x80;
    b[66] = 0x29;
    Put32(b + 67, 0x12345678);
    std::memcpy(b + 71, label, 11);
    std::memcpy(b + 82, "FAT32   ", 8);
  } else {
    Put16(b + 22, fatSize);
    b[36] = 0x80;
    b[38] = 0x29;
    Put32(b + 39, 0x12345678);
    std::memcpy(b + 43, label, 11);
    std::memcpy(b + 54, shape.bits == 12 ? "FAT12   " : "FAT16   ", 8);
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  if (shape.bits == 32) {
    uint8_t* info = f.Sector(shape.partitionStart + 1);
    Put32(info, 0x41615252);
    Put32(info + 484, 0x61417272);
    // One cluster fewer than the total because the root occupies cluster 2, and the search hint
    // points to 3. SetFat does not update either value.
    Put32(info + 488, f.clusterCount - 1);
    Put32(info + 492, 3);
    Put32(info + 508, 0xAA550000);
    // The backup is copied once the boot sector is complete, so any new field must be written
    // before this.
    std::memcpy(f.Sector(shape.partitionStart + 6), b, 512);
  }
  const uint32_t media = shape.bits == 12 ? 0xFF8 : shape.bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
  f.SetFat(0, media);
  f.SetFat(1, shape.bits == 12 ? 0xFFF : shape.bits == 16 ? 0xFFFF : 0x0FFFFFFF);
  if (shape.bits == 32) f.SetFat(2, 0x0FFFFFFF);
  // The label takes root slot 0, so a test that sets entry 0 itself replaces it.
  if (!shape.label.empty()) {
    uint8_t entry[32] = {};
    std::memcpy(entry, label, 11);
    entry[11] = 0x08;
    f.SetRootEntry(0, entry);
  }
  return f;
}

void FatFixture::SetFat(uint32_t cluster, uint32_t value) {
  for (uint32_t copy = 0; copy < numberOfFats; ++copy) {
    uint8_t* fat = Sector(fatStart + copy * fatSize);
    if (bits == 12) {
      // A FAT12 entry is 1.5 bytes, so neighbours share a byte. Cluster 3 starts at byte 4 and
      // uses the upper 12 bits of that word; its low four bits belong to cluster 2 and must be
      // kept.
      const size_t at = cluster + cluster / 2;
      uint32_t w = fat[at] | fat[at + 1] << 8;
      w = (cluster & 1) ? (w & 0x000F) | (value & 0xFFF) << 4 : (w & 0xF000) | (value & 0xFFF);
      fat[at] = static_cast<uint8_t>(w);
      fat[at + 1] = static_cast<uint8_t>(w >> 8);
    } else if (bits == 16) {
      Put16(fat + size_t{cluster} * 2, value);
    } else {
      Put32(fat + size_t{cluster} * 4, value);
    }
  }
}

// Reads the first copy only, and returns a FAT32 entry with its top four bits unmasked.
uint32_t FatFixture::GetFat(uint32_t cluster) {
  const uint8_t* fat = Sector(fatStart);
  if (bits == 12) {
    const size_t at = cluster + cluster / 2;
    const uint32_t w = fat[at] | fat[at + 1] << 8;
    return (cluster & 1) ? w >> 4 : w & 0xFFF;
  }
  if (bits == 16) return fat[cluster * 2] | fat[cluster * 2 + 1] << 8;
  const uint8_t* p = fat + size_t{cluster} * 4;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void FatFixture::SetRootEntry(uint32_t index, const uint8_t* entry32) { std::memcpy(RootEntry(index), entry32, 32); }

// name11 must supply 11 bytes, already padded with spaces and without a dot.
std::vector<uint8_t> RawEntry(const char* name11, uint8_t attributes, uint32_t firstCluster, uint32_t size) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = attributes;
  Put16(e.data() + 20, firstCluster >> 16);
  Put16(e.data() + 26, firstCluster);
  Put32(e.data() + 28, size);
  // A valid write date, year 46 after 1980, month 1, day 1; a zero date would have month 0 and
  // fail when read.
  Put16(e.data() + 24, (46 << 9) | (1 << 5) | 1);
  return e;
}

}  // namespace kestrum::testing
