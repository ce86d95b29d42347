#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <map>
#include <random>
#include <unordered_set>
#include <vector>

#include "fs/exfat/exfat_dir.h"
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

// Names a camera or a serial-numbering line writes differ in a few digits: NameHash files them
// under few values, the index key keeps them apart, and still folds case like NameHash.
TEST(ExFatNames, IndexKeySpreadsNumberedNames) {
  UpcaseTable up;
  EXPECT_EQ(ExFatNameKeys(u"img_0001.jpg", up).key, ExFatNameKeys(u"IMG_0001.JPG", up).key);
  EXPECT_EQ(ExFatNameKeys(u"été", up).key, ExFatNameKeys(u"ÉTÉ", up).key);
  EXPECT_EQ(ExFatNameKeys(u"été", up).hash, ExFatNameHash(u"ÉTÉ", up));
  struct Pattern {
    const char* what;
    int count;
    int (*print)(char*, size_t, int);
  };
  const Pattern patterns[] = {
      {"f%06d.bin", 90000, [](char* b, size_t n, int i) { return std::snprintf(b, n, "f%06d.bin", i); }},
      {"IMG_%04d.JPG", 9999, [](char* b, size_t n, int i) { return std::snprintf(b, n, "IMG_%04d.JPG", i); }},
      {"DSC%05d.JPG", 90000, [](char* b, size_t n, int i) { return std::snprintf(b, n, "DSC%05d.JPG", i); }},
  };
  for (const Pattern& pattern : patterns) {
    std::unordered_set<uint64_t> keys;
    std::unordered_set<size_t> buckets;  // the low bits an index of 2^16 buckets takes
    std::unordered_set<uint16_t> hashes;
    const int n = pattern.count;
    for (int i = 1; i <= n; ++i) {
      char name[32];
      pattern.print(name, sizeof name, i);
      const std::u16string wide(name, name + std::strlen(name));
      const NameKeys k = ExFatNameKeys(wide, up);
      EXPECT_EQ(k.hash, ExFatNameHash(wide, up));
      keys.insert(k.key);
      buckets.insert(size_t(k.key & 0xFFFF));
      hashes.insert(k.hash);
    }
    SCOPED_TRACE(pattern.what);
    EXPECT_EQ(keys.size(), size_t(n));
    // Randomly spread keys fill about 1 - 1/e of 65,536 buckets from 90,000 names.
    EXPECT_GT(buckets.size(), std::min<size_t>(size_t(n) * 8 / 10, 65536 * 6 / 10));
    EXPECT_LT(hashes.size(), keys.size() / 2);  // the weakness the key is there for
  }
}

// Keys crowded onto a few home slots, some at the end of the table so that runs wrap around,
// equal keys among them: after any mix of inserts and erases every set is still found under its
// key and no erased one is.
TEST(ExFatNameIndex, FindsEverySetThroughInsertsAndErases) {
  std::vector<uint64_t> storage(4000);  // stand-ins for sets, never read through
  auto set = [&](size_t i) { return reinterpret_cast<CFdtItemEx*>(&storage[i]); };
  std::mt19937 rng(7);
  const uint64_t homes[] = {0, 1, 62, 63, 127, 255, 1023};
  std::multimap<uint64_t, size_t> model;
  std::vector<uint64_t> keyOf(storage.size());
  NameIndex<CFdtItemEx> index;
  std::vector<size_t> live;
  size_t next = 0;
  for (int step = 0; step < 20000 && (next < storage.size() || !live.empty()); ++step) {
    if (next < storage.size() && (live.empty() || rng() % 3 != 0)) {
      // The same few keys again and again, and keys that differ above the bits a slot takes.
      const uint64_t key = homes[rng() % 7] + (uint64_t(rng() % 4) << 40);
      keyOf[next] = key;
      index.Insert(key, set(next));
      model.emplace(key, next);
      live.push_back(next++);
    } else {
      const size_t pick = rng() % live.size();
      const size_t gone = live[pick];
      live[pick] = live.back();
      live.pop_back();
      index.Erase(keyOf[gone], set(gone));
      for (auto [it, to] = model.equal_range(keyOf[gone]); it != to; ++it)
        if (it->second == gone) {
          model.erase(it);
          break;
        }
    }
    if (step % 97 != 0) continue;
    for (uint64_t home : homes)
      for (uint64_t high = 0; high < 4; ++high) {
        const uint64_t key = home + (high << 40);
        std::vector<const CFdtItemEx*> found, expected;
        index.ForEach(key, [&](CFdtItemEx* item) { found.push_back(item); });
        for (auto [it, to] = model.equal_range(key); it != to; ++it) expected.push_back(set(it->second));
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(found, expected) << "key " << key << " at step " << step;
      }
  }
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
