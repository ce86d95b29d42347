// The worker's own volume as the worker needs it: the volume engine opened over the worker's
// vendor sector reads and writes. The engine stays behind this seam, so the worker is built and
// tested without it; the station wires CVolumeHolder here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kestrum {

class CVolumeHolder;

// Sector calls of one device: 1 done, 0 failed; bytes = count x sector size.
struct SectorIo {
  std::function<int(uint32_t lba, uint32_t count, std::span<uint8_t> buffer)> read;
  std::function<int(uint32_t lba, uint32_t count, std::span<const uint8_t> buffer)> write;
};

class OwnVolume {
 public:
  virtual ~OwnVolume() = default;
  // 1 with the counts, 0 when the volume cannot tell.
  virtual int GetDiskFreeSpace(uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                               uint32_t* freeClusters, uint32_t* totalClusters) = 0;
  // 1 with the label (UTF-8, may be empty) and the file-system name ("FAT32", "exFAT"), 0 failed.
  virtual int GetVolumeInformation(std::string* label, std::string* fsName) = 0;
  // 1 done, 0 failed (also where the engine offers no such call). label is UTF-8.
  virtual int SetVolumeLabel(const std::string& /*label*/) { return 0; }
  // Deletes everything on the volume; stopRequested is polled between entries. 1 done, 0 failed.
  virtual int DeleteTree(const std::function<bool()>& /*stopRequested*/) { return 0; }
  // The engine's holder behind the volume, for the file items and the H2 test; null when the
  // volume is not the engine's (those items then fail).
  virtual CVolumeHolder* Holder() { return nullptr; }
};

// Opens the volume of a device (a file system recognised and readable), or null. The SectorIo
// stays valid while the volume lives.
using OwnVolumeOpener = std::function<std::unique_ptr<OwnVolume>(const SectorIo& io)>;

}  // namespace kestrum
