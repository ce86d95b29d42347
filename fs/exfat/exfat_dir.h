// exFAT directory tables: a directory's clusters in one buffer, its entry sets (File, Stream
// Extension, File Name entries) as items, and the operations that add, change and remove sets.
// Entries are addressed by their index in the whole directory. A new set lies inside one cluster,
// so that one write puts it on the volume whole; only a set longer than a cluster takes several,
// all of them new. Sets of other writers may cross clusters and are read as they are. The root
// is an ordinary chain from FirstClusterOfRootDirectory and grows as one.
//
// What changed in the buffers is kept by kind, so that a change reaches the volume in an order a
// cut survives (see ExFatFiles::Commit): growth (new clusters and the entries before them that
// stop being the end), then sets that appear or change, then sets that go.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/exfat/exfat_time.h"
#include "fs/exfat/exfat_volume.h"
#include "fs/name_index.h"

namespace kestrum::exfat {

class CFdtTableEx;

constexpr size_t kEntryInfoBytes = 28;

// Where a directory's clusters are: the root (a FAT chain of unknown length) or a subdirectory
// described by its stream extension.
struct DirLocation {
  bool root = true;
  uint32_t firstCluster = 0;
  bool contiguous = false;
  uint64_t dataLength = 0;
};

// One entry set of a directory table; valid while its table lives and is not reloaded.
class CFdtItemEx {
 public:
  // checksumKnownGood: a set this program built; others are checked when first asked or changed.
  CFdtItemEx(CFdtTableEx* table, uint32_t entry, uint32_t entryCount, std::u16string name, bool checksumKnownGood)
      : table_(table), entry_(entry), count_(entryCount), name_(std::move(name)),
        checksum_(checksumKnownGood ? kSumGood : kSumUnknown) {}

  const std::u16string& name() const { return name_; }
  uint32_t entryIndex() const { return entry_; }
  uint32_t entryCount() const { return count_; }
  // False when the set's stored checksum does not match the set as it was read: such a set is
  // read, never changed. Worked out once, before the first change.
  bool checksumOk() const;
  bool deleted() const { return deleted_; }
  bool appendedCluster = false;  // the directory grew while this set was added

  bool IsFile() const { return !IsDirectory(); }
  bool IsDirectory() const { return (GetAttributes() & 0x10) != 0; }
  uint8_t GetAttributes() const;
  void SetAttributes(uint8_t attributes);
  uint32_t GetFirstCluster() const;
  void SetFirstCluster(uint32_t cluster);
  bool NoFatChain() const;
  void SetNoFatChain(bool on);
  uint64_t DataLength() const;
  uint64_t ValidDataLength() const;
  void SetFileSize(uint64_t size);  // DataLength and ValidDataLength
  void SetSizes(uint64_t validLength, uint64_t dataLength);
  uint8_t GetFlags() const;
  void SetFlags(uint8_t flags);
  // File times as 100 ns ticks since 1601 of the stored wall-clock time (no zone conversion).
  uint64_t GetCreationTime() const;
  uint64_t GetLastAccessTime() const;
  uint64_t GetLastWriteTime() const;
  // The stored times as Unix instants, through their UTC offset bytes (local time without one).
  int64_t CreationUnix() const;
  int64_t LastWriteUnix() const;
  int64_t LastAccessUnix() const;
  // Stores three instants as local wall-clock times with their UTC offsets (Unix seconds).
  void SetTimesUnix(int64_t creation, int64_t lastWrite, int64_t lastAccess);
  // Attributes, timestamps, 10 ms and UTC offset bytes (bytes 4-31 of the File entry).
  void CopyEntryInfo(const CFdtItemEx& other);
  void GetEntryInfo(uint8_t* out) const;
  void SetEntryInfo(const uint8_t* info);

  // The set's raw entries; settle checksumOk() before changing bytes through these.
  uint8_t* FileEntry() const;
  uint8_t* StreamEntry() const;

 private:
  friend class CFdtTableEx;
  enum : uint8_t { kSumUnknown, kSumGood, kSumBad };
  // Settles the stored checksum before the set's bytes change.
  void BeforeChange() const { (void)checksumOk(); }
  CFdtTableEx* table_;
  uint32_t entry_;
  uint32_t count_;
  std::u16string name_;
  mutable uint8_t checksum_;
  bool deleted_ = false;
  size_t slot_ = 0;  // position in the table's items
  uint64_t key_ = 0;     // the index key of the name
  uint16_t nameHash_ = 0;  // NameHash of the name (as stored when it matches)
};

// Fields of a set that a move or copy carries over instead of a fresh one.
struct SetContent {
  uint8_t flags = 0x01;
  uint32_t firstCluster = 0;
  uint64_t validLength = 0;
  uint64_t dataLength = 0;
};

class CFdtTableEx {
 public:
  explicit CFdtTableEx(ExFatVolume& volume) : volume_(volume) {}
  CFdtTableEx(const CFdtTableEx&) = delete;
  CFdtTableEx& operator=(const CFdtTableEx&) = delete;

  ExFatVolume& volume() const { return volume_; }

  // Reads the directory and lists its complete, in-use File sets.
  bool Load(const DirLocation& where);
  // Walks a path of directory names from the root ("\", "\a\b", "\a\b\").
  bool OpenPath(std::u16string_view path);
  const DirLocation& location() const { return where_; }
  uint32_t clusterCount() const { return uint32_t(clusters_.size()); }
  const std::vector<uint32_t>& clusters() const { return clusters_; }
  // The directory's chain changed shape (grew, or a run became a FAT chain): its entry in the
  // parent must follow.
  bool layoutChanged() const { return layoutChanged_; }

  // The sets in use, in no particular order (entryIndex() gives the directory's order).
  const std::vector<std::unique_ptr<CFdtItemEx>>& items() const { return items_; }
  // Through an index of the whole up-cased names (O(1) whatever the names), the stored NameHash
  // checked before names are compared up-cased by the volume's table.
  // Blanks around the name are dropped as AddItem drops them, unless a set has the exact name.
  CFdtItemEx* FindItem(std::u16string_view name) const;
  bool IsEmpty() const { return items_.empty(); }
  // Changes in the buffers that have not reached the volume.
  bool HasUnflushed() const { return !dirtySectors_.empty() || newClusters_ != 0 || !endMarks_.empty(); }
  size_t bufferBytes() const { return data_.size(); }

  // A new set at the first run of free entries, the directory growing when none is long enough.
  // A new directory gets one cluster (zeroed on the volume by InitDirCluster before anything
  // points to it) unless content is given. Null for an invalid name or when the volume is full.
  CFdtItemEx* AddItem(std::u16string_view name, bool isFile, const SetContent* content = nullptr);
  bool DeleteItem(CFdtItemEx* item);
  // Tables that only plan: a copy of a folder's entries, or a new folder's, in which AddItem
  // places new sets as in any table while the clusters that growth or a new folder would take
  // are counted, not allocated (plannedClusters). Nothing of them is written.
  static std::unique_ptr<CFdtTableEx> PlanOf(const CFdtTableEx& folder);
  static std::unique_ptr<CFdtTableEx> PlanNewFolder(ExFatVolume& volume);
  uint64_t plannedClusters() const { return plannedClusters_; }
  bool UpdateSetChecksum(CFdtItemEx* item);
  // Gives a set the name as written in name, which differs from its own only in case (so the set
  // keeps its length and hash); blanks around name are dropped. False for any other name.
  bool SetNameCase(CFdtItemEx* item, std::u16string_view name);

  // Index of the first end-of-directory entry, -1 when every entry is taken.
  int FindEndOfDirectory() const { return end_ < entryCount() ? int(end_) : -1; }
  // Label of the root (entry 0x83), up to 11 characters.
  bool GetVolumeLabel(std::u16string* label);
  bool SetVolumeLabel(std::u16string_view label);

  // The growth: clusters appended to the directory, written whole with what they hold, and the
  // entries that stopped being the end of the directory.
  bool FlushNewClusters();
  // Sectors holding sets that appear or change (and whatever else those writes carry).
  bool FlushChanges();
  // The sectors left: sets that go.
  bool FlushRemovals();
  // All three, in that order.
  bool Flush();
  // Whether the directory grew in the buffers and the growth is not on the volume yet.
  bool HasUnflushedGrowth() const { return newClusters_ != 0 || !endMarks_.empty(); }
  // The directory's new length reached its parent's set.
  void LayoutRecorded() { layoutChanged_ = false; }
  // The clusters this table allocated, for undoing a failed operation.
  const std::vector<uint32_t>& appendedClusters() const { return appended_; }
  uint32_t entriesPerCluster() const { return volume_.bytesPerCluster() / 32; }

  // What a change in the buffers is, for the order it is written in.
  enum class Dirt : uint8_t { kNone, kRemoval, kChange };
  uint8_t* Entry(uint32_t index) { return data_.data() + size_t(index) * 32; }
  uint32_t entryCount() const { return uint32_t(data_.size() / 32); }
  void MarkEntriesDirty(uint32_t first, uint32_t count, Dirt dirt = Dirt::kChange);
  // Writes only the set's own entries from the buffers, onto the volume's copy of their sectors:
  // what else changed there waits for its turn. A set inside one cluster goes in one write.
  bool WriteSetOnly(const CFdtItemEx* item);
  // The volume's copy of the sector that holds entry index.
  bool ReadSectorOf(uint32_t index, uint8_t* sector);
  bool WriteSectorOf(uint32_t index, const uint8_t* sector);

 private:
  CFdtItemEx* FindExact(std::u16string_view name) const;
  bool ReadClusters();
  void Parse();
  bool AppendCluster();
  // First index of a run of count free entries inside one cluster (a set longer than a cluster:
  // from a cluster's first entry on), growing the directory when needed; -1 on failure.
  int64_t FindFreeRun(uint32_t count);
  void AddToIndex(std::unique_ptr<CFdtItemEx> item, NameKeys keys);
  // Entries [first, first + count) are now in use: the end of the directory moves behind them.
  void NoteWritten(uint32_t first, uint32_t count);

  // Writes the dirty sectors whose runs (consecutive dirty sectors inside one cluster) hold a
  // sector of at least `least`; the whole run goes, so that changes next to each other reach
  // the volume in one write.
  bool FlushRuns(Dirt least);

  ExFatVolume& volume_;
  bool planOnly_ = false;
  uint64_t plannedClusters_ = 0;
  DirLocation where_;
  std::vector<uint32_t> clusters_;
  std::vector<uint8_t> data_;
  std::vector<Dirt> sectorDirty_;
  std::vector<uint32_t> dirtySectors_;  // the sectors marked in sectorDirty_, in no order
  // Entries that read as the end of the directory on the volume and no longer do in the buffers,
  // so that a set placed after them is found. Written with the growth, each onto the volume's
  // own copy of its sector: whatever else changed there goes later, in its turn.
  std::vector<uint32_t> endMarks_;
  std::vector<bool> clusterNew_;
  uint32_t newClusters_ = 0;
  std::vector<uint32_t> appended_;
  bool layoutChanged_ = false;
  std::vector<std::unique_ptr<CFdtItemEx>> items_;
  // Deleted sets stay allocated while the table lives: an operation may still read one.
  std::vector<std::unique_ptr<CFdtItemEx>> graveyard_;
  NameIndex<CFdtItemEx> byName_;  // the sets by their name key
  uint32_t end_ = 0;        // first end-of-directory entry, entryCount() when none
  uint32_t firstFree_ = 0;  // no entry below it is free
  // By set length: no run of that many free entries inside one cluster lies below it, so that a
  // folder whose clusters end in runs too short is not scanned again from its first such end.
  std::array<uint32_t, 20> runHint_{};  // the last for every set of 19 entries (the longest) or more
};

// Builds the entries of a new set (File, Stream Extension, File Name entries) with the current
// local time, NameHash and SetChecksum. Empty for an invalid name.
std::vector<uint8_t> MakeEntrySet(std::u16string_view name, bool isFile, const SetContent& content,
                                  const UpcaseTable& upcase);

}  // namespace kestrum::exfat
