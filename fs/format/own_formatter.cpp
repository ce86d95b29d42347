/*
 * Formats a drive by building a complete volume image and then writing it through the sector
 * callbacks, and answers sizing questions by computing the geometry such a volume would have.
 * FormatRawDevice settles the layout, builds the image, clears the old partition start and writes
 * the image, in that order, so a refusal comes before the drive is changed. The reserved-sector
 * search touches no drive: it asks DataStart about one candidate size after another.
 */
#include "fs/format/own_formatter.h"

#include <cstring>
#include <vector>

namespace kestrum {
namespace {

// Folds the case of a alone, so b must be given in upper case.
bool EqualsAsciiNoCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

// Data start of the volume that Build(n, layout, "", request, systemVersion) would make; 0 when
// none fits.
std::uint32_t DataStart(std::uint32_t n, FormatFsRequest request, ImageLayoutMode layout,
                        int systemVersion) {
  VolumeGeometry g;
  if (ComputeVolumeGeometry(n, layout, request, systemVersion, &g) == DiskImageFsType::kNone) {
    return 0;
  }
  return DataStartOf(g);
}

}  // namespace

FormatFsRequest FormatRequestFromName(std::u16string_view name) {
  if (EqualsAsciiNoCase(name, "FAT12")) return FormatFsRequest::kFat12;
  if (EqualsAsciiNoCase(name, "FAT32")) return FormatFsRequest::kFat32;
  if (EqualsAsciiNoCase(name, "NTFS")) return FormatFsRequest::kNtfs;
  if (EqualsAsciiNoCase(name, "EXFAT")) return FormatFsRequest::kExFat;
  return FormatFsRequest::kAuto;
}

int ProbeSectorZero(const SectorAccess& io, int* layout) {
  // Without a read function the probe fails, so layout -1 needs a readable drive; a layout given
  // by the caller skips the probe.
  if (!io.read) return 0;
  std::uint8_t sector[format::kSectorBytes];
  if (io.read(io.context, 0, 1, sector, sizeof sector) == 0) return 0;
  // A boot sector begins with a jump, short (EB) or near (E9); an MBR with neither.
  if (sector[510] != 0x55 || sector[511] != 0xAA || sector[0] == 0xEB || sector[0] == 0xE9) {
    *layout = 0;
  } else {
    *layout = format::Get32(sector + 454) == 32 ? 1 : 2;
  }
  return 1;
}

int FormatRawDevice(const SectorAccess& io, std::u16string_view fsName, std::u16string_view label,
                    std::uint32_t totalSectors, std::uint32_t oldPartitionStart, int systemVersion,
                    int layout, FormatFailure* failure, WriteStats* stats) {
  FormatFailure local = FormatFailure::kNone;
  // Refers to the caller's variable or to local, so the error paths need no null test.
  FormatFailure& why = failure ? *failure : local;
  why = FormatFailure::kNone;
  const FormatFsRequest request = FormatRequestFromName(fsName);
  if (layout == -1) {
    // A transient read error must not turn an MBR drive into one without.
    if (ProbeSectorZero(io, &layout) == 0) {
      why = FormatFailure::kProbeFailed;
      return 0;
    }
  }
  // Values outside 0..3 are turned away before the cast to ImageLayoutMode below.
  if (layout < 0 || layout > 3 || !io.write) {
    why = FormatFailure::kSizeRefused;
    return 0;
  }
  // Build before anything is destroyed, so that a refused size leaves the drive as it was.
  CDiskImage image;
  if (image.Build(totalSectors, static_cast<ImageLayoutMode>(layout), label, request,
                  systemVersion) == 0) {
    why = FormatFailure::kSizeRefused;
    return 0;
  }
  // An old start at or past totalSectors is off the drive and is skipped. The command is counted
  // even if its write fails, the sector only on success.
  if (oldPartitionStart < totalSectors) {
    std::uint8_t zeros[format::kSectorBytes] = {};
    if (stats) ++stats->commands;
    if (io.write(io.context, oldPartitionStart, 1, zeros, sizeof zeros) == 0) {
      why = FormatFailure::kZeroSectorFailed;
      return 0;
    }
    if (stats) ++stats->sectorsWritten;
  }
  std::uint8_t sector0[format::kSectorBytes];
  image.ReadImageSector(0, sector0);
  std::uint32_t bootLba = 0;
  // WriteTo needs the LBA of the boot sector. Behind an MBR that is the start field of the first
  // partition entry, at 446 + 8 = 454. For exFAT the built sector 0 decides, not the layout: the
  // name at offset 3 means that sector 0 is itself the boot sector, and bootLba stays 0.
  if (image.FsType() == DiskImageFsType::kExFat) {
    if (std::memcmp(sector0 + 3, "EXFAT", 5) != 0) bootLba = format::Get32(sector0 + 454);
  } else if (image.Layout() != ImageLayoutMode::kNoMbr) {
    bootLba = format::Get32(sector0 + 454);
  }
  if (image.WriteTo(io, bootLba, stats) == 0) {
    why = FormatFailure::kWriteFailed;
    return 0;
  }
  return 1;
}

std::uint16_t GetFormatReservedSectors(std::u16string_view fsName, std::uint32_t totalSectors,
                                       std::uint16_t unitA, std::uint8_t unitB) {
  const FormatFsRequest request = FormatRequestFromName(fsName);
  const ImageLayoutMode layout =
      request == FormatFsRequest::kExFat ? ImageLayoutMode::kNoMbr : ImageLayoutMode::kMbr32;
  return GetFormatReservedSectors(fsName, totalSectors, unitA, unitB, layout, 1);
}

std::uint16_t GetFormatReservedSectors(std::u16string_view fsName, std::uint32_t totalSectors,
                                       std::uint16_t unitA, std::uint8_t unitB,
                                       ImageLayoutMode layout, int systemVersion) {
  const FormatFsRequest request = FormatRequestFromName(fsName);
  if (request == FormatFsRequest::kNtfs || unitA == 0 || unitB == 0) return 0;
  const std::uint32_t a = unitA;
  // Every candidate lies in 0..65535; all must leave a volume that fits.
  if (totalSectors <= 0xFFFF || DataStart(totalSectors - 0xFFFF, request, layout, systemVersion) == 0) {
    return 0;
  }
  // With p sectors left in front, the volume has totalSectors - p sectors and its data begins at p
  // + d(p). The guard above keeps the subtraction from wrapping for p up to 65535.
  auto d = [&](std::uint32_t p) { return DataStart(totalSectors - p, request, layout, systemVersion); };
  auto aligned = [&](std::uint32_t p, std::uint32_t unit) { return (p + d(p)) % unit == 0; };

  // First guess: treat the data start as fixed at d0 and pad to the next multiple of a, which is
  // target * a. With a = 64 and d0 = 100, target is 2 and p is 28, giving 128. A smaller volume
  // can have another data start, so the guess is checked against d(p).
  const std::uint32_t d0 = d(1);
  const std::uint32_t target = d0 / a + 1;
  std::uint32_t p = a - d0 % a;
  if (aligned(p, a)) return static_cast<std::uint16_t>(p);

  std::uint32_t lo = 0;
  std::uint32_t hi = a;
  std::uint32_t h = (hi - lo) / 2;
  // Bisects for the p that lands on target * a. A start inside the target block but past its first
  // sector is too far, so hi comes down; otherwise lo goes up. Either way the range shrinks by h,
  // and the loop ends when it is one wide.
  while (h != 0) {
    p = lo + h;
    const std::uint32_t start = p + d(p);
    if (start % a == 0) return static_cast<std::uint16_t>(p);
    if (start / a == target) {
      hi -= h;
    } else {
      lo += h;
    }
    h = (hi - lo) / 2;
  }
  // If lo never moved, p = 0 has not been tried yet.
  if (aligned(lo, a)) return static_cast<std::uint16_t>(lo);
  // Falls back to the smallest p that suits unitB, computing a geometry for each try. A result of
  // 0 can mean already aligned as well as nothing found.
  for (p = 0; p <= 0xFFFF; ++p) {
    if (aligned(p, unitB)) return static_cast<std::uint16_t>(p);
  }
  return 0;
}

std::uint32_t GetFat32DataStart(std::uint32_t totalSectors) {
  return DataStart(totalSectors, FormatFsRequest::kFat32, ImageLayoutMode::kMbr32, 1);
}

}  // namespace kestrum
