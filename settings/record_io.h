// Private to kestrum_settings: raw record reads and writes shared by the loaders and the savers.
#pragma once

#include <mutex>
#include <string>

#include "platform/sync.h"
#include "settings/record.h"

namespace kestrum {
struct SerialProgress;
}

namespace kestrum::settings_io {

struct FileRead {
  int error = 0;          // errno of the open or read; EINVAL for something not a regular file
  std::size_t size = 0;   // bytes read, at most kSettingsRecordSize + 1
  SettingsRecord record;  // the first 9608 bytes, valid when size >= kSettingsRecordSize
  bool Whole() const { return error == 0 && size >= kSettingsRecordSize; }
  bool Exact() const { return error == 0 && size == kSettingsRecordSize; }
};

// Opens without blocking (a FIFO at the path must not hang the caller), accepts regular files only.
FileRead ReadRecordFile(const std::string& path);

// Atomic, owner-only write of the 9608 bytes.
bool WriteRecordFile(const std::string& path, const SettingsRecord& record, std::string* error);

// The file a linked path names in the end: symbolic links followed to the file they lead to (also
// to one not made yet) and the folder made canonical, so that every station reaching the file
// locks and writes the same file and a link stays a link. Unresolvable parts stay as given.
std::string ResolveLinkedPath(const std::string& path);

// What a write of a shared file does when nothing is at its path.
enum class IfMissing {
  kMake,    // makes it, owner-only: the operator's own save
  kRefuse,  // fails: a master that is gone is not made again from what a station remembers
};

// Writes the record over a shared file (a resolved path) as the file it is: its owner, group,
// mode and other names stay. It is replaced through a temporary file (never torn) when every name
// of the file is sure to see the new one (one link, no mount of the file or of a folder on its
// way) and this account can give the new file its owner and group; otherwise the bytes that
// differ are written in place (a draw's fields never tear, see shared_file.cpp), and a file that
// lost its name meanwhile fails the write.
bool WriteSharedRecordFile(const std::string& path, const SettingsRecord& record, IfMissing missing,
                           std::string* error);

// The linked file may be written only at an absolute path that holds no device, folder or FIFO.
bool LinkedPathWritable(const std::string& path, std::string* error);

// The linked file may be replaced by a save: writable (above) and either missing or a settings
// record (exactly 9608 bytes). Any other file it names is kept, with *error saying why.
bool LinkedFileReplaceable(const std::string& path, std::string* error);

std::string DescribeRead(const std::string& path, const FileRead& read);

// Puts the three serial fields into a record (snValue cut to its field).
void ApplyProgress(SettingsRecord& record, const SerialProgress& progress);

// The lock that stations sharing one linked file take around its serial-number progress: an open
// file description's lock on "<linked>.lock" beside it, so that other processes (and other
// machines, through the share's lock manager) wait, and closing another descriptor of the file in
// this process does not drop it, as it would a classic POSIX lock; then one on the linked file
// itself, for stations that reach it by another name. The lock file takes the linked file's group
// and mode. Released on destruction. linkedPath is a resolved path (ResolveLinkedPath).
class LinkedLock {
 public:
  LinkedLock() = default;
  LinkedLock(const LinkedLock&) = delete;
  LinkedLock& operator=(const LinkedLock&) = delete;
  ~LinkedLock();
  // Waits at most waitMs; false with *error naming the file. Both locks are on the files the names
  // lead to once they are held (taken again when a name was given another file meanwhile); a
  // master that has no name left (reached only through a mount) is refused.
  bool Take(const std::string& linkedPath, int waitMs, std::string* error);

 private:
  void Release();
  int fd_ = -1;
  int masterFd_ = -1;
};

// Serialises every write of Default.cfg and the linked file in the process. Taken before the
// workers' copy's own mutex when both are needed.
StationMutex& FileMutex();

}  // namespace kestrum::settings_io
