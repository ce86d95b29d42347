// The data block of worker command 6 (create an image), as the port side fills it: 540 bytes,
// little-endian, the path NUL-terminated UTF-16 (not trusted to be terminated).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrum {

struct CreateImageRequest {
  static constexpr uint32_t kBytes = 540;
  static constexpr std::size_t kPathChars = 260;
  enum RangeMode : uint32_t { kWholeLun = 0, kUsedPart = 1, kSectorRange = 2 };

  uint32_t size;        // kBytes
  uint32_t rangeMode;   // RangeMode
  uint32_t startLba;    // kSectorRange: first sector
  uint32_t endLba;      // kSectorRange: last sector, included
  uint32_t lunIndex;    // the LUN chosen in the dialog, taken as a slot of the stored layout
  char16_t imagePath[kPathChars];
};
static_assert(sizeof(CreateImageRequest) == CreateImageRequest::kBytes);
static_assert(offsetof(CreateImageRequest, imagePath) == 20);

}  // namespace kestrum
