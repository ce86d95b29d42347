// The H2 test's watch over the sectors a volume keeps for itself: the partition area before the
// volume, its boot region, its FATs, its root folder (the fixed region of FAT12/16, the cluster
// chain of FAT32 and exFAT), exFAT's allocation bitmap and up-case table, and the folders below
// the root as far as a budget of sectors holds them; and over the data of the files already on
// the volume in those folders: all of it while it fits a budget of its own, else runs of it
// spread evenly over the files. The test writes only its own files; the engine's own writes to
// those sectors are followed as they happen. When the sectors read back otherwise afterwards, a
// file write landed on them: the drive stores fewer sectors than it claims and wraps the rest
// onto its start, or onto the operator's files. The test files may still read back right (the
// wrapped writes hit no test file), so the comparison of the files alone would pass it.
//
// Threads: the worker's, for one test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worker/own_volume.h"

namespace kestrum {

class CFileSystem;
class VendorChannel;

class H2VolumeGuard {
 public:
  // Takes the sectors of the volume as the engine mounted it (where it lies, its kind, its FATs
  // and its root are the engine's, so the guard watches what the engine uses) as they are now,
  // and follows every write through io until Unchanged (or the end of the guard).
  H2VolumeGuard(VendorChannel& channel, SectorIo& io, CFileSystem& volume);
  ~H2VolumeGuard();
  H2VolumeGuard(const H2VolumeGuard&) = delete;
  H2VolumeGuard& operator=(const H2VolumeGuard&) = delete;

  // false when the volume is of no kind the guard knows or its own sectors could not be read;
  // why says so.
  bool Armed(std::string* why) const;
  // Stops following writes and reads the sectors back: true when they hold what they held or
  // what the engine wrote there since; otherwise false, with the first differing sector in *why.
  bool Unchanged(std::string* why);

 private:
  struct Range {
    uint32_t first = 0;
    uint32_t count = 0;
    const char* what = "";
    std::vector<uint8_t> bytes;   // what the range must hold
  };
  // Where the clusters lie, and where the FAT the engine follows lies in the watched FAT range.
  struct Geometry {
    enum Kind { kFat12, kFat16, kFat32, kExFat } kind = kFat32;
    uint64_t heap = 0;         // the first sector of cluster 2
    uint32_t spc = 1;          // sectors per cluster
    uint32_t clusters = 0;     // clusters 2 .. clusters + 1 exist
    std::size_t fatRange = 0;  // index into ranges_
    std::size_t fatOffset = 0; // bytes into that range where the followed FAT starts
    std::size_t fatBytes = 0;  // its length
    uint64_t ClusterBytes() const { return uint64_t{spc} * 512; }
  };
  bool WatchFat(CFileSystem& volume);
  bool WatchExFat(CFileSystem& volume);
  // The boot region and the FAT range; fatFirst..fatEnd holds every FAT copy.
  bool WatchBootAndFat(CFileSystem& volume, uint32_t bootSectors, uint32_t fatFirst, uint64_t fatEnd);
  // The root's clusters as the engine follows them, watched; their bytes to *dir.
  bool WatchRootChain(CFileSystem& volume, std::vector<uint8_t>* dir);
  // A file's data: its first cluster, its length in bytes, whether its clusters lie end to end.
  struct FileData {
    uint32_t first = 0;
    uint64_t bytes = 0;
    bool contiguous = false;
  };
  // A watched run of file sectors, kept as a hash per sector.
  struct Sample {
    uint32_t first = 0;
    uint32_t count = 0;
    std::vector<uint64_t> hashes;
  };
  // Walks the folders below the root; the files met on the way go to files_.
  void WatchFolders(const std::vector<uint8_t>& root);
  void WatchFileData();
  void FollowSamples(uint32_t lba, uint32_t count, const uint8_t* data);
  // The FAT entry of a cluster, as the volume held it when the guard began.
  uint32_t Entry(uint32_t cluster) const;
  // The clusters of a chain from first: count of them laid end to end when contiguous, else
  // followed through the FAT (at most count when it is not 0). Empty when first is no cluster.
  std::vector<uint32_t> Chain(uint32_t first, uint64_t count, bool contiguous) const;
  // Watches the clusters (runs of neighbours as one range); their bytes, in chain order, to *bytes.
  bool AddClusters(const std::vector<uint32_t>& chain, const char* what, std::vector<uint8_t>* bytes);
  bool AddRange(uint32_t first, uint64_t count, const char* what);
  bool ReadRange(uint32_t first, uint32_t count, uint8_t* out);
  void Follow(uint32_t lba, uint32_t count, const uint8_t* data);
  void Release();

  VendorChannel& channel_;
  SectorIo& io_;
  decltype(SectorIo::write) inner_;
  std::vector<Range> ranges_;
  std::vector<FileData> files_;
  std::vector<Sample> samples_;   // by first sector, not overlapping
  Geometry geometry_;
  std::string why_;
  bool armed_ = false;
  bool following_ = false;
};

}  // namespace kestrum
