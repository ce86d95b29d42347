// File helpers: atomic saves, whole-file reads, folders, scoped descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrum {

// Why a file could not be used (errno), in the calling thread's language: never the system's
// English text. creating: the file was to be made, so a missing entry is its folder.
std::string FileErrorText(int error, bool creating = false);
// "path: why" in the calling thread's language.
std::string FileFailureText(const std::string& path, int error, bool creating = false);

// Writes a temporary file beside path, fsyncs it, renames it over path and fsyncs the folder, so a
// crash leaves the old file or the new one. New files get mode (owner-only by default). On
// failure returns false, leaves the old file untouched and sets *error when given: the file and
// why (FileFailureText), never the temporary file's name.
bool AtomicWriteFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode = 0600,
                     std::string* error = nullptr);
bool AtomicWriteFile(const std::string& path, const std::string& text, mode_t mode = 0600,
                     std::string* error = nullptr);
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path,
                                                  std::size_t maxBytes = SIZE_MAX);
// Opens path for reading without blocking on the open (a FIFO or a device never holds the caller)
// and only when it is a regular file; the descriptor reads as usual. -1 with *error (the path and
// why) otherwise.
int OpenRegularFile(const std::string& path, std::string* error = nullptr);
bool FileExists(const std::string& path);
// mkdir -p; true when the folder exists afterwards.
bool MakeDirs(const std::string& path, mode_t mode = 0700);
std::string JoinPath(const std::string& folder, const std::string& name);

// Scoped holder of a file descriptor: unless released, closes it at scope end and sets it to -1.
class HandleGuard {
 public:
  explicit HandleGuard(int* fd) : fd_(fd) {}
  ~HandleGuard();
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  void Release() { released_ = true; }

 private:
  bool released_ = false;
  int* fd_;
};

}  // namespace kestrum
