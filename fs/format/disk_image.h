// Volume image builder: everything a fresh, empty FAT12, FAT16, FAT32 or exFAT volume needs at the
// start of a drive (optional MBR, boot sectors, FATs, root directory; for exFAT the boot region
// and its backup, FAT, allocation bitmap, up-case table and root directory).
//
// The image is sparse: only sectors that carry structure are held in memory; the rest of the
// image is zero (FAT bodies, the root directory) or of no meaning (reserved gaps, the data region
// the image happens to reach), and the writer skips the latter. Memory use is therefore a few
// KiB whatever the drive size.
//
// A CDiskImage is used by one thread at a time; separate objects share nothing but constant
// templates.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fs/format/format_templates.h"
#include "fs/format/sector_access.h"

namespace kestrum {

// The file system of a built image; the FAT16 and FAT32 values are also the MBR partition type.
enum class DiskImageFsType : std::uint8_t {
  kNone = 0,
  kFat16 = 0x06,
  kFat32 = 0x0B,
  kExFat = 0x0F,
  kFat12 = 0xFF,
};

// How the volume sits on the drive.
enum class ImageLayoutMode : int {
  kNoMbr = 0,       // the boot sector is sector 0
  kMbr32 = 1,       // MBR, partition at 32
  kMbr64 = 2,       // MBR, partition at 64; FAT16/32 boot-sector copies at 32 and 63
  kMbr32Track63 = 3 // MBR, partition at 32, 63 sectors per track
};

// The wanted file system.
enum class FormatFsRequest : int {
  kAuto = 0,
  kFat12 = 1,  // the name "FAT12": FAT16 below 0x800000 sectors, else FAT32
  kFat32 = 2,
  kNtfs = 3,   // built as "FAT32"
  kExFat = 4,
};

// The geometry of a volume the builder makes, worked out without building anything. Build and
// the sizing queries both use it, so they cannot disagree.
struct VolumeGeometry {
  DiskImageFsType type = DiskImageFsType::kNone;
  ImageLayoutMode layout = ImageLayoutMode::kNoMbr;
  std::uint32_t driveSectors = 0;     // N
  std::uint32_t partitionStart = 0;   // hidden sectors (exFAT: PartitionOffset)
  std::uint32_t volumeSectors = 0;    // T (exFAT: VolumeLength)
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;  // FAT: RsvdSecCnt
  std::uint32_t fatSectors = 0;       // per FAT (exFAT: FatLength)
  std::uint32_t numFats = 0;
  std::uint32_t rootDirSectors = 0;   // FAT12/16 fixed root
  std::uint32_t firstDataSector = 0;  // cluster 2, counted from the drive start
  std::uint32_t clusterCount = 0;
  std::uint32_t imageSectors = 0;     // the image's length from sector 0
  std::uint32_t structureEnd = 0;     // first sector after the last one that carries structure
  // exFAT only.
  std::uint32_t alignmentUnit = 0;
  std::uint32_t fatOffset = 0;
  std::uint32_t clusterHeapOffset = 0;
  std::uint32_t bitmapBytes = 0;
  std::uint32_t bitmapClusters = 0;
  std::uint32_t upcaseClusters = 0;
  std::uint32_t rootCluster = 0;
};

// FAT32 size threshold used when a request asks for FAT32: below it FAT16 is built.
constexpr std::uint32_t kFat16Fat32Threshold = 0x20000;

// Smallest power of two not below n (doubling from 1 at most 32 times, so never above 2^31);
// 0 for n <= 0.
std::uint32_t NextPowerOfTwo(std::int64_t n);

// Boot checksum of the exFAT specification over the first 11 sectors of a boot region.
std::uint32_t ExFatBootChecksum(const std::uint8_t* bootRegion);

// The type the builder makes for (N, request, layout); kNone when no volume fits in N sectors.
// Fills geometry when given. A layout outside 0..3 or a system version other than 0 or 1 gives
// kNone.
DiskImageFsType ComputeVolumeGeometry(std::uint32_t driveSectors, ImageLayoutMode layout,
                                      FormatFsRequest request, int systemVersion,
                                      VolumeGeometry* geometry);

// The first sector after the volume's system clusters, counted from the drive start: what
// CDiskImage::GetDataStartSector reports for the image that Build would make.
std::uint32_t DataStartOf(const VolumeGeometry& geometry);

class CDiskImage {
 public:
  CDiskImage() = default;
  virtual ~CDiskImage();
  CDiskImage(const CDiskImage&) = delete;
  CDiskImage& operator=(const CDiskImage&) = delete;

  // Builds the image for a drive of N sectors; returns its length in sectors, or 0 when no volume
  // fits in N sectors (or the layout or system version is invalid). Replaces any earlier image.
  std::uint32_t Build(std::uint32_t driveSectors, ImageLayoutMode layout, std::u16string_view label,
                      FormatFsRequest request, int systemVersion);
  void FreeImage();

  // From the built image's own boot sector: the first sector of cluster 2 (FAT12/16), the first
  // sector after the root cluster (FAT32), the first sector after the bitmap, up-case table and
  // root directory (exFAT). 0 without an image.
  std::uint32_t GetDataStartSector() const;
  std::uint32_t GetClusterSectors() const;
  // Sectors per cluster for the type and N; for exFAT it also sets the alignment unit.
  std::uint32_t ChooseClusterSize(DiskImageFsType type, std::uint32_t driveSectors);
  std::uint32_t AlignmentUnit() const { return alignmentUnit_; }

  bool HasImage() const { return imageSectors_ != 0; }
  std::uint32_t ImageSectors() const { return imageSectors_; }
  DiskImageFsType FsType() const { return geometry_.type; }
  ImageLayoutMode Layout() const { return geometry_.layout; }
  const VolumeGeometry& Geometry() const { return geometry_; }
  // LBA of the volume's boot sector (the partition start; 0 without an MBR).
  std::uint32_t BootSectorLba() const;
  // LBA of the MBR, or -1 when the image has none.
  std::int64_t MbrLba() const;

  // Copies image sector lba (zeros where nothing was built) into out.
  void ReadImageSector(std::uint32_t lba, std::uint8_t* out) const;
  // Sectors held in memory: those that carry anything but zeros.
  std::size_t HeldSectors() const { return sectors_.size(); }
  // True when the writer leaves sector lba untouched (its content has no meaning).
  bool IsSkipped(std::uint32_t lba) const;

  // Writes the image from LBA 0 through io.write, in pieces of at most 128 sectors, with the boot
  // sector at bootLba zeroed first and written last, so that no half-written volume is ever
  // recognised. With io.read set, every piece is read back and compared, the whole image is read
  // again before the boot sector goes out, and the boot sector is read back too. Returns 1 when
  // everything arrived, else 0 (the drive then keeps a zeroed boot sector unless the final write
  // was reached).
  int WriteTo(const SectorAccess& io, std::uint32_t bootLba, WriteStats* stats = nullptr) const;

 private:
  std::uint8_t* Sector(std::uint32_t lba);  // creates a zero sector on first use
  const std::uint8_t* FindSector(std::uint32_t lba) const;
  void Skip(std::uint32_t first, std::uint32_t end);
  void BuildFat(std::u16string_view label);  // the system version is in the geometry
  void BuildExFat(std::u16string_view label);

  VolumeGeometry geometry_{};
  std::uint32_t alignmentUnit_ = 0;
  std::uint32_t imageSectors_ = 0;
  std::map<std::uint32_t, format::SectorBytes> sectors_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> skipped_;  // [first, end), sorted
};

}  // namespace kestrum
