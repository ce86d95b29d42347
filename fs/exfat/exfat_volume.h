// The exFAT volume: geometry from the boot sector, the allocation bitmap held in memory, the FAT
// read sector by sector into one cache that every walk goes through, cluster chains and
// contiguous runs, allocation and freeing, and the write-back of both.
//
// Frees are held back: FreeClusters records the clusters and the bitmap keeps them in use until
// ReleasePendingFrees, which callers run after the directory change that dropped the clusters
// has reached the volume. A drive pulled in between loses space, never data.
//
// One thread at a time (the device's busy marker guarantees it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/exfat/exfat_names.h"

namespace kestrum::exfat {

// Sector transfers on the drive, LBAs counted from the drive's start. Any count; the adapter cuts
// transfers into pieces the device accepts.
class SectorIo {
 public:
  virtual ~SectorIo() = default;
  virtual bool Read(uint32_t lba, uint32_t count, uint8_t* buffer) = 0;
  virtual bool Write(uint32_t lba, uint32_t count, const uint8_t* buffer) = 0;
};

// Why a mount failed; kOk when it did not.
enum class MountError {
  kOk,
  kBadBootSector,  // a geometry field out of range or inconsistent
  kIoError,        // a sector could not be read
  kNoBitmap,       // no usable allocation bitmap entry in the root
  kBadBitmap,      // the bitmap is shorter than the cluster count or its chain is broken
  kBadRoot,        // the root directory's chain is broken
};

class ExFatVolume {
 public:
  // boot: the volume's boot sector (512 bytes); partitionStart: its LBA on the drive, from the
  // partition table (the boot sector's PartitionOffset is 0 on images made from files).
  ExFatVolume(SectorIo& io, uint32_t partitionStart, const uint8_t* boot);
  ExFatVolume(const ExFatVolume&) = delete;
  ExFatVolume& operator=(const ExFatVolume&) = delete;

  MountError Mount();
  bool mounted() const { return mounted_; }
  // After a failed mount: the part of the volume it could not read or found wrong.
  const std::string& failedPart() const { return failedPart_; }
  // False when the boot region's checksum or the up-case table's checksum is wrong: such a
  // volume is read, never written (other systems refuse to mount it at all).
  // Nor is one whose bitmap calls free a cluster that its own structures or files use: the
  // first allocation would hand it out over them.
  bool writable() const { return mounted_ && bootChecksumOk_ && upcaseOk_ && allocationAgrees(); }
  // Whether the bitmap marks every cluster in use that the bitmap, the up-case table and, through
  // the check the file layer sets, every directory and file use. Worked out once, when writing
  // is first asked for, and again after ResetAllocationCheck.
  bool allocationAgrees() const;
  void SetAllocationCheck(std::function<bool()> check) { allocationCheck_ = std::move(check); }
  void ResetAllocationCheck() { allocation_ = Allocation::kUnknown; }
  // In the bitmap (a valid cluster marked in use).
  bool IsClusterMarked(uint32_t cluster) const { return mounted_ && IsValidCluster(cluster) && BitSet(cluster); }
  bool bootChecksumOk() const { return bootChecksumOk_; }
  bool upcaseOk() const { return upcaseOk_; }

  // Geometry (valid after the constructor; checked by Mount).
  uint32_t bytesPerSector() const { return bytesPerSector_; }
  uint32_t sectorsPerCluster() const { return sectorsPerCluster_; }
  uint32_t bytesPerCluster() const { return bytesPerCluster_; }
  uint32_t clusterCount() const { return clusterCount_; }
  uint32_t rootCluster() const { return rootCluster_; }
  uint32_t partitionStart() const { return partitionStart_; }
  uint32_t heapStart() const { return heapStart_; }
  uint32_t fatStart() const { return fatStart_; }
  uint32_t fatLength() const { return fatLength_; }
  uint32_t numberOfFats() const { return numberOfFats_; }
  const uint8_t* bootSector() const { return boot_; }
  // Clusters 2 .. clusterCount + 1 exist.
  uint32_t lastCluster() const { return clusterCount_ + 1; }
  bool IsValidCluster(uint64_t c) const { return c >= 2 && c <= lastCluster(); }
  // First sector of a valid cluster.
  uint32_t ClusterToSector(uint32_t cluster) const;

  // 0 ok, 1 a sector transfer failed. Once set it stays.
  int status() const { return status_; }
  void SetIoFailed() { status_ = 1; }

  const UpcaseTable& upcase() const { return upcase_; }
  bool hasVolumeUpcaseTable() const { return volumeUpcase_; }

  // Sector transfers on the drive (absolute LBAs); failures set the status.
  bool ReadSectors(uint32_t lba, uint32_t count, uint8_t* buffer);
  bool WriteSectors(uint32_t lba, uint32_t count, const uint8_t* buffer);

  // FAT entries through the cache.
  bool GetFatEntry(uint32_t cluster, uint32_t* value);
  bool SetFatEntry(uint32_t cluster, uint32_t value);

  // The clusters of a chain or a run. contiguous: the NoFatChain run of ceil(size / cluster)
  // clusters. Otherwise the FAT chain; when sizeKnown the walk stops after ceil(size / cluster)
  // clusters (at least one), else it must end within the largest directory exFAT allows. A first
  // FAT entry of 0 means a run (another writer's contiguous data). False on a broken link, a run
  // past the heap or an unreadable FAT sector.
  bool GetClusterChain(uint32_t first, bool contiguous, uint64_t size, bool sizeKnown,
                       std::vector<uint32_t>* out);

  bool IsClusterFree(uint32_t cluster) const;
  // The lowest free cluster at or after the search hint (wrapping), marked in use with an end
  // mark, linked behind previous when previous is nonzero. False when the volume is full or a
  // FAT sector cannot be read (nothing changed then).
  bool AllocCluster(uint32_t previous, uint32_t* cluster);
  // Takes one given free cluster for a run (no FAT change). False when it is not free.
  bool ClaimCluster(uint32_t cluster);
  // Records the clusters of a run (contiguous) or of the chain from first for release.
  bool FreeClusters(uint32_t first, bool contiguous, uint32_t count);
  // Returns freshly allocated clusters at once (a failed operation undoing its own allocation).
  void UndoAlloc(const std::vector<uint32_t>& clusters, bool chained);
  void ReleasePendingFrees();
  void DropPendingFrees() { pending_.clear(); }
  bool hasPendingFrees() const { return !pending_.empty(); }

  uint32_t FreeClusterCount() const { return freeCount_; }
  // Highest used cluster + 3 clusters, as a sector number; never past the end of the volume.
  uint32_t UsedEndSector() const;

  // Writes the changed bitmap sectors, then the changed FAT sectors to each FAT copy, then, in a
  // second round, the deferred links.
  bool Flush();
  // The FAT entry of cluster (the last of a directory, now linking a new one) goes in the second
  // round of the next flush: the link makes the new cluster's entries part of the directory, so
  // what they name must be on the volume first.
  void DeferLink(uint32_t cluster) { deferred_.push_back(cluster); }
  bool dirty() const;

  // Counters for tests and benchmarks.
  uint64_t sectorsWritten() const { return sectorsWritten_; }

 private:
  struct FatSector {
    std::vector<uint8_t> data;
    std::vector<uint8_t> disk;  // while dirty: what the volume holds
    bool dirty = false;
  };
  // Writes runs of the given dirty sectors to every FAT copy, each sector's content from pick.
  bool WriteFatSectors(const std::vector<uint32_t>& sectors, const std::function<const uint8_t*(uint32_t)>& pick);
  struct PendingFree {
    std::vector<uint32_t> clusters;
    bool chained = false;
  };
  FatSector* GetFatSector(uint32_t cluster);
  bool BitSet(uint32_t cluster) const;
  void SetBit(uint32_t cluster, bool used);
  MountError LoadSystemEntries();
  // Reads the main boot region (sectors 0-11) and compares its checksum sector.
  MountError CheckBootChecksum();

  SectorIo& io_;
  uint8_t boot_[512];
  bool geometryOk_ = false;
  bool mounted_ = false;
  bool bootChecksumOk_ = false;
  bool upcaseOk_ = false;
  int status_ = 0;
  std::string failedPart_;

  uint32_t partitionStart_ = 0;
  uint32_t bytesPerSector_ = 512;
  uint32_t sectorsPerCluster_ = 1;
  uint32_t bytesPerCluster_ = 512;
  uint32_t fatStart_ = 0;
  uint32_t fatLength_ = 0;
  uint32_t numberOfFats_ = 1;
  uint32_t heapStart_ = 0;
  uint32_t clusterCount_ = 0;
  uint32_t rootCluster_ = 0;
  uint64_t volumeLength_ = 0;

  UpcaseTable upcase_;
  bool volumeUpcase_ = false;

  enum class Allocation : uint8_t { kUnknown, kAgrees, kDisagrees };
  mutable Allocation allocation_ = Allocation::kUnknown;
  std::function<bool()> allocationCheck_;
  std::vector<uint32_t> upcaseClusters_;

  std::vector<uint8_t> bitmap_;  // whole clusters; bit i stands for cluster i + 2
  std::vector<uint32_t> bitmapClusters_;
  std::vector<bool> bitmapDirty_;  // per bitmap sector
  std::vector<uint32_t> dirtyBitmapSectors_;  // those set in bitmapDirty_, in no order
  uint32_t freeCount_ = 0;
  uint32_t searchHint_ = 2;

  std::map<uint32_t, FatSector> fatCache_;
  // The cached sectors marked dirty, in no order: a flush visits only these.
  std::vector<uint32_t> dirtyFatSectors_;
  std::vector<PendingFree> pending_;
  std::vector<uint32_t> deferred_;
  uint64_t sectorsWritten_ = 0;
};

}  // namespace kestrum::exfat
