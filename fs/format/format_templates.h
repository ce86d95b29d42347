// Constant sector templates that the image builder copies and then patches: the MBRs, the FAT boot
// sectors, the exFAT boot region and root directory, and the exFAT up-case table. Private to
// fs/format. The templates are built once, on first use, and never change afterwards, so any
// thread may read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrum::format {

constexpr std::size_t kSectorBytes = 512;
using SectorBytes = std::array<std::uint8_t, kSectorBytes>;

constexpr std::size_t kExFatUpcaseUnits = 2918;
constexpr std::uint32_t kExFatUpcaseBytes = 5836;
constexpr std::uint32_t kExFatUpcaseChecksum = 0xE619D30D;
constexpr std::uint32_t kExFatUpcaseSectors = 12;  // 5836 bytes, zero-filled to 6144
extern const std::uint16_t kExFatUpcaseTable[kExFatUpcaseUnits];

constexpr std::uint32_t kExFatSerialNumber = 0x76E8CACF;
constexpr std::uint32_t kExFatDiskSignature = 0xFA2CB833;

struct FatBootTemplates {
  SectorBytes mbrFat;            // FAT MBR
  SectorBytes mbrExFat;          // exFAT MBR
  SectorBytes boot1216;          // FAT12/16 boot sector
  SectorBytes boot16Layout2;     // FAT16 boot sector for layout 2
  std::array<SectorBytes, 3> boot32;      // FAT32 boot sector, FSInfo, third sector
  std::array<SectorBytes, 12> exfatBoot;  // exFAT boot region, sector 11 still zero
  SectorBytes exfatRoot;         // exFAT root directory's first sector
  std::array<SectorBytes, kExFatUpcaseSectors> upcase;
};

const FatBootTemplates& Templates();

// Little-endian field helpers over a byte buffer.
inline void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

}  // namespace kestrum::format
