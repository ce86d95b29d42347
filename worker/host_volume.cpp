/*
 * Maps letters to a device's mounts, reads an NTFS label from raw bytes, and reports free space in
 * clusters. The letter functions rebuild the mount list on each call and go by its order, so a
 * letter can name another mount after one is added or removed. The label reader goes from the boot
 * sector to the volume record to the name attribute, checking at each step the sizes the next one
 * uses. It reaches the device only through the caller's read function, so the volume need not be
 * mounted.
 */
#include "worker/host_volume.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/storage.h"
#include "platform/text.h"

namespace kestrum {

std::vector<HostVolume> DeviceHostVolumes(const device::SystemRoots& roots,
                                          const std::string& devicePath) {
  std::vector<HostVolume> out;
  const auto device = device::ReadStorageDevice(roots, devicePath);
  if (!device) return out;
  for (const auto& m : device::FindMounts(roots, *device)) {
    HostVolume v{m.blockName, m.mountPoint, m.fsType, 0};
    // The start stays 0 for a mount of the whole disk, and also when the partition's start cannot
    // be read. A start of 2048 means byte offset 1048576.
    if (m.blockName != device->blockName) {
      const auto start = device::sysfs::ReadAttr(device->key + "/block/" + device->blockName + "/" + m.blockName, "start", 32);
      if (start) v.startSector = std::strtoull(start->c_str(), nullptr, 10);
    }
    out.push_back(std::move(v));
  }
  return out;
}

uint8_t HostLetterFor(const device::SystemRoots& roots, const std::string& devicePath) {
  return DeviceHostVolumes(roots, devicePath).empty() ? 0 : kFirstHostLetter;
}

std::optional<HostVolume> HostVolumeForLetter(const device::SystemRoots& roots,
                                              const std::string& devicePath, uint8_t letter) {
  // Only upper-case letters pass, and 0, meaning none, is refused. 'E' gives index 2 and so needs
  // at least three mounts.
  if (letter < kFirstHostLetter || letter > 'Z') return std::nullopt;
  const auto volumes = DeviceHostVolumes(roots, devicePath);
  const std::size_t index = static_cast<std::size_t>(letter - kFirstHostLetter);
  if (index >= volumes.size()) return std::nullopt;
  return volumes[index];
}

bool IsNtfsMount(const std::string& fsType) {
  return fsType == "ntfs" || fsType == "ntfs3" || fsType == "fuseblk" || fsType == "ntfs-3g";
}

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The high half is widened to unsigned before the shift, so a set top bit cannot overflow int.
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

}  // namespace

std::optional<std::string> ReadNtfsLabel(const ByteReader& read, uint64_t start) {
  uint8_t boot[512];
  if (!read(start, sizeof boot, boot) || std::memcmp(boot + 3, "NTFS    ", 8) != 0) return std::nullopt;
  const uint32_t bytesPerSector = Le16(boot + 0x0B);
  // The last test lets only powers of two through: 512 passes, 768 does not.
  if (bytesPerSector < 256 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1))) return std::nullopt;
  const uint8_t spc = boot[0x0D];
  // Above 0x80 the field is the negative power of two of the cluster size.
  const uint64_t clusterBytes = spc <= 0x80 ? uint64_t{spc} * bytesPerSector
                                            : (256 - spc < 32 ? uint64_t{1} << (256 - spc) : 0);
  if (clusterBytes == 0 || clusterBytes > (2u << 20)) return std::nullopt;
  const auto recordField = static_cast<int8_t>(boot[0x40]);
  // A positive field counts clusters; a negative one is a power of two in bytes, so 0xF6 reads as
  // -10 and gives 1024.
  const uint64_t recordBytes = recordField > 0 ? recordField * clusterBytes
                                               : (recordField < 0 && recordField >= -16 ? uint64_t{1} << -recordField : 0);
  if (recordBytes < 512 || recordBytes > 65536 || recordBytes % bytesPerSector) return std::nullopt;
  const uint64_t mftCluster = Le64(boot + 0x30);
  // With clusters of at most 2 MiB, this limit keeps the MFT's byte offset within 2^61, so the
  // multiplication below cannot wrap.
  if (mftCluster > (uint64_t{1} << 40)) return std::nullopt;
  // Record 3 of the MFT is $Volume; the first records are contiguous.
  std::vector<uint8_t> r(static_cast<std::size_t>(recordBytes));
  // With 4096-byte clusters, 1024-byte records and the MFT at cluster 4, this reads at start +
  // 16384 + 3072.
  if (!read(start + mftCluster * clusterBytes + 3 * recordBytes, static_cast<uint32_t>(recordBytes), r.data()))
    return std::nullopt;
  if (std::memcmp(r.data(), "FILE", 4) != 0) return std::nullopt;
  // The update sequence: the last two bytes of each sector hold its number, the array the bytes.
  const uint32_t usaOffset = Le16(&r[4]), usaCount = Le16(&r[6]);
  // One check number plus one entry per sector: a 1024-byte record with 512-byte sectors needs 3.
  // The array must lie inside the record before the loop indexes it.
  if (usaCount != recordBytes / bytesPerSector + 1 || usaOffset + 2u * usaCount > recordBytes) return std::nullopt;
  for (uint32_t i = 1; i < usaCount; ++i) {
    uint8_t* end = &r[i * bytesPerSector - 2];
    if (Le16(end) != Le16(&r[usaOffset])) return std::nullopt;   // a torn record
    end[0] = r[usaOffset + 2 * i];
    end[1] = r[usaOffset + 2 * i + 1];
  }
  for (uint32_t at = Le16(&r[0x14]); at + 16 <= recordBytes;) {
    const uint32_t type = Le32(&r[at]);
    if (type == 0xFFFFFFFFu) break;
    const uint32_t length = Le32(&r[at + 4]);
    // The lower bound makes the walk advance each time, so it ends; the upper one keeps the
    // attribute inside the record.
    if (length < 16 || length > recordBytes - at) return std::nullopt;
    if (type == 0x60) {   // $VOLUME_NAME, always resident
      if (r[at + 8] != 0 || length < 24) return std::nullopt;
      const uint32_t size = Le32(&r[at + 0x10]), offset = Le16(&r[at + 0x14]);
      // Comparing size with length - offset avoids a sum that could wrap for a huge size.
      if (offset > length || size > length - offset || size % 2) return std::nullopt;
      std::u16string name(size / 2, u'\0');
      for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(Le16(&r[at + offset + 2 * i]));
      return Utf16ToUtf8(name);
    }
    at += length;
  }
  // Reached at the end marker or the record's end without having met a name attribute.
  return std::string();
}

bool HostDiskFreeSpace(const std::string& mountPoint, FreeSpace* out) {
  struct statvfs st{};
  if (mountPoint.empty() || statvfs(mountPoint.c_str(), &st) != 0) return false;
  // The block counts are in f_frsize units; f_bsize stands in when that is 0.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  if (unit < 512) return false;
  const uint64_t spc = unit / 512;
  // Counts in clusters of the engine's width; a huge volume is reported with larger clusters.
  uint64_t total = st.f_blocks, freeBlocks = st.f_bavail, scale = 1;
  // A total of 6442450944 is halved once to 3221225472 with scale 2, so a 4096-byte unit is
  // reported as 16 sectors per cluster instead of 8. Each halving rounds down, so an odd block is
  // dropped.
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
