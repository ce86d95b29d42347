/*
 * Checks the editing of a drive's 1024-byte parameter block in memory, with no drive involved. The
 * block's header holds the offsets of its strings; the patch functions write where those offsets
 * point and the readers follow the same offsets back. The last four bytes hold a checksum that a
 * patch does not refresh, so RecomputeChecksum has to come after the edits. Offsets and lengths
 * come from the drive, so the tests also feed bad ones and expect a refusal that leaves every byte
 * as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "worker/protocol/param_block.h"

namespace kestrum {
namespace {

using vendor::PutBe16;

// A block laid out as a drive would have it: descriptors, inquiry data, firmware, checksum.
ParamBlock SampleBlock() {
  ParamBlock b;
  // The offsets have to be in place before the patches below, which look up their target there.
  // The vendor descriptor needs 2 bytes plus a 64-byte area, so the product one can start at
  // 0x142. The serial descriptor follows 130 bytes later, and its 2 + 96 bytes end at 0x226, ahead
  // of the inquiry data.
  b.SetWord(ParamBlock::kUsbVendorDescOffset, 0x100);
  b.SetWord(ParamBlock::kUsbProductDescOffset, 0x142);
  b.SetWord(ParamBlock::kSerialDescOffset, 0x1C4);
  b.SetWord(ParamBlock::kInquiryOffset, 0x230);
  b.SetWord(ParamBlock::kCdromTableOffset, 0x260);
  EXPECT_TRUE(PatchUsbString(b, UsbStringKind::Vendor, "Acme"));
  EXPECT_TRUE(PatchUsbString(b, UsbStringKind::Product, "Stick"));
  EXPECT_TRUE(PatchUsbString(b, UsbStringKind::Serial, "SN01"));
  EXPECT_TRUE(PatchScsiStrings(b, "ACME", "STICK"));
  EXPECT_TRUE(PatchBcd(b, "1.23"));
  // The firmware version is stored lowest part first, so 4, 3, 2, 1 reads as 1.2.3.4.
  b.bytes[1016] = 4;
  b.bytes[1017] = 3;
  b.bytes[1018] = 2;
  b.bytes[1019] = 1;
  // This comes last because the checksum covers the bytes written above.
  b.RecomputeChecksum();
  return b;
}

TEST(ParamBlockChecksum, KnownVectors) {
  ParamBlock b;
  EXPECT_EQ(ParamBlockChecksum(b.bytes), 0u);
  b.bytes[0] = 0x12;
  b.bytes[1] = 0x34;
  b.bytes[2] = 0x56;
  b.bytes[3] = 0x78;
  b.RecomputeChecksum();
  // The four bytes 12 34 56 78 come out turned by one byte, as 34 56 78 12, and are stored high
  // byte first from 1020 on.
  EXPECT_EQ(b.StoredChecksum(), 0x34567812u);
  EXPECT_EQ(b.bytes[1020], 0x34);
  EXPECT_EQ(b.bytes[1023], 0x12);
  ParamBlock c;
  c.bytes[1019] = 1;
  c.RecomputeChecksum();
  // A lone 1 in the last covered byte ends up in the top byte of the sum, so the result depends on
  // where a byte stands and not just on its value.
  EXPECT_EQ(c.StoredChecksum(), 0x01000000u);
}

TEST(ParamBlockChecksum, IgnoresTheStoredWordAndSeesEveryOtherByte) {
  ParamBlock b = SampleBlock();
  const uint32_t sum = b.StoredChecksum();
  b.bytes[1021] ^= 0xFF;
  EXPECT_EQ(ParamBlockChecksum(b.bytes), sum);
  // The first byte, one in the middle and the last one before the stored word stand for the
  // covered range. A single changed bit has to show in each.
  for (std::size_t at : {std::size_t{0}, std::size_t{517}, std::size_t{1019}}) {
    ParamBlock c = SampleBlock();
    c.bytes[at] ^= 0x01;
    EXPECT_NE(ParamBlockChecksum(c.bytes), sum) << at;
  }
}

// The swapped pairs start at odd offsets, 3 with 4 and 15 with 16. Swapping is its own inverse, so
// one function serves both directions, and a second call by mistake would undo the first.
TEST(SwapParamHeader, SwapsTheHeaderWordsAndTwiceRestores) {
  ParamBlock b = SampleBlock();
  b.bytes[15] = 0x01;
  b.bytes[16] = 0x20;
  const ParamBlock before = b;
  SwapParamHeader(b.bytes);
  EXPECT_EQ(b.bytes[15], 0x20);
  EXPECT_EQ(b.bytes[16], 0x01);
  EXPECT_EQ(b.bytes[3], before.bytes[4]);
  EXPECT_EQ(b.bytes[30], before.bytes[30]);   // not a header word
  SwapParamHeader(b.bytes);
  EXPECT_EQ(b.bytes, before.bytes);
}

TEST(ParamBlock, ReadersTakeWhatTheWritersStored) {
  const ParamBlock b = SampleBlock();
  const auto s = ReadParamBlockStrings(b);
  ASSERT_TRUE(s);
  // The SCSI fields have a fixed width and come back with their blanks, 8 and 16 characters. The
  // USB texts carry a length and come back as they were given.
  EXPECT_EQ(s->scsiVendor, "ACME    ");
  EXPECT_EQ(s->scsiProduct, "STICK           ");
  EXPECT_EQ(s->revision, "1.23");
  EXPECT_EQ(s->usbVendor, "Acme");
  EXPECT_EQ(s->usbProduct, "Stick");
  EXPECT_EQ(s->serial, "SN01");
  EXPECT_EQ(s->firmware, "1.2.3.4");
}

TEST(ParamBlock, LongUsbVendorIsCutTo31Characters) {
  ParamBlock b = SampleBlock();
  // This byte belongs to the product descriptor, which starts at 0x142, so clearing too much of
  // the vendor area would damage the neighbour.
  b.bytes[0x100 + 2 + 70] = 0x77;   // past the area: must survive
  ASSERT_TRUE(PatchUsbString(b, UsbStringKind::Vendor, std::string(40, 'V')));
  // 31 characters take 62 bytes and the descriptor's own header 2, which makes 64. The same length
  // is kept a second time in the block's header, and both have to be updated together.
  EXPECT_EQ(b.bytes[0x100], 64);
  EXPECT_EQ(b.bytes[0x101], 3);
  EXPECT_EQ(b.bytes[ParamBlock::kUsbVendorDescLength], 64);
  EXPECT_EQ(*ReadUsbString(b, UsbStringKind::Vendor), std::string(31, 'V'));
  EXPECT_EQ(b.bytes[0x100 + 2 + 62], 0);   // cleared rest of the 64-byte area
  EXPECT_EQ(b.bytes[0x100 + 2 + 70], 0x77);
}

TEST(ParamBlock, UsbTextsAreUtf16AndNeverCutInsideAPair) {
  ParamBlock b = SampleBlock();
  // 47 ASCII characters, then U+1F600 (a surrogate pair) would end past 96 bytes.
  ASSERT_TRUE(PatchUsbString(b, UsbStringKind::Serial, std::string(47, 'a') + "\xF0\x9F\x98\x80"));
  // The 47 letters fill 94 bytes and the pair needs 4 more, which makes 98. The whole character is
  // dropped instead of half of it.
  EXPECT_EQ(b.bytes[0x1C4], 2 + 94);
  ASSERT_TRUE(PatchUsbString(b, UsbStringKind::Product, "Gr\xC3\xBC\xC3\x9F"));
  // The two letters before it take four bytes, so the third character starts at 4, low byte first.
  EXPECT_EQ(b.bytes[0x142 + 2 + 4], 0xFC);   // U+00FC low byte
  EXPECT_EQ(b.bytes[0x142 + 2 + 5], 0x00);
  EXPECT_EQ(*ReadUsbString(b, UsbStringKind::Product), "Gr\xC3\xBC\xC3\x9F");
}

TEST(ParamBlock, ScsiFieldsAreBlankPaddedAndCut) {
  ParamBlock b = SampleBlock();
  ASSERT_TRUE(PatchScsiStrings(b, "VERYLONGVENDOR", "PRODUCT NAME LONGER THAN 16"));
  const auto s = ReadParamBlockStrings(b);
  EXPECT_EQ(s->scsiVendor, "VERYLONG");
  EXPECT_EQ(s->scsiProduct, "PRODUCT NAME LON");
  EXPECT_EQ(s->revision, "1.23");   // bytes 32-35 untouched
}

TEST(ParamBlock, ShortBcdIsBlankPadded) {
  ParamBlock b = SampleBlock();
  ASSERT_TRUE(PatchBcd(b, "2"));
  EXPECT_EQ(ReadParamBlockStrings(b)->revision, "2   ");
}

// Offsets and lengths from the drive that would reach outside the block or into the digests.
TEST(ParamBlock, HostileOffsetsMakeTheBlockUnusableAndPatchesRefuse) {
  struct Case {
    const char* name;
    std::size_t header;
    uint16_t value;
  };
  // The inquiry data takes 36 bytes and has to end by 888, where the digests start. From 989 it
  // would reach 1025, past the block, and from 860 it would reach 896, inside the digests.
  const Case cases[] = {
      {"inquiry 989", ParamBlock::kInquiryOffset, 989},
      {"inquiry 1016", ParamBlock::kInquiryOffset, 1016},
      {"inquiry 65535", ParamBlock::kInquiryOffset, 65535},
      {"inquiry in the header", ParamBlock::kInquiryOffset, 10},
      {"inquiry over the digests", ParamBlock::kInquiryOffset, 860},
  };
  for (const Case& c : cases) {
    ParamBlock b = SampleBlock();
    b.SetWord(c.header, c.value);
    // The copy is taken after the bad offset is set, so the comparison below proves that the
    // refused patches wrote nothing at all.
    const ParamBlock before = b;
    EXPECT_FALSE(ReadParamBlockStrings(b)) << c.name;
    EXPECT_FALSE(PatchScsiStrings(b, "A", "B")) << c.name;
    EXPECT_FALSE(PatchBcd(b, "1.00")) << c.name;
    EXPECT_EQ(b.bytes, before.bytes) << c.name;
  }
  // The patch needs room for the whole area, not just for the text. At 800 the word "text" would
  // end at 810, yet the 130 bytes of the product descriptor would run to 930.
  const Case descriptors[] = {
      {"vendor at 1000", ParamBlock::kUsbVendorDescOffset, 1000},
      {"vendor at 65535", ParamBlock::kUsbVendorDescOffset, 65535},
      {"product area over the digests", ParamBlock::kUsbProductDescOffset, 800},
      {"serial at 0", ParamBlock::kSerialDescOffset, 0},
  };
  for (const Case& c : descriptors) {
    ParamBlock b = SampleBlock();
    b.SetWord(c.header, c.value);
    const UsbStringKind kind = c.header == ParamBlock::kUsbVendorDescOffset ? UsbStringKind::Vendor
                               : c.header == ParamBlock::kUsbProductDescOffset ? UsbStringKind::Product
                                                                               : UsbStringKind::Serial;
    const ParamBlock before = b;
    EXPECT_FALSE(PatchUsbString(b, kind, "text")) << c.name;
    EXPECT_EQ(b.bytes, before.bytes) << c.name;
    // Reading goes by the descriptor's stored length instead of the full area, so only offsets at
    // or behind 888 are sure to be unreadable.
    if (c.value >= 888) {
      EXPECT_FALSE(ReadUsbString(b, kind)) << c.name;
    }
  }
}

TEST(ParamBlock, DescriptorLengthsMustAgreeAndBeSound) {
  struct Case {
    uint8_t own, header;
    bool readable;
  };
  // A length counts the 2 header bytes and whole 16-bit characters, so 2 is an empty text, 1 is
  // too short, and 3 and 255 are odd. 10 against 12 fails because the two stored copies differ.
  const Case cases[] = {{10, 10, true}, {0, 0, false}, {1, 1, false}, {3, 3, false},
                        {255, 255, false}, {10, 12, false}, {2, 2, true}};
  for (const Case& c : cases) {
    ParamBlock b = SampleBlock();
    b.bytes[0x100] = c.own;
    b.bytes[ParamBlock::kUsbVendorDescLength] = c.header;
    EXPECT_EQ(ReadUsbString(b, UsbStringKind::Vendor).has_value(), c.readable)
        << int(c.own) << "/" << int(c.header);
  }
  // A descriptor ending exactly at the digests is fine; one byte further is not.
  ParamBlock b = SampleBlock();
  // 788 + 100 is exactly 888, the first digest byte, which the text does not touch.
  b.SetWord(ParamBlock::kUsbVendorDescOffset, 888 - 100);
  b.bytes[888 - 100] = 100;
  b.bytes[ParamBlock::kUsbVendorDescLength] = 100;
  EXPECT_TRUE(ReadUsbString(b, UsbStringKind::Vendor));
  // Both lengths are still 100, so only the position fails: 790 + 100 ends at 890.
  b.SetWord(ParamBlock::kUsbVendorDescOffset, 888 - 98);
  b.bytes[888 - 98] = 100;
  EXPECT_FALSE(ReadUsbString(b, UsbStringKind::Vendor));
}

}  // namespace
}  // namespace kestrum
