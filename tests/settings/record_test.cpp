/*
 * Pins the byte layout of SettingsRecord and the behaviour of the helpers that fill and read its
 * text fields. The hand-written table kFields is held against the compiler's layout in two passes,
 * offsets first and coverage second, so a member that moves or grows is noticed. Further tests
 * compare raw bytes, seen through Bytes, with exact expected values. The text tests put a
 * different character in the neighbouring field, so a read past the end shows in the result. Each
 * test builds its own record, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/md5.h"
#include "settings/settings.h"

namespace kestrum {
namespace {

// A view into r, not a copy: it is valid only while r lives, and later writes to r show through
// it.
const uint8_t* Bytes(const SettingsRecord& r) { return reinterpret_cast<const uint8_t*>(&r); }

// The file format's table: where each field sits and how many bytes it takes. Reserved areas are
// listed too, so the table must cover all 9608 bytes exactly once.
struct FieldLayout {
  const char* name;
  std::size_t offset;
  std::size_t size;
  // Gives the member's real address inside the record passed in, independent of the offset written
  // in the table.
  void* (*locate)(SettingsRecord&);
};

// The lambda captures nothing, so it converts to the plain function pointer in FieldLayout. Taking
// the address of r.member lets an entry name a nested member such as bins[0].color, and #member
// keeps that same text for failure messages.
#define FIELD(member, off, sz) {#member, off, sz, [](SettingsRecord& r) -> void* { return &r.member; }}

// The three LUN blocks are 1204 bytes apart: the last member starts at base + 1200 and takes 4, so
// 3808 leads to 5012, 6216 and then 7420, where privateDiskMb begins.
const FieldLayout kFields[] = {
    FIELD(tag, 0, 4),
    FIELD(linkedCfgPath, 4, 520),
    FIELD(adminPasswordHash, 524, 66),
    FIELD(capUnitGb, 590, 1),
    FIELD(reserved591, 591, 1),
    FIELD(registerUsbFlags, 592, 4),
    FIELD(usbFlagsVid, 596, 2),
    FIELD(usbFlagsPid, 598, 2),
    FIELD(commandTimeoutSec, 600, 4),
    FIELD(itemEnabled, 604, 80),
    FIELD(testOrder, 684, 80),
    FIELD(fatFormat, 764, 4),
    FIELD(sysVer, 768, 4),
    FIELD(copySourcePath, 772, 520),
    FIELD(verifySourcePath, 1292, 520),
    FIELD(volumeLabel, 1812, 128),
    FIELD(h2CapacityMb, 1940, 4),
    FIELD(stopIfFail, 1944, 4),
    FIELD(newVid, 1948, 2),
    FIELD(newPid, 1950, 2),
    FIELD(writeProtect, 1952, 4),
    FIELD(writeImageVerify, 1956, 4),
    FIELD(scsiVendor, 1960, 18),
    FIELD(scsiProduct, 1978, 34),
    FIELD(usbVendor, 2012, 66),
    FIELD(usbProduct, 2078, 130),
    FIELD(authorizationCode, 2208, 32),
    FIELD(bcdText, 2240, 5),
    FIELD(reserved2245, 2245, 1),
    FIELD(fwVersion, 2246, 40),
    FIELD(ledFreqIndex, 2286, 1),
    FIELD(reserved2287, 2287, 1),
    FIELD(snMode, 2288, 4),
    FIELD(snCharset, 2292, 4),
    FIELD(snHeader, 2296, 98),
    FIELD(snValue, 2394, 98),
    FIELD(listFont.lfHeight, 2492, 4),
    FIELD(listFont.lfWidth, 2496, 4),
    FIELD(listFont.lfEscapement, 2500, 4),
    FIELD(listFont.lfOrientation, 2504, 4),
    FIELD(listFont.lfWeight, 2508, 4),
    FIELD(listFont.lfItalic, 2512, 1),
    FIELD(listFont.lfUnderline, 2513, 1),
    FIELD(listFont.lfStrikeOut, 2514, 1),
    FIELD(listFont.lfCharSet, 2515, 1),
    FIELD(listFont.lfOutPrecision, 2516, 1),
    FIELD(listFont.lfClipPrecision, 2517, 1),
    FIELD(listFont.lfQuality, 2518, 1),
    FIELD(listFont.lfPitchAndFamily, 2519, 1),
    FIELD(listFont.lfFaceName, 2520, 64),
    FIELD(cmdType, 2584, 4),
    FIELD(h5DataLengthSectors, 2588, 4),
    FIELD(writeImagePath, 2592, 520),
    FIELD(reserved3112, 3112, 8),
    FIELD(capTotalMin, 3120, 8),
    FIELD(capTotalMax, 3128, 8),
    FIELD(capUsed, 3136, 8),
    FIELD(capTotalUnit, 3144, 1),
    FIELD(capUsedUnit, 3145, 1),
    FIELD(reserved3146, 3146, 2),
    FIELD(h5InitData, 3148, 4),
    FIELD(h5VerifyOnly, 3152, 4),
    FIELD(partTotalCapacityMb, 3156, 4),
    FIELD(binColorMode, 3160, 4),
    FIELD(bins[0].minCapacityMb, 3164, 4),
    FIELD(bins[0].color, 3168, 4),
    FIELD(bins[1].minCapacityMb, 3172, 4),
    FIELD(bins[1].color, 3176, 4),
    FIELD(bins[79].minCapacityMb, 3796, 4),
    FIELD(bins[79].color, 3800, 4),
    FIELD(partitionType, 3804, 4),
#define LUN(i, base)                                   \
  FIELD(lun[i].capacityMb, base + 0, 4),               \
      FIELD(lun[i].contentMode, base + 4, 4),          \
      FIELD(lun[i].writeProtect, base + 8, 4),         \
      FIELD(lun[i].volumeLabel, base + 12, 64),        \
      FIELD(lun[i].fileSystem, base + 76, 4),          \
      FIELD(lun[i].imagePath, base + 80, 520),         \
      FIELD(lun[i].copyFolder, base + 600, 520),       \
      FIELD(lun[i].initialPassword, base + 1120, 64),  \
      FIELD(lun[i].reserved1184, base + 1184, 4),      \
      FIELD(lun[i].mbrMode, base + 1188, 4),           \
      FIELD(lun[i].copyFiles, base + 1192, 4),         \
      FIELD(lun[i].verifyImage, base + 1196, 4),       \
      FIELD(lun[i].verifyCopiedFiles, base + 1200, 4)
    LUN(0, 3808),
    LUN(1, 5012),
    LUN(2, 6216),
#undef LUN
    FIELD(privateDiskMb, 7420, 4),
    FIELD(uiShowId, 7424, 4),
    FIELD(runMode, 7428, 1),
    FIELD(reserved7429, 7429, 3),
    FIELD(factoryDriver, 7432, 4),
    FIELD(autoControlMode, 7436, 4),
    FIELD(link.comPortName, 7440, 16),
    FIELD(link.baudRate, 7456, 4),
    FIELD(link.parity, 7460, 1),
    FIELD(link.dataBits, 7461, 1),
    FIELD(link.stopBits, 7462, 1),
    FIELD(link.reserved23, 7463, 1),
    FIELD(link.serverIp, 7464, 520),
    FIELD(link.tcpPort, 7984, 4),
    FIELD(link.fromScript, 7988, 4),
    FIELD(link.initTimeoutSec, 7992, 4),
    FIELD(link.scriptFile, 7996, 520),
    FIELD(snListRow, 8516, 4),
    FIELD(snListTextOffset, 8520, 4),
    FIELD(snFromFile, 8524, 4),
    FIELD(snListPath, 8528, 520),
    FIELD(snListExt, 9048, 16),
    FIELD(retryAcParam, 9064, 4),
    FIELD(retryStartSector, 9068, 4),
    FIELD(retryAssignReg, 9072, 520),
    FIELD(retryErrorFileIndex, 9592, 4),
    FIELD(h2FormatAfter, 9596, 4),
    FIELD(h5Length, 9600, 4),
    FIELD(h5CapMb, 9604, 4),
};
#undef FIELD

// Fills one member through its real address and expects the change exactly at the table's offset.
// The table's size drives both the write and the check, so this test pins offsets; a wrong size
// leaves a gap or an overlap in the coverage test that follows.
TEST(SettingsRecordLayout, EveryFieldSitsAtItsOffsetAndTouchesNoOtherByte) {
  for (const FieldLayout& f : kFields) {
    SettingsRecord r;
    std::memset(&r, 0, sizeof r);
    std::memset(f.locate(r), 0xA5, f.size);
    const uint8_t* b = Bytes(r);
    for (std::size_t i = 0; i < sizeof r; ++i) {
      // The range is half-open: for tag, offset 0 and size 4, bytes 0 to 3 must be 0xA5 and byte 4
      // must still be 0.
      const bool inside = i >= f.offset && i < f.offset + f.size;
      ASSERT_EQ(b[i], inside ? 0xA5 : 0x00) << f.name << " at byte " << i;
    }
  }
}

TEST(SettingsRecordLayout, NamedFieldsCoverTheWholeRecordWithoutHiddenPadding) {
  EXPECT_EQ(sizeof(SettingsRecord), 9608u);
  // Every byte not inside an entry of the table belongs to the bins left out of it (2 to 78).
  std::vector<int> owners(sizeof(SettingsRecord), 0);
  // Counts how many table entries claim each byte. A count of 0 is a gap, such as padding the
  // table does not list, and 2 means overlapping entries.
  for (const FieldLayout& f : kFields) {
    for (std::size_t i = f.offset; i < f.offset + f.size; ++i) {
      ++owners[i];
    }
  }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    // Bins take 8 bytes each, so the unlisted ones span 3164 + 16 = 3180 up to, but not including,
    // 3164 + 632 = 3796, where bins[79] starts.
    const bool middleBins = i >= 3164 + 2 * 8 && i < 3164 + 79 * 8;
    ASSERT_EQ(owners[i], middleBins ? 0 : 1) << "byte " << i;
  }
  // Stands in for the missing table entries: i = 0 fixes where the array starts, and larger i fix
  // the size of BinEntry at 8.
  for (int i = 0; i < kBinCount; ++i) {
    EXPECT_EQ(offsetof(SettingsRecord, bins) + i * sizeof(BinEntry), 3164u + 8u * i);
  }
}

TEST(SettingsRecordLayout, IsStoredLittleEndian) {
  SettingsRecord r;
  std::memset(&r, 0, sizeof r);
  r.tag = kSettingsTag;
  // The two constants combine to 0x80000005, which is stored low byte first as 05 00 00 80.
  r.testOrder[0] = kTestOrderEnabled | kItemH2Test;
  // As an IEEE double 1.5 is 0x3FF8000000000000, so only the last two stored bytes, F8 and 3F, are
  // non-zero.
  r.capTotalMin = 1.5;
  const uint8_t* b = Bytes(r);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x75, 0x55, 0x44, 0x33}));
  EXPECT_EQ(std::vector<uint8_t>(b + 684, b + 688), (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x80}));
  EXPECT_EQ(std::vector<uint8_t>(b + 3120, b + 3128),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
}

// Expects ascii as UTF-16, low byte first, with zeros up to units. The count includes the
// terminator, and the high byte is 0 because the text is plain ASCII.
void ExpectUtf16At(const uint8_t* b, std::size_t offset, const char* ascii, std::size_t units) {
  const std::size_t length = std::strlen(ascii);
  for (std::size_t i = 0; i < units; ++i) {
    const uint8_t expected = i < length ? static_cast<uint8_t>(ascii[i]) : 0;
    EXPECT_EQ(b[offset + 2 * i], expected) << "unit " << i << " at " << offset;
    EXPECT_EQ(b[offset + 2 * i + 1], 0) << "unit " << i << " at " << offset;
  }
}

TEST(FreshRecord, HoldsItsValuesAndZeroEverywhereElse) {
  const SettingsRecord r = MakeFreshRecord();
  const uint8_t* b = Bytes(r);
  // Marks the bytes a check has accounted for; the sweep at the end requires all the others to be
  // zero, so a new non-zero default must be added here too.
  std::vector<bool> checked(sizeof r, false);
  const auto expect = [&](std::size_t offset, std::vector<uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      EXPECT_EQ(b[offset + i], bytes[i]) << "byte " << offset + i;
      checked[offset + i] = true;
    }
  };
  expect(0, {0x75, 0x55, 0x44, 0x33});
  ExpectUtf16At(b, 524, "d41d8cd98f00b204e9800998ecf8427e", 33);
  // ExpectUtf16At does not mark what it checked, so the range is marked by hand: 33 units of 2
  // bytes, 524 to 589.
  std::fill(checked.begin() + 524, checked.begin() + 590, true);
  expect(600, {20, 0, 0, 0});
  expect(768, {1, 0, 0, 0});
  // This is -14 as a signed 32-bit number: 0xFFFFFFF2 with the low byte first.
  expect(2492, {0xF2, 0xFF, 0xFF, 0xFF});
  ExpectUtf16At(b, 2520, "Arial", 32);
  std::fill(checked.begin() + 2520, checked.begin() + 2584, true);
  expect(2588, {128, 0, 0, 0});
  expect(7424, {1, 0, 0, 0});
  for (std::size_t i = 0; i < sizeof r; ++i) {
    if (!checked[i]) {
      ASSERT_EQ(b[i], 0) << "byte " << i;
    }
  }
  // The empty password opens the settings: its digest is the stored one.
  EXPECT_EQ(FieldText(r.adminPasswordHash), AdminPasswordDigest(u""));
}

TEST(FieldText, ReadsWithinTheFieldWhenNoTerminatorIsThere) {
  SettingsRecord r;
  std::memset(&r, 0, sizeof r);
  // scsiVendor holds 9 units and scsiProduct, 17 units, follows directly. Reading beyond the first
  // field would bring a B into the result.
  std::fill(std::begin(r.scsiVendor), std::end(r.scsiVendor), u'A');
  std::fill(std::begin(r.scsiProduct), std::end(r.scsiProduct), u'B');
  EXPECT_EQ(FieldText(r.scsiVendor), u"AAAAAAAAA");
  EXPECT_EQ(FieldTextUtf8(r.scsiProduct), std::string(17, 'B'));
  std::memset(r.bcdText, '7', sizeof r.bcdText);
  // This byte lies right behind the 5 bytes of bcdText, so reading one too many would give 777779.
  r.reserved2245 = '9';
  EXPECT_EQ(BcdText(r), "77777");
  // With no slash in it the whole path counts as the file name, so all 260 units are expected and
  // no y from the field behind.
  std::fill(std::begin(r.linkedCfgPath), std::end(r.linkedCfgPath), u'x');
  std::fill(std::begin(r.adminPasswordHash), std::end(r.adminPasswordHash), u'y');
  EXPECT_EQ(SettingsTitleName(r), std::string(260, 'x'));
}

TEST(SetFieldText, RefusesTextThatDoesNotFitAndZeroFillsTheRest) {
  SettingsRecord r;
  // A non-zero fill makes an untouched unit read 0x5555, which tells a refused write from one that
  // cleared the field.
  std::memset(&r, 0x55, sizeof r);
  EXPECT_FALSE(SetFieldText(r.scsiVendor, u"123456789"));  // 9 units leave no room for the NUL
  EXPECT_EQ(r.scsiVendor[0], 0x5555);
  EXPECT_TRUE(SetFieldText(r.scsiVendor, u"12345678"));
  EXPECT_EQ(FieldText(r.scsiVendor), u"12345678");
  EXPECT_EQ(r.scsiVendor[8], u'\0');
  EXPECT_EQ(r.scsiProduct[0], 0x5555);  // the neighbour is untouched
  // A shorter text over a longer one: units 2 to 7 held digits from the previous write and must be
  // cleared, not just the one after the text.
  EXPECT_TRUE(SetFieldTextUtf8(r.scsiVendor, "ab"));
  for (std::size_t i = 2; i < std::size(r.scsiVendor); ++i) {
    EXPECT_EQ(r.scsiVendor[i], u'\0');
  }
}

// The second argument counts the terminator, so 4 leaves 3 units for text. The emoji takes two
// units: after "ab" a limit of 3 would fall between its halves, so both are dropped, while a size
// of 5 leaves room for the pair.
TEST(CutToField, NeverSplitsASurrogatePair) {
  EXPECT_EQ(CutToField(u"abcdef", 4), u"abc");
  EXPECT_EQ(CutToField(u"ab\U0001F600", 4), u"ab");
  EXPECT_EQ(CutToField(u"ab\U0001F600", 5), u"ab\U0001F600");
  EXPECT_EQ(CutToField(u"abc\U0001F600", 5), u"abc");
  EXPECT_EQ(CutToField(u"abc\U0001F600", 6), u"abc\U0001F600");
  EXPECT_EQ(CutToField(u"", 1), u"");
}

TEST(SettingsTitleName, IsTheLinkedFilesNameOrDefaultCfg) {
  SettingsRecord r = MakeFreshRecord();
  EXPECT_EQ(SettingsTitleName(r), "Default.cfg");
  // The folder part is dropped, even with a space in it, and the three-byte character must survive
  // the way to UTF-16 and back.
  SetFieldTextUtf8(r.linkedCfgPath, "/srv/line 3/\xe4\xb8\xad.cfg");
  EXPECT_EQ(SettingsTitleName(r), "\xe4\xb8\xad.cfg");
}

}  // namespace
}  // namespace kestrum
