// Small FAT images built in memory for tests, the fuzz target and benchmarks: a BPB with chosen
// fields, FATs with given links, raw directory entries. Geometry comes from the same fields the
// engine reads, so a test pokes a field by name, never by a bare offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::testing {

struct FatFixtureShape {
  int bits = 16;                 // 12, 16 or 32
  uint32_t totalSectors = 8192;  // of the volume
  uint32_t sectorsPerCluster = 4;
  uint32_t reservedSectors = 1;  // FAT32: at least 8 (FSInfo at 1, backup at 6)
  uint32_t numberOfFats = 2;
  uint32_t rootEntries = 512;    // FAT12/16
  uint32_t partitionStart = 0;   // nonzero: an MBR in sector 0 with one entry
  uint32_t fatSize = 0;          // 0: computed to fit every cluster
  bool total16 = true;           // FAT12/16: use the 16-bit total field when it fits
  std::string label = "";        // empty: no label entry, "NO NAME" in the boot sector
};

struct FatFixture {
  std::vector<uint8_t> image;   // the whole device
  uint32_t partitionStart = 0;
  uint32_t fatStart = 0;        // device LBA of FAT 1
  uint32_t fatSize = 0;
  uint32_t rootStart = 0;       // device LBA of the root (fixed region or first root cluster)
  uint32_t dataStart = 0;       // device LBA of cluster 2
  uint32_t sectorsPerCluster = 0;
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;
  int bits = 16;

  uint8_t* Sector(uint32_t lba) { return image.data() + size_t{lba} * 512; }
  uint8_t* Cluster(uint32_t c) { return Sector(dataStart + (c - 2) * sectorsPerCluster); }
  // Sets a FAT entry in every FAT copy.
  void SetFat(uint32_t cluster, uint32_t value);
  uint32_t GetFat(uint32_t cluster);
  // Writes a 32-byte entry at index of the root (fixed region or first root cluster).
  void SetRootEntry(uint32_t index, const uint8_t* entry32);
  uint8_t* RootEntry(uint32_t index) { return Sector(rootStart) + size_t{index} * 32; }
  uint32_t numberOfFats = 2;
};

FatFixture BuildFatFixture(const FatFixtureShape& shape);

// A raw 8.3 entry with the given 11-byte name, attributes, first cluster and size.
std::vector<uint8_t> RawEntry(const char* name11, uint8_t attributes, uint32_t firstCluster, uint32_t size);

}  // namespace kestrum::testing
