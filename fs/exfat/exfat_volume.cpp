/*
 * Mounts an exFAT volume, then finds, hands out and frees its clusters. The constructor only
 * derives and bounds the geometry; Mount must follow, and it loads the bitmap and up-case table
 * through the root's first cluster before walking the root's chain. Allocations and frees change
 * the bitmap and cached FAT sectors in memory and note what they touched in two dirty lists, which
 * Flush turns into writes. A wrong boot or up-case checksum does not fail the mount; it makes
 * WriteSectors refuse.
 */
#include "fs/exfat/exfat_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fs/exfat/exfat_format.h"

namespace kestrum::exfat {
namespace {

constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;  // the exFAT limit for one directory
// Comes to 262144 bytes. LoadSystemEntries turns down a longer table before it sizes a buffer from
// the length on disk.
constexpr uint32_t kMaxUpcaseBytes = 2 * 0x10000 * 2;

// Adding b - 1 first rounds any remainder up: 4097 bytes in 4096-byte clusters give 8192 / 4096 =
// 2, and 0 bytes give 0. b must not be 0, and the quotient must fit 32 bits.
uint32_t DivRoundUp(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

}  // namespace

// A bad field does not throw; it leaves geometryOk_ false, which Mount reports as kBadBootSector.
ExFatVolume::ExFatVolume(SectorIo& io, uint32_t partitionStart, const uint8_t* boot) : io_(io) {
  std::memcpy(boot_, boot, sizeof boot_);
  partitionStart_ = partitionStart;
  const unsigned bpsShift = boot_[kBootBytesPerSectorShift];
  const unsigned spcShift = boot_[kBootSectorsPerClusterShift];
  // Sector shift must be the device's 512 bytes: all LBAs are device LBAs. Clusters up to 32 MiB.
  geometryOk_ = bpsShift == 9 && spcShift <= 16;
  // Leaves before the shifts below: the exponents are raw bytes, and shifting a 32-bit value by 32
  // or more is undefined.
  if (!geometryOk_) return;
  bytesPerSector_ = 1u << bpsShift;
  sectorsPerCluster_ = 1u << spcShift;
  // At the largest accepted shift this is 512 * 65536 = 32 MiB, so the product fits 32 bits.
  bytesPerCluster_ = bytesPerSector_ * sectorsPerCluster_;
  const uint32_t fatOffset = Get32(boot_ + kBootFatOffset);
  fatLength_ = Get32(boot_ + kBootFatLength);
  const uint32_t heapOffset = Get32(boot_ + kBootClusterHeapOffset);
  clusterCount_ = Get32(boot_ + kBootClusterCount);
  rootCluster_ = Get32(boot_ + kBootFirstClusterOfRootDirectory);
  numberOfFats_ = boot_[kBootNumberOfFats];
  volumeLength_ = Get64(boot_ + kBootVolumeLength);
  // The active-FAT flag counts only with two FATs; on a volume with one it is ignored.
  const bool activeSecond = numberOfFats_ == 2 && (Get16(boot_ + kBootVolumeFlags) & kVolumeFlagActiveFat);

  // Summed in 64 bits, since these fields come straight from the disk and could wrap a 32-bit sum
  // into a plausible small value.
  const uint64_t fatEnd = uint64_t(fatOffset) + uint64_t(fatLength_) * numberOfFats_;
  const uint64_t heapEnd = uint64_t(heapOffset) + uint64_t(clusterCount_) * sectorsPerCluster_;
  // The FAT needs 4 bytes per cluster plus two leading entries: 1000 clusters take 1002 * 4 = 4008
  // bytes, so 8 sectors. A volume length of 0 skips that one comparison. The last test keeps every
  // heap sector's LBA within 32 bits, which ClusterToSector relies on.
  geometryOk_ = (numberOfFats_ == 1 || numberOfFats_ == 2) && fatOffset >= 24 && fatLength_ > 0 &&
                clusterCount_ >= 1 && clusterCount_ <= 0xFFFFFFF5u && fatEnd <= heapOffset &&
                (uint64_t(clusterCount_) + 2) * 4 <= uint64_t(fatLength_) * bytesPerSector_ &&
                (volumeLength_ == 0 || heapEnd <= volumeLength_) &&
                uint64_t(partitionStart_) + heapEnd <= 0x100000000ull;
  if (!geometryOk_) return;
  // FAT reads go to the active copy, so the second FAT's start is one FAT length further on.
  fatStart_ = partitionStart_ + fatOffset + (activeSecond ? fatLength_ : 0);
  heapStart_ = partitionStart_ + heapOffset;
  // Comes last because IsValidCluster depends on a clusterCount_ that has already been bounded.
  geometryOk_ = IsValidCluster(rootCluster_);
}

uint32_t ExFatVolume::ClusterToSector(uint32_t cluster) const {
  // Numbering starts at 2: with the heap at sector 4096 and 8 sectors per cluster, cluster 5
  // starts at 4096 + 3 * 8 = 4120. A cluster below 2 would wrap around.
  return heapStart_ + (cluster - 2) * sectorsPerCluster_;
}

bool ExFatVolume::ReadSectors(uint32_t lba, uint32_t count, uint8_t* buffer) {
  if (count == 0) return true;
  if (!io_.Read(lba, count, buffer)) {
    // The sticky status lets callers tell an unreadable sector from a broken structure, as
    // GetClusterChain returns false for both.
    status_ = 1;
    return false;
  }
  return true;
}

// The first call after a mount can be slow, because writable() may run the whole allocation check.
// A refusal leaves status_ alone, since no transfer failed.
bool ExFatVolume::WriteSectors(uint32_t lba, uint32_t count, const uint8_t* buffer) {
  if (count == 0) return true;
  if (!writable()) return false;  // the last guard; callers refuse before they change anything
  if (!io_.Write(lba, count, buffer)) {
    status_ = 1;
    return false;
  }
  sectorsWritten_ += count;
  return true;
}

// A mismatch still returns kOk and only clears bootChecksumOk_, so the volume mounts for reading.
// Only a failed read is an error here.
MountError ExFatVolume::CheckBootChecksum() {
  // Sectors 0-10 summed, VolumeFlags and PercentInUse left out; sector 11 repeats the sum.
  std::vector<uint8_t> region(12 * 512);
  if (!ReadSectors(partitionStart_, 12, region.data())) {
    failedPart_ = "the boot region (its first 12 sectors) cannot be read";
    return MountError::kIoError;
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < 11 * 512; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    // Rotates the sum right by one bit, then adds the byte, so byte order matters: a sum of 1
    // becomes 0x80000000 before the next byte goes in.
    sum = ((sum >> 1) | (sum << 31)) + region[i];
  }
  bootChecksumOk_ = true;
  // All 128 words of the checksum sector must hold the sum; one differing word is enough to fail
  // it.
  for (size_t k = 0; k < 512 / 4; ++k)
    if (Get32(region.data() + 11 * 512 + 4 * k) != sum) bootChecksumOk_ = false;
  return MountError::kOk;
}

MountError ExFatVolume::Mount() {
  failedPart_.clear();
  if (!geometryOk_) {
    failedPart_ = "the boot sector's geometry is wrong";
    return MountError::kBadBootSector;
  }
  // Forgets an earlier verdict, which would belong to a previously loaded bitmap.
  allocation_ = Allocation::kUnknown;
  MountError err = CheckBootChecksum();
  if (err != MountError::kOk) return err;
  err = LoadSystemEntries();
  if (err != MountError::kOk) {
    bitmap_.clear();
    fatCache_.clear();
    dirtyFatSectors_.clear();
    return err;
  }
  std::vector<uint32_t> root;
  // The root has no entry giving its size, so the chain must reach its own end within the
  // directory limit.
  if (!GetClusterChain(rootCluster_, false, 0, false, &root)) {
    failedPart_ = "the root folder's cluster chain (from cluster " + std::to_string(rootCluster_) + ")" +
                  (status_ != 0 ? " cannot be read" : " is broken");
    return status_ != 0 ? MountError::kIoError : MountError::kBadRoot;
  }
  // Set last: allocation, freeing and Flush refuse until the bitmap is loaded and the root chain
  // has been walked.
  mounted_ = true;
  return MountError::kOk;
}

MountError ExFatVolume::LoadSystemEntries() {
  // The bitmap and up-case entries sit in the root's first cluster.
  std::vector<uint8_t> first(bytesPerCluster_);
  if (!ReadSectors(ClusterToSector(rootCluster_), sectorsPerCluster_, first.data())) {
    failedPart_ = "the root folder's first cluster (cluster " + std::to_string(rootCluster_) + ") cannot be read";
    return MountError::kIoError;
  }
  const bool activeSecond = numberOfFats_ == 2 && (Get16(boot_ + kBootVolumeFlags) & kVolumeFlagActiveFat);
  const uint8_t* bitmapEntry = nullptr;
  const uint8_t* upcaseEntry = nullptr;
  for (uint32_t off = 0; off + kEntrySize <= bytesPerCluster_; off += kEntrySize) {
    const uint8_t* e = first.data() + off;
    if (e[0] == kTypeEndOfDirectory) break;
    // Bit 0 of the entry's second byte tells which FAT the bitmap belongs to, so it must match the
    // active one. The first match wins.
    if (e[0] == kTypeBitmap && bitmapEntry == nullptr && (e[1] & 1) == (activeSecond ? 1 : 0)) bitmapEntry = e;
    if (e[0] == kTypeUpcase && upcaseEntry == nullptr) upcaseEntry = e;
  }
  if (bitmapEntry == nullptr) {
    failedPart_ = "the root folder holds no allocation bitmap";
    return MountError::kNoBitmap;
  }

  // The bitmap's size is its entry's DataLength; it must cover every cluster of the heap.
  const uint32_t bitmapFirst = Get32(bitmapEntry + kPrimaryFirstCluster);
  const uint64_t bitmapLength = Get64(bitmapEntry + kPrimaryDataLength);
  // One bit per cluster, rounded up to bytes: 1000 clusters need 125 bytes, 1001 need 126.
  const uint64_t needed = (uint64_t(clusterCount_) + 7) / 8;
  // Set ahead so that the plain kBadBitmap returns below carry it; it is cleared once the bitmap
  // has been read.
  failedPart_ = "the allocation bitmap's entry or cluster chain is wrong";
  if (!IsValidCluster(bitmapFirst) || bitmapLength < needed ||
      bitmapLength > uint64_t(clusterCount_) * bytesPerCluster_)
    return MountError::kBadBitmap;
  std::vector<uint32_t> chain;
  if (!GetClusterChain(bitmapFirst, false, bitmapLength, true, &chain)) {
    if (status_ == 0) return MountError::kBadBitmap;
    failedPart_ = "the allocation bitmap's cluster chain cannot be read";
    return MountError::kIoError;
  }
  // GetClusterChain accepts a chain that ends before its stated size, so coverage of the whole
  // heap has to be tested here.
  if (chain.size() < DivRoundUp(needed, bytesPerCluster_)) return MountError::kBadBitmap;
  chain.resize(DivRoundUp(bitmapLength, bytesPerCluster_));
  // Grown cluster by cluster so that a bitmap claimed past the drive's end fails on its first
  // unreadable cluster, not on an allocation.
  std::vector<uint8_t> bitmap;
  for (uint32_t c : chain) {
    size_t at = bitmap.size();
    bitmap.resize(at + bytesPerCluster_);
    if (!ReadSectors(ClusterToSector(c), sectorsPerCluster_, bitmap.data() + at)) {
      failedPart_ = "the allocation bitmap (cluster " + std::to_string(c) + ") cannot be read";
      return MountError::kIoError;
    }
  }
  failedPart_.clear();
  bitmap_ = std::move(bitmap);
  bitmapClusters_ = std::move(chain);
  bitmapDirty_.assign(bitmap_.size() / bytesPerSector_, false);
  uint64_t used = 0;
  // Whole bytes are counted by popcount and the rest bit by bit, because padding bits after the
  // last cluster must not count. With 1001 clusters, 125 bytes cover bits 0 to 999 and the second
  // loop takes bit 1000.
  const uint32_t fullBytes = clusterCount_ / 8;
  for (uint32_t i = 0; i < fullBytes; ++i) used += std::popcount(bitmap_[i]);
  for (uint32_t b = fullBytes * 8; b < clusterCount_; ++b) used += (bitmap_[b / 8] >> (b % 8)) & 1;
  freeCount_ = uint32_t(clusterCount_ - used);

  // Without a table entry the built-in mapping serves; a table that is there must be sound.
  upcaseOk_ = upcaseEntry == nullptr;
  if (upcaseEntry != nullptr) {
    const uint32_t upFirst = Get32(upcaseEntry + kPrimaryFirstCluster);
    const uint64_t upLength = Get64(upcaseEntry + kPrimaryDataLength);
    const uint32_t upSum = Get32(upcaseEntry + kUpcaseTableChecksum);
    std::vector<uint32_t> upChain;
    if (IsValidCluster(upFirst) && upLength > 0 && upLength <= kMaxUpcaseBytes &&
        GetClusterChain(upFirst, false, upLength, true, &upChain) &&
        upChain.size() == DivRoundUp(upLength, bytesPerCluster_)) {
      // Sized in whole clusters because reads are; LoadCompressed is given only the upLength bytes
      // that belong to the table.
      std::vector<uint8_t> table(upChain.size() * size_t(bytesPerCluster_));
      bool ok = true;
      for (size_t i = 0; i < upChain.size() && ok; ++i)
        ok = ReadSectors(ClusterToSector(upChain[i]), sectorsPerCluster_, table.data() + i * bytesPerCluster_);
      // An unreadable or damaged table leaves the built-in mapping in place.
      if (ok) volumeUpcase_ = upcase_.LoadCompressed(table.data(), size_t(upLength), upSum);
      // A bad table still lets the mount succeed, but upcaseOk_ stays false and writable() then
      // refuses.
      upcaseOk_ = volumeUpcase_;
      // Kept so that allocationAgrees can check that the bitmap marks the table's own clusters in
      // use.
      if (upcaseOk_) upcaseClusters_ = std::move(upChain);
    }
  }
  return MountError::kOk;
}

// The returned pointer stays good while other sectors are added, since std::map does not move its
// elements; clearing the cache ends it.
ExFatVolume::FatSector* ExFatVolume::GetFatSector(uint32_t cluster) {
  // Four bytes per entry: cluster 300 is at byte 1200, so sector 2, offset 176. The product is
  // 64-bit because cluster * 4 overflows 32 bits from cluster 2^30 on.
  const uint32_t index = uint32_t(uint64_t(cluster) * 4 / bytesPerSector_);
  if (index >= fatLength_) return nullptr;
  auto it = fatCache_.find(index);
  if (it != fatCache_.end()) return &it->second;
  FatSector sector;
  sector.data.resize(bytesPerSector_);
  // A failed read is not cached, so a later call tries the sector again.
  if (!ReadSectors(fatStart_ + index, 1, sector.data.data())) return nullptr;
  // The bitmap's own chain is walked before the bitmap is loaded, and BitSet would then index an
  // empty vector.
  if (!bitmap_.empty()) {
    // Entries of clusters the bitmap calls free read as 0 (and are written back so).
    const uint32_t perSector = bytesPerSector_ / 4;
    for (uint32_t k = 0; k < perSector; ++k) {
      const uint64_t c = uint64_t(index) * perSector + k;
      // Entries 0 and 1 and those past the heap have no bit in the bitmap, so validity is tested
      // before BitSet.
      if (IsValidCluster(c) && Get32(sector.data.data() + 4 * k) != 0 && !BitSet(uint32_t(c)))
        Put32(sector.data.data() + 4 * k, 0);
    }
  }
  return &fatCache_.emplace(index, std::move(sector)).first->second;
}

bool ExFatVolume::GetFatEntry(uint32_t cluster, uint32_t* value) {
  FatSector* s = GetFatSector(cluster);
  if (s == nullptr) return false;
  *value = Get32(s->data.data() + (uint64_t(cluster) * 4) % bytesPerSector_);
  return true;
}

// Changes only the cached sector; the volume sees the new entry at the next Flush.
bool ExFatVolume::SetFatEntry(uint32_t cluster, uint32_t value) {
  FatSector* s = GetFatSector(cluster);
  if (s == nullptr) return false;
  // The first change since the last flush lists the sector once and keeps a copy of it. The copy
  // must be taken before Put32, because Flush compares against it and takes the old values of
  // deferred links from it.
  if (!s->dirty) {
    dirtyFatSectors_.push_back(uint32_t(uint64_t(cluster) * 4 / bytesPerSector_));
    s->disk = s->data;
  }
  Put32(s->data.data() + (uint64_t(cluster) * 4) % bytesPerSector_, value);
  s->dirty = true;
  return true;
}

bool ExFatVolume::GetClusterChain(uint32_t first, bool contiguous, uint64_t size, bool sizeKnown,
                                  std::vector<uint32_t>* out) {
  // On failure out may still hold the clusters walked so far, and FreeClusters makes use of that.
  out->clear();
  if (!IsValidCluster(first)) return false;
  const uint64_t n = (size + bytesPerCluster_ - 1) / bytesPerCluster_;
  // Also bounds the reserve in run, so a huge size from disk cannot ask for a huge allocation.
  if (n > clusterCount_) return false;
  auto run = [&](uint64_t count) {
    if (uint64_t(first) + count - 1 > lastCluster()) return false;
    out->reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i) out->push_back(uint32_t(first + i));
    return true;
  };
  if (contiguous) return n == 0 || run(n);
  uint32_t entry = 0;
  if (!GetFatEntry(first, &entry)) return false;
  // With an unknown size n is 0, so the run is taken as a single cluster.
  if (entry == kFatFree) return run(std::max<uint64_t>(n, 1));
  const uint64_t limit = sizeKnown ? std::max<uint64_t>(n, 1)
                                   : std::min<uint64_t>(clusterCount_, kMaxDirectoryBytes / bytesPerCluster_);
  uint32_t c = first;
  out->push_back(c);
  bool ascending = true;
  while (true) {
    // A free entry in mid-chain ends the walk just as an end mark does. Testing for the end before
    // the limit lets a chain of exactly limit clusters through.
    if (entry == kFatEnd || entry == kFatFree) break;
    if (out->size() >= limit) {
      if (!sizeKnown) return false;
      break;  // a chain longer than its size is cut there
    }
    if (!IsValidCluster(entry)) return false;
    // A chain whose links only rise cannot repeat a cluster, so the sort below is spent only on
    // chains that step back. A walk of 5, 6, 9, 6 clears the flag at the last link, and sorting
    // puts the two 6s side by side.
    ascending = ascending && entry > c;
    c = entry;
    out->push_back(c);
    if (!GetFatEntry(c, &entry)) return false;
  }
  // A chain that comes back to a cluster it passed loops: its data would repeat.
  if (!ascending) {
    std::vector<uint32_t> sorted(*out);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  }
  return true;
}

// Needs a valid cluster and a loaded bitmap; neither is checked. Cluster 12 is bit 10: byte 1, bit
// 2.
bool ExFatVolume::BitSet(uint32_t cluster) const {
  const uint32_t b = cluster - 2;
  return (bitmap_[b / 8] >> (b % 8)) & 1;
}

// Does not touch freeCount_; each caller adjusts it and must first know that the bit really
// changes.
void ExFatVolume::SetBit(uint32_t cluster, bool used) {
  const uint32_t b = cluster - 2;
  if (used)
    bitmap_[b / 8] |= uint8_t(1u << (b % 8));
  else
    bitmap_[b / 8] &= uint8_t(~(1u << (b % 8)));
  // A 512-byte sector covers 4096 clusters: cluster 5000 is bit 4998, byte 624, so sector 1. The
  // flag keeps a sector from being listed twice.
  const uint32_t sector = b / 8 / bytesPerSector_;
  if (!bitmapDirty_[sector]) dirtyBitmapSectors_.push_back(sector);
  bitmapDirty_[sector] = true;
}

bool ExFatVolume::allocationAgrees() const {
  if (allocation_ == Allocation::kUnknown) {
    // The provisional answer also stops endless recursion when the check itself asks
    // allocationAgrees() or writable().
    allocation_ = Allocation::kAgrees;  // the check itself only reads
    bool ok = mounted_;
    for (uint32_t c : bitmapClusters_) ok = ok && BitSet(c);
    for (uint32_t c : upcaseClusters_) ok = ok && BitSet(c);
    if (ok && allocationCheck_) ok = allocationCheck_();
    allocation_ = ok ? Allocation::kAgrees : Allocation::kDisagrees;
  }
  return allocation_ == Allocation::kAgrees;
}

// False also for an invalid cluster or an unmounted volume, so it does not by itself mean the
// cluster is in use.
bool ExFatVolume::IsClusterFree(uint32_t cluster) const {
  return mounted_ && IsValidCluster(cluster) && !BitSet(cluster);
}

bool ExFatVolume::AllocCluster(uint32_t previous, uint32_t* cluster) {
  if (!mounted_ || freeCount_ == 0) return false;
  if (previous != 0 && !IsValidCluster(previous)) return false;
  // Whole bytes of used clusters are skipped; the search starts at the hint and wraps once.
  uint32_t c = 0;
  // After the last cluster has been handed out the hint points past the heap, and the search
  // restarts at cluster 2.
  uint32_t start = IsValidCluster(searchHint_) ? searchHint_ : 2;
  for (int pass = 0; pass < 2 && c == 0; ++pass) {
    uint32_t b = (pass == 0 ? start : 2) - 2;
    // The passes cover the heap once without overlap: with 100 clusters and a start of 50, bits 48
    // to 99 and then 0 to 47.
    const uint32_t end = pass == 0 ? clusterCount_ : start - 2;
    while (b < end) {
      // The skip needs a byte boundary and a whole byte inside the range, or it could jump past
      // the end of this pass.
      if (b % 8 == 0 && bitmap_[b / 8] == 0xFF && b + 8 <= end) {
        b += 8;
        continue;
      }
      if (!((bitmap_[b / 8] >> (b % 8)) & 1)) {
        c = b + 2;
        break;
      }
      ++b;
    }
  }
  if (c == 0) return false;
  uint32_t oldPrev = 0;
  // The value itself is not used. The read brings previous's FAT sector into the cache, so linking
  // it below cannot fail after the new cluster's entry has been set.
  if (previous != 0 && !GetFatEntry(previous, &oldPrev)) return false;
  if (!SetFatEntry(c, kFatEnd)) return false;
  if (previous != 0 && !SetFatEntry(previous, c)) return false;
  SetBit(c, true);
  --freeCount_;
  // Starting behind the last cluster handed out tends to keep a growing file's clusters adjacent;
  // lower freed clusters are found after the wrap.
  searchHint_ = c + 1;
  *cluster = c;
  return true;
}

// Leaves the search hint alone. A failed operation gives such clusters back through UndoAlloc with
// chained false, as they have no links to clear.
bool ExFatVolume::ClaimCluster(uint32_t cluster) {
  if (!IsClusterFree(cluster)) return false;
  SetBit(cluster, true);
  --freeCount_;
  return true;
}

void ExFatVolume::UndoAlloc(const std::vector<uint32_t>& clusters, bool chained) {
  for (uint32_t c : clusters) {
    // Skipping clusters that are already free keeps freeCount_ right when a list names one twice
    // or two pending frees overlap.
    if (!IsValidCluster(c) || !BitSet(c)) continue;
    if (chained) SetFatEntry(c, kFatFree);
    SetBit(c, false);
    ++freeCount_;
  }
}

bool ExFatVolume::FreeClusters(uint32_t first, bool contiguous, uint32_t count) {
  if (!mounted_ || !IsValidCluster(first)) return false;
  PendingFree p;
  p.chained = !contiguous;
  if (contiguous) {
    // A 64-bit counter with a validity test stops the run at the heap's end, even when first +
    // count goes beyond it. A count of 0 records nothing.
    for (uint64_t c = first; c < uint64_t(first) + count && IsValidCluster(c); ++c)
      p.clusters.push_back(uint32_t(c));
  } else {
    // The result is ignored on purpose: a broken chain still yields the clusters before the break.
    // If even the first entry cannot be read, first alone is recorded.
    GetClusterChain(first, false, uint64_t(std::max<uint32_t>(count, 1)) * bytesPerCluster_, true, &p.clusters);
    if (p.clusters.empty()) p.clusters.push_back(first);
  }
  pending_.push_back(std::move(p));
  return true;
}

// Only memory changes here; the freed bits and entries reach the volume with the next Flush.
void ExFatVolume::ReleasePendingFrees() {
  for (const PendingFree& p : pending_) UndoAlloc(p.clusters, p.chained);
  pending_.clear();
}

uint32_t ExFatVolume::UsedEndSector() const {
  uint32_t c = 0;
  // Testing b before the decrement lets the unsigned counter visit bit 0 and stop without
  // wrapping.
  for (uint32_t b = clusterCount_; b-- > 0;) {
    if ((bitmap_[b / 8] >> (b % 8)) & 1) {
      c = b + 2;
      break;
    }
  }
  // Cluster c ends at heapStart_ + (c - 1) clusters, so c + 2 adds three more. With the heap at
  // 1000, 8 sectors per cluster and c = 10, that is 1096, 24 past the cluster's end at 1072.
  uint64_t end = uint64_t(c + 2) * sectorsPerCluster_ + heapStart_;
  const uint64_t volumeEnd = volumeLength_ != 0 ? partitionStart_ + volumeLength_
                                                : heapStart_ + uint64_t(clusterCount_) * sectorsPerCluster_;
  return uint32_t(std::min(end, volumeEnd));
}

// Pending frees do not count until they are released, nor does a deferred link on its own.
bool ExFatVolume::dirty() const { return !dirtyBitmapSectors_.empty() || !dirtyFatSectors_.empty(); }

bool ExFatVolume::Flush() {
  if (!mounted_) return false;
  // Bitmap: runs of changed sectors, each inside one bitmap cluster. Only the sectors marked
  // since the last flush are visited, so a flush costs what changed, not the volume's size.
  const uint32_t perCluster = sectorsPerCluster_;
  // The list is in marking order; finding runs of neighbours needs it sorted.
  std::sort(dirtyBitmapSectors_.begin(), dirtyBitmapSectors_.end());
  for (size_t i = 0; i < dirtyBitmapSectors_.size();) {
    const uint32_t s = dirtyBitmapSectors_[i];
    size_t j = i + 1;
    // A run stops at a cluster boundary because the bitmap's clusters need not be adjacent on the
    // volume. With 8 sectors per cluster, dirty sectors 6, 7 and 8 go out as 6-7 and then 8.
    while (j < dirtyBitmapSectors_.size() && dirtyBitmapSectors_[j] == dirtyBitmapSectors_[j - 1] + 1 &&
           dirtyBitmapSectors_[j] / perCluster == s / perCluster)
      ++j;
    const uint32_t e = dirtyBitmapSectors_[j - 1] + 1;
    const uint32_t lba = ClusterToSector(bitmapClusters_[s / perCluster]) + s % perCluster;
    if (!WriteSectors(lba, e - s, bitmap_.data() + size_t(s) * bytesPerSector_)) {
      // Sectors before i are written and their flags cleared, so they leave the list; the rest
      // stay for the next flush.
      dirtyBitmapSectors_.erase(dirtyBitmapSectors_.begin(), dirtyBitmapSectors_.begin() + long(i));
      return false;
    }
    for (uint32_t k = s; k < e; ++k) bitmapDirty_[k] = false;
    i = j;
  }
  dirtyBitmapSectors_.clear();
  // FAT: the changed sectors with the deferred links as the volume holds them, then those links.
  std::sort(dirtyFatSectors_.begin(), dirtyFatSectors_.end());
  std::sort(deferred_.begin(), deferred_.end());
  deferred_.erase(std::unique(deferred_.begin(), deferred_.end()), deferred_.end());
  std::vector<uint32_t> second;
  std::vector<uint32_t> first;
  // First-round contents of sectors with deferred links: the current data, with those entries put
  // back to their old values.
  std::map<uint32_t, std::vector<uint8_t>> withheld;
  for (uint32_t index : dirtyFatSectors_) {
    FatSector& sector = fatCache_.at(index);
    const uint32_t perSector = bytesPerSector_ / 4;
    std::vector<uint8_t>* early = nullptr;
    for (uint32_t c : deferred_) {
      if (c / perSector != index) continue;
      if (early == nullptr) {
        early = &withheld[index];
        *early = sector.data;
        second.push_back(index);
      }
      // Only the deferred entry goes back to its old value; other changes in the same sector still
      // go out in the first round.
      std::memcpy(early->data() + (c % perSector) * 4, sector.disk.data() + (c % perSector) * 4, 4);
    }
    // A sector whose only change is a deferred link waits for the second round whole.
    if (early == nullptr || *early != sector.disk) first.push_back(index);
  }
  if (!WriteFatSectors(first, [&](uint32_t index) {
        auto w = withheld.find(index);
        return w != withheld.end() ? w->second.data() : fatCache_.at(index).data.data();
      }))
    return false;
  // Records what the first round wrote, so if the second fails, the next Flush compares with the
  // volume's real contents.
  for (uint32_t index : first) {
    auto w = withheld.find(index);
    fatCache_.at(index).disk = w != withheld.end() ? w->second : fatCache_.at(index).data;
  }
  if (!WriteFatSectors(second, [&](uint32_t index) { return fatCache_.at(index).data.data(); })) return false;
  // Sectors turn clean only after both rounds; an earlier failure leaves them listed, and the next
  // Flush writes them again.
  for (uint32_t index : dirtyFatSectors_) {
    FatSector& sector = fatCache_.at(index);
    sector.dirty = false;
    sector.disk.clear();
  }
  dirtyFatSectors_.clear();
  deferred_.clear();
  return true;
}

// The list must be ascending for neighbours to join: 4, 5, 6, 9 become one write of three sectors
// and one of one. Flush builds both its lists from the sorted dirty list.
bool ExFatVolume::WriteFatSectors(const std::vector<uint32_t>& sectors,
                                  const std::function<const uint8_t*(uint32_t)>& pick) {
  // Runs of consecutive sectors, each run to every copy before the next.
  std::vector<uint8_t> run;
  for (size_t i = 0; i < sectors.size();) {
    const uint32_t start = sectors[i];
    size_t j = i;
    run.clear();
    while (j < sectors.size() && sectors[j] == start + (j - i)) {
      const uint8_t* data = pick(sectors[j]);
      run.insert(run.end(), data, data + bytesPerSector_);
      ++j;
    }
    for (uint32_t copy = 0; copy < numberOfFats_; ++copy) {
      // With two FATs the base is worked out from the boot sector, as fatStart_ may already point
      // at the second copy.
      const uint32_t base = numberOfFats_ == 2 ? partitionStart_ + Get32(boot_ + kBootFatOffset) + copy * fatLength_
                                               : fatStart_;
      if (!WriteSectors(base + start, uint32_t(j - i), run.data())) return false;
    }
    i = j;
  }
  return true;
}

}  // namespace kestrum::exfat
