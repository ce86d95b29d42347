/*
 * Turns partition settings into the slot descriptor and CD-ROM table of a parameter block, and
 * sends nothing to the drive itself. BuildPartitionDescriptor loads the block's descriptor into a
 * Builder, whose methods size and place the slots from front to back, then checks the used slots
 * against the flash and a CD image against its slot. The block changes only after all checks pass,
 * so a failed build leaves it as it was. Sector sums are made in 64 bits before they are narrowed.
 * BuildBastionDescriptor follows the same pattern for a public and a private disk, with a
 * descriptor as its output.
 */
#include "worker/items/partition_layout.h"

#include <sys/stat.h>

#include <cstring>

#include "fs/format/own_formatter.h"
#include "platform/md5.h"
#include "settings/settings.h"
#include "worker/protocol/param_block.h"

namespace kestrum {

using namespace vendor;

namespace {

// MakeCdromTable works on a copy of this and replaces the bytes at 0x82-0x85, 0xA3-0xA5 and
// 0xC8-0xCA; the others reach the block as they stand here.
constexpr std::array<uint8_t, kCdromTableBytes> kCdromTemplate{
    0x00, 0x12, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1d, 0x0a, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x71, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x1d, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x71, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x2a, 0x18, 0x07, 0x00, 0x71, 0x73, 0x29, 0x23, 0x21, 0x00, 0x00, 0xff,
    0x00, 0x80, 0x02, 0xc0, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
    0x80, 0x50, 0x00, 0x06, 0x04, 0x50, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x06, 0x50, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14,
    0xaa, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x0a, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x14,
    0xaa, 0x00, 0x00, 0x00, 0x02, 0x22, 0x00, 0x2e, 0x01, 0x01, 0x01, 0x14, 0x00, 0xa0, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x14, 0x00, 0xa1, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x01, 0x14, 0x00, 0xa2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x16, 0x01, 0x14, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x04, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x0b, 0x08, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x07, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x0b, 0x04, 0x29, 0x00,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e,
    0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x05, 0x07, 0x04, 0x00, 0x00,
    0x00, 0x00,
};

// Puts one decimal digit in each half byte, so 47 becomes 0x47. Values must stay below 100, which
// MakeCdromTable ensures by refusing more than 99 minutes.
uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }

// Changes one bit and keeps the others, which matters because the flags start from what the drive
// holds.
void SetBit(uint8_t& flags, int bit, bool on) {
  flags = static_cast<uint8_t>(on ? flags | (1u << bit) : flags & ~(1u << bit));
}

// The work of one build: the descriptor in host order and the first failure.
struct Builder {
  // References, so a Builder must not outlive the call that made it.
  const PartitionZoneInfo& zones;
  const SettingsRecord& s;
  uint16_t w;
  PartitionDescriptor d;
  std::string why;

  // Keeps the first message, so a later failure cannot hide the cause, and returns false so that
  // callers can fail and report in one statement.
  bool Fail(std::string text) {
    if (why.empty()) why = std::move(text);
    return false;
  }
  // capacityMb x 2048 of a setting, when it is above 0 and fits the controller's field.
  bool Size(int lun, uint32_t* out) {
    // Widened before multiplying: 1024 MB gives 2097152 sectors, while 2097152 MB gives 2^32 and
    // is refused below instead of wrapping to 0.
    const uint64_t sectors = uint64_t{s.lun[lun].capacityMb} * 2048;
    if (sectors == 0) return Fail("LUN setting " + std::to_string(lun) + " has no size");
    if (sectors > 0xFFFFFFFFull) return Fail("LUN setting " + std::to_string(lun) + " is too large");
    *out = static_cast<uint32_t>(sectors);
    return true;
  }
  // k is the index of a LUN setting. An mbrMode of 2 selects the MBR type; every other value gives
  // the plain disk type.
  uint8_t T(int k) const { return s.lun[k].mbrMode == 2 ? PartitionDescriptor::kMbrDiskType : PartitionDescriptor::kDiskType; }
  // Moves x forward by the padding Align gives for it. Both the missing padding and a start past
  // 32 bits are failures, and out is written only on success.
  bool Aligned(uint64_t x, uint32_t* out) {
    const auto pad = Align(zones, x);
    if (!pad) return Fail("no alignment for sector " + std::to_string(x));
    const uint64_t start = x + *pad;
    if (start > 0xFFFFFFFFull) return Fail("slot start past 32 bits");
    *out = static_cast<uint32_t>(start);
    return true;
  }
  bool Wp(int lun) const { return s.lun[lun].writeProtect != 0; }

  bool NormalDisk() {
    d.lunCount = 1;
    d.lunSlot[0] = 0;
    d.slotType[0] = T(0);
    SetBit(d.flags, 1, Wp(kLunNormal));
    if (!Size(kLunNormal, &d.slotSize[0])) return false;
    // The start depends on the file system and the slot's size, so the size must be set first.
    d.slotStart[0] = GetFormatReservedSectors(FsNameByIndex(s.lun[kLunNormal].fileSystem), d.slotSize[0],
                                              zones.zoneUnit[0], zones.zoneDivisor[0]);
    d.slotWord[0] = w;
    return true;
  }
  // Fills two slots but counts one LUN: slot 1 gets a size and a place without a lunSlot entry of
  // its own.
  bool SecurityDisk() {
    d.lunCount = 1;
    d.lunSlot[0] = 0;
    SetBit(d.flags, 0, true);
    SetBit(d.flags, 1, Wp(kLunNormal));
    d.slotType[0] = T(0);
    d.slotType[1] = T(1);
    if (!Size(kLunSecurity, &d.slotSize[0]) || !Size(kLunNormal, &d.slotSize[1])) return false;
    d.slotStart[0] = 1;
    // Slot 0 starts at sector 1, so its end is its size plus 1: 64 MB is 131072 sectors, and slot
    // 1 starts at 131073 plus the padding for that sector.
    if (!Aligned(uint64_t{d.slotSize[0]} + 1, &d.slotStart[1])) return false;
    d.slotWord[0] = d.slotWord[1] = w;
    return true;
  }
  bool CdromDisk() {
    d.lunCount = 2;
    d.lunSlot[0] = 0;
    d.lunSlot[1] = 1;
    d.slotType[0] = kCdromSlotType;
    d.slotType[1] = T(1);
    SetBit(d.flags, 0, Wp(kLunNormal));
    if (!Size(kLunThird, &d.slotSize[0]) || !Size(kLunNormal, &d.slotSize[1])) return false;
    d.slotStart[0] = 0;
    // The padding is taken for sector 0 and added to the CD slot's size; Start then only checks
    // that the sum fits 32 bits.
    const auto pad = Align(zones, 0);
    if (!pad) return Fail("no alignment for sector 0");
    if (!Start(uint64_t{d.slotSize[0]} + *pad, &d.slotStart[1])) return false;
    d.slotWord[0] = d.slotWord[1] = w;
    return true;
  }
  // Must follow SecurityDisk, since it places slot 2 behind the end of slot 1. It raises the LUN
  // count to 2 and makes slot 2 the second LUN, leaving slot 1 unlisted.
  bool ThirdSlot(uint8_t type) {
    d.lunCount = 2;
    d.lunSlot[1] = 2;
    d.slotType[2] = type;
    SetBit(d.flags, 2, Wp(kLunThird));
    if (!Size(kLunThird, &d.slotSize[2])) return false;
    if (!Aligned(d.SlotEnd(1), &d.slotStart[2])) return false;
    d.slotWord[2] = w;
    return true;
  }
  // Must follow NormalDisk, because the new start is counted from the end of slot 0. It also
  // replaces the LUN count of 1 set there.
  bool SecondDisk() {
    d.lunCount = 2;
    d.lunSlot[1] = 1;
    d.slotType[1] = T(1);
    SetBit(d.flags, 1, Wp(kLunThird));
    if (!Size(kLunThird, &d.slotSize[1])) return false;
    const auto pad = Align(zones, 0);
    if (!pad) return Fail("no alignment for sector 0");
    if (!Start(d.SlotEnd(0) + *pad, &d.slotStart[1])) return false;
    d.slotWord[1] = w;
    return true;
  }
  bool Cdrom() {
    d.lunCount = 1;
    d.lunSlot[0] = 0;
    SetBit(d.flags, 0, true);
    d.slotType[0] = kCdromSlotType;
    if (!Size(kLunThird, &d.slotSize[0])) return false;
    d.slotStart[0] = 0;
    d.slotWord[0] = w;
    return true;
  }
  bool Start(uint64_t v, uint32_t* out) {
    if (v > 0xFFFFFFFFull) return Fail("slot start past 32 bits");
    *out = static_cast<uint32_t>(v);
    return true;
  }
};

}  // namespace

// Indexes outside 1 to 3, 0 included, give an empty name, which NormalDisk passes on unchanged.
std::u16string FsNameByIndex(uint32_t index) {
  switch (index) {
    case 1: return u"FAT32";
    case 2: return u"ExFat";
    case 3: return u"NTFS";
    default: return u"";
  }
}

std::string DriveDigestText(std::u16string_view password) {
  Md5Context context{};
  std::array<char16_t, kPasswordDigestChars + 1> out{};
  MakePasswordDigest(context, password, out);
  std::string text;
  // Copies exactly kPasswordDigestChars characters, so the extra last element of out never enters
  // the text. Each is narrowed to one byte.
  for (std::size_t i = 0; i < kPasswordDigestChars; ++i) text.push_back(static_cast<char>(out[i]));
  return text;
}

std::optional<std::array<uint8_t, kCdromTableBytes>> MakeCdromTable(uint64_t cdSectors) {
  if (cdSectors == 0 || cdSectors > 0xFFFFFFFFull) return std::nullopt;
  // CD addresses in minutes, seconds and frames begin 150 frames (two seconds) before sector 0, at
  // 75 frames a second. For 1000 sectors that makes 1150 frames: 0 minutes, 15 seconds, 25 frames.
  const uint64_t frames = cdSectors + 150;
  const uint64_t minutes = frames / (75 * 60);
  // The BCD minute field holds two digits, so the longest CD accepted is 449849 sectors, which is
  // 99:59:74.
  if (minutes > 99) return std::nullopt;
  const auto m = static_cast<uint32_t>(minutes);
  const auto sec = static_cast<uint32_t>(frames / 75 % 60);
  const auto f = static_cast<uint32_t>(frames % 75);
  auto t = kCdromTemplate;
  PutBe32(&t[0x82], static_cast<uint32_t>(cdSectors));
  // The same address is stored twice, first in BCD and then in plain binary: 15 seconds is 0x15
  // here and 0x0F at 0xC9.
  t[0xA3] = Bcd(m);
  t[0xA4] = Bcd(sec);
  t[0xA5] = Bcd(f);
  t[0xC8] = static_cast<uint8_t>(m);
  t[0xC9] = static_cast<uint8_t>(sec);
  t[0xCA] = static_cast<uint8_t>(f);
  return t;
}

// Names the slots that BuildPartitionDescriptor checks for size and end. It must match what the
// Builder methods fill: a slot left out here would escape the flash check, and a type without an
// entry is refused as unknown.
std::optional<std::array<bool, 4>> SlotsOfType(uint32_t type) {
  switch (type) {
    case kLayoutNormal:
    case kLayoutCdrom: return std::array<bool, 4>{true, false, false, false};
    case kLayoutSecurity:
    case kLayoutCdromDisk:
    case kLayoutTwoDisks: return std::array<bool, 4>{true, true, false, false};
    case kLayoutSecurityDisk:
    case kLayoutSecurityCdrom: return std::array<bool, 4>{true, true, true, false};
    default: return std::nullopt;
  }
}

int BuildPartitionDescriptor(const PartitionZoneInfo& zones, const SettingsRecord& s, ParamBlock& block,
                             uint16_t controllerWord, std::string* why) {
  Builder b{zones, s, controllerWord, PartitionDescriptor::FromBlock(block), {}};
  // Offsets 0-47 start cleared; flags, the LUN count and the rest keep what the drive holds.
  PartitionDescriptor& d = b.d;
  d.slotSize = d.slotStart = {};
  d.slotWord = {};
  d.slotType = d.lunSlot = {};
  // Looked up before any method runs, so an unknown type fails with a message and skips the
  // switch.
  const auto slots = SlotsOfType(s.partitionType);
  bool ok = slots.has_value();
  if (!ok) b.Fail("partition type " + std::to_string(s.partitionType) + " unknown");
  int cdSlot = -1;
  if (ok) {
    switch (s.partitionType) {
      case kLayoutNormal: ok = b.NormalDisk(); break;
      case kLayoutSecurity: ok = b.SecurityDisk(); break;
      case kLayoutCdromDisk: ok = b.CdromDisk(); cdSlot = 0; break;
      // The && order is needed: the third slot is placed from the end of the second, and is not
      // tried when the first two failed.
      case kLayoutSecurityDisk: ok = b.SecurityDisk() && b.ThirdSlot(b.T(2)); break;
      case kLayoutSecurityCdrom: ok = b.SecurityDisk() && b.ThirdSlot(kCdromSlotType); cdSlot = 2; break;
      case kLayoutCdrom: ok = b.Cdrom(); cdSlot = 0; break;
      case kLayoutTwoDisks: ok = b.NormalDisk() && b.SecondDisk(); break;
      default: ok = false;
    }
  }
  // Nothing may reach past the flash.
  for (int k = 0; ok && k < 4; ++k) {
    // Unused slots were cleared above and keep size 0, so testing them would fail every layout
    // with fewer than four slots.
    if (!(*slots)[k]) continue;
    if (d.slotSize[k] == 0) ok = b.Fail("slot " + std::to_string(k) + " has no size");
    else if (d.SlotEnd(k) > zones.sectorLimit)
      ok = b.Fail("slot " + std::to_string(k) + " ends at sector " + std::to_string(d.SlotEnd(k)) +
                  ", past the flash's " + std::to_string(zones.sectorLimit));
  }
  if (ok && cdSlot >= 0) {
    const std::string path = FieldTextUtf8(s.lun[kLunThird].imagePath);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ok = b.Fail("CD-ROM image \"" + path + "\" cannot be read");
    } else {
      // Rounded up to whole 2048-byte CD sectors, each four sectors of the slot: an image of 5000
      // bytes gives 3, which needs 12. An empty file gives 0, passes the size test and is refused
      // because MakeCdromTable returns nothing.
      const uint64_t n = (static_cast<uint64_t>(st.st_size) + 2047) / 2048;
      const auto table = MakeCdromTable(n);
      const auto at = block.CdromTableStart();
      if (n * 4 > d.slotSize[cdSlot]) ok = b.Fail("CD-ROM image is larger than its slot");
      else if (!table) ok = b.Fail("CD-ROM image is empty or too long for a CD's MSF");
      else if (!at) ok = b.Fail("CD-ROM table offset out of range");
      else {
        // The last step that depends on a check: nothing after it can fail, so the table and the
        // descriptor enter the block together or not at all.
        std::memcpy(&block.bytes[*at], table->data(), table->size());
        block.bytes[20] = static_cast<uint8_t>(kCdromTableBytes & 0xFF);
      }
    }
  }
  if (!ok) {
    if (why) *why = b.why;
    return -1;
  }
  d.StoreInto(block);
  return 0;
}

// out is read as well as written: fields not set below keep the values it came with, and it is
// replaced only when every check has passed.
int BuildBastionDescriptor(const PartitionZoneInfo& zones, uint64_t totalSectors, uint32_t privateMb,
                           PartitionDescriptor* out, std::string* why) {
  const auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return -1;
  };
  const uint64_t priv = uint64_t{privateMb} * 2048;
  if (priv == 0) return fail("the private disk has no size");
  // Also keeps the subtraction below from wrapping. With 8000000 sectors and 100 MB private, priv
  // is 204800 and the public disk gets 7795200.
  if (priv >= totalSectors) return fail("the private disk is not smaller than the drive");
  const uint64_t p = totalSectors - priv;
  if (p > zones.sectorLimit || priv > 0xFFFFFFFFull) return fail("the public disk is larger than the flash");
  const auto pub = static_cast<uint32_t>(p);
  // Both areas are formatted FAT32, which the formatter makes from 64 MiB on.
  constexpr uint64_t kMinFat32Sectors = 0x20000;
  const uint32_t dataStart = GetFat32DataStart(pub);
  if (dataStart == 0 || p < kMinFat32Sectors) return fail("the public disk is too small for FAT32");
  // The limit is 131072 sectors, so a private disk of 64 MB just passes and one of 63 MB, at
  // 129024 sectors, is refused.
  if (priv < kMinFat32Sectors) return fail("the private disk is too small for FAT32");
  PartitionDescriptor d = *out;
  d.lunCount = 1;
  d.lunSlot[0] = 0;
  d.lunSlot[3] = 3;
  d.slotType[0] = d.slotType[3] = PartitionDescriptor::kDiskType;
  d.slotSize[0] = pub;
  uint32_t s0 = GetFormatReservedSectors(u"FAT32", pub, zones.zoneUnit[0], zones.zoneDivisor[0]);
  // A reserve that would push the public disk past the flash is dropped; at start 0 the disk fits,
  // as p was checked against the limit above.
  if (uint64_t{s0} + p > zones.sectorLimit) s0 = 0;
  d.slotStart[0] = s0;
  const uint8_t divisor = zones.zoneDivisor[0];
  // Tested here because the next step takes a remainder by it.
  if (divisor == 0) return fail("zone 0 has no divisor");
  d.slotWord[0] = static_cast<uint16_t>(static_cast<uint32_t>(dataStart - s0) % divisor);
  d.slotSize[3] = static_cast<uint32_t>(priv);
  const uint64_t e = uint64_t{s0} + p;
  // Aligned from the public disk's real end, reserve included, so the two areas cannot overlap.
  const auto pad = Align(zones, e);
  if (!pad) return fail("no alignment behind the public disk");
  if (e + *pad > 0xFFFFFFFFull) return fail("the private disk starts past 32 bits");
  d.slotStart[3] = static_cast<uint32_t>(e + *pad);
  // The private slot takes the public slot's word; it is not computed from its own start.
  d.slotWord[3] = d.slotWord[0];
  // Tested last because the reserve and the padding add to the two sizes, so disks that together
  // equal totalSectors can still end past the flash.
  if (d.SlotEnd(3) > zones.sectorLimit) return fail("the private disk ends past the flash");
  *out = d;
  return 0;
}

}  // namespace kestrum
