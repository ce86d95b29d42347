// The volume interface: CFileSystem (the abstract volume and the probe), the records that cross it,
// CVolumeHolder (a worker's own volume) and the guarded calls behind the device's busy marker.
//
// Threads: a volume object has no lock of its own. The guarded calls of CVolumeHolder refuse a second
// caller on the same device at once (the "Instance_%p" marker); direct calls on a CFileSystem must come
// from one thread at a time. The handle registry is process-wide and thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/path_depth.h"
#include "platform/sync.h"

namespace kestrum {

// Reads or writes `count` (1..128) sectors at device `lba`; `bytes` = count x bytes per sector.
// Nonzero: the transfer succeeded. The context is the opaque device value given to CVolumeHolder::Open.
using SectorIoCallback = int (*)(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer,
                                 uint32_t bytes);

constexpr uint32_t kMaxSectorsPerTransfer = 128;

// The volume status word. Once set by an operation it keeps its value.
enum FsStatus : int32_t {
  kFsStatusOk = 0,
  kFsStatusIoError = 1,        // a sector transfer failed
  kFsStatusNoFileSystem = 2,   // no file system recognised
  kFsStatusCorrupt = 3,        // the volume's structures are inconsistent (refused, not followed)
};

// What an operation that reported success could not finish: its change is on the volume, but a
// hint or a copy beside it is not.
enum FsNote : uint32_t {
  kFsNoteNone = 0,
  kFsNoteHintNotWritten = 1,       // FAT32's FSInfo (free count, next free cluster) is not updated
  kFsNoteSpaceNotReleased = 2,     // clusters the change let go of stay marked in use on the volume
  kFsNoteBootLabelNotWritten = 4,  // the boot sector's copy of the label (the root's is written)
  kFsNoteFatCopyNotWritten = 8,    // a second FAT copy (the first, which others read, is written)
};

// A sector transfer that failed: the engine's own record of it, so that a message can name it.
struct FsTransferFailure {
  bool write = false;
  uint32_t lba = 0;
  uint32_t count = 0;
};

// Why OpenVolume found no volume it could mount.
struct FsOpenFailure {
  int32_t status = 0;        // the status word (FsStatus)
  std::string what;          // the part of the volume that could not be read or is wrong; may be empty
  FsTransferFailure transfer;
  bool transferFailed = false;
};

// FsProbeTypeCode
enum FsProbeTypeCode : int32_t {
  kFsTypeNone = 0,
  kFsTypeFat16 = 6,
  kFsTypeFat32 = 11,
  kFsTypeExFat = 118,
  kFsTypeFat12 = 255,
};

// Win32-shaped constants the file interface takes and gives.
enum : uint32_t {
  kCreateNew = 1,
  kCreateAlways = 2,
  kOpenExisting = 3,
  kOpenAlways = 4,
  kTruncateExisting = 5,
};
enum : uint32_t { kFileBegin = 0, kFileCurrent = 1, kFileEnd = 2 };
enum : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolumeLabel = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
constexpr uint32_t kInvalidSetFilePointer = 0xFFFFFFFFu;
constexpr uint32_t kGuardedWriteBytes = 1048576;

// 100 ns ticks since 1601-01-01, wall-clock time without time-zone conversion.
struct FsFileTime {
  uint32_t low = 0;
  uint32_t high = 0;
  uint64_t Ticks() const { return (uint64_t{high} << 32) | low; }
};

struct FsSystemTime {
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0;
  uint16_t hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// Stand-in for WIN32_FIND_DATAW.
struct FsFindData {
  uint32_t attributes = 0;
  FsFileTime creationTime, lastAccessTime, lastWriteTime;
  uint32_t sizeHigh = 0;
  uint32_t sizeLow = 0;
  char16_t fileName[260] = {};
  char16_t alternateName[14] = {};
};

// Stand-in for WIN32_FILE_ATTRIBUTE_DATA.
struct FsFileAttributeData {
  uint32_t attributes = 0;
  FsFileTime creationTime, lastAccessTime, lastWriteTime;
  uint32_t sizeHigh = 0;
  uint32_t sizeLow = 0;
};

// A file or folder that a copy would make: a file of its size, or a folder with what it holds.
struct FsNewEntry {
  std::u16string name;
  bool isFolder = false;
  uint64_t size = 0;
  std::vector<FsNewEntry> children;
};

// Whether new entries fit a folder of the volume, and if not, why.
struct FsFit {
  enum class Answer : uint8_t {
    kFits,
    kNoSpace,      // more clusters than are free
    kFolderFull,   // a folder cannot take an entry: a root that cannot grow, or a folder at its largest
    kNameRefused,  // a name the volume cannot hold
    kNoFolder,     // the folder copied into is missing
  };
  Answer answer = Answer::kFits;
  uint64_t clustersNeeded = 0;  // data, new folders and the growth of folders
  uint64_t clustersFree = 0;    // those the volume can give
  uint64_t clusterBytes = 0;
  // kFolderFull and kNameRefused: the folder (a volume path) and the entry it cannot take; for a
  // folder that cannot grow, its free entries and those the new entries want in it.
  std::u16string folder, name;
  bool folderCannotGrow = false;
  uint64_t entriesFree = 0, entriesNeeded = 0;
};

class CFileSystem;
class CVolumeHolder;
class CFdtTable;
class CFdtItem;

// An open file; made by CreateFile, freed by CloseHandle.
struct FsFileHandle {
  CVolumeHolder* owner = nullptr;
  std::unique_ptr<CFdtTable> clusterTable;  // the file's clusters (list-only table)
  std::unique_ptr<CFdtTable> parentTable;   // the directory holding the file's entry
  CFdtItem* item = nullptr;                 // owned by parentTable
  uint32_t parentFirstCluster = 0;
  uint32_t firstCluster = 0;
  uint64_t position = 0;
  uint64_t size = 0;
  char16_t name[260] = {};
  NamedMarker marker;                       // "%p_%s"
  int32_t directoryDirty = 0;               // exFAT file interface only
  int32_t volumeDirty = 0;                  // exFAT file interface only
  // Added: which volume and which mount made it, so stale handles fail.
  CFileSystem* volume = nullptr;
  uint64_t generation = 0;
  bool entryPending = false;                // entry changes waiting for the FAT to reach the volume
  // kOpened: an existing file; kNew: no entry yet, one is made when the file reaches the volume;
  // kReplacing: an existing file created anew, its data in clusters of its own while its entry
  // still names the old ones, switched when it reaches the volume.
  enum class Mode : uint8_t { kOpened, kNew, kReplacing };
  Mode mode = Mode::kOpened;
  bool failed = false;          // a write failed: nothing of the handle reaches the volume
  uint32_t heldClusters = 0;    // clusters the file had at the open; those past it are the handle's
  std::u16string directory;     // a new file's folder (its name is `name`)
  ~FsFileHandle();
};

// A directory search; made by FindFirstFile, freed by FindClose.
struct FsFindHandle {
  std::unique_ptr<CFdtTable> table;
  int32_t currentIndex = -1;
  CFileSystem* volume = nullptr;
  uint64_t generation = 0;
  ~FsFindHandle();
};

// Handle values that stand for "invalid" (-1).
inline FsFileHandle* InvalidFileHandle() { return reinterpret_cast<FsFileHandle*>(~uintptr_t{0}); }
inline FsFindHandle* InvalidFindHandle() { return reinterpret_cast<FsFindHandle*>(~uintptr_t{0}); }

// One contiguous piece of a transfer.
struct FsSectorRun {
  uint32_t cluster = 0;
  uint32_t lba = 0;
  uint32_t sectorInCluster = 0;
  uint16_t sectorCount = 0;
  uint32_t byteOffset = 0;
  uint32_t byteCount = 0;
};

// Shape of the platform's copy-progress routine; 0 goes on, nonzero stops.
using FsProgressCallback = uint32_t (*)(uint64_t total, uint64_t done, uint64_t fileSize,
                                        uint64_t fileDone, uint32_t stream, uint32_t reason,
                                        const char16_t* path, void* destination, void* context);

struct FsCopyProgress {
  uint64_t total = 0;
  uint64_t done = 0;
  uint64_t fileSize = 0;
  uint64_t fileDone = 0;
  uint32_t stream = 0;
  uint32_t reason = 0;  // 0 progress, 1 a file failed, 2 a difference, 255 compared equal
  const char16_t* currentPath = nullptr;
  FsProgressCallback callback = nullptr;
  void* context = nullptr;
};

// The abstract volume. The base object is also the probe that classifies sector 0 and the boot sector.
class CFileSystem {
 public:
  CFileSystem();
  virtual ~CFileSystem();
  CFileSystem(const CFileSystem&) = delete;
  CFileSystem& operator=(const CFileSystem&) = delete;

  virtual void InitGeometry() {}
  virtual void MarkFatDirty(uint32_t /*cluster*/) {}
  virtual int Mount() { return 0; }
  virtual int Flush() { return 0; }
  virtual uint16_t GetBytesPerSector() { return bytesPerSector_; }
  virtual uint32_t GetSectorsPerCluster() { return sectorsPerCluster_; }
  virtual uint32_t GetRootDirSector() { return rootDirSector_; }
  virtual uint32_t GetDataStartSector() { return dataStartSector_; }
  // Chunked transfers of at most 128 sectors per callback; the fourth argument is not used.
  virtual int ReadSectors(uint32_t lba, uint32_t count, void* buffer, uint32_t bufferBytes);
  virtual int WriteSectors(uint32_t lba, uint32_t count, const void* buffer, uint32_t bufferBytes);
  virtual uint8_t ShortNameChecksum(const uint8_t* name11);
  // The chain starting at first (0 = the root directory); false when it is broken or loops.
  virtual bool GetClusterChain(uint32_t /*first*/, std::vector<uint32_t>& /*chain*/, uint64_t /*size*/) {
    return false;
  }
  virtual uint32_t ClusterToSector(uint32_t /*cluster*/) { return 0; }
  // A new cluster linked after previous (0: a new chain); false when none is free.
  virtual bool AllocCluster(uint32_t /*previous*/, uint32_t /*listOnly*/, uint32_t* /*cluster*/) {
    return false;
  }
  virtual int InitDirCluster(uint32_t /*cluster*/, uint32_t /*parentCluster*/) { return 0; }
  virtual uint32_t GetRootDirSectors() { return 0; }
  // Stores the callbacks, clears the status word and probes; the type code, or -1 on a read failure.
  virtual int32_t Attach(uintptr_t context, SectorIoCallback read, SectorIoCallback write);
  virtual int GetDiskFreeSpace(uint32_t* /*sectorsPerCluster*/, uint32_t* /*bytesPerSector*/,
                               uint32_t* /*freeClusters*/, uint32_t* /*totalClusters*/) {
    return 0;
  }
  virtual FsFindHandle* FindFirstFile(const std::u16string& /*path*/, FsFindData* /*data*/) {
    return InvalidFindHandle();
  }
  virtual int FindNextFile(FsFindHandle* /*find*/, FsFindData* /*data*/) { return 0; }
  virtual int FindClose(FsFindHandle* /*find*/) { return 0; }
  virtual FsFileHandle* CreateFile(const std::u16string& /*path*/, uint32_t /*access*/,
                                   uint32_t /*share*/, void* /*security*/, uint32_t /*disposition*/,
                                   uint32_t /*flags*/, void* /*templateFile*/) {
    return InvalidFileHandle();
  }
  // 1 when what the handle wrote reached the volume, as Win32's CloseHandle reports; the handle
  // is freed either way.
  virtual int CloseHandle(FsFileHandle* /*file*/) { return 0; }
  virtual int ReadFile(FsFileHandle* /*file*/, void* /*buffer*/, uint32_t /*bytes*/,
                       uint32_t* /*bytesRead*/, void* /*overlapped*/) {
    return 0;
  }
  virtual int WriteFile(FsFileHandle* /*file*/, const void* /*buffer*/, uint32_t /*bytes*/,
                        uint32_t* /*bytesWritten*/, void* /*overlapped*/, int /*flushFat*/) {
    return 0;
  }
  virtual uint32_t SetFilePointer(FsFileHandle* /*file*/, int32_t /*low*/, int32_t* /*high*/,
                                  uint32_t /*method*/) {
    return kInvalidSetFilePointer;
  }
  virtual int CreateDirectory(const std::u16string& /*path*/, void* /*security*/) { return 0; }
  virtual int DeleteFile(const std::u16string& /*path*/) { return 0; }
  // Between these, a volume may hold the files that DeleteFile removes in memory and write them
  // together at the end, the entries before the allocation, so a folder of thousands costs a few
  // writes. Any other operation writes what is held first. The end reports whether the writes
  // succeeded; a file DeleteFile reported deleted is gone from the volume only then.
  virtual void BeginDeleteBatch() {}
  virtual int EndDeleteBatch() { return 1; }
  virtual int RemoveDirectory(const std::u16string& /*path*/) { return 0; }
  virtual int MoveFile(const std::u16string& /*from*/, const std::u16string& /*to*/) { return 0; }
  // Host paths are UTF-8 POSIX paths. The progress block may be null.
  virtual int CopyFileFromHost(const std::string& /*hostPath*/, const std::u16string& /*volumePath*/,
                               int /*failIfExists*/, FsCopyProgress* /*progress*/) {
    return 0;
  }
  virtual int CopyFileToHost(const std::u16string& /*volumePath*/, const std::string& /*hostPath*/,
                             int /*failIfExists*/, FsCopyProgress* /*progress*/) {
    return 0;
  }
  virtual int CopyFromHost(const std::string& hostPath, const std::u16string& volumePath, int failIfExists) {
    return CopyFileFromHost(hostPath, volumePath, failIfExists, nullptr);
  }
  virtual int CopyToHost(const std::u16string& volumePath, const std::string& hostPath, int failIfExists) {
    return CopyFileToHost(volumePath, hostPath, failIfExists, nullptr);
  }
  virtual uint32_t GetFileAttributes(const std::u16string& /*path*/) { return 0; }
  virtual int SetFileAttributes(const std::u16string& /*path*/, uint32_t /*attributes*/) { return 0; }
  virtual int GetFileAttributesEx(const std::u16string& /*path*/, int /*level*/,
                                  FsFileAttributeData* /*data*/) {
    return 0;
  }
  virtual int GetVolumeInformation(char16_t* /*label*/, uint32_t /*labelSize*/, char16_t* /*fsName*/,
                                   uint32_t /*nameSize*/) {
    return 0;
  }
  virtual int SetVolumeLabel(const std::u16string& /*label*/) { return 0; }
  // The tree operations (fs/tree_ops.cpp), over the calls above, for every volume class.
  virtual int CopyTreeFromHost(const std::string& hostPath, const std::u16string& volumePath,
                               FsProgressCallback callback, void* context, uint32_t a, uint32_t b);
  virtual int CopyTreeToHost(const std::u16string& volumePath, const std::string& hostPath,
                             FsProgressCallback callback, void* context, uint32_t a, uint32_t b);
  virtual int DeleteTree(const std::u16string& volumePath, FsProgressCallback callback, void* context);
  virtual int CompareFile(const std::string& hostPath, const std::u16string& volumePath);
  virtual int CompareTree(const std::string& hostPath, const std::u16string& volumePath,
                          FsProgressCallback callback, void* context);
  // Whether entries would fit into folder: placed as the volume places entries it makes (in the
  // folder's free entries, folders growing by clusters), and every cluster they take (data, new
  // folders, growth) counted against those the volume can give. Nothing is written. The entries
  // go in the order given, a folder's entry before what it holds, as a copy makes them.
  virtual FsFit WouldFit(const std::u16string& /*folder*/, const std::vector<FsNewEntry>& /*entries*/) {
    FsFit fit;
    fit.answer = FsFit::Answer::kNoFolder;
    return fit;
  }
  // Whether a part of the allocation (a FAT piece) could not be read: the free count then covers
  // only the rest, which is all that can be allocated.
  virtual bool AllocationPartUnreadable() const { return false; }
  // Whether a move from to to leaves every folder within kMaxFolderDepth: a folder moved deeper
  // takes its subfolders with it. True for files and for moves that go no deeper.
  bool MoveStaysWithinDepth(const std::u16string& from, const std::u16string& to);
  virtual uint32_t GetUsedEndSector() { return 0; }
  virtual uint32_t GetPartitionStart();
  virtual uint32_t GetTailField() { return 0; }

  // The factory: probes the device and builds and mounts the right volume class. Called by
  // CVolumeHolder::Open. deviceSectors (0 = unknown) bounds the partition and the volume. When
  // no volume opens, why (what could not be read) goes to failure.
  static std::unique_ptr<CFileSystem> OpenVolume(uintptr_t context, SectorIoCallback read,
                                                 SectorIoCallback write, uint64_t deviceSectors,
                                                 int32_t* status, FsOpenFailure* failure = nullptr);

  // Classifies a boot sector: 6, 11, 118, 255 or 0. partitionSectors bounds the volume (0 = unknown).
  static int32_t DetectType(const uint8_t* boot, uint64_t partitionSectors);

  int32_t Status() const { return status_; }
  // Failed sector transfers since the mount, and the last of them.
  uint64_t TransferFailures() const { return transferFailures_; }
  const FsTransferFailure& LastTransferFailure() const { return lastTransferFailure_; }
  // The notes (FsNote bits) of the operations since the last call; cleared by it.
  uint32_t TakeNotes() {
    const uint32_t n = notes_;
    notes_ = kFsNoteNone;
    return n;
  }
  int32_t TypeCode() const { return typeCode_; }
  uintptr_t DeviceContext() const { return deviceContext_; }
  uint32_t ClusterCount() const { return clusterCount_; }
  uint32_t BytesPerCluster() const { return bytesPerCluster_; }
  uint64_t Generation() const { return generation_; }
  const uint8_t* ProbeBootSector() const { return bootSector_; }
  const uint8_t* MbrCopy() const { return mbr_.get(); }
  uint8_t PartitionIndex() const { return partitionIndex_; }
  // Where the mounted volume lies on the device: its first LBA and its size in sectors.
  uint32_t VolumeStart() const { return partitionStart_; }
  uint64_t VolumeSectors() const { return volumeSectors_; }
  // The FAT copies of the mounted volume: the first one's LBA, the sectors of each, how many.
  uint32_t FirstFatSector() const { return firstFatSector_; }
  uint32_t FatSectors() const { return fatSize_; }
  uint32_t NumberOfFats() const { return numberOfFats_; }
  SectorIoCallback ReadCallback() const { return readCallback_; }
  SectorIoCallback WriteCallback() const { return writeCallback_; }

  // Counts the writes to each folder (by the cluster its entries start in) and the chains freed
  // under it: a table loaded at an older count may be stale. Writes to one folder leave the
  // tables of the others current.
  uint64_t FolderEpoch(uint32_t folder) const {
    const auto it = folderEpochs_.find(folder);
    return it == folderEpochs_.end() ? allFoldersEpoch_ : std::max(it->second, allFoldersEpoch_);
  }
  void BumpFolderEpoch(uint32_t folder) {
    if (foldersShareClusters_) BumpAllFolderEpochs();
    else folderEpochs_[folder] = ++epochClock_;
  }
  // Which folder a directory cluster belongs to. On a damaged volume two folders can share one:
  // from then on a write to any folder counts as a write to all, as the table of the other may
  // hold the sector written.
  void NoteFolderCluster(uint32_t folder, uint32_t cluster) {
    const auto [it, fresh] = folderOfCluster_.emplace(cluster, folder);
    if (!fresh && it->second != folder) foldersShareClusters_ = true;
  }
  // A folder's cluster that is free again.
  void ForgetFolderCluster(uint32_t folder, uint32_t cluster) {
    const auto it = folderOfCluster_.find(cluster);
    if (it != folderOfCluster_.end() && it->second == folder) folderOfCluster_.erase(it);
  }
  bool FoldersShareClusters() const { return foldersShareClusters_; }
  // Every table loaded before is stale.
  void BumpAllFolderEpochs() {
    allFoldersEpoch_ = ++epochClock_;
    folderEpochs_.clear();
  }

  // Frees every handle this volume made that the caller has not closed; used before destruction.
  virtual void CloseAllHandles();

 protected:
  // Sends the run through the callback in pieces of at most 128 sectors; 0 (status 1) on a failed piece.
  int TransferSectors(bool write, uint32_t lba, uint32_t count, uint8_t* p);
  // Copies the probe's findings (MBR copy, partition, boot sector, callbacks, context) into a volume.
  void TakeProbe(uintptr_t context, const CFileSystem& probe);
  void SetStatus(int32_t status) {
    if (status_ == kFsStatusOk) status_ = status;
  }
  void Note(uint32_t note) { notes_ |= note; }
  // What part of the volume a mount could not read or found wrong, for OpenVolume's caller.
  std::string mountFailure_;
  void NewGeneration();
  void RegisterHandle(const void* handle);
  void UnregisterHandle(const void* handle);
  bool IsLiveFile(const FsFileHandle* file) const;
  bool IsLiveFind(const FsFindHandle* find) const;

  std::unique_ptr<uint8_t[]> mbr_;
  uint8_t bootSector_[512] = {};
  uint8_t partitionIndex_ = 0;
  SectorIoCallback readCallback_ = nullptr;
  SectorIoCallback writeCallback_ = nullptr;
  uintptr_t deviceContext_ = ~uintptr_t{0};
  int32_t status_ = kFsStatusOk;
  uint64_t transferFailures_ = 0;
  FsTransferFailure lastTransferFailure_;
  uint32_t notes_ = kFsNoteNone;
  int32_t typeCode_ = kFsTypeNone;
  std::unique_ptr<uint8_t[]> fat_;  // the FAT engine's copy of the first FAT
  size_t fatBytes_ = 0;
  uint32_t partitionStart_ = 0;
  uint32_t partitionSectors_ = 0;  // 0 without an MBR
  uint64_t deviceSectors_ = 0;     // 0 when unknown
  uint64_t volumeSectors_ = 0;
  uint32_t firstFatSector_ = 0;
  uint32_t secondFatSector_ = 0;
  uint32_t rootDirSector_ = 0;
  uint32_t dataStartSector_ = 0;
  uint32_t fatSize_ = 0;
  uint32_t numberOfFats_ = 0;
  uint16_t bytesPerSector_ = 512;
  uint32_t sectorsPerCluster_ = 0;
  uint32_t bytesPerCluster_ = 0;
  uint32_t clusterCount_ = 0;
  std::vector<uint32_t> dirtyFatSectors_;
  uint32_t freeSearchHint_ = 0;
  uint64_t generation_ = 0;
  uint64_t epochClock_ = 0;
  uint64_t allFoldersEpoch_ = 0;
  std::unordered_map<uint32_t, uint64_t> folderEpochs_;
  std::unordered_map<uint32_t, uint32_t> folderOfCluster_;
  bool foldersShareClusters_ = false;
  std::unordered_set<FsFileHandle*> openFiles_;
  std::unordered_set<FsFindHandle*> openFinds_;
};

// Every file handle or find handle the engine gave out and has not freed yet.
bool IsRegisteredFsHandle(const void* handle);

// The device's busy marker "Instance_%p" for one guarded call.
class AutoMutex {
 public:
  explicit AutoMutex(uintptr_t context);
  bool IsExist() const { return exists_ != 0; }

 private:
  NamedMarker marker_;
  int32_t exists_ = 0;
};

std::string DeviceMarkerName(uintptr_t context);

// A worker's own volume, reached through the guarded calls.
class CVolumeHolder {
 public:
  // Opens the volume on the device; null when it cannot be read, has no file system or fails to mount.
  static std::unique_ptr<CVolumeHolder> Open(uintptr_t context, SectorIoCallback read,
                                             SectorIoCallback write, uint64_t deviceSectors = 0);
  // Closes every handle left open, then deletes the volume (no further flush).
  static void Close(std::unique_ptr<CVolumeHolder> holder);
  ~CVolumeHolder();

  CFileSystem* Volume() const { return volume_.get(); }
  uintptr_t DeviceContext() const { return deviceContext_; }

  static int GetDiskFreeSpace(CVolumeHolder* holder, uint32_t* sectorsPerCluster,
                              uint32_t* bytesPerSector, uint32_t* freeClusters,
                              uint32_t* totalClusters);
  static FsFileHandle* CreateFile(CVolumeHolder* holder, const std::u16string& path, uint32_t access,
                                  uint32_t share, uint32_t disposition, uint32_t flags);
  static void CloseHandle(FsFileHandle* file);
  static int ReadFile(FsFileHandle* file, void* buffer, uint32_t bytes, uint32_t* bytesRead);
  // Writes `bytes` (the H2 test passes 1 MiB) and flushes the FAT.
  static int WriteFile(FsFileHandle* file, const void* buffer, uint32_t bytes, uint32_t* bytesWritten);
  static uint32_t SetFilePointer(FsFileHandle* file, int32_t low, int32_t* high);
  static int GetVolumeInformation(CVolumeHolder* holder, char16_t* label, char16_t* fsName);
  static int SetVolumeLabel(CVolumeHolder* holder, const std::u16string& label);
  static int CopyTree(CVolumeHolder* holder, const std::string& hostPath, FsProgressCallback callback,
                      void* context);
  static int DeleteTree(CVolumeHolder* holder, FsProgressCallback callback, void* context);
  static int CompareTree(CVolumeHolder* holder, const std::string& hostPath,
                         FsProgressCallback callback, void* context);
  static uint32_t GetUsedEndSector(CVolumeHolder* holder);
  static uint32_t GetPartitionStart(CVolumeHolder* holder);
  static uint32_t GetTailField(CVolumeHolder* holder);

 private:
  CVolumeHolder() = default;
  static CVolumeHolder* OwnerOf(FsFileHandle* file);
  std::unique_ptr<CFileSystem> volume_;
  uintptr_t deviceContext_ = 0;
};

// Text helpers of the engine (system ANSI code page).
std::string FdtWideToAnsi(const std::u16string& wide);
std::u16string AnsiToWideAlloc(const std::string& ansi);

}  // namespace kestrum
