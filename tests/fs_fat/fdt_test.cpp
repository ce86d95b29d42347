// Directory entries and tables: kinds, names, long-name runs, placement, deletion, labels.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/text.h"
#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

using testing::BuildFatFixture;
using testing::FatFixture;
using testing::FatFixtureShape;
using testing::MountImage;
using testing::RawEntry;

// Directory wins over label when both bits are set: 0x18 and 0x1F are directories, although 0x1F
// has all four low bits that mark a long name. Bit 0x20 matters too, turning 0x0F into a label at
// 0x2F, while 0x40 is ignored, so 0x4F is still a long name.
TEST(FdtItem, KindFollowsTheAttributeByte) {
  const struct {
    uint8_t attributes;
    uint8_t kind;
  } cases[] = {{0x0F, kFdtLongName}, {0x3F, kFdtLongNameDir}, {0x10, kFdtDirectory}, {0x08, kFdtVolumeLabel},
               {0x20, kFdtFile},     {0x00, kFdtFile},        {0x18, kFdtDirectory}, {0x1F, kFdtDirectory},
               {0x2F, kFdtVolumeLabel},     {0x4F, kFdtLongName}};
  for (const auto& c : cases) EXPECT_EQ(FdtKindFromAttributes(c.attributes), c.kind) << int(c.attributes);
}

// Flag 0x08 lowers the base and 0x10 the extension, each alone or both as 0x18. A stored first
// byte of 0x05 is shown as 0xE5, because a real 0xE5 there would mark the entry deleted. That
// literal is split after the escape, since A, B and C are hex digits and would be read as part of
// it.
TEST(FdtItem, DisplayNameFollowsTheCaseFlags) {
  const struct {
    const char* name11;
    uint8_t caseFlags;
    const char* shown;
  } cases[] = {{"AB~1    TXT", 0x00, "AB~1.TXT"}, {"README  TXT", 0x18, "readme.txt"}, {"README  TXT", 0x08, "readme.TXT"},
               {"README  TXT", 0x10, "README.txt"}, {"MAKEFILE   ", 0x00, "MAKEFILE"}, {"\x05" "ABC    TXT", 0x00,
                                                                                         "\xE5" "ABC.TXT"}};
  for (const auto& c : cases) {
    auto raw = RawEntry(c.name11, 0x20, 0, 0);
    raw[12] = c.caseFlags;
    CFdtItem item(raw.data(), 0);
    EXPECT_STREQ(item.DisplayName(), c.shown);
  }
}

// A part gets its flag only if it holds a lower-case letter. The digits in 12345.txt give the base
// nothing to lower, so only 0x10 is set; a1.B2 sets 0x08 for the base and nothing for the
// extension.
TEST(FdtItem, BuildShortNameSetsTheCaseFlagsOfLowerCaseParts) {
  const struct {
    const char* name;
    const char* field;
    uint8_t flags;
  } cases[] = {{"readme.txt", "README  TXT", 0x18}, {"README.TXT", "README  TXT", 0x00},
               {"12345.txt", "12345   TXT", 0x10}, {"readme", "README     ", 0x08},
               {"a1.B2", "A1      B2 ", 0x08}};
  for (const auto& c : cases) {
    uint8_t entry[32] = {};
    BuildShortName(c.name, entry);
    // The 11-byte field has no terminator and byte 11 holds the attributes, so the length is given
    // explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entry), 11), c.field) << c.name;
    EXPECT_EQ(entry[12], c.flags) << c.name;
  }
}

// The two packed words hold a year offset from 1980 in seven bits and seconds in steps of two.
// Years outside 1980 to 2107 are pulled to the nearest storable date when packed; a stored date
// that cannot exist is refused when read.
TEST(FdtItem, TimesAreClampedAndCheckedWhenRead) {
  uint8_t entry[32] = {};
  FsSystemTime late{2107, 12, 0, 31, 23, 59, 59, 0};
  PackDosEntryTimes(entry, nullptr, &late, nullptr);
  // The hour sits above bit 11, the minute above bit 5, and 59 seconds become 59 / 2 = 29.
  EXPECT_EQ(entry[22] | entry[23] << 8, 23 * 2048 + 59 * 32 + 29);
  FsSystemTime early{1970, 1, 0, 1, 0, 0, 0, 0};
  PackDosEntryTimes(entry, nullptr, &early, nullptr);
  EXPECT_EQ(entry[24] | entry[25] << 8, (0 << 9) | (1 << 5) | 1);  // 1980-01-01
  FsSystemTime beyond{2200, 1, 0, 1, 0, 0, 0, 0};
  PackDosEntryTimes(entry, nullptr, &beyond, nullptr);
  // 127 is 2107 - 1980, the largest year offset; month and day move to 12 and 31 with it, so the
  // result is the last storable day rather than January 1 of that year.
  EXPECT_EQ(entry[24] | entry[25] << 8, (127 << 9) | (12 << 5) | 31);
  // The date is zeroed after the item is built, so the check covers the bytes as they stand when
  // the time is read. A failed read must also leave the output at zero ticks.
  CFdtItem item(entry, 0);
  entry[24] = 0;  // month 0 cannot exist
  entry[25] = 0;
  FsFileTime t;
  EXPECT_FALSE(item.GetLastWriteTime(&t));
  EXPECT_EQ(t.Ticks(), 0u);
}

// The order is Make, then raw edits through fixture, then Mount. Once mounted, tests plant and
// inspect bytes through m.device->Memory() and use fixture only to work out sector numbers.
class TableTest : public ::testing::Test {
 protected:
  void Make(FatFixtureShape shape = {}) {
    fixture = BuildFatFixture(shape);
  }
  void Mount() {
    m = MountImage(fixture.image);
    ASSERT_TRUE(m.volume) << m.status;
  }
  // Opens a new table on each call, so a call after Flush checks entries as loaded again, not the
  // ones still held by the table that added them. The table gets a bare pointer to the volume, so
  // m must stay mounted while it is in use.
  std::unique_ptr<CFdtTable> Root() {
    auto t = std::make_unique<CFdtTable>(m.volume.get());
    // EXPECT, not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(t->OpenPath(u"\\", 0), 1);
    return t;
  }
  FatFixture fixture;
  testing::MountedVolume m;
};

// Spaces and inner dots are dropped, + becomes an underscore and the hyphen stays. In
// my.long.file.name the last dot starts the extension, so the base MYLONGFILE is cut to MYLONG
// before ~1 and the extension to NAM.
TEST_F(TableTest, GeneratesShortNamesThatNoTwoEntriesShare) {
  Make();
  Mount();
  const struct {
    const char16_t* name;
    const char* field;
  } cases[] = {{u"Read me.txt", "README~1TXT"}, {u"Read-me.txt", "READ-M~1TXT"}, {u"Read me.txt ", "README~2TXT"},
               {u"a+b.txt", "A_B~1   TXT"}, {u"my.long.file.name", "MYLONG~1NAM"}, {u".git", "GIT~1      "},
               {u"a?b:c.txt", nullptr}};
  // One table takes all the cases in order, and the results depend on it: the third name reduces
  // to the same README as the first and gets ~2 only because ~1 is taken.
  auto root = Root();
  for (const auto& c : cases) {
    CFdtItem* item = root->AddItem(c.name, true);
    if (c.field == nullptr) {
      EXPECT_EQ(item, nullptr) << "names with ? or : are refused";
      continue;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(item->Raw()), 11), c.field);
  }
  // Many names with one base: the tail grows past one digit.
  for (int i = 0; i < 12; ++i) ASSERT_NE(root->AddItem(u"ABCDEFGH long " + Utf8ToUtf16(std::to_string(i)), true), nullptr);
  // Twelve names share the stem ABCDEF, so the tenth needs a three-character tail and keeps only
  // five letters of it.
  EXPECT_NE(root->FindShortName("ABCDE~10"), nullptr);
}

// The first free tail, as trying ~1, ~2, ... one by one finds it, with holes from deleted names
// and 8.3 names that hold a tail themselves, past one and two digits.
TEST_F(TableTest, ShortNameTailsAreTheFirstFreeAsTriedOneByOne) {
  // The longest names here, such as "Photo album 1000.JPG", take two long-name entries and one 8.3
  // entry. Even if no slot were reused, 1100 steps need about 3300 slots, which fit in 4096, so a
  // null from AddItem means a real failure and not a full root.
  FatFixtureShape shape;
  shape.totalSectors = 32768;
  shape.rootEntries = 4096;
  Make(shape);
  Mount();
  auto root = Root();
  // The slow reference: it probes n = 1, 2, 3 and so on through FindShortName and returns the
  // first free name as a padded 11-byte field. The stem gives way to the tail, so PHOTOA yields
  // PHOTOA~9, then PHOTO~10, then PHOT~100. An empty string means that no tail was free.
  auto naive = [&](const std::string& stem6, const std::string& ext) {
    for (uint32_t n = 1; n <= 999999; ++n) {
      const std::string tail = "~" + std::to_string(n);
      const std::string field = stem6.substr(0, std::min(stem6.size(), 8 - tail.size())) + tail;
      if (root->FindShortName(field + (ext.empty() ? "" : "." + ext)) == nullptr) {
        std::string padded = field + std::string(8 - field.size(), ' ') + ext + std::string(3 - ext.size(), ' ');
        return padded;
      }
    }
    return std::string();
  };
  // stem6 is what the generator should make of longStem: spaces dropped, + replaced, first six
  // characters kept. Those six all come before the serial number, so every name from one row
  // competes for the same tails.
  const struct {
    const char* longStem;
    const char* stem6;
    const char* ext;
  } stems[] = {{"Photo album ", "PHOTOA", "JPG"}, {"ab cdef ", "ABCDEF", ""}, {"x+y zzz ", "X_YZZZ", "TXT"}};
  // Item pointers are kept here across many later adds and deletes, so the test relies on an item
  // staying at its address until it is deleted itself.
  std::vector<CFdtItem*> live;
  uint32_t seed = 12345, serial = 0;
  // The fixed seed makes each run take the same steps. The multiplication wraps at 32 bits, and
  // the low eight bits are thrown away because they repeat with a short period in such a
  // generator.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int step = 0; step < 1100; ++step) {
    const auto& st = stems[next() % 3];
    // Rolls 0 and 1 delete a random live item and so open holes, 2 adds a ready-made 8.3 name, and
    // 3 to 7 add a long name. With nothing live yet, 0 and 1 fall through to the long name.
    const uint32_t roll = next() % 8;
    if (roll < 2 && !live.empty()) {
      const size_t victim = next() % live.size();
      ASSERT_EQ(root->DeleteItem(live[victim]), 1);
      live.erase(live.begin() + long(victim));
      continue;
    }
    std::u16string name;
    std::string expected;
    if (roll == 2) {
      // An 8.3 name with a tail of its own takes that tail.
      name = Utf8ToUtf16(std::string(st.stem6).substr(0, 4) + "~" + std::to_string(next() % 150 + 1) +
                         (*st.ext ? std::string(".") + st.ext : ""));
      // A name already in the table is skipped, so live gains no second item for it.
      if (root->FindShortName(Utf16ToUtf8(name)) != nullptr) continue;
    } else {
      name = Utf8ToUtf16(std::string(st.longStem) + std::to_string(serial++) + (*st.ext ? std::string(".") + st.ext : ""));
      // The reference has to run before AddItem; afterwards the tail would be taken and it would
      // answer with the next free one.
      expected = naive(st.stem6, st.ext);
    }
    CFdtItem* item = root->AddItem(name, true);
    ASSERT_NE(item, nullptr) << step;
    // Names from roll 2 leave expected empty, as they are stored as given and have no tail to
    // predict.
    if (!expected.empty()) {
      ASSERT_EQ(std::string(reinterpret_cast<char*>(item->Raw()), 11), expected) << step;
    }
    live.push_back(item);
  }
  // Shows that the run really reached two- and three-digit tails. Both names must still be live at
  // the end, which depends on the seed and the number of steps.
  EXPECT_NE(root->FindShortName("PHOTO~10.JPG"), nullptr);
  EXPECT_NE(root->FindShortName("ABCD~100"), nullptr);
}

// MakeEntries returns a set in the order it is stored: the last piece of the name first, with 0x40
// added to its number, then down to piece 1, then the 8.3 entry. Each piece holds 13 characters,
// and a name that fills its last piece exactly gets no terminator.
TEST_F(TableTest, LongNameEntriesCarryTheNameAndItsTerminator) {
  Make();
  Mount();
  auto root = Root();
  std::vector<FatEntryBytes> entries;
  ASSERT_TRUE(root->MakeEntries(u"Thirteen char", true, &entries));  // 13 characters
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0][0], 0x41);
  // Every long-name entry carries a checksum of the 8.3 name in byte 13, which ties the run to the
  // short entry that follows it.
  EXPECT_EQ(entries[0][13], m.volume->ShortNameChecksum(entries[1].data()));
  ASSERT_TRUE(root->MakeEntries(u"Fourteen chars", true, &entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0][0], 0x42);
  EXPECT_EQ(entries[1][0], 0x01);
  // Second piece: 's' then 0x0000, then 0xFFFF to the end.
  EXPECT_EQ(entries[0][1], 's');
  EXPECT_EQ(entries[0][3] | entries[0][4] << 8, 0x0000);
  EXPECT_EQ(entries[0][5] | entries[0][6] << 8, 0xFFFF);
  EXPECT_EQ(entries[0][30] | entries[0][31] << 8, 0xFFFF);
  ASSERT_TRUE(root->MakeEntries(std::u16string(200, u'x'), true, &entries));
  // 200 characters need 16 pieces, since 15 hold only 195; with the 8.3 entry that makes 17, and
  // the first byte is 0x40 + 16 = 0x50.
  EXPECT_EQ(entries.size(), 17u);
  EXPECT_EQ(entries[0][0], 0x50);
  // One character over the 255 that a long name may have.
  EXPECT_EQ(root->AddItem(std::u16string(256, u'x'), true), nullptr);
}

TEST_F(TableTest, LoadAssemblesRunsAcrossClustersAndDropsBrokenOnes) {
  FatFixtureShape shape;
  shape.sectorsPerCluster = 1;  // 16 entries per cluster
  Make(shape);
  // A subdirectory of two clusters 10 -> 11.
  fixture.SetRootEntry(0, RawEntry("SUB        ", 0x10, 10, 0).data());
  fixture.SetFat(10, 11);
  fixture.SetFat(11, 0xFFFF);
  Mount();
  {
    auto sub = std::make_unique<CFdtTable>(m.volume.get());
    ASSERT_EQ(sub->OpenPath(u"\\SUB", 0), 1);
    // Upper-case 8.3 names need no long-name entries, so each of the 14 files takes one slot and
    // leaves slots 14 and 15 of cluster 10 free.
    for (int i = 0; i < 14; ++i) ASSERT_NE(sub->AddItem(Utf8ToUtf16("F" + std::to_string(i)), true), nullptr);
    ASSERT_EQ(sub->Flush(), 1);
    // 14 slots used; a name of 2 long-name entries plus its 8.3 entry, placed as another system
    // may place it, crosses into cluster 11.
    std::vector<FatEntryBytes> entries;
    // MakeEntries only builds the bytes. They are copied in by hand because AddItem would not
    // split a set between clusters.
    ASSERT_TRUE(sub->MakeEntries(u"crossing the boundary", true, &entries));
    ASSERT_EQ(entries.size(), 3u);
    // Cluster numbers start at 2 and a cluster is one sector here, so cluster 10 lies 8 sectors
    // into the data area and cluster 11 lies 9.
    uint8_t* c10 = m.device->Memory().data() + size_t{fixture.dataStart + 8} * 512;
    uint8_t* c11 = m.device->Memory().data() + size_t{fixture.dataStart + 9} * 512;
    std::memcpy(c10 + 14 * 32, entries[0].data(), 32);
    std::memcpy(c10 + 15 * 32, entries[1].data(), 32);
    std::memcpy(c11, entries[2].data(), 32);
  }
  auto sub = std::make_unique<CFdtTable>(m.volume.get());
  ASSERT_EQ(sub->OpenPath(u"\\SUB", 0), 1);
  CFdtItem* crossing = sub->FindItem(u"CROSSING THE BOUNDARY");
  ASSERT_NE(crossing, nullptr);
  EXPECT_EQ(crossing->LongName(), u"crossing the boundary");
  // An item's place is that of its 8.3 entry, not of the first long-name entry back in cluster 10.
  EXPECT_EQ(crossing->Cluster(), 11u);

  // Break the checksum of the run: the file stays, under its 8.3 name only.
  uint8_t* c10 = m.device->Memory().data() + size_t{fixture.dataStart + 8} * 512;
  // Both pieces are changed by the same value, so they still agree with each other and only the
  // match with the 8.3 entry is lost.
  c10[14 * 32 + 13] ^= 0x55;
  c10[15 * 32 + 13] ^= 0x55;
  // Entries after an end mark are stale and never listed.
  uint8_t* c11 = m.device->Memory().data() + size_t{fixture.dataStart + 9} * 512;
  // Slot 0 of cluster 11 holds the 8.3 entry and slot 1 is still zero, which ends the directory
  // before slot 3 is reached.
  std::memcpy(c11 + 3 * 32, RawEntry("STALE   TXT", 0x20, 20, 10).data(), 32);
  auto reloaded = std::make_unique<CFdtTable>(m.volume.get());
  ASSERT_EQ(reloaded->OpenPath(u"\\SUB", 0), 1);
  EXPECT_EQ(reloaded->FindItem(u"crossing the boundary"), nullptr);
  ASSERT_NE(reloaded->FindItem(u"CROSSI~1"), nullptr);
  EXPECT_TRUE(reloaded->FindItem(u"CROSSI~1")->LongName().empty());
  EXPECT_EQ(reloaded->FindItem(u"STALE.TXT"), nullptr);
}

TEST_F(TableTest, DeletingRemovesTheLongNameEntriesToo) {
  Make();
  Mount();
  {
    auto root = Root();
    ASSERT_NE(root->AddItem(u"A file with a long name.txt", true), nullptr);
    ASSERT_EQ(root->Flush(), 1);
  }
  auto root = Root();
  CFdtItem* item = root->FindItem(u"a file with a LONG name.txt");
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(root->DeleteItem(item), 1);
  ASSERT_EQ(root->Flush(), 1);
  const uint8_t* dir = m.device->Memory().data() + size_t{fixture.rootStart} * 512;
  // The name has 27 characters, so three long-name entries and the 8.3 entry fill slots 0 to 3. A
  // long-name entry left unmarked would remain as an orphan.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dir[i * 32], 0xE5) << i;
  // A short name placed later reuses the freed slots, and the end mark stays after it.
  auto again = Root();
  ASSERT_NE(again->AddItem(u"X.TXT", true), nullptr);
  ASSERT_EQ(again->Flush(), 1);
  EXPECT_EQ(std::memcmp(dir, "X       TXT", 11), 0);
  EXPECT_EQ(dir[4 * 32], 0x00);
}

TEST_F(TableTest, EntriesPlacedAtTheEndKeepStaleBytesAfterItHidden) {
  Make();
  fixture.SetRootEntry(0, RawEntry("A       TXT", 0x20, 0, 0).data());
  // Slot 1 ends the directory; slot 2 holds what an old directory left behind.
  fixture.SetRootEntry(2, RawEntry("STALE   TXT", 0x20, 40, 100).data());
  Mount();
  for (const char16_t* name : {u"NEW.TXT", u"A much longer new name.txt", u"LAST.TXT"}) {
    auto root = Root();
    ASSERT_EQ(root->FindItem(u"STALE.TXT"), nullptr);
    ASSERT_NE(root->AddItem(name, true), nullptr);
    ASSERT_EQ(root->Flush(), 1);
  }
  auto root = Root();
  EXPECT_EQ(root->FindItem(u"STALE.TXT"), nullptr);
  EXPECT_NE(root->FindItem(u"a much longer new name.txt"), nullptr);
  EXPECT_NE(root->FindItem(u"LAST.TXT"), nullptr);
  // A.TXT and the three new files; a revived STALE.TXT would make it five.
  EXPECT_EQ(root->GetItemCount(), 4);
}

TEST_F(TableTest, TheFixedRootTakesItsWholeRegionAndNoMore) {
  FatFixtureShape shape;
  shape.sectorsPerCluster = 1;
  shape.rootEntries = 64;
  Make(shape);
  Mount();
  auto root = Root();
  // 64 entries of 32 bytes fill the four sectors of the region exactly, with no slot left for an
  // end mark. The next name must fail, because the data area follows directly and a fixed root has
  // no chain to extend.
  for (int i = 0; i < 64; ++i) ASSERT_NE(root->AddItem(Utf8ToUtf16("F" + std::to_string(i) + ".TXT"), true), nullptr) << i;
  EXPECT_EQ(root->AddItem(u"ONEMORE.TXT", true), nullptr);
}

TEST_F(TableTest, DirectoriesGrowByZeroedLinkedClusters) {
  FatFixtureShape shape;
  shape.bits = 32;
  // Large enough to count as FAT32, whose type follows from the cluster count: two FATs of 547
  // sectors and 32 reserved ones leave 68874 clusters, above the 65525 that FAT32 needs.
  shape.totalSectors = 70000;
  shape.sectorsPerCluster = 1;
  shape.reservedSectors = 32;
  Make(shape);
  fixture.Cluster(3)[6 * 32] = 'G';  // stale bytes where the root will grow
  Mount();
  {
    auto root = Root();
    for (int i = 0; i < 20; ++i) ASSERT_NE(root->AddItem(Utf8ToUtf16("F" + std::to_string(i) + ".TXT"), true), nullptr);
    // 16 entries fill the first cluster and the other 4 go into a second one.
    ASSERT_EQ(root->GetClusterCount(), 2);
    ASSERT_EQ(root->Flush(), 1);
    ASSERT_EQ(m.volume->Flush(), 1);
  }
  auto root = Root();
  EXPECT_EQ(root->GetItemCount(), 20);
  uint32_t second = 0;
  ASSERT_TRUE(root->GetCluster(1, &second));
  const uint8_t* c = m.device->Memory().data() + size_t{fixture.dataStart + second - 2} * 512;
  EXPECT_EQ(c[4 * 32], 0x00);  // entries 16..19 in it, then the end
  EXPECT_EQ(c[6 * 32], 0x00);
}

// One write puts a set on the volume whole: a set that does not fit the slots left in a cluster
// goes into a new one. The growth waits for the commit, which writes it before anything links it:
// the slots left before the new cluster marked deleted (so that no end mark hides it) and the new
// cluster whole, with the set in it; then the FAT, whose link to it comes last.
TEST_F(TableTest, ASetNeverCrossesIntoTheNextCluster) {
  FatFixtureShape shape;
  shape.sectorsPerCluster = 1;  // 16 entries per cluster
  Make(shape);
  fixture.SetRootEntry(0, RawEntry("SUB        ", 0x10, 10, 0).data());
  fixture.SetFat(10, 0xFFFF);
  Mount();
  auto sub = std::make_unique<CFdtTable>(m.volume.get());
  ASSERT_EQ(sub->OpenPath(u"\\SUB", 0), 1);
  // Leaves two free slots, while the next name needs three: two long-name entries and its 8.3
  // entry.
  for (int i = 0; i < 14; ++i) ASSERT_NE(sub->AddItem(Utf8ToUtf16("F" + std::to_string(i)), true), nullptr);
  ASSERT_EQ(sub->Flush(), 1);
  const uint64_t before = m.device->writes;
  CFdtItem* item = sub->AddItem(u"crossing the boundary", true);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(m.device->writes, before) << "the growth waits for the commit";
  uint32_t second = 0;
  ASSERT_TRUE(sub->GetCluster(1, &second));
  EXPECT_EQ(item->Cluster(), second);
  EXPECT_EQ(item->EntryIndex(), 2);
  std::vector<std::pair<uint32_t, uint32_t>> log;
  // Records each write as a pair of first sector and sector count, so the order within the commit
  // can be checked afterwards.
  m.device->writeLog = &log;
  ASSERT_EQ(m.fat()->Commit({sub.get()}), 1);
  // log is local to this test and the device outlives it, so the pointer is taken back.
  m.device->writeLog = nullptr;
  const uint8_t* c10 = m.device->Memory().data() + size_t{fixture.dataStart + 8} * 512;
  const uint8_t* c2 = m.device->Memory().data() + size_t{fixture.dataStart + second - 2} * 512;
  EXPECT_EQ(c10[14 * 32], 0xE5);
  EXPECT_EQ(c10[15 * 32], 0xE5);
  EXPECT_EQ(c2[2 * 32], 'C');  // the set's 8.3 entry, after its two long-name entries
  for (int i = 3; i < 16; ++i) EXPECT_EQ(c2[i * 32], 0x00) << i;
  const uint8_t* fat = m.device->Memory().data() + size_t{fixture.fatStart} * 512;
  // A FAT16 entry is two bytes wide, so the link of cluster 10 is at byte 20.
  EXPECT_EQ(fat[20] | fat[21] << 8, second);
  // The new cluster reaches the volume before the FAT sector that links cluster 10 to it.
  auto firstWriteOf = [&](uint32_t lba) {
    for (size_t i = 0; i < log.size(); ++i)
      if (lba >= log[i].first && lba < log[i].first + log[i].second) return i;
    return log.size();
  };
  // Without this check, a cluster that was never written would show up only as a confusing order
  // failure.
  ASSERT_LT(firstWriteOf(fixture.dataStart + second - 2), log.size());
  EXPECT_LT(firstWriteOf(fixture.dataStart + second - 2), firstWriteOf(fixture.fatStart));
  // A set that fits the slots left takes them.
  CFdtItem* small = sub->AddItem(u"G.TXT", true);
  ASSERT_NE(small, nullptr);
  // The set goes back to the two slots marked deleted in cluster 10, although the directory now
  // ends in the later cluster.
  EXPECT_EQ(small->Cluster(), 10u);
  EXPECT_EQ(small->EntryIndex(), 14);
  ASSERT_EQ(sub->Flush(), 1);
  auto again = std::make_unique<CFdtTable>(m.volume.get());
  ASSERT_EQ(again->OpenPath(u"\\SUB", 0), 1);
  ASSERT_NE(again->FindItem(u"crossing the boundary"), nullptr);
  ASSERT_NE(again->FindItem(u"G.TXT"), nullptr);
  EXPECT_EQ(again->GetItemCount(), 16);
}

TEST_F(TableTest, TheLabelIsUpperCaseSpacePaddedAndInTheBootSectorToo) {
  Make();
  Mount();
  ASSERT_EQ(m.volume->SetVolumeLabel(u"new lab"), 1);
  const uint8_t* dir = m.device->Memory().data() + size_t{fixture.rootStart} * 512;
  EXPECT_EQ(std::memcmp(dir, "NEW LAB    ", 11), 0);
  EXPECT_EQ(dir[11], 0x08);
  // This volume has no partition table, so its boot sector is sector 0, and FAT16 keeps the label
  // at byte 43.
  EXPECT_EQ(std::memcmp(m.device->Memory().data() + 43, "NEW LAB    ", 11), 0);
  char16_t label[260];
  ASSERT_EQ(m.volume->GetVolumeInformation(label, 260, nullptr, 0), 1);
  EXPECT_EQ(std::u16string(label), u"NEW LAB");
  // A longer label is cut to 11 bytes, as the formatter cuts it; what lies past the cut is not looked at.
  const struct {
    // In the second label the cut leaves a space as the 11th character, which is trimmed when read
    // back. In the third the * is the 12th character and goes unseen, whereas a*b below is
    // refused.
    const char16_t* label;
    const char16_t* stored;
  } cuts[] = {{u"twelve chars", u"TWELVE CHAR"}, {u"abcdefghij k", u"ABCDEFGHIJ"}, {u"abcdefghijk*", u"ABCDEFGHIJK"}};
  for (const auto& c : cuts) {
    ASSERT_EQ(m.volume->SetVolumeLabel(c.label), 1) << Utf16ToUtf8(c.label);
    ASSERT_EQ(m.volume->GetVolumeInformation(label, 260, nullptr, 0), 1);
    EXPECT_EQ(std::u16string(label), c.stored);
  }
  EXPECT_EQ(m.volume->SetVolumeLabel(u"a*b"), 0);
  // An empty label removes the root entry and puts the default text back in the boot sector.
  ASSERT_EQ(m.volume->SetVolumeLabel(u""), 1);
  EXPECT_EQ(dir[0], 0xE5);
  EXPECT_EQ(std::memcmp(m.device->Memory().data() + 43, "NO NAME    ", 11), 0);
}

TEST_F(TableTest, OnlyDirectoriesAreWalked) {
  Make();
  fixture.SetRootEntry(0, RawEntry("FILE    TXT", 0x20, 5, 100).data());
  fixture.SetFat(5, 0xFFFF);
  Mount();
  CFdtTable table(m.volume.get());
  EXPECT_EQ(table.OpenPath(u"\\FILE.TXT", 0), 0);
  // Creating below a file fails too: kCreateAlways may make the last part of a path, but FILE.TXT
  // is no directory to hold it.
  EXPECT_EQ(m.volume->CreateFile(u"\\FILE.TXT\\x", 0, 0, nullptr, kCreateAlways, 0, nullptr), InvalidFileHandle());
}

}  // namespace
}  // namespace kestrum
