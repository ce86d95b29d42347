// The file interface of an exFAT volume, shaped like Win32's: searches, handles, reads and
// writes, directories, deletion, moves, attributes, the label and copies between the host and
// the volume. Paths on the volume use backslashes, "\" being the root; host paths are POSIX
// paths in UTF-8.
//
// Every change is written in one order (Commit), which a drive pulled at any write survives with
// every file old or new and the volume readable by other systems: data, then allocation (bitmap
// and FAT), then the entry set that makes it visible; an old set goes only after its replacement
// is on the volume, and clusters are let go last. A file opened through a handle changes on the
// volume when it is closed (or at once with a write that asks for it): a new file appears then,
// a file opened to be created anew is switched to its new data then, and until then the volume
// shows it as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/exfat/exfat_dir.h"
#include "fs/exfat/exfat_volume.h"
#include "fs/volume.h"

namespace kestrum::exfat {

// Win32 creation dispositions.
enum : uint32_t {
  kCreateNew = 1,
  kCreateAlways = 2,
  kOpenExisting = 3,
  kOpenAlways = 4,
  kTruncateExisting = 5,
};

struct FindData {
  uint8_t attributes = 0;
  uint64_t creationTime = 0;  // file times of the stored wall-clock times
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  std::u16string name;
};

struct ExFatFile {
  // kOpened: an existing file, its set changed at the close; kNew: no set yet, one is made at the
  // close; kReplacing: an existing file created anew, its data going into clusters of its own
  // while the set still names the old ones, switched to them at the close.
  enum class Mode : uint8_t { kOpened, kNew, kReplacing };
  Mode mode = Mode::kOpened;
  // The folder's table, shared with the folder cache while it stays there.
  std::shared_ptr<CFdtTableEx> parent;
  CFdtItemEx* item = nullptr;  // null for kNew
  std::u16string path;
  std::u16string dirPath;  // the folder ("\a\b\") and the name in it
  std::u16string name;
  uint32_t heldClusters = 0;  // clusters the file had at the open; those past it are the handle's
  bool failed = false;        // a write failed: the close puts nothing of the handle on the volume
  std::u16string key;  // the open-file key: the up-cased path
  std::vector<uint32_t> clusters;
  bool contiguous = false;
  uint32_t firstCluster = 0;
  uint64_t position = 0;
  uint64_t size = 0;         // DataLength
  uint64_t validLength = 0;  // ValidDataLength; bytes past it read as zeros
  bool dirDirty = false;
  bool volumeDirty = false;
};

// A listing taken when the search began, in the directory's order.
struct ExFatFind {
  std::vector<FindData> entries;
  int index = -1;
};

// Called after each chunk of a copy with the bytes of that chunk and the file's size; false
// stops the copy.
using CopyProgressFn = std::function<bool(uint64_t chunkBytes, uint64_t fileSize)>;

class ExFatFiles {
 public:
  explicit ExFatFiles(ExFatVolume& volume);

  std::unique_ptr<ExFatFind> FindFirstFile(std::u16string_view path, FindData* data);
  bool FindNextFile(ExFatFind* find, FindData* data);

  std::unique_ptr<ExFatFile> CreateFile(std::u16string_view path, uint32_t disposition);
  // Writes the file's allocation and entry; false when that failed, or when a write through the
  // handle failed (then nothing of the handle reaches the volume); the handle is gone anyway.
  bool CloseHandle(std::unique_ptr<ExFatFile> file);
  bool ReadFile(ExFatFile* file, void* buffer, uint32_t bytes, uint32_t* bytesRead);
  bool WriteFile(ExFatFile* file, const void* buffer, uint32_t bytes, uint32_t* bytesWritten);
  // Puts what the handle wrote on the volume now, as its close would (the handle stays open).
  bool FlushFile(ExFatFile* file);
  // New position, or -1 for a position the volume cannot hold.
  int64_t SetFilePointer(ExFatFile* file, uint64_t position);

  bool CreateDirectory(std::u16string_view path);
  bool DeleteFile(std::u16string_view path);
  bool RemoveDirectory(std::u16string_view path);
  bool MoveFile(std::u16string_view from, std::u16string_view to);
  // Attributes (low byte), or -1.
  int GetFileAttributes(std::u16string_view path);
  bool SetFileAttributes(std::u16string_view path, uint8_t attributes);
  bool GetFileAttributesEx(std::u16string_view path, FindData* data);

  // Whether the entries fit folder, placed as new sets are placed and their clusters counted
  // against the free ones (CFileSystem::WouldFit). Nothing is written, held deletions neither.
  FsFit WouldFit(std::u16string_view folder, const std::vector<FsNewEntry>& entries);

  bool GetVolumeLabel(std::u16string* label);
  bool SetVolumeLabel(std::u16string_view label);
  std::string GetFileSystemName() const;  // "EXFAT   "
  uint32_t GetUsedEndSector() const { return volume_.UsedEndSector(); }
  bool InitDirCluster(uint32_t cluster);

  bool CopyFileFromHost(const std::string& hostPath, std::u16string_view volumePath, bool failIfExists,
                        const CopyProgressFn& progress);
  bool CopyFileToHost(std::u16string_view volumePath, const std::string& hostPath, bool failIfExists,
                      const CopyProgressFn& progress);

  // Device LBA of the first sector the last ReadFile transferred (0 before any).
  uint32_t lastReadSector() const { return lastReadSector_; }
  size_t openFileCount() const { return open_.size(); }

  // In a batch, deletions wait in their folder's table, their clusters still in use: they go out
  // when a deletion in another folder, any other operation or the end of the batch comes, the
  // entries first and then the bitmap. Batches nest; the outermost end writes.
  void BeginDeleteBatch() { ++deleteBatch_; }
  bool EndDeleteBatch();
  // Writes what a batch holds; true when nothing is held.
  bool WriteHeldDeletes();
  // Whether a change reached the volume but the clusters it let go of could not be released
  // there (they stay in use until a check reclaims them); cleared by asking.
  bool TakeSpaceNotReleased() { return std::exchange(spaceNotReleased_, false); }

  // Forgets every parsed folder: the volume was changed behind the engine (or remounted).
  void DropDirCache() {
    dirs_.clear();
    volume_.ResetAllocationCheck();
  }
  size_t cachedDirCount() const { return dirs_.size(); }

 private:
  struct CachedDir {
    std::shared_ptr<CFdtTableEx> table;
    uint64_t used = 0;
  };
  struct Split {
    std::u16string dir;
    std::u16string name;
  };
  static Split SplitPath(std::u16string_view path);
  // Walks every directory from the root: true when the bitmap marks each cluster that a
  // directory or a file uses.
  bool AllocationAgrees();
  // A folder by path, walked through the folder cache. Held deletions are written first, unless
  // the caller is a batched deletion in the folder that holds them.
  std::shared_ptr<CFdtTableEx> OpenDir(std::u16string_view dirPath, bool forDelete = false);
  // A folder's table from the cache (parsed once, kept while it matches where), else loaded.
  std::shared_ptr<CFdtTableEx> Dir(const DirLocation& where);
  uint32_t DirKey(const DirLocation& where) const { return where.root ? volume_.rootCluster() : where.firstCluster; }
  bool IsCached(const CFdtTableEx* table) const;
  void EvictDir(uint32_t firstCluster) { dirs_.erase(firstCluster); }
  // After a failed change: folders whose buffers may differ from the volume are read again.
  void DropUnflushedDirs();
  template <class T>
  T Checked(T result) {
    if (!result) DropUnflushedDirs();
    return result;
  }
  // A handle's own entries, written onto the volume's current copy of their sectors.
  bool WriteOwnEntries(ExFatFile* file);
  std::unique_ptr<ExFatFile> CreateFileImpl(std::u16string_view path, uint32_t disposition);
  bool CloseHandleImpl(ExFatFile* file);
  bool CreateDirectoryImpl(std::u16string_view path);
  bool DeleteFileImpl(std::u16string_view path);
  bool RemoveDirectoryImpl(std::u16string_view path);
  bool MoveFileImpl(std::u16string_view from, std::u16string_view to);
  bool SetFileAttributesImpl(std::u16string_view path, uint8_t attributes);
  bool SetVolumeLabelImpl(std::u16string_view label);
  bool CopyFileFromHostImpl(const std::string& hostPath, std::u16string_view volumePath, bool failIfExists,
                            const CopyProgressFn& progress);
  std::u16string Key(std::u16string_view path) const;
  // A folder whose entries a change touches, with its path (its parent records its length).
  struct Changed {
    CFdtTableEx* table;
    std::u16string_view dirPath;
  };
  // Writes a change in the order a drive pulled at any write survives, each step leaving a
  // volume that other systems read: the folders' new clusters (whole, with what they hold), the
  // allocation (bitmap, then FAT, the links that grow folders last), the new length of each
  // folder that grew, the sets that appear or change, the sets that go, and last the release of
  // the clusters let go. False when the change did not reach the volume; a release that fails
  // after it keeps those clusters in use and is noted, not failed.
  bool Commit(std::initializer_list<Changed> changed);
  // The entry of a directory whose chain changed follows it (size, NoFatChain).
  bool UpdateDirEntry(std::u16string_view dirPath, const CFdtTableEx& table);
  // The close's work for each kind of handle; Discard gives back what a handle allocated that
  // no set names.
  bool MakeSet(ExFatFile* file);
  // The held frees, once the change that let go of them is on the volume; a release that fails
  // keeps them marked there and is noted.
  void ReleaseFrees();
  bool UpdateSet(ExFatFile* file);
  void Discard(ExFatFile* file);
  bool LoadClusters(ExFatFile* file);
  bool ExtendTo(ExFatFile* file, uint64_t bytes);
  bool WriteAt(ExFatFile* file, uint64_t position, const uint8_t* buffer, uint64_t bytes);
  bool WriteRaw(ExFatFile* file, uint64_t position, const uint8_t* buffer, uint64_t bytes);
  bool ReadAt(ExFatFile* file, uint64_t position, uint8_t* buffer, uint64_t bytes);
  static void Fill(const CFdtItemEx& item, FindData* data);

  ExFatVolume& volume_;
  bool spaceNotReleased_ = false;
  std::set<std::u16string> open_;
  uint32_t lastReadSector_ = 0;
  // Parsed folders by first cluster. Every change goes through these tables, so they stay equal
  // to the volume; a failed change drops the tables it touched.
  std::unordered_map<uint32_t, CachedDir> dirs_;
  uint64_t useClock_ = 0;
  uint64_t dirBytesBound_ = 0;  // the cache's bytes when last summed, and what was loaded since
  size_t loadsSinceSum_ = 0;
  int deleteBatch_ = 0;
  // The tables whose deletions a batch holds, one per folder; they stay in the cache while held
  // (a drop or an eviction would let a second, stale copy of a folder be parsed).
  std::vector<std::shared_ptr<CFdtTableEx>> held_;
  bool IsHeld(const CFdtTableEx* table) const;
};

// UTF-8 <-> UTF-16 for host names (invalid sequences become U+FFFD).
std::u16string HostToVolumeName(std::string_view utf8);
std::string VolumeToHostName(std::u16string_view utf16);

}  // namespace kestrum::exfat
