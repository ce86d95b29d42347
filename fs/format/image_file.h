// Sector access over an image file (or a block device node opened as a file), for the image
// tool, the tests and the benchmarks. One ImageFile per thread.
#pragma once

#include <cstdint>
#include <string>

#include "fs/format/sector_access.h"

namespace kestrum {

class ImageFile {
 public:
  ImageFile() = default;
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens an existing file for reading and writing. Returns false (errno set) on failure.
  bool Open(const std::string& path);
  // Creates or truncates a sparse file of `sectors` sectors and opens it.
  bool Create(const std::string& path, std::uint64_t sectors);
  void Close();
  // Flushes what was written to the file's storage; false on failure.
  bool Sync();
  bool IsOpen() const { return fd_ >= 0; }
  // Size in sectors (files: length / 512; block devices: their size).
  std::uint64_t SectorCount() const;
  SectorAccess Access();

 private:
  static int Read(std::uintptr_t context, std::uint32_t lba, std::uint32_t count,
                  std::uint8_t* buffer, std::uint32_t bytes);
  static int Write(std::uintptr_t context, std::uint32_t lba, std::uint32_t count,
                   std::uint8_t* buffer, std::uint32_t bytes);
  int fd_ = -1;
};

}  // namespace kestrum
