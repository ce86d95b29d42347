// The seven partition layouts, the CD-ROM table and the Bastion layout, from worked examples,
// and the inputs each builder refuses before anything could be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fs/format/own_formatter.h"
#include "settings/settings.h"
#include "worker/protocol/param_block.h"
#include "worker/items/partition_layout.h"

namespace kestrum {
namespace {

using vendor::GetBe32;

// Counted in 512-byte sectors, so it equals 16384 MB * 2048. A disk of exactly 16384 MB still does
// not fit, because its first sector is not 0.
constexpr uint32_t kFlash = 33554432;   // 16 GiB

// One zone whose unit of 64 and divisor of 8 give an alignment step of 8 sectors. The expected
// starts below rest on that step. Tests lower or raise only the limit to move the end of the
// flash.
PartitionZoneInfo Zones(uint32_t limit = kFlash) {
  PartitionZoneInfo z;
  z.zoneCount = 1;
  z.sectorLimit = limit;
  z.zoneUnit[0] = 64;
  z.zoneDivisor[0] = 8;
  return z;
}

// A block as a drive holds it: the CD-ROM table at 0x254, some flags bits of the controller's own.
ParamBlock DriveBlock() {
  ParamBlock b;
  b.SetWord(ParamBlock::kCdromTableOffset, 0x0254);
  // The cast wraps: byte 30 becomes 0xFE and byte 64 becomes 0x20. A builder that leaves old
  // layout bytes in place would therefore show up in the checks for zero.
  for (std::size_t i = 30; i < 78; ++i) b.bytes[i] = static_cast<uint8_t>(0xE0 + i);   // stale layout
  b.bytes[ParamBlock::kFlagsOffset] = 0xA0;
  // Has to follow the loop, which also writes bytes 62 and 63.
  b.SetWord(62, 0x5A17);   // the controller word sits in slotWord[0]
  return b;
}

// An image file of a given size that lives as long as the object. The process id and a counter
// shared by all instances keep names apart, and O_EXCL makes a clash fail the test instead of
// reusing a file.
class TempFile {
 public:
  explicit TempFile(uint64_t bytes, const char* ext = ".iso") {
    path_ = (std::filesystem::temp_directory_path() / ("kestrum-cd-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(counter_++) + ext)).string();
    const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    // Sets the length without writing data, so the 4700 MB image used below need not take up that
    // much disk.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Sizes are in MB by settings position: L0 is the normal disk, L1 the security area and L2 the
// second or third disk. The modes are zeroed so that a test sees only the protection and MBR
// settings it makes itself.
SettingsRecord Layout(uint32_t type, uint32_t l0Mb, uint32_t l1Mb, uint32_t l2Mb) {
  SettingsRecord s = MakeFreshRecord();
  s.partitionType = type;
  s.lun[0].capacityMb = l0Mb;
  s.lun[1].capacityMb = l1Mb;
  s.lun[2].capacityMb = l2Mb;
  for (auto& l : s.lun) {
    l.mbrMode = 0;
    l.writeProtect = 0;
    l.fileSystem = 0;
  }
  return s;
}

PartitionDescriptor Build(const SettingsRecord& s, ParamBlock& b, std::string* why = nullptr,
                          const PartitionZoneInfo& z = Zones()) {
  std::string w;
  // The controller word is read from the block before the builder runs, since the builder rewrites
  // those same bytes. This is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(BuildPartitionDescriptor(z, s, b, b.Word(62), &w), 0) << w;
  if (why) *why = w;
  // Parsed back from the block, so the tests check what was stored there.
  return PartitionDescriptor::FromBlock(b);
}

TEST(PartitionLayout, NormalDiskOf4000Mb) {
  SettingsRecord s = Layout(kLayoutNormal, 4000, 0, 0);
  s.lun[0].writeProtect = 1;
  ParamBlock b = DriveBlock();
  const PartitionDescriptor d = Build(s, b);
  EXPECT_EQ(d.slotSize[0], 8192000u);
  EXPECT_EQ(d.lunCount, 1);
  EXPECT_EQ(d.slotStart[0], GetFormatReservedSectors(u"", 8192000, 64, 8));
  EXPECT_NE(d.slotStart[0], 0u);
  EXPECT_EQ(d.slotWord[0], 0x5A17);
  EXPECT_EQ(d.slotType[0], 8);
  EXPECT_EQ(d.flags, 0xA2);   // bit 1: L0 protected; the high bits as the drive had them
  // Stored big-endian at bytes 30-79, the rest of offsets 0-47 cleared.
  EXPECT_EQ(GetBe32(&b.bytes[30]), 8192000u);
  // Four sizes of 4 bytes fill 30-45, four starts fill 46-61, and the 2-byte slot words begin at
  // 62. Bytes 64-69 checked below are thus the words of the three unused slots.
  EXPECT_EQ(GetBe32(&b.bytes[46]), d.slotStart[0]);
  EXPECT_EQ(GetBe32(&b.bytes[34]), 0u);
  EXPECT_EQ(b.bytes[79], 1);
  for (std::size_t i = 64; i < 70; ++i) EXPECT_EQ(b.bytes[i], 0) << i;
}

TEST(PartitionLayout, EveryTypeFromItsFormulas) {
  // 100 MB security area, 4000 MB normal disk, 500 MB third disk; one zone of unit 64 / 8 (u = 8).
  TempFile iso(300ull << 20);
  struct Case {
    uint32_t type;
    std::array<uint32_t, 4> size, start;
    // kind is indexed by slot, lunSlot by LUN. In type 3, {0, 2} with two LUNs puts LUN 1 on slot
    // 2, so the normal disk in slot 1 is not a LUN of its own.
    std::array<uint8_t, 4> kind, lunSlot;
    uint8_t luns, flagsLow;
  };
  const uint32_t sec = 204800, nor = 8192000, third = 1024000;
  const uint32_t typeZeroStart = GetFormatReservedSectors(u"", nor, 64, 8);
  // Moves x forward in steps of 8 until x / 8 leaves remainder 7 modulo 8; an x already there
  // stays. A security area from sector 1 ends at 204801: 204801 / 8 = 25600, remainder 0, so 7
  // steps add 56 and give 204857.
  const auto align = [](uint64_t x) { return static_cast<uint32_t>(x + (8 - (x / 8) % 8 - 1) * 8); };
  const std::vector<Case> cases{
      {0, {nor, 0, 0, 0}, {typeZeroStart, 0, 0, 0}, {8, 0, 0, 0}, {0, 0, 0, 0}, 1, 0},
      {1, {sec, nor, 0, 0}, {1, 204857, 0, 0}, {8, 8, 0, 0}, {0, 0, 0, 0}, 1, 1},
      {2, {third, nor, 0, 0}, {0, third + 56, 0, 0}, {0x58, 8, 0, 0}, {0, 1, 0, 0}, 2, 0},
      {3, {sec, nor, third, 0}, {1, 204857, align(204857ull + nor), 0}, {8, 8, 8, 0}, {0, 2, 0, 0}, 2, 1},
      {4, {sec, nor, third, 0}, {1, 204857, align(204857ull + nor), 0}, {8, 8, 0x58, 0}, {0, 2, 0, 0}, 2, 1},
      {5, {third, 0, 0, 0}, {0, 0, 0, 0}, {0x58, 0, 0, 0}, {0, 0, 0, 0}, 1, 1},
      {6, {nor, third, 0, 0}, {typeZeroStart, typeZeroStart + nor + 56, 0, 0}, {8, 8, 0, 0}, {0, 1, 0, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    SettingsRecord s = Layout(c.type, 4000, 100, 500);
    // Set for every type, so the types without a CD-ROM slot also prove that they ignore the path
    // and leave the table alone.
    SetFieldTextUtf8(s.lun[2].imagePath, iso.Path());
    ParamBlock b = DriveBlock();
    const PartitionDescriptor d = Build(s, b);
    EXPECT_EQ(d.slotSize, c.size) << "type " << c.type;
    EXPECT_EQ(d.slotStart, c.start) << "type " << c.type;
    EXPECT_EQ(d.slotType, c.kind) << "type " << c.type;
    EXPECT_EQ(d.lunSlot, c.lunSlot) << "type " << c.type;
    EXPECT_EQ(d.lunCount, c.luns) << "type " << c.type;
    EXPECT_EQ(d.flags & 0x07, c.flagsLow) << "type " << c.type;
    EXPECT_EQ(d.flags & 0xF0, 0xA0) << "type " << c.type;
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(d.slotWord[k], c.size[k] ? 0x5A17 : 0) << "type " << c.type << " slot " << k;
    // These are the types with a slot of kind 0x58.
    const bool cd = c.type == 2 || c.type == 4 || c.type == 5;
    EXPECT_EQ(b.bytes[20], cd ? 0x22 : 0) << "type " << c.type;
    // The count is in 2048-byte CD sectors: 300 MB / 2048 = 153600.
    EXPECT_EQ(GetBe32(&b.bytes[0x254 + 0x82]), cd ? 153600u : 0u) << "type " << c.type;
  }
}

TEST(PartitionLayout, ProtectionAndMbrModeBitsByPosition) {
  struct Case {
    uint32_t type;
    // Both arrays follow the settings order L0, L1, L2, while kind below follows the slots. MBR
    // mode 2 gives kind 0 and mode 0 gives kind 8, but an unused slot is 0 too, and a CD-ROM slot
    // is 0x58.
    std::array<uint32_t, 3> wp, mbr;
    // Bit 0 comes with the type; protection adds the others. Type 1 with L0 protected gives 0b011,
    // type 3 with L2 protected 0b101. In type 6, L2 sets bit 1 and L0 sets nothing.
    uint8_t flagsLow;
    std::array<uint8_t, 3> kind;
  };
  TempFile iso(1 << 20);
  // Slot types follow the setting at the slot's position (in type 6 the second disk in slot 1
  // takes L1's MBR mode); protection bits as each builder sets them.
  for (const Case& c : std::vector<Case>{
           {0, {1, 0, 0}, {2, 0, 0}, 0b010, {0, 0, 0}},
           {1, {1, 0, 0}, {0, 2, 0}, 0b011, {8, 0, 0}},
           {2, {1, 0, 0}, {0, 2, 0}, 0b001, {0x58, 0, 0}},
           {3, {0, 0, 1}, {0, 0, 2}, 0b101, {8, 8, 0}},
           {6, {0, 0, 1}, {0, 2, 2}, 0b010, {8, 0, 0}},
           {6, {1, 0, 0}, {0, 0, 2}, 0b000, {8, 8, 0}},
       }) {
    SettingsRecord s = Layout(c.type, 1000, 100, 200);
    SetFieldTextUtf8(s.lun[2].imagePath, iso.Path());
    for (int i = 0; i < 3; ++i) {
      s.lun[i].writeProtect = c.wp[i];
      s.lun[i].mbrMode = c.mbr[i];
    }
    ParamBlock b = DriveBlock();
    // Cleared so that the whole flags byte can be compared, not just its low bits.
    b.bytes[ParamBlock::kFlagsOffset] = 0;
    const PartitionDescriptor d = Build(s, b);
    EXPECT_EQ(d.flags, c.flagsLow) << "type " << c.type;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d.slotType[k], c.kind[k]) << "type " << c.type << " slot " << k;
  }
}

TEST(CdromTable, SectorCountAndLeadOutMsf) {
  const auto t = MakeCdromTable(153600);   // 300 MB
  ASSERT_TRUE(t);
  EXPECT_EQ(GetBe32(&(*t)[0x82]), 153600u);
  // The lead-out is 153600 + 150 = 153750 frames; at 75 a second that is 2050 seconds, or
  // 34:10:00. Here it is stored as BCD, and from 0xC8 as plain binary.
  EXPECT_EQ((*t)[0xA3], 0x34);
  EXPECT_EQ((*t)[0xA4], 0x10);
  EXPECT_EQ((*t)[0xA5], 0x00);
  EXPECT_EQ((*t)[0xC8], 34);
  EXPECT_EQ((*t)[0xC9], 10);
  EXPECT_EQ((*t)[0xCA], 0);
  // The template around the patches.
  EXPECT_EQ((*t)[0x00], 0x00);
  EXPECT_EQ((*t)[0x01], 0x12);
  EXPECT_EQ((*t)[0x80], 0xAA);
  EXPECT_EQ((*t)[0x121], 0x00);
  EXPECT_EQ((*t)[0x11C], 0x07);
  // One sector: 151 frames = 0:02:01.
  const auto one = MakeCdromTable(1);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0xA4], 0x02);
  EXPECT_EQ((*one)[0xA5], 0x01);
  // 99:59:74 is the last lead-out that fits; one frame more is refused, never wrapped.
  const uint64_t last = (99ull * 60 + 59) * 75 + 74 - 150;
  const auto edge = MakeCdromTable(last);
  ASSERT_TRUE(edge);
  EXPECT_EQ((*edge)[0xA3], 0x99);
  EXPECT_EQ((*edge)[0xA5], 0x74);
  EXPECT_FALSE(MakeCdromTable(last + 1));
  EXPECT_FALSE(MakeCdromTable(0));
}

TEST(PartitionLayout, BadInputIsRefused) {
  TempFile iso650(650ull << 20), dvd(4700ull << 20), empty(0);
  struct Case {
    const char* what;
    SettingsRecord s;
    PartitionZoneInfo z;
    const char* reason;
  };
  auto with = [](SettingsRecord s, auto f) {
    f(s);
    return s;
  };
  // Sizes are chosen so that the named reason is the one met. The second and third disks bring
  // their totals to 16400 MB against 16384, and 0x200000 MB * 2048 is exactly 2^32, one more than
  // a 32-bit sector count holds.
  const std::vector<Case> cases{
      {"a 650 MB ISO on a 600 MB CD-ROM slot",
       with(Layout(5, 0, 0, 600), [&](SettingsRecord& s) { SetFieldTextUtf8(s.lun[2].imagePath, iso650.Path()); }),
       Zones(), "larger than its slot"},
      {"a DVD-sized ISO", with(Layout(5, 0, 0, 8000), [&](SettingsRecord& s) {
         // 4700 MB is 2406400 CD sectors, far over the 449849 that fit. The 8000 MB slot is larger
         // than the file, so the slot size is not what refuses it.
         SetFieldTextUtf8(s.lun[2].imagePath, dvd.Path());
       }), Zones(), "MSF"},
      {"an empty ISO", with(Layout(2, 100, 0, 100), [&](SettingsRecord& s) {
         SetFieldTextUtf8(s.lun[2].imagePath, empty.Path());
       }), Zones(), "empty"},
      {"a missing ISO", with(Layout(5, 0, 0, 100), [](SettingsRecord& s) {
         SetFieldTextUtf8(s.lun[2].imagePath, "/nonexistent/cd.iso");
       }), Zones(), "cannot be read"},
      {"a normal disk larger than the flash", Layout(0, 16384, 0, 0), Zones(), "past the flash"},
      {"a second disk that ends past the flash", Layout(6, 8000, 0, 8400), Zones(), "past the flash"},
      {"a third disk that ends past the flash", Layout(3, 8000, 100, 8300), Zones(), "past the flash"},
      {"a zero-size normal disk", Layout(0, 0, 0, 0), Zones(), "no size"},
      {"a zero-size security area", Layout(1, 100, 0, 0), Zones(), "no size"},
      {"a zero-size second disk", Layout(6, 100, 0, 0), Zones(), "no size"},
      {"a zone without a divisor", Layout(1, 100, 100, 0), [] {
         PartitionZoneInfo z = Zones();
         // The alignment step is the unit divided by this value, so zero leaves no step to
         // compute.
         z.zoneDivisor[0] = 0;
         return z;
       }(), "alignment"},
      {"an unknown type", Layout(7, 100, 0, 0), Zones(), "unknown"},
      {"a size past 32 bits", Layout(0, 0x200000, 0, 0), Zones(0xFFFFFFFF), "too large"},
  };
  for (const Case& c : cases) {
    ParamBlock b = DriveBlock();
    const ParamBlock before = b;
    std::string why;
    EXPECT_EQ(BuildPartitionDescriptor(c.z, c.s, b, 0x5A17, &why), -1) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    // A refusal must leave the stored descriptor as it was, stale bytes included.
    EXPECT_EQ(PartitionDescriptor::FromBlock(b).Bytes(), PartitionDescriptor::FromBlock(before).Bytes()) << c.what;
  }
}

TEST(BastionLayout, SixteenThousandMbWithOneThousandPrivate) {
  const PartitionZoneInfo z = Zones();
  PartitionDescriptor d;
  // The descriptor is both input and output: flags and tail are filled in beforehand to show that
  // the builder keeps them.
  d.flags = 0x40;
  d.tail = {1, 2};
  std::string why;
  ASSERT_EQ(BuildBastionDescriptor(z, 16000ull * 2048, 1000, &d, &why), 0) << why;
  // The public area gets what the private one leaves: 15000 MB * 2048. It goes in slot 0 and the
  // private area in slot 3, which the single LUN does not reach.
  EXPECT_EQ(d.slotSize[0], 30720000u);
  EXPECT_EQ(d.slotSize[3], 2048000u);
  const uint32_t s0 = GetFormatReservedSectors(u"FAT32", 30720000, 64, 8);
  EXPECT_EQ(d.slotStart[0], s0);
  const uint64_t e = s0 + 30720000ull;
  EXPECT_EQ(d.slotStart[3], e + (8 - (e / 8) % 8 - 1) * 8);
  EXPECT_EQ(d.slotStart[3] % 64, 56u);
  // Unlike the partition layouts, which store the controller's word, this one is computed from
  // where the FAT32 data begins, modulo the step of 8. Slot 3 takes the same value.
  EXPECT_EQ(d.slotWord[0], (GetFat32DataStart(30720000) - s0) % 8);
  EXPECT_EQ(d.slotWord[3], d.slotWord[0]);
  EXPECT_EQ(d.lunCount, 1);
  EXPECT_EQ(d.lunSlot[3], 3);
  EXPECT_EQ(d.slotType[0], 8);
  EXPECT_EQ(d.slotType[3], 8);
  EXPECT_EQ(d.flags, 0x40);   // kept as read
  EXPECT_EQ(d.tail[1], 2);
}

TEST(BastionLayout, RefusesWhatCannotFit) {
  struct Case {
    uint64_t total;
    uint32_t privateMb, limit;
    const char* reason;
  };
  // 15990 MB private leaves 10 MB public. The last two rows differ in the limit: 30000000 is below
  // the total of 32768000 sectors, while a limit equal to the total fails only because the
  // reserved start and the alignment push the private end past it.
  for (const Case& c : std::vector<Case>{
           {16000ull * 2048, 0, kFlash, "no size"},
           {16000ull * 2048, 16000, kFlash, "not smaller"},
           {16000ull * 2048, 17000, kFlash, "not smaller"},
           {16000ull * 2048, 15990, kFlash, "public disk is too small"},
           {16000ull * 2048, 63, kFlash, "private disk is too small"},
           {16000ull * 2048, 1000, 30000000, "larger than the flash"},
           {16000ull * 2048, 1000, 16000 * 2048, "past the flash"},
       }) {
    PartitionDescriptor d;
    std::string why;
    EXPECT_EQ(BuildBastionDescriptor(Zones(c.limit), c.total, c.privateMb, &d, &why), -1) << c.reason;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // Nothing may be filled in before a refusal, not even the sizes.
    EXPECT_EQ(d, PartitionDescriptor{});
  }
}

}  // namespace
}  // namespace kestrum
