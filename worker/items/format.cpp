// The format items: the whole drive (item 0, and the format that ends a passed H2) and one LUN of
// the partition writers. FAT12/16/32 and exFAT through the own formatter over the vendor sector
// commands, NTFS through mkntfs on the drive's volume node. A drive that was write-protected is
// unprotected for the format and protected again whatever the format did; an unreadable
// protection state fails the format rather than guess.
#include <cstring>
#include <vector>

#include "fs/format/own_formatter.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "worker/drive_host.h"
#include "worker/host_volume.h"
#include "worker/i2c_object.h"
#include "worker/items/partition_layout.h"

namespace kestrum {

namespace {

int VendorRead(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<VendorChannel*>(ctx)->VendorReadSectors(lba, count, std::span<uint8_t>(buffer, bytes)) == 1;
}
int VendorWrite(uintptr_t ctx, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
  return reinterpret_cast<VendorChannel*>(ctx)->VendorWriteSectors(
             lba, count, std::span<const uint8_t>(buffer, bytes)) == 1;
}

const char* FailureText(FormatFailure f) {
  switch (f) {
    case FormatFailure::kProbeFailed: return "sector 0 cannot be read";
    case FormatFailure::kSizeRefused: return "no volume of that kind fits the drive";
    case FormatFailure::kZeroSectorFailed: return "the old boot sector cannot be cleared";
    case FormatFailure::kWriteFailed: return "the volume did not arrive whole";
    default: return "failed";
  }
}

// The first partition's start when sector 0 holds an MBR, else 0.
uint32_t MbrPartitionStart(const std::vector<uint8_t>& s) {
  if (s.size() < 512 || s[510] != 0x55 || s[511] != 0xAA || s[0] == 0xEB) return 0;
  return static_cast<uint32_t>(s[454] | (s[455] << 8) | (s[456] << 16) | (uint32_t{s[457]} << 24));
}

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

bool CI2CObject::RawWritesAllowed(const char* what) {
  const auto mounts = ForeignMounts(Roots(), GetDevicePath());
  if (mounts.empty()) return true;
  AppendLog(std::string(what) + ": the drive is mounted at " + mounts.front() +
            " by another program; nothing written");
  return false;
}

void CI2CObject::AfterRawWrites() {
  if (env_->rescanDrive) {
    env_->rescanDrive(GetDevicePath());
    return;
  }
  std::string log;
  if (!RescanDrive(Roots(), GetDevicePath(), &log)) AppendLog(log);
}

int32_t CI2CObject::FormatRaw(const std::u16string& fsName, const std::u16string& label, uint32_t total,
                              uint32_t oldStart, int systemVersion, int layout) {
  if (!channel_) return -1;
  const SectorAccess io{reinterpret_cast<uintptr_t>(channel_.get()), VendorRead, VendorWrite};
  FormatFailure why = FormatFailure::kNone;
  const int r = FormatRawDevice(io, fsName, label, total, oldStart, systemVersion, layout, &why);
  AfterRawWrites();
  if (r == 1) return 0;
  AppendLog("Format of " + std::to_string(total) + " sectors: " + FailureText(why));
  return -1;
}

int32_t CI2CObject::FormatNtfsVolume(const std::u16string& label) {
  // The node must show the LUN as it is now, not as the kernel saw it before.
  AfterRawWrites();
  const std::string node = VolumeNode(Roots(), GetDevicePath());
  if (node.empty()) {
    AppendLog("NTFS format: the drive has no volume node");
    return -1;
  }
  std::string log;
  const bool ok = env_->formatNtfs ? env_->formatNtfs(label, node, &log)
                                   : FormatWithFmifs(label, GetIndex(), node, u"NTFS", env_->ntfsOptions, &log) != 0;
  AfterRawWrites();
  if (!ok) {
    AppendLog("NTFS format of " + node + " failed");
    if (!log.empty()) AppendLog(log.substr(0, 2000));
    return -1;
  }
  return 0;
}

bool CI2CObject::NtfsVolumeSectors(uint64_t* sectors) {
  volume_.reset();
  if (GetVolumeFileSystem(0, 0) == 1) {
    FreeSpace fs;
    const auto host = HostVolumeForLetter(Roots(), GetDevicePath(), DriveLetter());
    if (!host || !HostDiskFreeSpace(host->mountPoint, &fs)) return false;
    *sectors = uint64_t{fs.totalClusters} * fs.sectorsPerCluster;
    return true;
  }
  // Not mounted: the boot sector itself, as the drive holds it now.
  if (!channel_) return false;
  std::vector<uint8_t> s(512);
  if (channel_->VendorReadSectors(0, 1, s) != 1) return false;
  const uint32_t start = MbrPartitionStart(s);
  if (start != 0 && channel_->VendorReadSectors(start, 1, s) != 1) return false;
  if (std::memcmp(&s[3], "NTFS    ", 8) != 0 || s[510] != 0x55 || s[511] != 0xAA) return false;
  const uint32_t bps = s[11] | (s[12] << 8);
  uint64_t spc = s[13];
  if (spc > 0x80) spc = uint64_t{1} << (256 - spc);
  uint64_t total = 0;
  for (int i = 7; i >= 0; --i) total = (total << 8) | s[0x28 + i];
  if (bps < 512 || bps > 4096 || (bps & (bps - 1)) != 0 || spc == 0 || total == 0) return false;
  *sectors = total / spc * spc * (bps / 512);
  return true;
}

int32_t CI2CObject::ReopenAfterFormat(bool ntfsRoad) {
  if (ntfsRoad) {
    uint64_t sectors = 0;
    if (!NtfsVolumeSectors(&sectors)) {
      AppendLog("NTFS format: no NTFS volume on the drive afterwards");
      return -1;
    }
    return 0;
  }
  // A stale NTFS mount must not stand in for the volume just written.
  if (WaitReady() < 0) {
    AppendLog("Format: the new volume cannot be opened");
    return -1;
  }
  return 0;
}

uint64_t CI2CObject::FormatCapacity() {
  VendorChannel& ch = *channel_;
  uint64_t reported = 0;
  if (ch.ReadCapacitySectors(&reported) < 0 || reported == 0 || reported > 0xFFFFFFFFull) {
    AppendLog("Format: the capacity cannot be read: the drive does not report it");
    return 0;
  }
  // Families 1 and 2 size the volume by LUN 0's word in the LUN table, Tarn by READ CAPACITY;
  // each is checked against the drive's other answer (Tarn keeps LUN 0's capacity in a register
  // of its own). A size the drive does not back would make a volume past the LUN's end, or one
  // that leaves part of it unused.
  const bool tarn = controllerFamily == vendor::kFamilyTarn;
  const uint16_t reg = tarn ? vendor::kLun0CapacityTarn : vendor::RegistersForFamily(controllerFamily).lunTable;
  std::array<uint8_t, vendor::kRegisterReadLength> answer{};
  if (ch.ReadCheckedRegister(reg, vendor::kRegisterReadLength, answer) < 0) {
    AppendLog(tarn ? "Format: the capacity cannot be read from the LUN-0 capacity register"
                   : "Format: the capacity cannot be read from the LUN table");
    return 0;
  }
  const uint32_t word = vendor::GetBe32(&answer[0]);
  if (word != reported) {
    AppendLog(std::string("Format: the ") + (tarn ? "LUN-0 capacity register" : "LUN table") + " gives LUN 0 " +
              std::to_string(word) + " sectors, the drive reports " + std::to_string(reported) +
              "; nothing formatted");
    return 0;
  }
  return word;
}

int32_t CI2CObject::FormatDisk() {
  const SettingsRecord& s = Settings();
  VendorChannel* ch = channel_.get();
  if (!ch) return -1;
  if (!RawWritesAllowed("Format")) return -1;
  const int wp = ch->ReadWriteProtect();
  if (wp < 0) {
    AppendLog("Format: the write protection cannot be read");
    return -1;
  }
  if (wp == 1 && ch->SetWriteProtect(0, false) < 0) {
    AppendLog("Format: the write protection cannot be lifted");
    return -1;
  }
  const auto protectAgain = [&] {
    if (wp != 1 || ch->SetWriteProtect(0, true) >= 0) return true;
    AppendLog("Format: the write protection could not be set again");
    return false;
  };
  const bool labelWanted = s.itemEnabled[kItemSetVolume] != 0 && s.volumeLabel[0] != 0;
  // The operator's label stays as set; only this format's copy is cut.
  std::u16string label = labelWanted ? FieldText(s.volumeLabel) : std::u16string();
  const bool ntfs = s.fatFormat == 3;
  int32_t r = -1;
  if (ntfs) {
    label = CutToField(label, 33);
    StoreDriveLetter(FindDriveLetter());
    r = FormatNtfsVolume(label);
  } else {
    const std::u16string name = s.fatFormat == 1 ? u"Fat32" : s.fatFormat == 2 ? u"ExFat" : u"";
    const uint64_t total = FormatCapacity();
    if (total != 0) {
      capacitySectors = static_cast<uint32_t>(total);
      uint32_t oldStart = 0;
      if (volume_) {
        std::vector<uint8_t> sector(512);
        if (ch->VendorReadSectors(0, 1, sector) == 1) oldStart = MbrPartitionStart(sector);
      }
      volume_.reset();
      r = FormatRaw(name, label, capacitySectors, oldStart, static_cast<int>(s.sysVer), -1);
    }
  }
  const bool protectedAgain = protectAgain();
  if (r < 0 || !protectedAgain) return -1;
  if (ReopenAfterFormat(ntfs) < 0) return -1;
  // The new volume's size is what the row shows from now on.
  uint64_t sectors = 0;
  bool measured = false;
  if (ntfs) {
    measured = NtfsVolumeSectors(&sectors);
  } else if (volume_) {
    uint32_t spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
    measured = volume_->GetDiskFreeSpace(&spc, &bps, &freeClusters, &totalClusters) != 0;
    sectors = uint64_t{spc} * totalClusters;
  }
  if (!measured) {
    noVolume = 1;
    AppendLog("Format: the new volume cannot be measured");
    return -1;
  }
  capacitySectors = Clamp32(sectors);
  noVolume = 0;
  return 0;
}

bool CI2CObject::FillLun(const std::string& folder, bool verify) {
  if (CopyFiles(folder) >= 0 && (!verify || VerifyFiles(folder) >= 0)) return true;
  // A stop ends the files between two of them. The LUN keeps its volume and still gets its
  // protection, so the layout around it is finished whole; the item then ends as stopped.
  if (GetStop() == 0) return false;
  layoutStopped_ = true;
  return true;
}

int32_t CI2CObject::FormatLun(const std::string& label, uint32_t lun, uint32_t sectors, uint32_t fsIndex, int layout,
                              const std::string* folder, bool writeProtect, bool verify) {
  PostRow("Formating...", "", kColorKeep, kColorKeep);
  if (!channel_) return -1;
  const std::u16string name = FsNameByIndex(fsIndex);
  const bool ntfs = name == u"NTFS";
  volume_.reset();
  const int32_t r = ntfs ? (StoreDriveLetter(FindDriveLetter()), FormatNtfsVolume(Utf8ToUtf16(label)))
                         : FormatRaw(name, Utf8ToUtf16(label), sectors, 0, 0, layout);
  if (r < 0 || ReopenAfterFormat(ntfs) < 0) return -1;
  if (folder && !FillLun(*folder, verify)) return -1;
  if (channel_->SetWriteProtect(static_cast<uint8_t>(lun), writeProtect) < 0) {
    AppendLog("Write protection of LUN " + std::to_string(lun) + " cannot be set");
    return -1;
  }
  return 0;
}

}  // namespace kestrum
