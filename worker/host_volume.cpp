#include "worker/host_volume.h"

#include <sys/statvfs.h>

#include "device/storage.h"

namespace kestrum {

std::vector<HostVolume> DeviceHostVolumes(const device::SystemRoots& roots,
                                          const std::string& devicePath) {
  std::vector<HostVolume> out;
  const auto device = device::ReadStorageDevice(roots, devicePath);
  if (!device) return out;
  for (const auto& m : device::FindMounts(roots, *device))
    out.push_back({m.blockName, m.mountPoint, m.fsType});
  return out;
}

uint8_t HostLetterFor(const device::SystemRoots& roots, const std::string& devicePath) {
  return DeviceHostVolumes(roots, devicePath).empty() ? 0 : kFirstHostLetter;
}

std::optional<HostVolume> HostVolumeForLetter(const device::SystemRoots& roots,
                                              const std::string& devicePath, uint8_t letter) {
  if (letter < kFirstHostLetter || letter > 'Z') return std::nullopt;
  const auto volumes = DeviceHostVolumes(roots, devicePath);
  const std::size_t index = static_cast<std::size_t>(letter - kFirstHostLetter);
  if (index >= volumes.size()) return std::nullopt;
  return volumes[index];
}

bool IsNtfsMount(const std::string& fsType) {
  return fsType == "ntfs" || fsType == "ntfs3" || fsType == "fuseblk" || fsType == "ntfs-3g";
}

bool HostDiskFreeSpace(const std::string& mountPoint, FreeSpace* out) {
  struct statvfs st{};
  if (mountPoint.empty() || statvfs(mountPoint.c_str(), &st) != 0) return false;
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  if (unit < 512) return false;
  const uint64_t spc = unit / 512;
  // Counts in clusters of the engine's width; a huge volume is reported with larger clusters.
  uint64_t total = st.f_blocks, freeBlocks = st.f_bavail, scale = 1;
  while (total > 0xFFFFFFFFull) {
    total /= 2;
    freeBlocks /= 2;
    scale *= 2;
  }
  out->sectorsPerCluster = static_cast<uint32_t>(spc * scale);
  out->bytesPerSector = 512;
  out->freeClusters = static_cast<uint32_t>(freeBlocks);
  out->totalClusters = static_cast<uint32_t>(total);
  return true;
}

}  // namespace kestrum
