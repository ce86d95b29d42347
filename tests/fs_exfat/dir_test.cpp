// The folder cache: what the engine sees through its parsed folders must be what a fresh mount
// reads from the volume, after every kind of change, open handles and failed writes included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "fs/exfat/exfat_format.h"
#include "tests/fs_exfat/exfat_testbench.h"

namespace kestrum::exfat::test {
namespace {

struct Seen {
  uint8_t attributes;
  uint64_t size;
  uint64_t writeTime;
  bool operator==(const Seen&) const = default;
};
using Listing = std::vector<std::pair<std::u16string, Seen>>;

// In the order the search returns it, which is the directory's order.
Listing List(ExFatFiles& files, const std::u16string& dir) {
  Listing out;
  FindData d;
  auto find = files.FindFirstFile(dir + u"\\*", &d);
  if (!find) return {{u"<unreadable>", {}}};
  do {
    if (d.name != u".") out.push_back({d.name, Seen{d.attributes, d.size, d.lastWriteTime}});
  } while (files.FindNextFile(find.get(), &d));
  return out;
}

std::u16string Name(std::mt19937& rng) {
  // Short and long names, some differing only in case, so that sets of every length come and go.
  static const char16_t* const stems[] = {u"a", u"B", u"report", u"Report",
                                          u"a name long enough to need three name entries"};
  // Now and then one longer than the 16 entries a cluster holds.
  const std::u16string stem = rng() % 13 == 0 ? std::u16string(230, u'x') : std::u16string(stems[rng() % 5]);
  return stem + u"_" + std::u16string(1, char16_t(u'0' + rng() % 6));
}

// The sets of a folder that lie across a cluster's end: each set must lie inside one cluster, so
// that one write puts it on the volume whole, unless it is longer than a cluster, when it starts
// one. Empty when none does.
std::string SetsAcrossClusters(ExFatVolume& volume, const std::u16string& dir) {
  CFdtTableEx table(volume);
  if (!table.OpenPath(dir)) return "";  // a folder that is not there holds no set
  const uint32_t perCluster = table.entriesPerCluster();
  std::string out;
  for (uint32_t g = 0; g < table.entryCount(); ++g) {
    const uint8_t* e = table.Entry(g);
    if (e[0] == kTypeEndOfDirectory) break;
    if (e[0] != kTypeFile) continue;
    const uint32_t n = uint32_t{e[kFileSecondaryCount]} + 1;
    const bool inOne = g / perCluster == (g + n - 1) / perCluster;
    if (n <= perCluster ? !inOne : g % perCluster != 0)
      out += "a set of " + std::to_string(n) + " entries at entry " + std::to_string(g) + "; ";
    g += n - 1;
  }
  return out;
}

class DirCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    img_ = tmp_.Path() + "/v.img";
    // 512-byte clusters: the folder grows over many clusters, and its sets come in every length
    // up to more than a cluster holds.
    ASSERT_TRUE(MakeExFat(img_, 8 << 20, 512));
    m_ = std::make_unique<Mounted>(img_);
    ASSERT_TRUE(m_->ok());
  }
  void ExpectSameAsFresh(const std::string& after) {
    Mounted fresh(img_);
    ASSERT_TRUE(fresh.ok());
    for (const std::u16string dir : {u"\\", u"\\d", u"\\d\\e"}) {
      ASSERT_EQ(List(*m_->files, dir), List(*fresh.files, dir)) << "after " << after;
      ASSERT_EQ(SetsAcrossClusters(*fresh.volume, dir), "") << "after " << after;
    }
  }
  TempDir tmp_;
  std::string img_;
  std::unique_ptr<Mounted> m_;
};

TEST_F(DirCacheTest, EveryChangeMatchesAFreshMount) {
  ExFatFiles& f = *m_->files;
  ASSERT_TRUE(f.CreateDirectory(u"\\d"));
  ASSERT_TRUE(f.CreateDirectory(u"\\d\\e"));
  std::mt19937 rng(7);
  const std::u16string dirs[] = {u"\\d\\", u"\\d\\e\\", u"\\"};
  for (int step = 0; step < 600; ++step) {
    const std::u16string dir = dirs[rng() % 3];
    const std::u16string path = dir + Name(rng);
    std::string what;
    switch (rng() % 6) {
      case 0:
      case 1:
        what = "put";
        PutFile(f, path, Pattern(rng() % 3000, uint32_t(step)), 700);
        break;
      case 2:
        what = "delete";
        f.DeleteFile(path);
        break;
      case 3:
        what = "move";
        f.MoveFile(path, dirs[rng() % 3] + Name(rng));
        break;
      case 4:
        what = "attributes";
        f.SetFileAttributes(path, uint8_t(rng() % 2 ? kAttrReadOnly : 0x20));
        break;
      case 5: {
        // A handle held open while other sets of its folder change, then written and closed.
        what = "handle";
        auto h = f.CreateFile(path, kOpenAlways);
        if (!h) break;
        PutFile(f, dir + u"other " + Name(rng), Pattern(100, 1));
        f.DeleteFile(dir + Name(rng));
        uint32_t w = 0;
        f.SetFilePointer(h.get(), h->size);
        ASSERT_TRUE(f.WriteFile(h.get(), "appended", 8, &w));
        ASSERT_TRUE(f.CloseHandle(std::move(h)));
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsFresh(what + " " + std::to_string(step)));
  }
  const Accounting a = CountClusters(*m_->io);
  EXPECT_EQ(a.usedInBitmap, a.owned);
  EXPECT_EQ(a.ownedTwice, 0u);
  EXPECT_EQ(a.ownedButFree, 0u);
}

// A set goes into the first run of free entries long enough inside one cluster, freed ones too;
// the folder grows only when there is none.
TEST_F(DirCacheTest, FreedEntriesAreTakenAgainAndNoSetCrossesAClusterEnd) {
  ExFatFiles& f = *m_->files;
  ASSERT_TRUE(f.CreateDirectory(u"\\d"));
  // Sets of 3 entries: five fill 15 of a cluster's 16, the next starts a new cluster.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(PutFile(f, u"\\d\\f" + std::u16string(1, char16_t(u'a' + i)), Pattern(10, 1)));
  ASSERT_EQ(SetsAcrossClusters(*m_->volume, u"\\d"), "");
  auto clusters = [&] {
    CFdtTableEx t(*m_->volume);
    EXPECT_TRUE(t.OpenPath(u"\\d"));
    return t.clusterCount();
  };
  auto entryOf = [&](const std::u16string& name) {
    CFdtTableEx t(*m_->volume);
    EXPECT_TRUE(t.OpenPath(u"\\d"));
    const CFdtItemEx* item = t.FindItem(name);
    return item != nullptr ? int64_t(item->entryIndex()) : -1;
  };
  const uint32_t grown = clusters();
  EXPECT_EQ(grown, 4u);
  EXPECT_EQ(entryOf(u"ff"), 16);  // after the 15 entries of five sets, not at entry 15
  // A set freed in the first cluster takes a set of its length, and the folder does not grow.
  const int64_t freed = entryOf(u"fb");
  ASSERT_TRUE(f.DeleteFile(u"\\d\\fb"));
  ASSERT_TRUE(PutFile(f, u"\\d\\gb", Pattern(10, 2)));
  EXPECT_EQ(entryOf(u"gb"), freed);
  EXPECT_EQ(clusters(), grown);
  // A longer one, for which no cluster has room (three free, and one at each end), starts a new
  // cluster rather than crossing into the next.
  ASSERT_TRUE(f.DeleteFile(u"\\d\\fc"));
  ASSERT_TRUE(PutFile(f, u"\\d\\a name of four entries", Pattern(10, 3)));
  EXPECT_EQ(entryOf(u"a name of four entries"), int64_t{16} * grown);
  EXPECT_EQ(clusters(), grown + 1);
  ASSERT_EQ(SetsAcrossClusters(*m_->volume, u"\\d"), "");
  // A set longer than a cluster starts one of its own.
  ASSERT_TRUE(PutFile(f, u"\\d\\" + std::u16string(230, u'y'), Pattern(10, 4)));
  EXPECT_EQ(entryOf(std::u16string(230, u'y')) % 16, 0);
  EXPECT_EQ(SetsAcrossClusters(*m_->volume, u"\\d"), "");
}

TEST_F(DirCacheTest, AFailedWriteLeavesNoStaleFolder) {
  ExFatFiles& f = *m_->files;
  ASSERT_TRUE(f.CreateDirectory(u"\\d"));
  ASSERT_TRUE(PutFile(f, u"\\d\\kept", Pattern(100, 1)));
  auto open = f.CreateFile(u"\\d\\kept", kOpenExisting);
  ASSERT_TRUE(open);
  // The next writes fail: the new set stays in the buffers only, never on the volume.
  for (int fail = 0; fail < 4; ++fail) {
    m_->io->failWriteAfter = fail;
    f.CreateDirectory(u"\\d\\new" + std::u16string(1, char16_t(u'0' + fail)));
    m_->io->failWriteAfter = -1;
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsFresh("failed mkdir"));
  }
  // The handle outlived its folder's table in the cache; its close still lands beside the rest.
  uint32_t w = 0;
  ASSERT_TRUE(f.WriteFile(open.get(), "more", 4, &w));
  ASSERT_TRUE(PutFile(f, u"\\d\\after", Pattern(10, 2)));
  ASSERT_TRUE(f.CloseHandle(std::move(open)));
  ASSERT_NO_FATAL_FAILURE(ExpectSameAsFresh("close"));
  Mounted fresh(img_);
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(*fresh.files, u"\\d\\kept", &back));
  ASSERT_EQ(back.size(), 100u);  // the handle wrote over the start
  EXPECT_EQ(std::memcmp(back.data(), "more", 4), 0);
  ASSERT_TRUE(GetFile(*fresh.files, u"\\d\\after", &back));
}

TEST_F(DirCacheTest, RenameInPlaceKeepsAttributesAndTimes) {
  ExFatFiles& f = *m_->files;
  ASSERT_TRUE(PutFile(f, u"\\old.txt", Pattern(10, 1)));
  FindData before, after;
  ASSERT_TRUE(f.SetFileAttributes(u"\\old.txt", kAttrReadOnly | 0x20));
  ASSERT_TRUE(f.GetFileAttributesEx(u"\\old.txt", &before));
  // The new set has as many entries as the old one and is written over it.
  ASSERT_TRUE(f.MoveFile(u"\\old.txt", u"\\new.txt"));
  Mounted fresh(img_);
  ASSERT_TRUE(fresh.files->GetFileAttributesEx(u"\\new.txt", &after));
  EXPECT_EQ(after.attributes, before.attributes);
  EXPECT_EQ(after.lastWriteTime, before.lastWriteTime);
  EXPECT_EQ(after.creationTime, before.creationTime);
}

// Sets written by other systems: a stored name hash that does not match still finds the file,
// and a set whose checksum is wrong is read but never changed.
TEST_F(DirCacheTest, ForeignSetsAreFoundAndBadOnesKept) {
  ExFatFiles& f = *m_->files;
  ASSERT_TRUE(PutFile(f, u"\\hashed", Pattern(10, 1)));
  ASSERT_TRUE(PutFile(f, u"\\summed", Pattern(10, 2)));
  {
    CFdtTableEx root(*m_->volume);
    ASSERT_TRUE(root.Load(DirLocation{}));
    CFdtItemEx* h = root.FindItem(u"hashed");
    CFdtItemEx* s = root.FindItem(u"summed");
    ASSERT_TRUE(h && s);
    ASSERT_TRUE(h->checksumOk());
    Put16(h->StreamEntry() + kStreamNameHash, uint16_t(Get16(h->StreamEntry() + kStreamNameHash) ^ 0x5A5A));
    ASSERT_TRUE(root.UpdateSetChecksum(h));
    s->FileEntry()[kFileSetChecksum] ^= 1;
    root.MarkEntriesDirty(s->entryIndex(), 1);
    ASSERT_TRUE(root.Flush());
  }
  Mounted fresh(img_);
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(*fresh.files, u"\\HASHED", &back));
  EXPECT_EQ(back, Pattern(10, 1));
  ASSERT_TRUE(GetFile(*fresh.files, u"\\summed", &back));
  EXPECT_FALSE(PutFile(*fresh.files, u"\\summed", Pattern(20, 3)));
  EXPECT_FALSE(fresh.files->SetFileAttributes(u"\\summed", kAttrReadOnly));
  ASSERT_TRUE(GetFile(*fresh.files, u"\\summed", &back));
  EXPECT_EQ(back, Pattern(10, 2));
}

}  // namespace
}  // namespace kestrum::exfat::test
