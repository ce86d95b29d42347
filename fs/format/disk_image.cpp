/*
 * Lays out an empty FAT12, FAT16, FAT32 or exFAT volume for a drive of a given sector count and
 * writes it through callbacks. ComputeVolumeGeometry settles the type and the positions first,
 * without touching the class; Build keeps that geometry and fills a sparse map of sectors from
 * templates, in which an absent sector stands for zeros. Ranges whose content has no meaning are
 * noted with Skip, and WriteTo leaves them out. The getters and WriteTo work on the last built
 * image, so Build has to succeed before them.
 */
#include "fs/format/disk_image.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "fs/format/volume_label.h"

namespace kestrum {

using format::Get16;
using format::Get32;
using format::Get64;
using format::kSectorBytes;
using format::Put16;
using format::Put32;
using format::Put64;
using format::Templates;

namespace {

// FAT12 holds fewer than 4085 clusters; readers disagree by a few at that edge (mtools among
// them), so FAT16 starts 16 clusters above it, as the FAT specification advises.
constexpr std::uint32_t kFat16MinClusters = 4085 + 16;
constexpr std::uint32_t kFat16MaxClusters = 65524;
// Every reader takes a volume of fewer clusters for FAT16 whatever its layout says.
constexpr std::uint32_t kFat32MinClusters = 65525 + 16;
// 64 KiB clusters: some readers refuse them, so FAT16 stops at 32 KiB.
constexpr std::uint32_t kFat16MaxSectorsPerCluster = 64;
// RsvdSecCnt is 16 bits; the layout-2 copy at sector 32 adds 32 to it.
constexpr std::uint32_t kMaxReservedSectors = 0xFFFF - 32;
constexpr std::uint32_t kExFatDefaultAlignment = 128;

// The sum is made in 64 bits, so sizes near the 32-bit limit do not wrap before the division; b
// must not be 0.
std::uint32_t CeilDiv(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }
std::uint32_t RoundUp(std::uint32_t a, std::uint32_t unit) { return CeilDiv(a, unit) * unit; }

// Milliseconds of the monotonic clock, wrapping after about 49 days. BuildFat uses the value as
// disk signature and volume serial number.
std::uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

std::uint32_t PartitionStartFor(ImageLayoutMode layout) {
  switch (layout) {
    case ImageLayoutMode::kNoMbr: return 0;
    case ImageLayoutMode::kMbr64: return 64;
    default: return 32;
  }
}

// Sectors per cluster by drive size. The alignment is written for exFAT alone; otherwise the
// caller's value stays. FAT16 begins with one sector for up to 0x10000 and doubles both, so n =
// 0x100000 gives 16. The 128 it returns just above 0x400000 is over the FAT16 limit, and
// ComputeVolumeGeometry answers that by going to FAT32.
std::uint32_t ClusterSizeFor(DiskImageFsType type, std::uint32_t n, std::uint32_t* alignment) {
  switch (type) {
    case DiskImageFsType::kFat16:
      for (std::uint32_t limit = 0x10000, s = 1; s <= 128; limit *= 2, s *= 2) {
        if (n <= limit) return s;
      }
      return 64;
    case DiskImageFsType::kFat32:
      if (n <= 0x1000000) return 8;
      if (n <= 0x2000000) return 16;
      if (n <= 0x4000000) return 32;
      return 64;
    case DiskImageFsType::kExFat:
      if (n < 0x3800) {
        *alignment = kExFatDefaultAlignment;
        return 64;
      }
      if (n < 0x80000) {
        *alignment = 128;
        return 8;
      }
      if (n < 0x4000000) {
        *alignment = 128;
        return 64;
      }
      *alignment = 2048;
      return 256;
    default:
      return 64;
  }
}

// A first choice only: ComputeVolumeGeometry may still turn FAT16 into FAT12 or FAT32. Below
// 0x1000 sectors (2 MiB) the request is not looked at. On larger drives kFat12 gives FAT16, or
// FAT32 from 0x800000 sectors, and kNtfs is handled like kFat32.
DiskImageFsType RequestedType(std::uint32_t n, FormatFsRequest request) {
  if (n < 0x1000) return DiskImageFsType::kFat12;
  switch (request) {
    case FormatFsRequest::kAuto:
      if (n < 0x400000) return DiskImageFsType::kFat16;
      if (n < 0x4000000) return DiskImageFsType::kFat32;
      return DiskImageFsType::kExFat;
    case FormatFsRequest::kFat12:
      return n < 0x800000 ? DiskImageFsType::kFat16 : DiskImageFsType::kFat32;
    case FormatFsRequest::kFat32:
    case FormatFsRequest::kNtfs:
      return n < kFat16Fat32Threshold ? DiskImageFsType::kFat16 : DiskImageFsType::kFat32;
    case FormatFsRequest::kExFat:
      return DiskImageFsType::kExFat;
  }
  return DiskImageFsType::kNone;
}

// FAT12: no MBR, 64-sector clusters, 4 reserved sectors, FATs a multiple of 4 sectors.
bool Fat12Geometry(std::uint32_t n, VolumeGeometry& g) {
  g.type = DiskImageFsType::kFat12;
  g.layout = ImageLayoutMode::kNoMbr;
  g.partitionStart = 0;
  g.volumeSectors = n;
  const std::uint32_t s = g.sectorsPerCluster;
  g.reservedSectors = 4;
  g.numFats = 2;
  g.rootDirSectors = 32;
  // Two FAT12 entries take 3 bytes. The first guess counts the whole drive as clusters; the loop
  // then grows the FAT until it covers the real clusters plus two reserved entries. For n = 4000
  // and s = 64, 62 clusters need 93 bytes, so f = 4; meta is 4 + 8 + 32 = 44 and 61 clusters
  // remain.
  std::uint32_t f = RoundUp(CeilDiv(3 * (n / s) / 2, kSectorBytes), 4);
  std::uint32_t meta = 0;
  for (;;) {
    meta = g.reservedSectors + 2 * f + g.rootDirSectors;
    g.clusterCount = n > meta ? (n - meta) / s : 0;
    if (static_cast<std::uint64_t>(f) * kSectorBytes * 2 / 3 >= g.clusterCount + 2ull) break;
    f += 4;
  }
  g.fatSectors = f;
  g.firstDataSector = meta;
  g.structureEnd = meta;
  const std::uint32_t f0 = CeilDiv(2ull * (n / s), kSectorBytes);
  g.imageSectors = 32 + 2 * f0 + 32;
  // One whole cluster must fit behind the structures: with meta = 44, 107 sectors are refused and
  // 108 are enough.
  return g.clusterCount >= 1 && g.structureEnd <= n;
}

// Pads the basic 4 reserved sectors until partition start, reserved area and both FATs together
// end on a multiple of 8; the 32 root directory sectors keep the data region on one too. With
// hidden = 32 and 251 FAT sectors, 538 % 8 = 2, so 6 are added: 32 + 10 + 502 = 544.
std::uint32_t Fat16Reserved(std::uint32_t hidden, std::uint32_t fatSectors) {
  return 4 + (8 - (4 + hidden + 2 * fatSectors) % 8) % 8;
}

void Fat16Layout(std::uint32_t n, VolumeGeometry& g) {
  const std::uint32_t s = g.sectorsPerCluster;
  const std::uint32_t t = g.volumeSectors;
  std::uint32_t f = CeilDiv(2ull * (t / s), kSectorBytes);
  // The reserved count depends on the FAT size and the cluster count on both, so each round works
  // them out anew. A FAT sector holds 256 entries. With n = 65536, a start of 32 and s = 1, f =
  // 256 and 8 reserved sectors give meta = 552, 64952 clusters and data from sector 584.
  for (;;) {
    g.reservedSectors = Fat16Reserved(g.partitionStart, f);
    const std::uint32_t meta = g.reservedSectors + 2 * f + g.rootDirSectors;
    g.clusterCount = t > meta ? (t - meta) / s : 0;
    if (f * 256ull >= g.clusterCount + 2ull) break;
    ++f;
  }
  g.fatSectors = f;
  g.firstDataSector = g.partitionStart + g.reservedSectors + 2 * f + g.rootDirSectors;
  g.structureEnd = g.firstDataSector;
  // The image length rests on FAT sizes for the whole drive, not the partition, and may reach past
  // the structures. In the same example f0 = 256 and f1 = 254, so partLength = 508 + 102 - 8 = 602
  // against a structureEnd of 584; BuildFat skips the 18 sectors between.
  const std::uint32_t f0 = CeilDiv(2ull * (n / s), kSectorBytes);
  const std::uint32_t f1 = n > 2 * f0 ? CeilDiv(2ull * ((n - 2 * f0) / s), kSectorBytes) : 0;
  const std::uint32_t partLength = 2 * f1 + 102 > g.reservedSectors ? 2 * f1 + 102 - g.reservedSectors : 0;
  g.imageSectors = std::max(partLength, g.structureEnd);
}

// FAT32 FAT size for cluster 2 at offset `dataOffset` from the partition start, grown until the
// FAT holds every cluster plus the two reserved entries.
std::uint32_t Fat32FatFor(std::uint32_t fatSectors, std::uint32_t volumeSectors, std::uint32_t s,
                          std::uint32_t reserved, std::uint32_t* clusters) {
  // A FAT sector holds 128 entries. One more sector in both FATs takes space from the clusters, so
  // capacity rises while the need falls and the loop ends.
  for (;;) {
    const std::uint64_t meta = reserved + 2ull * fatSectors;
    *clusters = volumeSectors > meta ? static_cast<std::uint32_t>((volumeSectors - meta) / s) : 0;
    if (fatSectors * 128ull >= *clusters + 2ull) return fatSectors;
    ++fatSectors;
  }
}

bool Fat32Geometry(std::uint32_t n, int systemVersion, VolumeGeometry& g) {
  const std::uint32_t s = g.sectorsPerCluster;
  const std::uint32_t t = g.volumeSectors;
  g.numFats = 2;
  g.rootDirSectors = 0;
  // Two rounds: f0 ignores the room the FATs take themselves, fN counts the clusters again without
  // it. For n = 0x800000 and s = 8 they are 8192 and 8176.
  const std::uint32_t f0 = CeilDiv(4ull * (n / s), kSectorBytes);
  const std::uint32_t fN = n > 2 * f0 ? CeilDiv(4ull * ((n - 2 * f0) / s), kSectorBytes) : 0;
  std::uint32_t clusters = 0;
  std::uint32_t dataOffset = 0;  // cluster 2, from the partition start
  std::uint32_t partLength = 0;
  // Version 0 has a fixed reserved area with cluster 2 right behind the FATs; version 1 chooses
  // the place of cluster 2 first and lets the reserved area fill the gap.
  if (systemVersion != 1) {
    const std::uint32_t ft0 = CeilDiv(4ull * (t / s), kSectorBytes);
    const std::uint32_t ft = t > 2 * ft0 ? CeilDiv(4ull * ((t - 2 * ft0) / s), kSectorBytes) : 0;
    g.reservedSectors = 38;
    g.fatSectors = Fat32FatFor(ft, t, s, g.reservedSectors, &clusters);
    dataOffset = g.reservedSectors + 2 * g.fatSectors;
    partLength = s + 2 * fN + 102;
  } else {
    // Cluster 2 at a power of two after the partition start. Where that power of two would put
    // more than 16 bits of reserved sectors, the largest smaller power of two that fits serves.
    const std::uint32_t p2 = NextPowerOfTwo(2ll * fN + 102);
    // Works backwards from a fixed cluster 2: the FAT is sized for the clusters behind offset, and
    // what the two FATs leave before it becomes reserved area. The result is signed because the
    // FATs may need more than offset.
    auto place = [&](std::uint32_t offset) {
      std::uint32_t f = n > offset ? CeilDiv(4ull * ((n - offset) / s), kSectorBytes) : 0;
      for (;;) {
        clusters = t > offset ? (t - offset) / s : 0;
        if (f * 128ull >= clusters + 2ull) break;
        ++f;
      }
      g.fatSectors = f;
      const std::int64_t reserved = static_cast<std::int64_t>(offset) - 2ll * f;
      return reserved;
    };
    // For n = 0x800000, s = 8 and a start of 32, 2 * 8176 + 102 = 16454 gives p2 = 32768. The FAT
    // then takes 8160 sectors, and 32768 - 16320 = 16448 are reserved.
    dataOffset = p2;
    std::int64_t reserved = place(dataOffset);
    for (std::uint32_t unit = p2 / 2; reserved > kMaxReservedSectors && unit >= 1; unit /= 2) {
      dataOffset = RoundUp(2 * fN + 40, unit);
      reserved = place(dataOffset);
    }
    // Too small a reserved area is refused as well: BuildFat fills its first 12 sectors with the
    // boot sectors and their backup.
    if (reserved < 32 || reserved > kMaxReservedSectors) return false;
    g.reservedSectors = static_cast<std::uint32_t>(reserved);
    partLength = s + dataOffset + 64;
  }
  g.clusterCount = clusters;
  g.firstDataSector = g.partitionStart + dataOffset;
  // Cluster 2 is the root directory, so the structures include one cluster of the data region.
  g.structureEnd = g.firstDataSector + s;
  g.imageSectors = std::max(partLength, g.structureEnd);
  return clusters >= 1 && g.structureEnd <= n;
}

bool ExFatGeometry(std::uint32_t n, VolumeGeometry& g) {
  const std::uint32_t s = g.sectorsPerCluster;
  const std::uint32_t a = g.alignmentUnit;
  // With an MBR, exFAT starts at sector 32 even for kMbr64.
  g.partitionStart = g.layout == ImageLayoutMode::kNoMbr ? 0 : 32;
  if (n <= g.partitionStart) return false;
  const std::uint32_t vl = n - g.partitionStart;
  g.volumeSectors = vl;
  g.numFats = 1;
  g.fatOffset = a;
  const std::uint32_t c0 = vl / s;
  // The first alignment unit leaves room for both boot regions (24 sectors), and the FAT area
  // behind it takes whole units. With n = 0x100000, s = 64 and a = 128, c0 = 16383 needs 128 FAT
  // sectors, which is one unit, so heap = 256.
  const std::uint64_t heap = (1ull + CeilDiv(CeilDiv(4ull * c0, kSectorBytes), a)) * a;
  if (heap >= vl) return false;
  g.clusterHeapOffset = static_cast<std::uint32_t>(heap);
  g.clusterCount = (vl - g.clusterHeapOffset) / s;
  // The 8 bytes are the two reserved entries. In the same example 16379 clusters remain, needing
  // 65524 bytes or 128 sectors.
  g.fatSectors = RoundUp(CeilDiv(4ull * g.clusterCount + 8, kSectorBytes), s);
  g.upcaseClusters = CeilDiv(format::kExFatUpcaseSectors, s);
  // One bit for each cluster: 16379 clusters take 2048 bytes, which fit one cluster. The heap
  // holds the bitmap from cluster 2, then the up-case table, then the root.
  g.bitmapBytes = CeilDiv(g.clusterCount, 8);
  g.bitmapClusters = CeilDiv(g.bitmapBytes, static_cast<std::uint64_t>(s) * kSectorBytes);
  g.rootCluster = g.bitmapClusters + g.upcaseClusters + 2;
  const std::uint32_t systemClusters = g.bitmapClusters + g.upcaseClusters + 1;
  g.firstDataSector = g.partitionStart + g.clusterHeapOffset;
  const std::uint64_t end = g.firstDataSector + static_cast<std::uint64_t>(systemClusters) * s;
  // At least one cluster must be left for files, and the FAT, rounded up to whole clusters, must
  // still end before the heap.
  if (end > n || g.clusterCount < systemClusters + 1 ||
      g.fatOffset + g.fatSectors > g.clusterHeapOffset) {
    return false;
  }
  g.structureEnd = static_cast<std::uint32_t>(end);
  g.imageSectors = g.structureEnd;
  return true;
}

}  // namespace

// The smallest power of two not below n: 32 stays 32 and 33 gives 64. Doubling stops at 2^31,
// which is also the answer for larger n.
std::uint32_t NextPowerOfTwo(std::int64_t n) {
  if (n <= 0) return 0;
  std::uint32_t p = 1;
  for (int i = 0; i < 31 && p < n; ++i) p *= 2;
  return p;
}

// Rotates the sum right by one bit before adding each byte of the first 11 sectors; the twelfth
// stores the result. Bytes 106, 107 and 112 are the volume flags and the percentage in use, which
// change while the volume is in use, so they stay out.
std::uint32_t ExFatBootChecksum(const std::uint8_t* bootRegion) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 11 * kSectorBytes; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + bootRegion[i];
  }
  return sum;
}

// Returns the type settled on, or kNone with out left as it was; out may be null. The FAT16 block
// has to come first, because it can hand the drive over to the FAT12 or FAT32 block below it.
DiskImageFsType ComputeVolumeGeometry(std::uint32_t n, ImageLayoutMode layout,
                                      FormatFsRequest request, int systemVersion,
                                      VolumeGeometry* out) {
  VolumeGeometry g;
  const int layoutValue = static_cast<int>(layout);
  if (layoutValue < 0 || layoutValue > 3 || (systemVersion != 0 && systemVersion != 1)) {
    return DiskImageFsType::kNone;
  }
  g.driveSectors = n;
  g.layout = layout;
  DiskImageFsType type = RequestedType(n, request);
  std::uint32_t align = 0;
  bool ok = false;
  if (type == DiskImageFsType::kFat16) {
    g.partitionStart = PartitionStartFor(layout);
    g.volumeSectors = n > g.partitionStart ? n - g.partitionStart : 0;
    g.numFats = 2;
    g.rootDirSectors = 32;
    g.sectorsPerCluster = ClusterSizeFor(type, n, &align);
    for (;;) {
      Fat16Layout(n, g);
      // Without an MBR, n = 0x3FFFFF still has 65527 clusters of 64 sectors, over the limit of
      // 65524, so that drive becomes FAT32.
      if (g.clusterCount <= kFat16MaxClusters && g.sectorsPerCluster <= kFat16MaxSectorsPerCluster) break;
      // Too many clusters for FAT16: larger clusters up to 32 KiB, else FAT32.
      if (g.sectorsPerCluster >= kFat16MaxSectorsPerCluster) {
        type = DiskImageFsType::kFat32;
        break;
      }
      g.sectorsPerCluster *= 2;
    }
    if (type == DiskImageFsType::kFat16) {
      if (g.clusterCount < kFat16MinClusters) {
        type = DiskImageFsType::kFat12;  // too small for FAT16: what every reader would see
      } else {
        g.type = type;
        ok = g.structureEnd <= n;
      }
    }
  }
  if (type == DiskImageFsType::kFat12) {
    // The FAT16 attempt may have left its values in g, so FAT12 starts afresh. The requested
    // layout is not carried over: a FAT12 volume has no MBR.
    g = VolumeGeometry{};
    g.driveSectors = n;
    g.sectorsPerCluster = ClusterSizeFor(type, n, &align);
    ok = Fat12Geometry(n, g);
  } else if (type == DiskImageFsType::kFat32) {
    g = VolumeGeometry{};
    g.driveSectors = n;
    g.layout = layout;
    g.type = type;
    g.partitionStart = PartitionStartFor(layout);
    g.volumeSectors = n > g.partitionStart ? n - g.partitionStart : 0;
    g.sectorsPerCluster = ClusterSizeFor(type, n, &align);
    ok = g.volumeSectors > 0 && Fat32Geometry(n, systemVersion, g);
    // Smaller clusters until the count says FAT32 to every reader; a drive too small even for
    // one-sector clusters gets no FAT32 volume.
    while (ok && g.clusterCount < kFat32MinClusters && g.sectorsPerCluster > 1) {
      // Cluster size is the only input that changes; Fat32Geometry works out the FAT size,
      // reserved area and positions again.
      g.sectorsPerCluster /= 2;
      ok = Fat32Geometry(n, systemVersion, g);
    }
    ok = ok && g.clusterCount >= kFat32MinClusters;
  } else if (type == DiskImageFsType::kExFat) {
    g.type = type;
    g.sectorsPerCluster = ClusterSizeFor(type, n, &align);
    g.alignmentUnit = align;
    ok = ExFatGeometry(n, g);
  }
  if (!ok) return DiskImageFsType::kNone;
  // A small drive can end before the planned image does. The cut spares the structures, since each
  // geometry has checked that they end within n.
  g.imageSectors = std::min(g.imageSectors, n);
  if (out) *out = g;
  return g.type;
}

// First sector behind the root directory. On FAT32 and exFAT the root is itself in a cluster; as
// clusters count from 2, the one after rootCluster begins (rootCluster - 1) * sectorsPerCluster
// into the heap.
std::uint32_t DataStartOf(const VolumeGeometry& g) {
  switch (g.type) {
    case DiskImageFsType::kFat12:
    case DiskImageFsType::kFat16:
      return g.firstDataSector;
    case DiskImageFsType::kFat32:
      return g.firstDataSector + g.sectorsPerCluster;
    case DiskImageFsType::kExFat:
      return g.firstDataSector + (g.rootCluster - 1) * g.sectorsPerCluster;
    default:
      return 0;
  }
}

CDiskImage::~CDiskImage() = default;

void CDiskImage::FreeImage() {
  sectors_.clear();
  skipped_.clear();
  imageSectors_ = 0;
  geometry_ = VolumeGeometry{};
}

// For the FAT types align comes back as it went in, so the member keeps its earlier value.
std::uint32_t CDiskImage::ChooseClusterSize(DiskImageFsType type, std::uint32_t n) {
  std::uint32_t align = alignmentUnit_;
  const std::uint32_t s = ClusterSizeFor(type, n, &align);
  alignmentUnit_ = align;
  return s;
}

// Adds a zeroed sector on first use. The builders hold these pointers while adding further
// sectors, so the container must not move its elements; WriteTo also needs it ordered by sector
// number.
std::uint8_t* CDiskImage::Sector(std::uint32_t lba) {
  auto [it, inserted] = sectors_.try_emplace(lba);
  if (inserted) it->second.fill(0);
  return it->second.data();
}

// Null means a sector of zeros, or one that is skipped, not an error.
const std::uint8_t* CDiskImage::FindSector(std::uint32_t lba) const {
  const auto it = sectors_.find(lba);
  return it == sectors_.end() ? nullptr : it->second.data();
}

// The range excludes end and is cut at the image's length; an empty one is dropped. Sorting lets
// WriteTo go through the list once with a single index.
void CDiskImage::Skip(std::uint32_t first, std::uint32_t end) {
  end = std::min(end, imageSectors_);
  if (first >= end) return;
  skipped_.emplace_back(first, end);
  std::sort(skipped_.begin(), skipped_.end());
}

bool CDiskImage::IsSkipped(std::uint32_t lba) const {
  for (const auto& [first, end] : skipped_) {
    if (lba >= first && lba < end) return true;
  }
  return false;
}

void CDiskImage::ReadImageSector(std::uint32_t lba, std::uint8_t* out) const {
  const std::uint8_t* s = FindSector(lba);
  if (s) {
    std::memcpy(out, s, kSectorBytes);
  } else {
    std::memset(out, 0, kSectorBytes);
  }
}

std::uint32_t CDiskImage::BootSectorLba() const { return geometry_.partitionStart; }

// Gives -1 for FAT12 even when an MBR was asked for, since the geometry then holds kNoMbr.
std::int64_t CDiskImage::MbrLba() const {
  if (!HasImage() || geometry_.layout == ImageLayoutMode::kNoMbr) return -1;
  return 0;
}

std::uint32_t CDiskImage::Build(std::uint32_t n, ImageLayoutMode layout, std::u16string_view label,
                                FormatFsRequest request, int systemVersion) {
  // The old image goes first, so a Build that fails leaves none behind.
  FreeImage();
  VolumeGeometry g;
  if (ComputeVolumeGeometry(n, layout, request, systemVersion, &g) == DiskImageFsType::kNone) {
    return 0;
  }
  if (g.type == DiskImageFsType::kExFat) alignmentUnit_ = g.alignmentUnit;
  geometry_ = g;
  // Has to be set before the builders run: Skip cuts its ranges at this length, and 0 would drop
  // them all.
  imageSectors_ = g.imageSectors;
  if (g.type == DiskImageFsType::kExFat) {
    BuildExFat(label);
  } else {
    BuildFat(label);
  }
  return imageSectors_;
}

void CDiskImage::BuildFat(std::u16string_view label) {
  const VolumeGeometry& g = geometry_;
  const auto& tpl = Templates();
  const std::uint32_t tick = TickCount();
  const std::uint32_t hidden = g.partitionStart;
  const bool fat32 = g.type == DiskImageFsType::kFat32;

  if (g.layout != ImageLayoutMode::kNoMbr) {
    std::uint8_t* mbr = Sector(0);
    std::memcpy(mbr, tpl.mbrFat.data(), kSectorBytes);
    // Clears partition entries 2 to 4, leaving the first, at 0x1BE, as the only partition.
    std::memset(mbr + 0x1CE, 0, 0x1FE - 0x1CE);
    Put32(mbr + 0x1B8, tick);
    std::uint8_t* e = mbr + 0x1BE;
    e[0] = 0x80;
    // The enumerator's own value is the partition type byte on the drive, so these values cannot
    // be renumbered.
    e[4] = static_cast<std::uint8_t>(g.type);
    Put32(e + 8, hidden);
    Put32(e + 12, g.driveSectors - hidden);
  }

  const format::FatLabel fatLabel = format::MakeFatLabel(label);
  std::uint8_t* boot = Sector(hidden);
  if (fat32) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      std::memcpy(Sector(hidden + i), tpl.boot32[i].data(), kSectorBytes);
    }
  } else if (g.type == DiskImageFsType::kFat16 && g.layout == ImageLayoutMode::kMbr64) {
    std::memcpy(boot, tpl.boot16Layout2.data(), kSectorBytes);
  } else {
    std::memcpy(boot, tpl.boot1216.data(), kSectorBytes);
  }
  Put16(boot + 0x0B, kSectorBytes);
  boot[0x0D] = static_cast<std::uint8_t>(g.sectorsPerCluster);
  Put16(boot + 0x0E, g.reservedSectors);
  boot[0x10] = 2;
  boot[0x15] = 0xF8;
  const bool drive80 = g.layout == ImageLayoutMode::kMbr64;
  if (g.layout == ImageLayoutMode::kMbr32Track63 && g.type != DiskImageFsType::kFat12) {
    Put16(boot + 0x18, 63);
  }
  if (g.type == DiskImageFsType::kFat12) {
    Put16(boot + 0x11, 512);
    // FAT12 is chosen only for drives of a few thousand sectors, so the 16-bit count is enough and
    // the 32-bit one at 0x20 stays 0.
    Put16(boot + 0x13, g.volumeSectors);
    Put16(boot + 0x16, g.fatSectors);
    Put32(boot + 0x1C, 0);
    Put32(boot + 0x20, 0);
    boot[0x24] = 0;
    Put32(boot + 0x27, tick);
    std::memcpy(boot + 0x2B, fatLabel.bootLabel.data(), 11);
    std::memcpy(boot + 0x36, "FAT12", 5);
  } else if (g.type == DiskImageFsType::kFat16) {
    Put16(boot + 0x11, 512);
    Put16(boot + 0x16, g.fatSectors);
    Put32(boot + 0x1C, hidden);
    Put32(boot + 0x20, g.volumeSectors);
    boot[0x24] = drive80 ? 0x80 : 0;
    Put32(boot + 0x27, tick);
    std::memcpy(boot + 0x2B, fatLabel.bootLabel.data(), 11);
    std::memcpy(boot + 0x36, "FAT16   ", 8);
  } else {
    // Zero root entries and a zero 16-bit FAT size are the marks of FAT32; the real size goes to
    // 0x24. The root is cluster 2, the information sector 1 and the backup boot sector 6, which
    // the FAT and the copies below must match.
    Put16(boot + 0x11, 0);
    Put16(boot + 0x16, 0);
    Put32(boot + 0x1C, hidden);
    Put32(boot + 0x20, g.volumeSectors);
    Put32(boot + 0x24, g.fatSectors);
    Put16(boot + 0x28, 0);
    Put16(boot + 0x2A, 0);
    Put32(boot + 0x2C, 2);
    Put16(boot + 0x30, 1);
    Put16(boot + 0x32, 6);
    boot[0x40] = drive80 ? 0x80 : 0;
    boot[0x42] = 0x29;
    Put32(boot + 0x43, tick);
    std::memcpy(boot + 0x47, fatLabel.bootLabel.data(), 11);
  }

  // FATs: only their first sectors carry anything; the rest of each FAT is zero.
  const std::uint32_t fat1 = hidden + g.reservedSectors;
  const std::uint32_t fat2 = fat1 + g.fatSectors;
  std::uint8_t* fat = Sector(fat1);
  if (g.type == DiskImageFsType::kFat12) {
    fat[0] = 0xF8;
    fat[1] = 0xFF;
    fat[2] = 0xFF;
  } else if (g.type == DiskImageFsType::kFat16) {
    Put16(fat, 0xFFF8);
    Put16(fat + 2, 0xFFFF);
  } else {
    Put32(fat, 0x0FFFFFF8);
    Put32(fat + 4, 0x0FFFFFFF);
    // Ends the chain of cluster 2: the root directory is in use from the start.
    Put32(fat + 8, 0x0FFFFFFF);
  }
  std::memcpy(Sector(fat2), fat, kSectorBytes);

  const std::uint32_t rootSector = fat32 ? g.firstDataSector : fat2 + g.fatSectors;
  // Without a label the root sector stays absent, yet it is written as zeros because no skipped
  // range covers it.
  if (fatLabel.hasLabel) {
    std::uint8_t* root = Sector(rootSector);
    std::memcpy(root, fatLabel.rootEntry.data(), 32);
  }

  if (fat32) {
    for (std::uint32_t i = 0; i < 6; ++i) {
      std::uint8_t tmp[kSectorBytes];
      ReadImageSector(hidden + i, tmp);
      if (std::any_of(tmp, tmp + kSectorBytes, [](std::uint8_t b) { return b != 0; })) {
        std::memcpy(Sector(hidden + 6 + i), tmp, kSectorBytes);
      }
    }
    std::uint8_t* info = Sector(hidden + 1);
    // The root takes one cluster, so one fewer is free and the search for a free one starts at 3.
    Put32(info + 488, g.clusterCount - 1);
    Put32(info + 492, 3);
  }

  if (g.layout == ImageLayoutMode::kMbr64) {
    // Copies for readers that take the partition to start at 32 or 63.
    const std::uint8_t* main = FindSector(hidden);
    const std::uint32_t copies = fat32 ? 12 : 1;
    for (std::uint32_t i = 0; i < copies; ++i) {
      const std::uint8_t* src = FindSector(hidden + i);
      if (src) std::memcpy(Sector(32 + i), src, kSectorBytes);
    }
    for (std::uint32_t at : {32u, fat32 ? 38u : 32u}) {
      std::uint8_t* c = Sector(at);
      // Moving the start back by 32 and lengthening the reserved area by 32 keeps the FAT in
      // place. With 8 reserved sectors behind a start of 64 it lies at 72, which is 32 + 40 here
      // and 63 + 9 for the copy at 63.
      Put16(c + 0x0E, Get16(c + 0x0E) + 32);
      Put32(c + 0x1C, Get32(c + 0x1C) - 32);
      // For FAT16 both list entries are 32; without the break the shift would be applied twice.
      if (!fat32) break;
    }
    std::uint8_t* c63 = Sector(63);
    std::memcpy(c63, main, kSectorBytes);
    Put16(c63 + 0x0E, Get16(c63 + 0x0E) + 1);
    Put32(c63 + 0x1C, Get32(c63 + 0x1C) - 1);
    if (fat32) Put16(c63 + 0x32, Get16(c63 + 0x32) + 1);
  }

  // Sectors of no meaning: the reserved area behind the boot sectors and the data region that
  // the image reaches beyond the root directory.
  const std::uint32_t bootEnd = hidden + (fat32 ? 12 : 1);
  // The FATs and the root directory are not skipped although nearly all zero: entries left from an
  // earlier volume would otherwise survive.
  Skip(bootEnd, fat1);
  Skip(g.structureEnd, imageSectors_);
}

void CDiskImage::BuildExFat(std::u16string_view label) {
  const VolumeGeometry& g = geometry_;
  const auto& tpl = Templates();
  const std::uint32_t p0 = g.partitionStart;
  const std::uint32_t s = g.sectorsPerCluster;

  std::uint8_t region[12 * kSectorBytes];
  for (std::uint32_t i = 0; i < 12; ++i) {
    std::memcpy(region + i * kSectorBytes, tpl.exfatBoot[i].data(), kSectorBytes);
  }
  Put64(region + 64, p0);
  Put64(region + 72, g.volumeSectors);
  Put32(region + 80, g.fatOffset);
  Put32(region + 84, g.fatSectors);
  Put32(region + 88, g.clusterHeapOffset);
  Put32(region + 92, g.clusterCount);
  Put32(region + 96, g.rootCluster);
  // The boot sector stores the cluster size as a power of two: 64 sectors give 6.
  std::uint8_t shift = 0;
  while ((1u << shift) < s) ++shift;
  region[109] = shift;
  // Covers the fields set above, so it must follow the last of them. The twelfth sector repeats
  // the 4-byte sum 128 times.
  const std::uint32_t checksum = ExFatBootChecksum(region);
  for (std::uint32_t i = 0; i < 128; ++i) Put32(region + 11 * kSectorBytes + 4 * i, checksum);

  if (p0 != 0) {
    std::uint8_t* mbr = Sector(0);
    std::memcpy(mbr, tpl.mbrExFat.data(), kSectorBytes);
    Put32(mbr + 0x1BE + 8, p0);
    Put32(mbr + 0x1BE + 12, g.volumeSectors);
  }
  for (std::uint32_t copy = 0; copy < 2; ++copy) {
    for (std::uint32_t i = 0; i < 12; ++i) {
      const std::uint8_t* src = region + i * kSectorBytes;
      if (std::any_of(src, src + kSectorBytes, [](std::uint8_t b) { return b != 0; })) {
        std::memcpy(Sector(p0 + copy * 12 + i), src, kSectorBytes);
      }
    }
  }

  // FAT: the bitmap's and the up-case table's clusters chained in order, the root one cluster.
  const std::uint32_t fatStart = p0 + g.fatOffset;
  auto setFat = [&](std::uint32_t index, std::uint32_t value) {
    Put32(Sector(fatStart + index / 128) + (index % 128) * 4, value);
  };
  setFat(0, 0xFFFFFFF8);
  setFat(1, 0xFFFFFFFF);
  // A bitmap of three clusters gives 2 -> 3 -> 4 -> end. After the loops cluster is one past the
  // root, which the skip of the unused FAT relies on.
  std::uint32_t cluster = 2;
  for (std::uint32_t run : {g.bitmapClusters, g.upcaseClusters, 1u}) {
    for (std::uint32_t i = 0; i < run; ++i, ++cluster) {
      setFat(cluster, i + 1 < run ? cluster + 1 : 0xFFFFFFFF);
    }
  }

  const std::uint32_t heap = p0 + g.clusterHeapOffset;
  const std::uint32_t used = g.bitmapClusters + g.upcaseClusters + 1;
  // Bit 0 stands for cluster 2, and a sector holds 4096 bits. The remaining bits stay zero, which
  // marks those clusters free.
  for (std::uint32_t bit = 0; bit < used; ++bit) {
    Sector(heap + bit / 4096)[(bit % 4096) / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }

  const std::uint32_t upcase = heap + g.bitmapClusters * s;
  for (std::uint32_t i = 0; i < format::kExFatUpcaseSectors; ++i) {
    std::memcpy(Sector(upcase + i), tpl.upcase[i].data(), kSectorBytes);
  }

  const std::uint32_t rootLba = heap + (g.bitmapClusters + g.upcaseClusters) * s;
  std::uint8_t* root = Sector(rootLba);
  std::memcpy(root, tpl.exfatRoot.data(), kSectorBytes);
  Put64(root + 32 + 24, g.bitmapBytes);
  // The up-case table follows the bitmap, so its first cluster moves with the bitmap's size: 3
  // after a bitmap of one cluster.
  Put32(root + 64 + 20, g.bitmapClusters + 2);
  const std::u16string name = format::MakeExFatLabel(label);
  if (!name.empty()) {
    root[0] = 0x83;
    // The count is in UTF-16 units. The 32-byte entry has room for 15 behind its first two bytes;
    // a longer name would run into the bitmap's entry.
    root[1] = static_cast<std::uint8_t>(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) Put16(root + 2 + 2 * i, name[i]);
  }

  // Of no meaning: the gap between the backup boot region and the FAT; the FAT past the entries
  // of the bitmap, the up-case table and the root (the allocation bitmap, not the FAT, tells
  // which clusters are in use, and every cluster given out gets its FAT entry then), and the
  // FAT area past FatLength; the cluster tails behind the bitmap and the up-case table.
  Skip(p0 + 24, fatStart);
  // Starts behind the last FAT sector that setFat filled: with the root in cluster 5, cluster is 6
  // and only the first FAT sector is written.
  Skip(fatStart + (cluster - 1) / 128 + 1, heap);
  const std::uint32_t bitmapSectors = CeilDiv(g.bitmapBytes, kSectorBytes);
  Skip(heap + bitmapSectors, upcase);
  Skip(upcase + format::kExFatUpcaseSectors, rootLba);
}

// On FAT volumes this is the length from the end of the last FAT to the first sector for files:
// 512 root entries of 32 bytes make 32 sectors, and a FAT32 root in cluster 2 makes one cluster.
// For exFAT it is the cluster size.
std::uint32_t CDiskImage::GetClusterSectors() const {
  if (!HasImage()) return 0;
  const std::uint8_t* boot = FindSector(BootSectorLba());
  if (!boot) return 0;
  switch (geometry_.type) {
    case DiskImageFsType::kFat12:
    case DiskImageFsType::kFat16:
      return CeilDiv(Get16(boot + 0x11) * 32ull, kSectorBytes);
    case DiskImageFsType::kFat32:
      return (Get32(boot + 0x2C) - 1) * boot[0x0D];
    case DiskImageFsType::kExFat:
      return 1u << boot[109];
    default:
      return 0;
  }
}

// Reaches the sector DataStartOf gives, but from the fields of the built boot sector. The FAT16
// example above gives 32 + 8 + 2 * 256 + 32 = 584.
std::uint32_t CDiskImage::GetDataStartSector() const {
  if (!HasImage()) return 0;
  if (geometry_.type == DiskImageFsType::kExFat) {
    const std::uint8_t* s0 = FindSector(0);
    std::uint32_t bootLba = 0;
    // Sector 0 is either the exFAT boot sector itself or an MBR, whose first partition entry has
    // its start at byte 454.
    if (!s0 || std::memcmp(s0 + 3, "EXFAT", 5) != 0) bootLba = s0 ? Get32(s0 + 454) : 0;
    const std::uint8_t* boot = FindSector(bootLba);
    if (!boot) return 0;
    const std::uint32_t s = 1u << boot[109];
    return static_cast<std::uint32_t>(Get64(boot + 64)) + Get32(boot + 88) +
           (Get32(boot + 96) - 1) * s;
  }
  const std::uint8_t* boot = FindSector(BootSectorLba());
  if (!boot) return 0;
  const std::uint32_t hidden = Get32(boot + 0x1C);
  const std::uint32_t reserved = Get16(boot + 0x0E);
  const std::uint32_t fats = boot[0x10];
  if (geometry_.type == DiskImageFsType::kFat32) {
    return hidden + reserved + fats * Get32(boot + 0x24) + GetClusterSectors();
  }
  return hidden + reserved + fats * Get16(boot + 0x16) + GetClusterSectors();
}

// Returns 1 on success and 0 on the first failure. The boot sector is zeroed first and written for
// real last, so a write broken off midway does not leave a boot sector that presents the volume as
// complete. Counts are added to stats, which is not reset here.
int CDiskImage::WriteTo(const SectorAccess& io, std::uint32_t bootLba, WriteStats* stats) const {
  if (!HasImage() || !io.write || bootLba >= imageSectors_) return 0;
  WriteStats local;
  WriteStats& st = stats ? *stats : local;
  const std::uint32_t pieceMax = kMaxSectorsPerTransfer;
  std::vector<std::uint8_t> piece(pieceMax * kSectorBytes);
  std::vector<std::uint8_t> back(pieceMax * kSectorBytes);

  auto transfer = [&](SectorTransferFn fn, std::uint32_t lba, std::uint32_t count,
                      std::uint8_t* buffer) {
    ++st.commands;
    return fn(io.context, lba, count, buffer, count * static_cast<std::uint32_t>(kSectorBytes)) != 0;
  };
  // Without a read callback a successful write is taken as done; with one, the data is read back
  // and compared at once.
  auto writeChecked = [&](std::uint32_t lba, std::uint32_t count, std::uint8_t* data) {
    if (!transfer(io.write, lba, count, data)) return false;
    st.sectorsWritten += count;
    if (!io.read) return true;
    if (!transfer(io.read, lba, count, back.data())) return false;
    st.sectorsRead += count;
    return std::memcmp(back.data(), data, count * kSectorBytes) == 0;
  };
  // Fills `piece` with image sectors [lba, lba + count), the boot sector zeroed.
  auto fill = [&](std::uint32_t lba, std::uint32_t count) {
    std::memset(piece.data(), 0, count * kSectorBytes);
    for (auto it = sectors_.lower_bound(lba); it != sectors_.end() && it->first < lba + count; ++it) {
      // The boot sector stays zero in the piece, both for writing and for the later comparison.
      if (it->first == bootLba) continue;
      std::memcpy(piece.data() + (it->first - lba) * kSectorBytes, it->second.data(), kSectorBytes);
    }
  };
  // Visits the written pieces in order: runs of at most 128 sectors outside the skipped ranges.
  auto forEachPiece = [&](auto&& visit) {
    std::uint32_t lba = 0;
    std::size_t skip = 0;
    while (lba < imageSectors_) {
      while (skip < skipped_.size() && skipped_[skip].second <= lba) ++skip;
      if (skip < skipped_.size() && skipped_[skip].first <= lba) {
        lba = skipped_[skip].second;
        continue;
      }
      // A piece ends at the transfer limit, the image's end or the next skipped range. With 602
      // sectors, [33, 40) and [584, 602) skipped and a limit of 128, the pieces start at 0, 40,
      // 168, 296, 424 and 552.
      std::uint32_t end = std::min(imageSectors_, lba + pieceMax);
      if (skip < skipped_.size()) end = std::min(end, skipped_[skip].first);
      if (!visit(lba, end - lba)) return false;
      lba = end;
    }
    return true;
  };

  std::memset(piece.data(), 0, kSectorBytes);
  if (!writeChecked(bootLba, 1, piece.data())) return 0;
  if (!forEachPiece([&](std::uint32_t lba, std::uint32_t count) {
        fill(lba, count);
        return writeChecked(lba, count, piece.data());
      })) {
    return 0;
  }
  // A second pass once everything is written: it finds sectors that a later write has changed,
  // which the check after each write cannot see.
  if (io.read && !forEachPiece([&](std::uint32_t lba, std::uint32_t count) {
        fill(lba, count);
        if (!transfer(io.read, lba, count, back.data())) return false;
        st.sectorsRead += count;
        return std::memcmp(back.data(), piece.data(), count * kSectorBytes) == 0;
      })) {
    return 0;
  }
  // Only now does the real boot sector replace the zeros, again with a read-back.
  ReadImageSector(bootLba, piece.data());
  return writeChecked(bootLba, 1, piece.data()) ? 1 : 0;
}

}  // namespace kestrum
