// exFAT on-disk layout: boot-sector field offsets, directory entry types and fields, and the
// little-endian accessors every exFAT module reads them with. Names follow the published exFAT
// specification.
#pragma once

#include <cstdint>
#include <cstring>

namespace kestrum::exfat {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

// Boot sector (main boot region, sector 0 of the volume).
constexpr unsigned kBootFileSystemName = 3;  // "EXFAT   "
constexpr unsigned kBootPartitionOffset = 64;
constexpr unsigned kBootVolumeLength = 72;
constexpr unsigned kBootFatOffset = 80;
constexpr unsigned kBootFatLength = 84;
constexpr unsigned kBootClusterHeapOffset = 88;
constexpr unsigned kBootClusterCount = 92;
constexpr unsigned kBootFirstClusterOfRootDirectory = 96;
constexpr unsigned kBootVolumeFlags = 106;
constexpr unsigned kBootBytesPerSectorShift = 108;
constexpr unsigned kBootSectorsPerClusterShift = 109;
constexpr unsigned kBootNumberOfFats = 110;

constexpr uint16_t kVolumeFlagActiveFat = 0x0001;

// FAT entry values.
constexpr uint32_t kFatFree = 0;
constexpr uint32_t kFatBad = 0xFFFFFFF7u;
constexpr uint32_t kFatEnd = 0xFFFFFFFFu;

// Directory entries: 32 bytes; bit 7 of the type is the in-use bit, 0x00 ends the directory.
constexpr unsigned kEntrySize = 32;
constexpr uint8_t kTypeEndOfDirectory = 0x00;
constexpr uint8_t kTypeInUse = 0x80;
constexpr uint8_t kTypeSecondary = 0x40;  // set for secondary entries (0xC0, 0xC1, 0xE0...)
constexpr uint8_t kTypeBitmap = 0x81;
constexpr uint8_t kTypeUpcase = 0x82;
constexpr uint8_t kTypeVolumeLabel = 0x83;
constexpr uint8_t kTypeFile = 0x85;
constexpr uint8_t kTypeStream = 0xC0;
constexpr uint8_t kTypeFileName = 0xC1;
// An entry that is not in use and not the end of the directory (a File Name entry let go of).
constexpr uint8_t kTypeUnused = 0x41;

// File entry.
constexpr unsigned kFileSecondaryCount = 1;
constexpr unsigned kFileSetChecksum = 2;
constexpr unsigned kFileAttributes = 4;
constexpr unsigned kFileCreateTimestamp = 8;
constexpr unsigned kFileLastModifiedTimestamp = 12;
constexpr unsigned kFileLastAccessedTimestamp = 16;
constexpr unsigned kFileCreate10ms = 20;
constexpr unsigned kFileLastModified10ms = 21;
constexpr unsigned kFileCreateUtcOffset = 22;
constexpr unsigned kFileLastModifiedUtcOffset = 23;
constexpr unsigned kFileLastAccessedUtcOffset = 24;

// Stream extension entry.
constexpr unsigned kStreamFlags = 1;
constexpr unsigned kStreamNameLength = 3;
constexpr unsigned kStreamNameHash = 4;
constexpr unsigned kStreamValidDataLength = 8;
constexpr unsigned kStreamFirstCluster = 20;
constexpr unsigned kStreamDataLength = 24;
constexpr uint8_t kFlagAllocationPossible = 0x01;
constexpr uint8_t kFlagNoFatChain = 0x02;

// Bitmap and up-case table entries share these fields.
constexpr unsigned kPrimaryFirstCluster = 20;
constexpr unsigned kPrimaryDataLength = 24;
constexpr unsigned kUpcaseTableChecksum = 4;

// Volume label entry.
constexpr unsigned kLabelCharacterCount = 1;
constexpr unsigned kLabelText = 2;
constexpr unsigned kLabelMaxChars = 11;

constexpr unsigned kNameCharsPerEntry = 15;
constexpr unsigned kMaxNameLength = 255;
constexpr unsigned kMaxSecondaryCount = 1 + (kMaxNameLength + kNameCharsPerEntry - 1) / kNameCharsPerEntry;

// File attributes (low byte of FileAttributes).
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrDirectory = 0x10;

}  // namespace kestrum::exfat
