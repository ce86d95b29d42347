// Files the station makes for the operator (drive images, buffer dumps): created owner-only under
// a temporary name beside the target, without following a symlink, and put in place by rename only
// once complete and flushed, so an interrupted write never leaves a file that looks whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrum {

class OwnerFile {
 public:
  OwnerFile() = default;
  ~OwnerFile();   // not committed: the temporary file is removed
  OwnerFile(const OwnerFile&) = delete;
  OwnerFile& operator=(const OwnerFile&) = delete;

  // Creates the temporary file beside path. false (with *error) when it cannot be made.
  bool Create(const std::string& path, std::string* error);
  // Appends all of data, straight from the caller's memory: the kernel copies it into the file
  // from where it lies, so a caller moving much data keeps it placed for that copy. false when
  // the file cannot take it.
  bool Write(std::span<const uint8_t> data);
  // Flushes, renames over the target (a symlink there is replaced, never followed) and flushes
  // the folder. false: nothing is put in place and the temporary file is gone.
  bool Commit(std::string* error);
  // Removes the temporary file.
  void Abandon();
  const std::string& TempPath() const { return temp_; }

 private:
  int fd_ = -1;
  std::string target_, temp_;
};

// Opens an existing regular file for reading without following a symlink: the descriptor, or -1
// (with *error).
int OpenRegularForRead(const std::string& path, uint64_t* size, std::string* error);

// Whether the folder that path lies in has room for a file of bytes beside what it holds now
// (the old file at path stays until the new one replaces it). false with *error, also when the
// folder cannot be asked.
bool FolderHasRoom(const std::string& path, uint64_t bytes, std::string* error);

// Writes a whole file the OwnerFile way, after FolderHasRoom. false with *error.
bool WriteOwnerFile(const std::string& path, std::span<const uint8_t> data, std::string* error);

}  // namespace kestrum
