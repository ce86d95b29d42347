// The emulated controller's own reading of the vendor command set: sub-operation codes, which
// command-block bytes each one uses, its data phase, the register blocks per controller family,
// the identification texts and the parameter-block offsets the firmware relies on.
//
// Written apart from the worker's protocol header on purpose: a test compares the two entry by
// entry, so that a slip on one side shows as a disagreement instead of being shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sim/target.h"

namespace kestrum::sim::ctl {

constexpr uint8_t kOpcode = 0xF1;   // byte 0 of every vendor command block

// Sub-operations, byte 15.
constexpr uint8_t kInfo = 0xA0;          // controller info block, also the flash-ID read
constexpr uint8_t kWriteBlock = 0xA2;    // scrambled register write
constexpr uint8_t kSectors = 0xAC;       // sector read / write, also the keyed password sector
constexpr uint8_t kReadRegs = 0xB1;
constexpr uint8_t kDownload = 0xD0;
constexpr uint8_t kSetVidPid = 0xD1;
constexpr uint8_t kProtect = 0xD2;
constexpr uint8_t kReadBlock = 0xD4;
constexpr uint8_t kWriteParam = 0xD5;
constexpr uint8_t kSetLed = 0xD6;
constexpr uint8_t kEndSession = 0xDF;

// What a sub-operation's data phase must be.
enum class Phase {
  None,          // no data
  InFixed,       // device to host, `length` bytes
  OutFixed,      // host to device, `length` bytes
  InByRule,      // device to host, the length follows from the operands (checked per command)
  OutByRule,     // host to device, likewise
  ByRule,        // direction and length from the operands (sectors)
};

struct SubOpRow {
  uint8_t code;
  const char* name;
  // Command-block bytes 1 to 14 that carry operands; every other one must be 0.
  std::array<bool, 16> operand;
  Phase phase;
  std::size_t length;   // for the fixed phases
};

constexpr std::array<bool, 16> Bytes(std::initializer_list<int> used) {
  std::array<bool, 16> a{};
  for (int b : used) a[static_cast<std::size_t>(b)] = true;
  return a;
}

// One row per form the controller takes; the controller-info read and the flash-ID read share a
// code and are told apart by byte 1, the password sector by its LBA.
inline constexpr std::array<SubOpRow, 14> kSubOps{{
    {kInfo, "controller info (detect)", Bytes({3, 4}), Phase::InFixed, 2048},
    {kInfo, "controller info (key)", Bytes({3, 4}), Phase::InFixed, 64},
    {kInfo, "flash ID", Bytes({1, 11, 12}), Phase::InFixed, 1024},
    {kWriteBlock, "register write", Bytes({3, 4, 5, 6, 11, 12}), Phase::OutByRule, 0},
    {kSectors, "sectors", Bytes({2, 3, 4, 5, 7, 8, 14}), Phase::ByRule, 0},
    {kSectors, "password sector", Bytes({2, 3, 4, 5, 7, 8, 11, 12, 14}), Phase::ByRule, 512},
    {kReadRegs, "register read", Bytes({1, 2, 5, 6}), Phase::InByRule, 0},
    {kDownload, "code download", Bytes({5, 6}), Phase::OutByRule, 0},
    {kSetVidPid, "set VID/PID", Bytes({1, 2, 3, 4}), Phase::None, 0},
    {kProtect, "write protect", Bytes({1, 2}), Phase::None, 0},
    {kReadBlock, "parameter block read", Bytes({}), Phase::InFixed, 1024},
    {kWriteParam, "parameter block write", Bytes({}), Phase::OutFixed, 1024},
    {kSetLed, "set LED", Bytes({1}), Phase::None, 0},
    {kEndSession, "session end", Bytes({}), Phase::None, 0},
}};

constexpr uint16_t kInfoDetectArg = 0x0000;
constexpr uint16_t kInfoKeyArg = 0x0040;
constexpr std::size_t kKeySourceAt = 16;       // info block bytes 16-17, little-endian
constexpr uint16_t kFlashIdWord = 0x13AE;       // bytes 11-12 of the flash-ID read
constexpr std::size_t kFlashIdAt = 80;          // six bytes of the answer
constexpr uint32_t kPasswordLba = 0xFFFFFFFF;
constexpr std::size_t kMaxCode = 8192;
constexpr uint8_t kLedMin = 1, kLedMax = 7;
constexpr uint8_t kCdromType = 0x58;            // 'X' in a slot's type byte
constexpr std::size_t kTableBytes = 52;         // the LUN table
constexpr std::size_t kRetryBytes = 344;

// Register blocks of the 0xB1 read and the 0xA2 write.
enum class Reg { WriteProtect, VidPid, Led, LunTable, Info1, Info2, Info3, Info4, Retry, Lun0Capacity };

struct RegRow {
  Reg block;
  const char* name;
  uint16_t family01;          // 0 when the block does not exist there
  uint16_t family2;
  std::array<uint16_t, 2> counts;   // accepted counts in bytes 5-6 (second 0: one only)
  std::size_t readLength;     // the read's data phase
  uint16_t writeLength;       // 0xA2 payload length; 0 when the block is not written
};

inline constexpr std::array<RegRow, 10> kRegs{{
    {Reg::WriteProtect, "write-protect state", 0x3658, 0x3C30, {16, 0}, 16, 0},
    {Reg::VidPid, "VID and PID", 0x3654, 0x3C2C, {16, 0}, 16, 0},
    {Reg::Led, "LED setting", 0x3659, 0x3C31, {16, 0}, 16, 0},
    {Reg::LunTable, "LUN table", 0x35D4, 0x3BAC, {52, 512}, 512, 52},
    {Reg::Info1, "partition information 1", 0x3115, 0x3782, {512, 0}, 512, 0},
    {Reg::Info2, "partition information 2", 0x361C, 0x3BF4, {128, 0}, 128, 0},
    {Reg::Info3, "partition information 3", 0x323C, 0x3908, {512, 0}, 512, 0},
    {Reg::Info4, "partition information 4", 0x3580, 0x3B58, {512, 0}, 512, 0},
    {Reg::Retry, "retry-test register block", 0x32EC, 0x32EC, {344, 0}, 512, 344},
    // Family 0 only: LUN 0's capacity, read as a 512-byte block.
    {Reg::Lun0Capacity, "LUN 0 capacity (family 0)", 0x3754, 0, {512, 0}, 512, 0},
}};

// The address of a block on a family (0, 1 or 2); 0 when the family has none.
constexpr uint16_t AddressOf(Reg block, int family) {
  for (const RegRow& r : kRegs)
    if (r.block == block) {
      if (r.block == Reg::Lun0Capacity) return family == 0 ? r.family01 : 0;
      return family == 2 ? r.family2 : r.family01;
    }
  return 0;
}

// Identification texts the controllers answer at the start of the info block.
struct IdentRow {
  const char* text;   // ten characters
  bool zeroAfter;     // byte 10 is compared with 0
  int family;
};
inline constexpr std::array<IdentRow, 7> kIdents{{
    {"tavoK 2014", false, 0},
    {"tavoL 2015", false, 0},
    {"tavoL 2016", false, 0},
    {"tavoL 2017", true, 1},
    {"tavoLB2019", false, 1},
    {"norva 2017", true, 1},
    {"tavoLC2019", true, 2},
}};

// Parameter-block fields the firmware uses.
namespace block {
constexpr std::size_t kBytes = 1024;
constexpr std::array<std::size_t, 8> kHeaderWords{0, 3, 6, 9, 12, 15, 18, 24};
constexpr std::size_t kVendorDesc = 3, kVendorLen = 5;
constexpr std::size_t kProductDesc = 6, kProductLen = 8;
constexpr std::size_t kSerialDesc = 9, kSerialLen = 11;
constexpr std::size_t kInquiry = 15;
constexpr std::size_t kCdromTable = 18;
constexpr std::size_t kDescriptor = 30;     // the stored LUN table, 52 bytes
constexpr std::size_t kProtectFlag = 78;    // 1: LUN 0 protected
constexpr std::size_t kLunCount = 79;
constexpr std::size_t kEmptyDigest = 888;
constexpr std::size_t kCodeDigest = 952;
constexpr std::size_t kFirmware = 1016;
constexpr std::size_t kChecksum = 1020;
}  // namespace block

// The firmware's own values of the two masks; the host must use the same ones.
constexpr uint16_t kKeyMask = 0x5AC3;
constexpr uint16_t kFeedbackMask = 0xB4E7;

constexpr uint16_t KeyWordOf(uint16_t source) { return source ^ kKeyMask; }
// Descrambles (and scrambles: the keystream is XORed) n bytes.
void Descramble(uint8_t* out, const uint8_t* in, std::size_t n, uint16_t key);
uint32_t BlockChecksum(std::span<const uint8_t, block::kBytes> b);

constexpr std::size_t Round512(std::size_t n) { return (n + 511) / 512 * 512; }
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void SetBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void SetBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void SetLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr bool KnownCode(uint8_t code) {
  for (const SubOpRow& r : kSubOps)
    if (r.code == code) return true;
  return false;
}

// What the controller makes of one command block and data phase before it acts on it.
struct Checked {
  const SubOpRow* row = nullptr;   // the form the block has; null when none fits
  const RegRow* reg = nullptr;     // for 0xB1 and 0xA2
  bool ok = false;                 // fields, reserved bytes and data phase as the table gives
  const char* why = "";
};
// family: 0, 1 or 2 (others take no command but the info read); sectorSize: LUN 0's, for the
// length of a sector transfer.
Checked CheckCommand(int family, const Cdb& cdb, DataDirection dir, std::size_t length, uint32_t sectorSize);

}  // namespace kestrum::sim::ctl
