/*
 * Serves sector reads and writes from an image file or a byte vector, with counters and failures
 * that can be set on request. Read and Write are the callback entries; both cast the context back
 * to the device and call Transfer, which checks the range, applies the failures and then moves the
 * data. A descriptor in fd_ selects the file, otherwise memory_ is used.
 */
#include "fs/image_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kestrum {

std::unique_ptr<ImageSectorDevice> ImageSectorDevice::OpenFile(const std::string& path, bool writable) {
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ImageSectorDevice> device(new ImageSectorDevice());
  device->fd_ = fd;
  // Rounds down, so bytes after the last whole sector are out of reach.
  device->sectors_ = static_cast<uint64_t>(st.st_size) / 512;
  return device;
}

std::unique_ptr<ImageSectorDevice> ImageSectorDevice::InMemory(std::vector<uint8_t> bytes) {
  std::unique_ptr<ImageSectorDevice> device(new ImageSectorDevice());
  // The size is taken before the move empties bytes.
  device->sectors_ = bytes.size() / 512;
  device->memory_ = std::move(bytes);
  return device;
}

ImageSectorDevice::~ImageSectorDevice() {
  if (fd_ >= 0) ::close(fd_);
}

// nth counts from 1, so 1 fails the next matching transfer. Each call also ends a sticky failure.
void ImageSectorDevice::FailTransfer(FailOn kind, uint64_t nth, bool sticky) {
  failOn_ = kind;
  failCountdown_ = nth;
  sticky_ = sticky;
  failing_ = false;
}

bool ImageSectorDevice::ShouldFail(bool write) {
  if (failing_) return true;
  if (failOn_ == FailOn::kNone) return false;
  const bool matches = failOn_ == FailOn::kAny || (write ? failOn_ == FailOn::kWrite : failOn_ == FailOn::kRead);
  if (!matches) return false;
  // Only matching transfers count down. The one that reaches zero disarms the trigger; if sticky,
  // transfers of both kinds fail from then on.
  if (--failCountdown_ != 0) return false;
  failOn_ = FailOn::kNone;
  failing_ = sticky_;
  return true;
}

bool ImageSectorDevice::Transfer(bool write, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  // The end is summed in 64 bits, so a high lba cannot wrap past the check.
  if (count == 0 || bytes != count * 512u || uint64_t{lba} + count > sectors_) return false;
  if (ShouldFail(write)) return false;
  // Fails on any overlap with badFirst_ up to but excluding badEnd_: with 100 and 104, reading 8
  // sectors at 96 fails, 4 at 96 pass. Writes must instead lie wholly inside their window.
  if (!write && lba < badEnd_ && uint64_t{lba} + count > badFirst_) return false;
  if (write && (lba < writeFirst_ || uint64_t{lba} + count > writeEnd_)) {
    ++refusedWrites;
    return false;
  }
  if (count > largestTransfer) largestTransfer = count;
  const uint64_t offset = uint64_t{lba} * 512;
  if (fd_ >= 0) {
    size_t done = 0;
    // Continues after short transfers. An error or end of file fails the call, possibly with part
    // of the data already moved.
    while (done < bytes) {
      const ssize_t n = write ? ::pwrite(fd_, buffer + done, bytes - done, static_cast<off_t>(offset + done))
                              : ::pread(fd_, buffer + done, bytes - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
  } else if (write) {
    std::memcpy(memory_.data() + offset, buffer, bytes);
  } else {
    std::memcpy(buffer, memory_.data() + offset, bytes);
  }
  if (write) {
    ++writes;
    sectorsWritten += count;
    if (writeLog != nullptr) writeLog->emplace_back(lba, count);
  } else {
    ++reads;
    sectorsRead += count;
  }
  return true;
}

int ImageSectorDevice::Read(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<ImageSectorDevice*>(context)->Transfer(false, lba, count, buffer, bytes) ? 1 : 0;
}

int ImageSectorDevice::Write(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<ImageSectorDevice*>(context)->Transfer(true, lba, count, buffer, bytes) ? 1 : 0;
}

}  // namespace kestrum
