// Tree operations: copy a host folder onto a volume and back, compare a host tree with a volume,
// measure and count trees, delete a volume tree. Written over CFileSystem's file interface only, so
// FAT and exFAT volumes run the same walks. CFileSystem's CopyTreeFromHost, CopyTreeToHost,
// DeleteTree, CompareFile and CompareTree are these.
//
// Host paths are UTF-8 POSIX paths; volume paths are UTF-16 with "\". A path that ends in a separator
// stands for the folder's contents, one without it for the file or folder itself. Host walks never
// follow symbolic links; links and special files are skipped with a log line.
//
// Threads: as the volume, one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fs/volume.h"

namespace kestrum {

// Where the walks' log lines go; null restores the default (standard error).
using TreeLogSink = void (*)(const std::string& line);
void SetTreeLogSink(TreeLogSink sink);

// What a host walk knows of an entry (lstat, never through a link).
struct HostEntryData {
  bool isDirectory = false;
  bool isRegular = false;
  uint64_t size = 0;
};

class TreeOps {
 public:
  explicit TreeOps(CFileSystem& volume);

  // The drivers: 1 done, 0 failed or stopped.
  int CopyTreeFromHost(const std::string& hostPath, const std::u16string& volumePath, FsProgressCallback callback,
                       void* context);
  int CopyTreeToHost(const std::u16string& volumePath, const std::string& hostPath, FsProgressCallback callback,
                     void* context);
  int DeleteTree(const std::u16string& volumePath, FsProgressCallback callback, void* context);
  // 1 only when every host file was found on the volume with the same bytes and length.
  int CompareTree(const std::string& hostPath, const std::u16string& volumePath, FsProgressCallback callback,
                  void* context);
  int CompareFile(const std::string& hostPath, const std::u16string& volumePath);

  // Measures: 1/0, adding into *total. data null: read here. A host tree is measured as if
  // copied into the root: names the volume cannot hold and folders past the depth limit fail.
  int MeasureHostTree(const std::string& hostPath, uint64_t* total, const HostEntryData* data);
  int MeasureVolumeTree(const std::u16string& volumePath, uint64_t* total, const FsFileAttributeData* data);
  int CountVolumeTree(const std::u16string& volumePath, uint64_t* count, const FsFileAttributeData* data);

  // What a copy of hostPath (ending in "/": its contents) makes on the volume, in the order it
  // makes it, for the volume's WouldFit. 0, with why in problem, for a host tree that cannot be
  // read whole or goes deeper than folders may below the root (the copy's own measure counts
  // from the folder copied into); nothing is logged.
  int DescribeHostTree(const std::string& hostPath, std::vector<FsNewEntry>* out, std::string* problem);

  // Per-path work: 0 done, 2 failed or stopped.
  int CopyPathFromHost(const std::string& hostPath, const std::u16string& volumeFolder, FsCopyProgress* block,
                       const HostEntryData* data);
  int CopyPathToHost(const std::u16string& volumePath, const std::string& hostFolder, FsCopyProgress* block,
                     const FsFileAttributeData* data);
  int DeletePath(const std::u16string& volumePath, FsCopyProgress* block, const FsFileAttributeData* data);
  int ComparePath(const std::string& hostPath, const std::u16string& volumeFolder, FsCopyProgress* block,
                  const HostEntryData* data);
  // 1 the file compared equal, 0 it differs, is missing, could not be read, or the callback stopped.
  int CompareFileEx(const std::string& hostPath, const std::u16string& volumePath, FsCopyProgress* block);

  // Files that differed or were missing in the last compare.
  uint64_t Differences() const { return differences_; }

 private:
  enum class FileResult { kEqual, kDiffers, kFailed };
  bool Describe(const std::string& hostPath, const HostEntryData& data, int depth, std::vector<FsNewEntry>* into,
                std::string* problem);
  // depth: the volume depth the entry would take.
  int MeasureHost(const std::string& hostPath, uint64_t* total, const HostEntryData* data, int depth);
  FileResult CompareOne(const std::string& hostPath, const std::u16string& volumePath, FsCopyProgress* block);
  int MeasureVolume(const std::u16string& volumePath, uint64_t* total, const FsFileAttributeData* data, bool count,
                    int depth);
  int CopyToHostAt(const std::u16string& volumePath, const std::string& hostFolder, FsCopyProgress* block,
                   const FsFileAttributeData* data, int depth);
  int DeleteAt(const std::u16string& volumePath, FsCopyProgress* block, const FsFileAttributeData* data, int depth);

  CFileSystem& volume_;
  uint64_t maxFileSize_;
  uint64_t differences_ = 0;
  uint64_t compared_ = 0;
};

// The last component of a path, after its last separator ("/" on the host, "\" on the volume).
std::string HostLastComponent(const std::string& path);
std::u16string VolumeLastComponent(const std::u16string& path);
// A volume name the host may take as one component inside a folder: no "/", NUL or control
// characters, not "." or "..".
bool IsSafeHostName(const std::u16string& name);

}  // namespace kestrum
