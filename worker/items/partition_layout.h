// The layouts of the partition and Bastion items, computed without touching a drive: the seven
// partition types over the four slots, the CD-ROM table the controller serves for a CD-ROM LUN,
// and the Bastion's public and private areas. Each builder checks what it makes before anything
// is written: every slot it uses has a size, ends inside the flash (start + size <= sectorLimit,
// in 64 bits) and fits the controller's 32-bit fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "settings/record.h"
#include "worker/items/lun_table.h"

namespace kestrum {

class ParamBlock;

// Partition types 0 to 6.
enum PartitionType : uint32_t {
  kLayoutNormal = 0,
  kLayoutSecurity = 1,
  kLayoutCdromDisk = 2,
  kLayoutSecurityDisk = 3,
  kLayoutSecurityCdrom = 4,
  kLayoutCdrom = 5,
  kLayoutTwoDisks = 6,
};
// The partition settings' records.
constexpr int kLunNormal = 0;     // L0
constexpr int kLunSecurity = 1;   // L1
constexpr int kLunThird = 2;      // L2

// The file-system name the own formatter is given for a setting's index: 1 "FAT32", 2 "ExFat",
// 3 "NTFS", anything else "" (chosen by size).
std::u16string FsNameByIndex(uint32_t index);

// The 64-character digest text of a drive password (the security disk's and the Bastion's).
std::string DriveDigestText(std::u16string_view password);

// The CD-ROM table for a CD of `cdSectors` 2048-byte sectors: the template with the sector count
// and the MSF of the lead-out (cdSectors + 150 frames) patched in. nullopt for 0 sectors and for a
// CD whose minutes do not fit two BCD digits (refused, never wrapped).
constexpr std::size_t kCdromTableBytes = 290;
std::optional<std::array<uint8_t, kCdromTableBytes>> MakeCdromTable(uint64_t cdSectors);

// Builds the descriptor of s.partitionType into the block (big-endian at bytes 30-81), with the
// controller word w, and for the CD-ROM types the CD-ROM table of L2's image file. 0, or -1 with
// the reason in *why (the block may then hold part of the build; callers write nothing).
int BuildPartitionDescriptor(const PartitionZoneInfo& zones, const SettingsRecord& s, ParamBlock& block,
                             uint16_t controllerWord, std::string* why);

// The slots a partition type fills, in the order its writer visits them.
std::optional<std::array<bool, 4>> SlotsOfType(uint32_t partitionType);

// The Bastion layout over the descriptor read from the drive: slot 0 the public area of
// totalSectors - privateMb x 2048 sectors, slot 3 the private area behind it. -1 with *why for a
// private size of 0, a public area that cannot hold a FAT32 volume, or an area past the flash.
int BuildBastionDescriptor(const PartitionZoneInfo& zones, uint64_t totalSectors, uint32_t privateMb,
                           PartitionDescriptor* d, std::string* why);

}  // namespace kestrum
