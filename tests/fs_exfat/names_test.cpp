#include <gtest/gtest.h>

#include "fs/exfat/exfat_format.h"
#include "fs/exfat/exfat_names.h"
#include "fs/exfat/exfat_time.h"

namespace kestrum::exfat {
namespace {

TEST(ExFatNames, HashFoldsCaseBeyondAscii) {
  UpcaseTable up;
  EXPECT_EQ(ExFatNameHash(u"a", up), ExFatNameHash(u"A", up));
  EXPECT_EQ(ExFatNameHash(u"été", up), ExFatNameHash(u"ÉTÉ", up));
  EXPECT_EQ(ExFatNameHash(u"ａｂ", up), ExFatNameHash(u"ＡＢ", up));  // full-width letters
  EXPECT_NE(ExFatNameHash(u"ab", up), ExFatNameHash(u"ac", up));
  EXPECT_TRUE(up.NamesEqual(u"Ärger.TXT", u"ärger.txt"));
  EXPECT_FALSE(up.NamesEqual(u"报告", u"报吿"));
}

TEST(ExFatNames, HashOfKnownName) {
  // Rotate-right-and-add over "A" as UTF-16LE bytes 0x41 0x00: 0x41, then ror(0x41)+0 = 0x8020.
  UpcaseTable up;
  EXPECT_EQ(ExFatNameHash(u"a", up), 0x8020);
}

TEST(ExFatNames, CompressedTableLoads) {
  // 'a'..'c' map up, the rest of the first 128 characters map to themselves.
  std::vector<uint8_t> t;
  auto put = [&](uint16_t v) {
    t.push_back(uint8_t(v));
    t.push_back(uint8_t(v >> 8));
  };
  put(0xFFFF);
  put(0x61);
  put('A');
  put('B');
  put('C');
  put(0xFFFF);
  put(0x10000 - 0x64);
  UpcaseTable up;
  ASSERT_FALSE(up.LoadCompressed(t.data(), t.size(), 0));  // wrong checksum: refused
  ASSERT_TRUE(up.LoadCompressed(t.data(), t.size(), UpcaseTableChecksum(t.data(), t.size())));
  EXPECT_EQ(up.Upcase(u'b'), u'B');
  EXPECT_EQ(up.Upcase(u'd'), u'd');  // the volume's table decides, not the built-in one
  EXPECT_EQ(up.Upcase(u'é'), u'é');
}

TEST(ExFatNames, SetChecksumSkipsItsOwnField) {
  std::vector<uint8_t> set(96);
  for (size_t i = 0; i < set.size(); ++i) set[i] = uint8_t(i * 7);
  const uint16_t sum = ExFatSetChecksum(set.data(), 3);
  set[2] ^= 0xFF;
  set[3] ^= 0x55;
  EXPECT_EQ(ExFatSetChecksum(set.data(), 3), sum);
  for (size_t at : {0u, 4u, 40u, 95u}) {
    auto changed = set;
    changed[at] ^= 1;
    EXPECT_NE(ExFatSetChecksum(changed.data(), 3), sum) << at;
  }
}

TEST(ExFatNames, ValidNames) {
  EXPECT_TRUE(IsValidExFatName(u"报告ａｂ.txt"));
  EXPECT_TRUE(IsValidExFatName(std::u16string(255, u'x')));
  EXPECT_FALSE(IsValidExFatName(std::u16string(256, u'x')));
  EXPECT_FALSE(IsValidExFatName(u""));
  for (char16_t bad : {u'/', u'\\', u':', u'*', u'?', u'"', u'<', u'>', u'|', char16_t(1)})
    EXPECT_FALSE(IsValidExFatName(std::u16string(u"a") + bad)) << int(bad);
}

TEST(ExFatTime, PackAndUnpack) {
  const CivilTime t{2024, 2, 29, 23, 59, 59, 990};
  const PackedTime p = PackTime(t);
  EXPECT_EQ(p.increment10ms, 199);
  const CivilTime back = UnpackTime(p.timestamp, p.increment10ms);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.second, 59);
  EXPECT_EQ(back.millisecond, 990);
  // Years outside the field's range clamp instead of wrapping.
  EXPECT_EQ(UnpackTime(PackTime({1970, 5, 5}).timestamp, 0).year, 1980);
  EXPECT_EQ(UnpackTime(PackTime({2200, 5, 5}).timestamp, 0).year, 2107);
  // A stored month 0 or day 0 decodes to a real date.
  const CivilTime odd = UnpackTime(0, 0);
  EXPECT_EQ(odd.month, 1);
  EXPECT_EQ(odd.day, 1);
}

TEST(ExFatTime, OffsetByteAndFileTime) {
  EXPECT_EQ(UtcOffsetByte(8 * 3600), 0xA0);
  EXPECT_EQ(UtcOffsetByte(0), 0x80);
  EXPECT_EQ(UtcOffsetByte(-5 * 3600), 0xEC);
  // 1980-01-01 00:00:00 is 11960 days after 1601-01-01... as 100 ns ticks.
  EXPECT_EQ(CivilToFileTime({1980, 1, 1, 0, 0, 0, 0}), 119600064000000000ull);
  const CivilTime t{2031, 7, 4, 12, 30, 8, 250};
  const CivilTime back = FileTimeToCivil(CivilToFileTime(t));
  EXPECT_EQ(back.year, t.year);
  EXPECT_EQ(back.month, t.month);
  EXPECT_EQ(back.minute, t.minute);
  EXPECT_EQ(back.millisecond, t.millisecond);
  EXPECT_EQ(FileTimeToUnixSeconds(UnixToFileTime(1700000000, 0), nullptr), 1700000000);
}

}  // namespace
}  // namespace kestrum::exfat
