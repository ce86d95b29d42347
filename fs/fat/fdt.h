// FAT directory tables (CFdtTable) and their entries (CFdtItem): one directory held in memory as
// cluster buffers while an operation works on it, with the long names assembled. The same table in
// list-only mode is the cluster list of an open file. A table belongs to one operation of one volume.
//
// What changed in the buffers is kept by kind, so that a change reaches the volume in an order a
// cut survives (CFat16::Commit): growth (new clusters, and the entries before them that stop
// being the end), then entries that appear or change, then entries that go.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/name_index.h"
#include "fs/volume.h"

namespace kestrum {

using FatEntryBytes = std::array<uint8_t, 32>;

constexpr uint32_t kMaxLongNameChars = 255;
constexpr uint32_t kMaxLfnOrdinal = 20;           // 20 x 13 characters cover 255
constexpr uint32_t kMaxDirectoryBytes = 2u << 20;  // 65536 entries, the FAT limit

struct FdtClusterRec {
  uint32_t cluster = 0;  // 0 = the fixed FAT12/FAT16 root region
  uint8_t dirty = 0;
  uint8_t isNew = 0;
  std::vector<uint8_t> buffer;
  uint32_t size = 0;
  int32_t firstDirty = -1;
  int32_t lastDirty = -1;
  uint8_t dirt = 0;  // while dirty: what it holds, the stronger of kDirtRemoval and kDirtChange
};

enum : uint8_t { kDirtRemoval = 1, kDirtChange = 2 };

enum FdtKind : uint8_t {
  kFdtFile = 0,
  kFdtLongName = 1,
  kFdtDirectory = 2,
  kFdtLongNameDir = 3,
  kFdtVolumeLabel = 4,
};

uint8_t FdtKindFromAttributes(uint8_t attributes);

class CFdtItem {
 public:
  CFdtItem(uint8_t* raw, int32_t entryIndex);
  virtual ~CFdtItem() = default;

  virtual bool IsFile() const { return kind_ == kFdtFile; }
  virtual bool IsDirectory() const { return kind_ == kFdtDirectory; }
  virtual bool IsVolumeLabel() const { return kind_ == kFdtVolumeLabel; }
  virtual void SetDeleted();
  virtual uint32_t GetFirstCluster() const;
  virtual void SetFirstCluster(uint32_t cluster);
  virtual uint8_t GetAttributes() const { return raw_[11]; }
  virtual void SetAttributes(uint8_t attributes) { raw_[11] = attributes; }
  virtual bool GetCreationTime(FsFileTime* out) const;
  virtual bool GetLastAccessTime(FsFileTime* out) const;
  virtual bool GetLastWriteTime(FsFileTime* out) const;
  virtual uint32_t GetFileSizeHigh() const { return 0; }
  virtual uint32_t GetFileSize() const;
  virtual void SetFileSize(uint64_t size, uint32_t unused = 0);

  // The 8.3 name in NAME.EXT form (ANSI bytes), at most 12 characters and the terminator.
  int GetShortDisplayName(char* out) const;
  // The 13 characters of a long-name entry, ended at the first 0x0000 or 0xFFFF.
  int GetLfnChars(char16_t* out) const;
  // 1 and the long name when the item has one; else 0 and out untouched.
  int GetName(char16_t* out) const;

  const std::u16string& LongName() const { return longName_; }
  const char* DisplayName() const { return displayName_; }
  uint8_t* Raw() const { return raw_; }
  int32_t EntryIndex() const { return entryIndex_; }
  int32_t FirstLongNameIndex() const { return firstLfnIndex_; }
  uint32_t Cluster() const { return cluster_; }
  uint8_t Kind() const { return kind_; }
  bool IsDeleted() const { return firstByte_ == 0xE5 || firstByte_ == 0; }
  // The name a listing shows: the long name, else the 8.3 name.
  std::u16string ShownName() const;

 private:
  friend class CFdtTable;
  uint8_t* raw_;
  int32_t entryIndex_;
  int32_t firstLfnIndex_ = -1;
  uint8_t kind_;
  uint8_t firstByte_;
  std::u16string longName_;
  char displayName_[14] = {};
  uint32_t cluster_ = 0;
  // Added: where the entry and its long-name entries sit in the table, and whether the high
  // first-cluster word is meaningful (FAT32 only; on FAT12/16 it is an EA handle or garbage).
  uint32_t record_ = 0;
  uint32_t order_ = 0;
  uint64_t shortKey_ = 0;  // the index key of the 8.3 name, taken when the item is indexed
  bool highWord_ = true;
  std::vector<std::pair<uint32_t, int32_t>> lfnSlots_;
};

// Entry builders.
void BuildShortName(const std::string& ansiName, uint8_t* entry);
void MakeShortEntry(std::vector<FatEntryBytes>& entries, const std::string& ansiName, bool isFile);
void MakeShortEntryRaw(std::vector<FatEntryBytes>& entries, const uint8_t* name11, bool isFile);
void MakeLfnEntry(std::vector<FatEntryBytes>& entries, uint32_t ordinal, const char16_t* chars13,
                  uint8_t lastFlag, uint8_t checksum, bool isFile);
void PackLfnChars(const char16_t* chars13, uint8_t* entry);
void PackDosEntryTimes(uint8_t* entry, const FsSystemTime* creation, const FsSystemTime* lastWrite,
                       const FsSystemTime* lastAccess);
void SetFatEntryTimes(const FsFileTime* creation, uint8_t* entry, const FsFileTime* lastWrite,
                      const FsFileTime* lastAccess);
// A long name the FAT long-name rules accept: 1..255 characters, none of " * / : < > ? \ | or controls.
bool IsValidLongName(const std::u16string& name);
// A name as an entry stores it: without leading spaces and trailing spaces or periods.
std::u16string TrimEntryName(const std::u16string& name);
// Simple case folding for name comparison (ASCII, Latin-1, Greek, Cyrillic, full-width), one
// unit for one unit.
char16_t FoldChar(char16_t c);
std::u16string FoldName(const std::u16string& name);

class CFdtTable {
 public:
  explicit CFdtTable(CFileSystem* owner);
  virtual ~CFdtTable();
  CFdtTable(const CFdtTable&) = delete;
  CFdtTable& operator=(const CFdtTable&) = delete;

  // Entries for a new name (long-name entries then the 8.3 entry); false when no 8.3 name fits.
  virtual bool MakeEntries(const std::u16string& name, bool isFile, std::vector<FatEntryBytes>* out);
  virtual int NeedsLongName(const std::u16string& name);
  virtual int IsValidShortName(const std::string& ansi);
  virtual int GenerateShortName(const std::u16string& name, uint8_t* name8, uint8_t* ext3);
  // The root's label entry: true with its record and entry index.
  virtual bool FindVolumeLabel(uint32_t* record, int32_t* index);
  virtual int Load(uint32_t firstCluster, int listOnly);
  virtual int OpenPath(const std::u16string& path, int listOnly);
  // FlushGrowth, FlushChanges, FlushRemovals, in that order.
  virtual int Flush();
  // The growth: appended clusters written whole with what they hold, and the entries before
  // them that stopped being the end of the folder (onto the volume's own copy of their sectors,
  // whatever else changed there going later in its turn).
  int FlushGrowth();
  // The records holding entries that appear or change, with whatever else they hold.
  int FlushChanges();
  // The records left (entries that go), from the last back, so an 8.3 entry is written before
  // the long-name entries in front of it in an earlier record. A drive pulled between leaves
  // orphaned long-name entries, never a file that lost its long name.
  int FlushRemovals();
  // For deletions: every dirty record, from the last back.
  int FlushDeletions();
  virtual void Clear();
  // The entry a name stands for: the name as it stands (an entry another system made may begin
  // with a space), else the name as a new entry would store it (trimmed).
  virtual CFdtItem* FindItem(const std::u16string& name);
  CFdtItem* FindNamed(const std::u16string& name);  // the same as FindItem
  // Only the name as it stands.
  CFdtItem* FindExact(const std::u16string& name);
  virtual CFdtItem* FindShortName(const std::string& ansi83);
  virtual int DeleteItem(CFdtItem* item);
  virtual void MarkItemDirty(CFdtItem* item);
  virtual int GetItemCount() { return static_cast<int>(items_.size()); }
  virtual CFdtItem* GetItem(int index);
  // Records (or list entries) for the chain; 0 on failure, else the number of records.
  virtual int LoadClusters(uint32_t firstCluster, int listOnly);
  virtual uint32_t GetFirstCluster() { return firstCluster_; }
  // The index-th cluster; false past the end.
  virtual bool GetCluster(uint32_t index, uint32_t* cluster);
  virtual bool GetLastCluster(uint32_t* cluster);
  virtual CFdtItem* AddItem(const std::u16string& name, bool isFile);
  // AddItem for an entry whose folder exists already (a move): it names that cluster, and no
  // new one is allocated.
  CFdtItem* AddItemNaming(const std::u16string& name, bool isFile, uint32_t folderCluster);
  // Whether a new entry of that name has room: in a fixed root only its free entries; a folder
  // that can grow always has.
  bool HasRoomFor(const std::u16string& name);
  virtual int IsEmpty();
  virtual int AppendCluster(int listOnly);
  virtual int GetVolumeLabel(char16_t* buffer, uint32_t size);
  // Writes the label entry (space-padded, upper case); an empty label removes it.
  virtual int SetVolumeLabel(const std::u16string& label, uint32_t* out);
  virtual int GetClusterCount();

  // Writes one entry by reading its sector afresh and changing only its 32 bytes, so entries that
  // another table wrote into the same sector since this one was loaded survive.
  int FlushItem(CFdtItem* item);
  // True while no other table has written this folder since this one was loaded or flushed.
  bool IsCurrent() const { return epoch_ == owner_->FolderEpoch(FolderKey()); }
  // The cluster the folder's entries start in (the fixed root's 0): what names the folder in the
  // volume's counts of folder writes and in its folder cache.
  uint32_t FolderKey() const { return records_.empty() ? firstCluster_ : records_[0]->cluster; }
  // Deletions of a batch are in the buffers, not yet on the volume.
  bool holdsDeletions = false;
  // The bytes of its cluster buffers.
  size_t BufferBytes() const;

  // List-only mode: drops clusters past count (used to undo a failed growth).
  void TruncateClusters(uint32_t count);
  // Identity of the directory entry an item is, for the per-file marker.
  std::string ItemKey(const CFdtItem* item) const;
  void AppendItemKey(const CFdtItem* item, std::string* out) const;
  bool IsListOnly() const { return listOnly_; }

  // Tables that only plan: a copy of a folder's entries, or a new folder's (its dot entries), in
  // which AddItem places new entries as in any table while the clusters that growth or a new
  // folder would take are counted, not allocated (PlannedClusters). Nothing of them is written.
  static std::unique_ptr<CFdtTable> PlanOf(const CFdtTable& folder);
  static std::unique_ptr<CFdtTable> PlanNewFolder(CFileSystem* owner);
  uint64_t PlannedClusters() const { return plannedClusters_; }
  bool IsFixedRoot() const { return fixedRoot_; }
  // Entries that are free (deleted ones and those from the end of the folder on).
  uint32_t FreeSlots() const;

  // An ANSI label in the 11-byte form: upper case, space-padded; false when it cannot be one.
  static bool MakeLabelField(const std::u16string& label, uint8_t* field11);

 private:
  uint32_t EntriesPerRecord() const;
  uint32_t TotalSlots() const;
  uint8_t* Slot(uint32_t global) const;
  void MarkSlotDirty(uint32_t global, uint8_t dirt = kDirtChange);
  bool ReadRecords(size_t from);
  void ParseEntries();
  CFdtItem* NewItem(uint32_t global);
  void IndexItem(CFdtItem* item);
  void BuildIndex();
  void UnindexItem(CFdtItem* item);
  // First run of count free slots; sets *start. Grows the directory when it must (not the fixed root).
  bool PlaceEntries(uint32_t count, uint32_t* start);
  // Appends clusters, empty, for the commit to write before the FAT that links them.
  bool Grow(uint32_t clusters);
  // A cluster for the folder's growth (linked after previous) or for a new folder (previous 0);
  // a planning table counts it instead.
  bool NewCluster(uint32_t previous, uint32_t* cluster);
  bool planOnly_ = false;
  uint64_t plannedClusters_ = 0;
  uint32_t EndOfDirectory() const;
  // The dirty records of at least `least` (0: all), in the folder's order or backwards.
  int FlushRecords(bool lastFirst, uint8_t least = 0);
  CFdtItem* AddEntry(const std::u16string& name, bool isFile, uint32_t folderCluster);
  std::vector<uint32_t> endMarks_;  // slots that read 0x00 on the volume and 0xE5 in the buffers
  // Writes a dirty record's changed sectors and marks it clean; false when the write fails.
  bool WriteRecord(FdtClusterRec& rec);

  CFileSystem* owner_;
  std::vector<std::unique_ptr<FdtClusterRec>> records_;
  // Indices of the records marked dirty, in no order: a flush visits only these, so that one
  // change in a folder of thousands of clusters costs one record.
  std::vector<uint32_t> dirtyRecords_;
  std::vector<CFdtItem*> items_;                  // in the folder's order, into itemChunks_
  std::vector<std::vector<CFdtItem>> itemChunks_;  // each reserved once, so items never move
  uint16_t bytesPerSector_;
  uint32_t sectorsPerCluster_;
  uint32_t rootDirSector_;
  uint32_t dataStartSector_;
  uint32_t firstCluster_ = 0;
  bool listOnly_ = false;
  bool fixedRoot_ = false;
  std::vector<uint32_t> clusters_;  // list-only mode
  // Live items by a key of the folded long name and of the upper-cased 8.3 name; equal names
  // are found by comparing, and of several the first in the folder wins.
  NameIndex<CFdtItem> longIndex_;
  NameIndex<CFdtItem> shortIndex_;
  CFdtItem* FindLong(const std::u16string& name) const;
  CFdtItem* FindShort(const std::string& upper) const;
  CFdtItem* FindShortKeyed(uint64_t key, const std::string& upper) const;
  // Numeric tails in use, from the 8.3 names in shortIndex_ that read STEM~N[.EXT]: per stem and
  // extension, the runs of taken numbers (first -> last), so the first free tail is one look-up.
  struct TailRuns {
    std::map<uint32_t, uint32_t> runs;
    void Take(uint32_t n);
    void Give(uint32_t n);
    uint32_t FirstFreeFrom(uint32_t n) const;
  };
  std::unordered_map<std::string, TailRuns> tails_;
  void NoteShortName(const std::string& upper, bool taken);
  uint32_t nextOrder_ = 0;
  uint64_t epoch_ = 0;
  void NoteOwnWrite();
  std::string lookupScratch_;  // kept so a look-up allocates nothing
  bool indexed_ = false;
  uint32_t freeHint_ = 0;  // every slot below it is in use
  mutable uint32_t endHint_ = 0;  // no slot below it reads 0x00
  // By set length (the last for all longer): no run of that many free slots in one cluster lies
  // below it.
  std::array<uint32_t, kMaxLfnOrdinal + 2> runHint_{};
  void NoteFreed(uint32_t global);
};

}  // namespace kestrum
