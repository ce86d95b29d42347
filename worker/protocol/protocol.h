// The controller's vendor command protocol as the worker speaks it: sub-operation codes, register
// addresses per controller family, identification texts, the transfer key and the scrambler. The
// emulated controller in sim/ keeps a table of its own, so that each side checks the other.
//
// The two masks are values of this program's own. They obfuscate, they protect nothing: any host
// can read the key source, and the masks are in the binary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrum::vendor {

constexpr uint8_t kVendorOpcode = 0xF1;
constexpr std::size_t kCdbLength = 16;

// Sub-operation codes (byte 15 of the command block).
enum SubOp : uint8_t {
  kOpControllerInfo = 0xA0,   // also the flash-ID read, told apart by byte 1
  kOpWriteBlock = 0xA2,
  kOpSectors = 0xAC,          // sector read/write, also the keyed password sector
  kOpReadRegisters = 0xB1,
  kOpDownloadCode = 0xD0,
  kOpSetVidPid = 0xD1,
  kOpWriteProtect = 0xD2,
  kOpReadParamBlock = 0xD4,
  kOpWriteParamBlock = 0xD5,
  kOpSetLed = 0xD6,
  kOpEndSession = 0xDF,
};

constexpr uint8_t kScsiReadCapacity10 = 0x25;

// Time-outs in seconds.
constexpr uint32_t kInfoTimeoutSec = 5;
constexpr uint32_t kDefaultTimeoutSec = 20;
constexpr uint32_t kPasswordTimeoutSec = 600;
constexpr uint32_t kSectorTimeoutFallbackSec = 60;

constexpr uint16_t kInfoArgDetect = 0x0000;
constexpr uint16_t kInfoArgKey = 0x0040;
constexpr std::size_t kInfoDetectLength = 2048;
constexpr std::size_t kInfoKeyLength = 64;
constexpr std::size_t kInfoKeySourceOffset = 16;   // u16 little-endian
constexpr uint16_t kFlashIdMagic = 0x13AE;
constexpr std::size_t kFlashIdLength = 1024;
constexpr std::size_t kFlashIdOffset = 80;
constexpr std::size_t kFlashIdBytes = 6;
constexpr uint32_t kPasswordLba = 0xFFFFFFFF;
constexpr std::size_t kPasswordSectorLength = 512;

constexpr std::size_t kMaxCodeLength = 8192;
constexpr std::size_t kParamBlockLength = 1024;
constexpr std::size_t kRegisterReadLength = 512;
constexpr std::size_t kRegisterShortLength = 16;
constexpr std::size_t kLunTableLength = 52;
constexpr std::size_t kRetryBlockLength = 0x158;   // 344
constexpr uint8_t kCdromSlotType = 0x58;           // 'X'
constexpr uint8_t kLedSettingMax = 7;              // settings 1..7 (index 0..6 plus one)

// Controller families: 0 Tarn, 1 Vell/VellS/Wisp, 2 VellAB, -1 not recognised.
constexpr int kFamilyNone = -1;
constexpr int kFamilyTarn = 0;
constexpr int kFamilyVell = 1;
constexpr int kFamilyVellAB = 2;

struct RegisterMap {
  uint16_t writeProtect;
  uint16_t vidPid;
  uint16_t led;
  uint16_t lunTable;
  std::array<uint16_t, 4> partitionInfo;
  uint16_t retryBlock;
};

constexpr RegisterMap kRegistersFamily01{0x3658, 0x3654, 0x3659, 0x35D4,
                                         {0x3115, 0x361C, 0x323C, 0x3580}, 0x32EC};
constexpr RegisterMap kRegistersFamily2{0x3C30, 0x3C2C, 0x3C31, 0x3BAC,
                                        {0x3782, 0x3BF4, 0x3908, 0x3B58}, 0x32EC};
// The register whose first four bytes (big-endian) give LUN 0's capacity on family 0; families 1
// and 2 give it at the start of the live LUN table.
constexpr uint16_t kLun0CapacityTarn = 0x3754;

// Read sizes of the partition information blocks 1 to 4.
constexpr std::array<uint16_t, 4> kPartitionInfoLength{512, 128, 512, 512};

constexpr const RegisterMap& RegistersForFamily(int family) {
  return family == kFamilyVellAB ? kRegistersFamily2 : kRegistersFamily01;
}

// Identification texts at the start of the controller info block, in detection order.
struct IdentEntry {
  const char* text;        // ten characters
  bool zeroAfter;          // byte 10 must be 0
  const char* model;
  int family;
  bool capacityTest;       // READ CAPACITY(10) must succeed
};
constexpr std::array<IdentEntry, 7> kIdentTable{{
    {"tavoK 2014", false, "Tarn", kFamilyTarn, false},
    {"tavoL 2015", false, "Tarn", kFamilyTarn, false},
    {"tavoL 2016", false, "Tarn", kFamilyTarn, false},
    {"tavoL 2017", true, "Vell", kFamilyVell, true},
    {"tavoLB2019", false, "VellS", kFamilyVell, true},
    {"norva 2017", true, "Wisp", kFamilyVell, false},
    {"tavoLC2019", true, "VellAB", kFamilyVellAB, true},
}};

// Key and scrambler masks. The scramble mask has a nonzero low byte, since the keystream is the
// feedback's low byte.
constexpr uint16_t kTransferKeyMask = 0x5AC3;
constexpr uint16_t kScrambleFeedbackMask = 0xB4E7;

constexpr uint16_t TransferKeyWord(uint16_t keySource) { return keySource ^ kTransferKeyMask; }

// The 16-bit shift-register keystream seeded with the key word, XORed over the payload. The same
// call descrambles.
inline void ScrambleBuffer(std::span<uint8_t> out, std::span<const uint8_t> payload, uint16_t key) {
  uint16_t state = key;
  const std::size_t n = out.size() < payload.size() ? out.size() : payload.size();
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t feedback = static_cast<uint16_t>((state ^ (state >> 1)) & kScrambleFeedbackMask);
    state = static_cast<uint16_t>((state >> 8) | (feedback << 7));
    out[i] = static_cast<uint8_t>(payload[i] ^ (feedback & 0xFF));
  }
}

constexpr std::size_t RoundUp512(std::size_t n) { return (n + 511) / 512 * 512; }

inline uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace kestrum::vendor
