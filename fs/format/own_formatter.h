// The own formatter: a drive formatted by writing a fresh volume image (CDiskImage) through raw
// sector access, and the sizing questions the partition items ask. Every call works on its own
// image and shares nothing, so workers call these from their own threads at the same time.
#pragma once

#include <cstdint>
#include <string_view>

#include "fs/format/disk_image.h"
#include "fs/format/sector_access.h"

namespace kestrum {

// "FAT12", "FAT32", "NTFS", "EXFAT" in any letter case; anything else (also empty) is automatic.
FormatFsRequest FormatRequestFromName(std::u16string_view name);

// Why FormatRawDevice failed, for the worker's log.
enum class FormatFailure : int {
  kNone = 0,
  kProbeFailed,       // layout -1 and sector 0 could not be read
  kSizeRefused,       // no volume of the asked kind fits the drive (nothing written)
  kZeroSectorFailed,  // the old partition start could not be cleared (nothing else written)
  kWriteFailed,       // the image did not arrive whole; the new boot sector stays zeroed
};

// The layout the drive has now from its sector 0: 1 for an MBR whose first partition starts at
// 32, 2 for any other MBR, 0 for a boot sector (either jump) or anything else. The one probe of
// sector 0: the formatter's raw-sector path gives it its reads. Returns 0 when sector 0 cannot
// be read (layout untouched), else 1.
int ProbeSectorZero(const SectorAccess& io, int* layout);

// Formats the drive or LUN of `totalSectors` sectors. layout -1 keeps the kind of layout the
// drive has now. The sector at the old partition start is cleared first when it lies on the
// drive. Returns 1 formatted, 0 failed.
int FormatRawDevice(const SectorAccess& io, std::u16string_view fsName, std::u16string_view label,
                    std::uint32_t totalSectors, std::uint32_t oldPartitionStart, int systemVersion,
                    int layout, FormatFailure* failure = nullptr, WriteStats* stats = nullptr);

// Sectors to leave in front of a volume of the remaining N - P sectors so that its data start
// falls on a multiple of unitA, or failing that of unitB. 0 for "NTFS", for a unit of 0, and when
// no volume fits. The short form assumes what the partition items have always assumed (layout 0
// for exFAT, else 1; system version 1); callers that format with other values pass them, so that
// the alignment holds on the volume they write.
std::uint16_t GetFormatReservedSectors(std::u16string_view fsName, std::uint32_t totalSectors,
                                       std::uint16_t unitA, std::uint8_t unitB);
std::uint16_t GetFormatReservedSectors(std::u16string_view fsName, std::uint32_t totalSectors,
                                       std::uint16_t unitA, std::uint8_t unitB,
                                       ImageLayoutMode layout, int systemVersion);

// Data start of a FAT32 volume (FAT16 below 0x20000 sectors) of N sectors behind an MBR at 32,
// under system version 1; 0 when none fits.
std::uint32_t GetFat32DataStart(std::uint32_t totalSectors);

}  // namespace kestrum
