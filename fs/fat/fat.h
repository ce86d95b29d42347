// The FAT volume classes: CFat16 (the base of the family), CFat12 and CFat32. The first FAT is read
// into memory piece by piece as operations reach it; changed FAT sectors are written back to every
// FAT copy by Flush. Operations that fail undo their in-memory FAT changes, so a later flush never
// writes half an operation.
//
// Every change goes to the volume through Commit, in one order that a drive pulled at any write
// survives with every file old or new: data, then the FAT, then the entry that makes it visible;
// an old entry goes only after its replacement is on the volume, and chains are let go last. A
// file opened through a handle changes on the volume when it is closed (or with a write that
// flushes): a new file appears then, a file opened to be created anew switches to its new data
// then; until then the volume shows it as it was.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/fat/fdt.h"
#include "fs/fat/folder_cache.h"
#include "fs/volume.h"

namespace kestrum {

// Geometry read from a BIOS parameter block and checked against the FAT specification.
struct FatGeometry {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t numberOfFats = 0;
  uint32_t rootEntries = 0;
  uint32_t totalSectors = 0;
  uint32_t fatSize = 0;
  uint32_t rootDirSectors = 0;  // fixed root region (FAT12/16)
  uint32_t dataOffset = 0;      // first sector of cluster 2, relative to the volume
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;     // FAT32
  uint32_t fsInfoSector = 0;    // FAT32, relative; 0 when none
  uint32_t backupBootSector = 0;
  int bits = 0;                 // 12, 16 or 32
};

// False when the boot sector is no FAT volume that this engine may mount. limitSectors (0 =
// unknown) is what the partition or the device holds.
bool ComputeFatGeometry(const uint8_t* boot, uint64_t limitSectors, FatGeometry* geometry);

class CFat16 : public CFileSystem {
 public:
  CFat16(uintptr_t context, const CFileSystem& probe);
  ~CFat16() override;

  void InitGeometry() override;
  void MarkFatDirty(uint32_t cluster) override;
  int Mount() override;
  int Flush() override;
  bool GetClusterChain(uint32_t first, std::vector<uint32_t>& chain, uint64_t size) override;
  uint32_t ClusterToSector(uint32_t cluster) override;
  bool AllocCluster(uint32_t previous, uint32_t listOnly, uint32_t* cluster) override;
  uint32_t GetRootDirSectors() override;
  int GetDiskFreeSpace(uint32_t* sectorsPerCluster, uint32_t* bytesPerSector, uint32_t* freeClusters,
                       uint32_t* totalClusters) override;
  FsFindHandle* FindFirstFile(const std::u16string& path, FsFindData* data) override;
  int FindNextFile(FsFindHandle* find, FsFindData* data) override;
  int FindClose(FsFindHandle* find) override;
  FsFileHandle* CreateFile(const std::u16string& path, uint32_t access, uint32_t share, void* security,
                           uint32_t disposition, uint32_t flags, void* templateFile) override;
  int CloseHandle(FsFileHandle* file) override;
  int ReadFile(FsFileHandle* file, void* buffer, uint32_t bytes, uint32_t* bytesRead,
               void* overlapped) override;
  int WriteFile(FsFileHandle* file, const void* buffer, uint32_t bytes, uint32_t* bytesWritten,
                void* overlapped, int flushFat) override;
  uint32_t SetFilePointer(FsFileHandle* file, int32_t low, int32_t* high, uint32_t method) override;
  int DeleteFile(const std::u16string& path) override;
  void BeginDeleteBatch() override { ++deleteBatch_; }
  int EndDeleteBatch() override;
  uint32_t GetFileAttributes(const std::u16string& path) override;
  int SetFileAttributes(const std::u16string& path, uint32_t attributes) override;
  int GetFileAttributesEx(const std::u16string& path, int level, FsFileAttributeData* data) override;
  int GetVolumeInformation(char16_t* label, uint32_t labelSize, char16_t* fsName,
                           uint32_t nameSize) override;
  int SetVolumeLabel(const std::u16string& label) override;
  uint32_t GetUsedEndSector() override;
  uint32_t GetTailField() override { return tailLba_; }
  // Namespace operations and host copies (fat_namespace.cpp).
  int InitDirCluster(uint32_t cluster, uint32_t parentCluster) override;
  int CreateDirectory(const std::u16string& path, void* security) override;
  int RemoveDirectory(const std::u16string& path) override;
  int MoveFile(const std::u16string& from, const std::u16string& to) override;
  int CopyFileFromHost(const std::string& hostPath, const std::u16string& volumePath, int failIfExists,
                       FsCopyProgress* progress) override;
  int CopyFileToHost(const std::u16string& volumePath, const std::string& hostPath, int failIfExists,
                     FsCopyProgress* progress) override;

  // One change of the volume, written in the order a drive pulled at any write survives, each
  // step leaving a volume other systems read: the folders' growth (new clusters whole, with what
  // they hold), the FAT (every copy; the links that grow folders last), the entries that appear or
  // change, the entries that go, and last the chains let go (freeAfter, first clusters). 0 when
  // the change did not reach the volume; a release that fails after it is noted, not failed.
  int Commit(std::initializer_list<CFdtTable*> tables, std::initializer_list<uint32_t> freeAfter = {});

  // The FAT family's own operations.
  virtual uint32_t GetFreeClusterCount();
  virtual int FreeClusterChain(uint32_t first);
  virtual int WriteAt(CFdtTable& clusters, CFdtItem* item, uint64_t position, const void* buffer,
                      uint32_t bytes, int* clustersAdded);
  virtual int ReadAt(CFdtTable& clusters, uint64_t position, void* buffer, uint32_t bytes);
  virtual void MergeSectorRuns(std::vector<FsSectorRun>& runs);
  virtual uint32_t GetLastUsedCluster();
  virtual int GetFileSystemName(char16_t* buffer, uint32_t size);
  virtual int GetVolumeLabel(char16_t* buffer, uint32_t size);

  uint32_t LastCluster() const { return clusterCount_ + 1; }
  uint32_t RootCluster() const { return rootCluster_; }
  int FatBits() const { return fatBits_; }
  // The entry of cluster n (n <= last cluster number), top bits of FAT32 masked. Reads the FAT piece
  // that holds it the first time; an unreadable piece reads as bad clusters.
  uint32_t FatEntry(uint32_t n);
  // Whether a part of the FAT could not be read: the free count is then not known, and what lies
  // there is neither allocated, freed nor followed.
  bool FatPartUnreadable() const { return fatReadFailed_; }
  bool AllocationPartUnreadable() const override { return fatReadFailed_; }
  FsFit WouldFit(const std::u16string& folder, const std::vector<FsNewEntry>& entries) override;
  // Whether the whole chain from first is listed in parts of the FAT that could be read, so that
  // it can be freed.
  bool ChainReadable(uint32_t first);
  // Walks a chain without building it; false when broken or looping.
  bool ChainLength(uint32_t first, uint32_t* length);

 protected:
  struct FatUndo {
    uint32_t cluster;
    uint32_t value;
  };
  // Collects in-memory FAT changes of one operation; unless committed, they are undone.
  class FatTransaction {
   public:
    explicit FatTransaction(CFat16* volume);
    ~FatTransaction();
    void Commit() { committed_ = true; }

   private:
    CFat16* volume_;
    size_t mark_;
    bool committed_ = false;
  };

  CFat16(uintptr_t context, const CFileSystem& probe, int bits, int32_t typeCode);
  void SetFatEntry(uint32_t n, uint32_t value);
  uint32_t EndOfChainMark() const;
  bool IsEndOfChain(uint32_t value) const;
  bool IsValidCluster(uint32_t value) const { return value >= 2 && value <= LastCluster(); }
  void RollbackTo(size_t mark);
  // An entry's value in a FAT image laid out as the FAT (the in-memory copy or fatDisk_).
  uint32_t EntryIn(const uint8_t* base, uint32_t n) const;
  // Cluster n's entry as the volume holds it: the copy kept of its sector since its first change,
  // or the FAT in memory where the sector is unchanged.
  uint32_t EntryOnVolume(uint32_t n) const;
  // The order a flush keeps, stated once: a change is written to the volume only when neither
  // holds. LinkWaits: a link to `to` waits while the volume has `to` free. LetsGo: an entry that
  // stays in use (now != 0) and no longer links to `was`, freed in memory, lets it go: `was` is
  // freed on the volume only after this change (the cluster returned, or 0).
  bool LinkWaits(uint32_t to) const;
  uint32_t LetsGo(uint32_t was, uint32_t now) const;
  void PutEntryIn(uint8_t* base, uint32_t n, uint32_t value) const;
  // Writes sectors [first, first + count) of a FAT image (the in-memory FAT or fatDisk_) to every
  // FAT copy.
  bool WriteFatRun(uint32_t first, uint32_t count, const uint8_t* from);
  // Counts the free entries of a FAT that is all in memory.
  uint32_t CountFreeEntries() const;
  // The free cluster count, counted over the whole FAT the first time it is asked for.
  uint32_t FreeCount();
  // Byte offset of cluster n's entry in the FAT.
  size_t EntryOffset(uint32_t n) const {
    return fatBits_ == 12 ? size_t{n} + n / 2 : size_t{n} * static_cast<uint32_t>(fatBits_ / 8);
  }
  // Makes the piece that holds byte `at` of the FAT present; false when it could not be read.
  bool EnsureFatPiece(size_t at) {
    const size_t piece = at / kFatPieceBytes;
    return fatPieces_[piece] == FatPiece::kLoaded || LoadFatPiece(piece);
  }
  bool LoadFatPiece(size_t piece);
  bool LoadWholeFat();
  // Frees the chain of a file (never a directory's, so the tables stay current); 0 when it runs
  // into a part of the FAT that could not be read (a transaction then takes back what it freed).
  int FreeFileChain(uint32_t first);
  // Whether the FAT piece or pieces that hold cluster n's entry could be read.
  bool EntryReadable(uint32_t n);
  bool WriteFsInfo();
  bool WriteBootLabel(const uint8_t* field11);
  // Splits "\a\b\name" into the directory and the last component.
  static bool SplitPath(const std::u16string& path, std::u16string* directory, std::u16string* name);
  // The table of a directory path, the caller's until it gives it back (ReturnDirectory).
  // forDelete: the caller is a batched DeleteFile, whose held deletions of the same folder may stay.
  std::unique_ptr<CFdtTable> OpenDirectory(const std::u16string& directory, bool forDelete = false);
  // The folder a path names, reached from the root through the folder cache, one look-up per
  // name: the folders on the way are read once and kept, so that a walk of a tree reads each
  // folder once however many it holds. The table stays in the cache; null when a name on the
  // way is missing, is no folder, leads back to a folder on the way or lies too deep.
  CFdtTable* FindFolder(const std::u16string& path);
  // The cached table of the folder whose entries start at firstCluster (0: the root), read when
  // the cache has none that is current.
  CFdtTable* CachedFolder(uint32_t firstCluster);
  // The cache's key of a folder: its first cluster, the root's wherever it lies.
  uint32_t FolderKeyOf(uint32_t firstCluster) const;
  // Takes a table out of the cache, for the caller to change and give back.
  std::unique_ptr<CFdtTable> TakeFolder(CFdtTable* table);
  // Forgets the cached table of a folder that is gone.
  void ForgetFolder(uint32_t key);
  // RemoveDirectory inside a delete batch: held like the batch's file deletions.
  int RemoveHeldDirectory(const std::u16string& directory, const std::u16string& name);
  // Writes the deletions a batch holds: the folder's entries, then the FAT. 0 when a write failed.
  int WriteHeldDeletes();
  // Keeps a table that is still current for the next operation on the same directory.
  void ReturnDirectory(std::unique_ptr<CFdtTable> table);
  // Drops the least recently used tables past the cache's size, writing held deletions first.
  void TrimCache();
  // Writes the deletions the cached tables other than keep hold, the FAT not yet.
  bool WriteHeldEntriesExcept(const CFdtTable* keep);
  bool FinishPendingEntry(FsFileHandle* file);
  // The FAT's own write-back (Flush writes held deletions first and the deferred links last).
  // firstCopyDecides: done once the first FAT holds the changes, the other copies noted when
  // they fail and written again by the next flush.
  int FlushFat(bool firstCopyDecides);
  // Puts what a handle wrote on the volume: a new file's entry made, a replaced file's entry
  // switched to its new data (its old chain let go after), an opened file's entry updated.
  bool WriteHandle(FsFileHandle* file);
  // Gives back the clusters a handle allocated that no entry on the volume names.
  void DiscardHandle(FsFileHandle* file);
  // WriteAt with the size of the data the chain holds so far given, not taken from an entry.
  int WriteAtSized(CFdtTable& clusters, uint64_t dataSize, uint64_t position, const void* buffer, uint32_t bytes,
                   int* clustersAdded);
  void FillFindData(CFdtItem* item, FsFindData* data);
  // Makes the transfer runs of a byte range of a file; false when the file has no such cluster.
  bool BuildRuns(CFdtTable& clusters, uint64_t position, uint32_t bytes, std::vector<FsSectorRun>* runs,
                 std::vector<uint64_t>* runFileOffsets);
  // Whether run r continues current so that both go out in one transfer.
  bool Joins(const FsSectorRun& current, const FsSectorRun& r) const;

  uint8_t volumeBoot_[512] = {};
  uint32_t tailWord_ = 0;
  int fatBits_ = 16;
  bool geometryValid_ = false;
  FatGeometry geometry_;
  uint32_t rootCluster_ = 0;
  // The FAT is read in pieces of one transfer (128 sectors), each on first use. A piece that cannot
  // be read holds bad-cluster marks, so nothing there is allocated, freed or followed, and it is
  // never written back; the failure also fails the next flush.
  enum class FatPiece : uint8_t { kAbsent, kLoaded, kFailed };
  static constexpr size_t kFatPieceBytes = size_t{128} * 512;
  std::vector<FatPiece> fatPieces_;
  bool fatReadFailed_ = false;
  // Valid once counted; until then the changes since the mount are kept in freeDelta_, and FSInfo
  // is written as its count at the mount plus them, as other FAT drivers keep it.
  uint32_t freeClusters_ = 0;
  bool freeKnown_ = false;
  int64_t freeDelta_ = 0;
  uint32_t fsInfoMountFree_ = 0xFFFFFFFF;
  std::vector<uint8_t> fatSectorDirty_;
  uint32_t dirtyLow_ = UINT32_MAX;
  uint32_t dirtyHigh_ = 0;
  std::vector<FatUndo> undo_;
  // Changes below it reached the volume with a flush: undoing them would part memory from the
  // volume, so a failed operation keeps them (a later mount sees lost clusters at most).
  size_t undoFloor_ = 0;
  int transactionDepth_ = 0;
  // The FAT as the volume holds it, for the sectors changed since the last flush (pages of other
  // sectors are never touched). Flush writes the changes in an order a pulled drive survives.
  std::unique_ptr<uint8_t[]> fatDisk_;
  // Last clusters of folders whose FAT entry now links a new cluster: written after every other
  // FAT sector, since the link makes the new cluster's entries part of the folder.
  std::vector<uint32_t> deferredLinks_;
  bool fsInfoValid_ = false;
  uint32_t fsInfoFree_ = 0xFFFFFFFF;
  uint32_t fsInfoNext_ = 0xFFFFFFFF;
  uint32_t tailLba_ = 0;
  // Folders kept from call to call by their key (FolderKeyOf), those used longest ago leaving
  // first: a walk keeps the folders on its way (more than a path can hold), and a run of calls on
  // a few folders (rm of paths that go from one to the other) reads each once.
  FolderCache folderCache_;
  std::u16string findScratch_;
  static constexpr size_t kCachedFolders = 2 * kMaxFolderDepth;
  static constexpr size_t kCacheBytes = size_t{64} << 20;
  int deleteBatch_ = 0;
  std::string markerScratch_;
  std::u16string deleteDirectory_, deleteName_;
  // Deleted entries in cached tables (those marked holdsDeletions) and freed chains in the FAT
  // that are not written yet.
  bool heldDeletes_ = false;
  // What the held frees changed in the FAT, to restore when the entries cannot be written.
  std::vector<FatUndo> heldUndo_;
  // False, with nothing freed, when the chain cannot be freed whole.
  bool FreeHeldChain(uint32_t first);
  // Undoes the held frees and forgets the held table: the volume still has those files.
  void DropHeldDeletes();
};

class CFat12 : public CFat16 {
 public:
  CFat12(uintptr_t context, const CFileSystem& probe);
};

class CFat32 : public CFat16 {
 public:
  CFat32(uintptr_t context, const CFileSystem& probe);
  uint32_t GetRootDirSectors() override { return sectorsPerCluster_; }
  int GetFileSystemName(char16_t* buffer, uint32_t size) override;
};

}  // namespace kestrum
