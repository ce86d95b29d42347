// A sector device over an image file or a memory buffer, reached through the SectorIoCallback seam
// exactly like a drive. It counts transfers and can fail the Nth one, for tests and benchmarks.
// Not thread-safe: one volume (one thread) per device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/volume.h"

namespace kestrum {

class ImageSectorDevice {
 public:
  enum class FailOn { kNone, kRead, kWrite, kAny };

  // Null when the file cannot be opened. Its size in whole sectors is the device size.
  static std::unique_ptr<ImageSectorDevice> OpenFile(const std::string& path, bool writable);
  static std::unique_ptr<ImageSectorDevice> InMemory(std::vector<uint8_t> bytes);
  ~ImageSectorDevice();
  ImageSectorDevice(const ImageSectorDevice&) = delete;
  ImageSectorDevice& operator=(const ImageSectorDevice&) = delete;

  uintptr_t Context() { return reinterpret_cast<uintptr_t>(this); }
  static int Read(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
  static int Write(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
  uint64_t SectorCount() const { return sectors_; }

  // The nth transfer of that kind from now (1 = the next one) fails, and every one after it while
  // stickyFailure is set (a pulled drive).
  void FailTransfer(FailOn kind, uint64_t nth, bool sticky = false);
  void ClearFailure() { failOn_ = FailOn::kNone; }
  // Writes outside [first, end) fail (and are counted as refused).
  void LimitWrites(uint64_t first, uint64_t end) { writeFirst_ = first; writeEnd_ = end; }
  // Reads that touch [first, end) fail, as on a drive with a bad area.
  void FailReadsOf(uint64_t first, uint64_t end) { badFirst_ = first; badEnd_ = end; }

  uint64_t reads = 0, writes = 0, sectorsRead = 0, sectorsWritten = 0, refusedWrites = 0;
  // When set, every write that reaches the image is noted: its first LBA and its sector count.
  std::vector<std::pair<uint32_t, uint32_t>>* writeLog = nullptr;
  uint32_t largestTransfer = 0;
  std::vector<uint8_t>& Memory() { return memory_; }

 private:
  ImageSectorDevice() = default;
  bool Transfer(bool write, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes);
  bool ShouldFail(bool write);

  int fd_ = -1;
  std::vector<uint8_t> memory_;
  uint64_t sectors_ = 0;
  FailOn failOn_ = FailOn::kNone;
  uint64_t failCountdown_ = 0;
  bool sticky_ = false;
  bool failing_ = false;
  uint64_t writeFirst_ = 0;
  uint64_t writeEnd_ = UINT64_MAX;
  uint64_t badFirst_ = 0;
  uint64_t badEnd_ = 0;
};

}  // namespace kestrum
