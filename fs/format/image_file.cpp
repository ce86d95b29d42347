/*
 * Moves whole 512-byte sectors between memory and an image file or block device through one
 * descriptor. Open or Create sets that descriptor; Access then hands out static callbacks whose
 * context is the object's address, so the ImageFile must outlive every SectorAccess taken from it.
 * Both callbacks check the request and share one transfer loop.
 */
#include "fs/format/image_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrum {
namespace {

// One pread or pwrite may move fewer bytes than asked, so the loop resumes at done until the range
// is complete.
bool TransferAll(int fd, std::uint8_t* buffer, std::size_t bytes, off_t offset, bool write) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = write ? pwrite(fd, buffer + done, bytes - done, offset + static_cast<off_t>(done))
                            : pread(fd, buffer + done, bytes - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero on a read means end of file; without this exit the loop would never finish.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ImageFile::~ImageFile() { Close(); }

bool ImageFile::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  return fd_ >= 0;
}

bool ImageFile::Create(const std::string& path, std::uint64_t sectors) {
  Close();
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  if (ftruncate(fd_, static_cast<off_t>(sectors * 512)) != 0) {
    Close();
    return false;
  }
  return true;
}

bool ImageFile::Sync() { return fd_ >= 0 && fsync(fd_) == 0; }

void ImageFile::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting to -1 lets a later Close, such as the destructor's, do nothing.
  fd_ = -1;
}

std::uint64_t ImageFile::SectorCount() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
  // A block device reports st_size 0, so its size comes from the ioctl.
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t bytes = 0;
    if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return 0;
    return bytes / 512;
  }
  // A partial last sector is dropped: 1000 bytes count as 1.
  return static_cast<std::uint64_t>(st.st_size) / 512;
}

SectorAccess ImageFile::Access() {
  SectorAccess io;
  io.context = reinterpret_cast<std::uintptr_t>(this);
  io.read = &ImageFile::Read;
  io.write = &ImageFile::Write;
  return io;
}

int ImageFile::Read(std::uintptr_t context, std::uint32_t lba, std::uint32_t count,
                    std::uint8_t* buffer, std::uint32_t bytes) {
  auto* self = reinterpret_cast<ImageFile*>(context);
  if (count == 0 || count > kMaxSectorsPerTransfer || bytes != count * 512u) return 0;
  // Widening lba before multiplying avoids 32-bit wrap where off_t is 64-bit: LBA 8388608 starts
  // at byte 4294967296.
  return TransferAll(self->fd_, buffer, bytes, static_cast<off_t>(lba) * 512, false) ? 1 : 0;
}

int ImageFile::Write(std::uintptr_t context, std::uint32_t lba, std::uint32_t count,
                     std::uint8_t* buffer, std::uint32_t bytes) {
  auto* self = reinterpret_cast<ImageFile*>(context);
  if (count == 0 || count > kMaxSectorsPerTransfer || bytes != count * 512u) return 0;
  return TransferAll(self->fd_, buffer, bytes, static_cast<off_t>(lba) * 512, true) ? 1 : 0;
}

}  // namespace kestrum
