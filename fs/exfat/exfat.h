// CExFat: an exFAT volume behind the common volume interface. The engine itself lives in
// ExFatVolume (allocation), CFdtTableEx (entry sets) and ExFatFiles (the file interface); this
// class maps the Win32-shaped calls onto them, keeps the per-handle state and reports transfer
// failures and damaged structures through the status word.
#pragma once

#include <memory>
#include <unordered_map>

#include "fs/exfat/exfat_files.h"
#include "fs/exfat/exfat_volume.h"
#include "fs/volume.h"

namespace kestrum {

class CExFat : public CFileSystem {
 public:
  CExFat(uintptr_t context, const CFileSystem& probe);
  ~CExFat() override;

  // Copies the geometry out of core_, which must exist by then.
  void InitGeometry() override;
  int Mount() override;
  int Flush() override;
  // A write from outside the engine may change any folder: the parsed folders are dropped.
  int WriteSectors(uint32_t lba, uint32_t count, const void* buffer, uint32_t bufferBytes) override;
  // first 0 = the root directory; size bounds a file's chain.
  bool GetClusterChain(uint32_t first, std::vector<uint32_t>& chain, uint64_t size) override;
  uint32_t ClusterToSector(uint32_t cluster) override;
  // previous 0 starts a new chain; listOnly is ignored.
  bool AllocCluster(uint32_t previous, uint32_t listOnly, uint32_t* cluster) override;
  int InitDirCluster(uint32_t cluster, uint32_t parentCluster) override;
  uint32_t GetRootDirSectors() override;
  // A null output is skipped.
  int GetDiskFreeSpace(uint32_t* sectorsPerCluster, uint32_t* bytesPerSector, uint32_t* freeClusters,
                       uint32_t* totalClusters) override;
  FsFindHandle* FindFirstFile(const std::u16string& path, FsFindData* data) override;
  int FindNextFile(FsFindHandle* find, FsFindData* data) override;
  int FindClose(FsFindHandle* find) override;
  // Of the arguments after path only disposition has an effect. The handle belongs to this class
  // and is deleted by CloseHandle.
  FsFileHandle* CreateFile(const std::u16string& path, uint32_t access, uint32_t share, void* security,
                           uint32_t disposition, uint32_t flags, void* templateFile) override;
  int CloseHandle(FsFileHandle* file) override;
  int ReadFile(FsFileHandle* file, void* buffer, uint32_t bytes, uint32_t* bytesRead, void* overlapped) override;
  int WriteFile(FsFileHandle* file, const void* buffer, uint32_t bytes, uint32_t* bytesWritten, void* overlapped,
                int flushFat) override;
  uint32_t SetFilePointer(FsFileHandle* file, int32_t low, int32_t* high, uint32_t method) override;
  int CreateDirectory(const std::u16string& path, void* security) override;
  int DeleteFile(const std::u16string& path) override;
  // Has no result of its own; failures of the batch come back from EndDeleteBatch.
  void BeginDeleteBatch() override { files_->BeginDeleteBatch(); }
  int EndDeleteBatch() override;
  int RemoveDirectory(const std::u16string& path) override;
  int MoveFile(const std::u16string& from, const std::u16string& to) override;
  int CopyFromHost(const std::string& hostPath, const std::u16string& volumePath, int failIfExists) override;
  int CopyToHost(const std::u16string& volumePath, const std::string& hostPath, int failIfExists) override;
  uint32_t GetFileAttributes(const std::u16string& path) override;
  int SetFileAttributes(const std::u16string& path, uint32_t attributes) override;
  int GetFileAttributesEx(const std::u16string& path, int level, FsFileAttributeData* data) override;
  int GetVolumeInformation(char16_t* label, uint32_t labelSize, char16_t* fsName, uint32_t nameSize) override;
  int SetVolumeLabel(const std::u16string& label) override;
  FsFit WouldFit(const std::u16string& folder, const std::vector<FsNewEntry>& entries) override {
    return files_->WouldFit(folder, entries);
  }
  uint32_t GetUsedEndSector() override;
  uint32_t GetTailField() override;

  // exFAT's own operations.
  uint32_t GetFreeClusterCount();
  int FreeClusters(uint32_t first, int contiguous, uint32_t count);
  int GetFileSystemName(char16_t* buffer, uint32_t size);
  int GetVolumeLabel(char16_t* buffer, uint32_t size);
  // progress may be null, which is how CopyFromHost calls it.
  int CopyFileFromHost(const std::string& hostPath, const std::u16string& volumePath, int failIfExists,
                       FsCopyProgress* progress) override;
  int CopyFileToHost(const std::u16string& volumePath, const std::string& hostPath, int failIfExists,
                     FsCopyProgress* progress) override;

  // Direct access to the two halves of the engine, valid as long as this object. Work done through
  // them bypasses NoteFailure, so the status word learns of a failure no earlier than the next
  // call that ends there.
  exfat::ExFatVolume& engine() { return *core_; }
  exfat::ExFatFiles& files() { return *files_; }

 private:
  // The engine's way to the device. It names the base class's transfers explicitly, because
  // CExFat::WriteSectors would first write the held deletes and drop the parsed folders, so a
  // write by the engine would run back into the engine in the middle of its work.
  class Io : public exfat::SectorIo {
   public:
    explicit Io(CExFat& owner) : owner_(owner) {}
    bool Read(uint32_t lba, uint32_t count, uint8_t* buffer) override {
      // The base class also takes the buffer's size in bytes. The buffer must hold 512 bytes for
      // each sector, so 4096 for a count of 8.
      return owner_.CFileSystem::ReadSectors(lba, count, buffer, count * 512) != 0;
    }
    bool Write(uint32_t lba, uint32_t count, const uint8_t* buffer) override {
      return owner_.CFileSystem::WriteSectors(lba, count, buffer, count * 512) != 0;
    }

   private:
    CExFat& owner_;
  };
  exfat::ExFatFile* State(FsFileHandle* file);
  void NoteFailure();

  // The order of these members matters: core_ works through io_, and files_ works on core_.
  // Destruction runs backwards, so the states of searches and open files go first and io_ goes
  // last.
  Io io_;
  std::unique_ptr<exfat::ExFatVolume> core_;
  std::unique_ptr<exfat::ExFatFiles> files_;
  // The engine's side of the open files, owned here and keyed by the caller's handle. CreateFile
  // adds an entry; CloseHandle moves the state to the engine and erases it.
  std::unordered_map<FsFileHandle*, std::unique_ptr<exfat::ExFatFile>> fileState_;
  // The same for searches, from FindFirstFile to FindClose. Check a key with IsLiveFind before
  // using operator[], which would add an entry.
  std::unordered_map<FsFindHandle*, std::unique_ptr<exfat::ExFatFind>> findState_;
};

// The factory's hook (fs/volume.cpp).
std::unique_ptr<CFileSystem> CreateExFatVolume(uintptr_t context, const CFileSystem& probe);

}  // namespace kestrum
