// Host volumes of a worker's device: the Linux stand-in for the drive letters. The host mounts
// of the device's own disk and partitions (found through its sysfs block folders and the
// mountinfo table) are the only ones a worker may work through, so a path of the host's own
// disks can never be taken for the drive. Letter 'C' names the device's first such mount, 'D'
// the second, and so on; 0 none.
//
// Threads: plain functions over the file system; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/sysfs.h"

namespace kestrum {

struct HostVolume {
  std::string blockName;   // "sdb1"
  std::string mountPoint;
  std::string fsType;
  uint64_t startSector = 0;   // where the partition begins on the disk, in 512-byte units
};

constexpr uint8_t kFirstHostLetter = 'C';

// The mounts of the device's disk and partitions, in mountinfo order; empty when the device is
// not present.
std::vector<HostVolume> DeviceHostVolumes(const device::SystemRoots& roots,
                                          const std::string& devicePath);
// The letter of the device's first host mount, or 0.
uint8_t HostLetterFor(const device::SystemRoots& roots, const std::string& devicePath);
// The mount a letter names, when it still belongs to the device.
std::optional<HostVolume> HostVolumeForLetter(const device::SystemRoots& roots,
                                              const std::string& devicePath, uint8_t letter);

// NTFS mounted by the system: the kernel's ntfs and ntfs3, and ntfs-3g (fuseblk).
bool IsNtfsMount(const std::string& fsType);

// The label of the NTFS volume that begins at byte offset start of the device (its $Volume
// record's name), through read(byteOffset, length, out). "" for a volume without a label; nullopt
// when the bytes there are not a readable NTFS volume. Every size and offset the volume gives is
// checked before it is used.
using ByteReader = std::function<bool(uint64_t offset, uint32_t length, uint8_t* out)>;
std::optional<std::string> ReadNtfsLabel(const ByteReader& read, uint64_t start);

struct FreeSpace {
  uint32_t sectorsPerCluster = 0;
  uint32_t bytesPerSector = 0;
  uint32_t freeClusters = 0;
  uint32_t totalClusters = 0;
};
// statvfs of a mount point in the shape of the volume engine's answer (512-byte sectors).
bool HostDiskFreeSpace(const std::string& mountPoint, FreeSpace* out);

}  // namespace kestrum
