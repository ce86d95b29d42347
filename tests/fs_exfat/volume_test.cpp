#include <gtest/gtest.h>

#include <cstring>

#include "fs/exfat/exfat_format.h"
#include "tests/fs_exfat/exfat_testbench.h"

namespace kestrum::exfat::test {
namespace {

// Cluster counts whose bitmap needs one byte more than (count + 5) / 8 covers, and spills into
// a second cluster at 512-byte clusters; every one must mount with all its clusters usable.
class ClusterCountTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ClusterCountTest, MountsAndUsesEveryCluster) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  const uint32_t wanted = GetParam();
  ASSERT_TRUE(MakeExFat(img, (4096ull + wanted) * 512, 512));
  Mounted m(img);
  ASSERT_TRUE(m.ok()) << int(m.error);
  ASSERT_EQ(m.volume->clusterCount(), wanted);
  // Fill the volume cluster by cluster: the last cluster handed out is count + 1.
  uint32_t prev = 0, c = 0, highest = 0, n = 0;
  const uint32_t free0 = m.volume->FreeClusterCount();
  while (m.volume->AllocCluster(prev, &c)) {
    highest = std::max(highest, c);
    prev = c;
    ++n;
  }
  EXPECT_EQ(n, free0);
  EXPECT_EQ(highest, wanted + 1);
  EXPECT_EQ(m.volume->FreeClusterCount(), 0u);
  ASSERT_TRUE(m.volume->Flush());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ClusterCountTest, ::testing::Values(4096u, 4097u, 4098u, 4099u));

TEST(ExFatVolume, ChainsAndRuns) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
  Mounted m(img);
  ASSERT_TRUE(m.ok());
  const uint32_t bpc = m.volume->bytesPerCluster();
  std::vector<uint32_t> out;
  // A zero FAT entry is a run; 3 clusters and one byte make four.
  const uint32_t first = 100;
  ASSERT_TRUE(m.volume->GetClusterChain(first, false, 3ull * bpc + 1, true, &out));
  EXPECT_EQ(out, (std::vector<uint32_t>{100, 101, 102, 103}));
  ASSERT_TRUE(m.volume->GetClusterChain(first, true, 0, true, &out));
  EXPECT_TRUE(out.empty());
  // A run past the heap, link 1 and a loop are refused, and the walk ends.
  const uint32_t last = m.volume->lastCluster();
  EXPECT_FALSE(m.volume->GetClusterChain(last - 1, true, 3ull * bpc, true, &out));
  ASSERT_TRUE(m.volume->SetFatEntry(200, 1));
  EXPECT_FALSE(m.volume->GetClusterChain(200, false, 0, false, &out));
  ASSERT_TRUE(m.volume->SetFatEntry(300, 301));
  ASSERT_TRUE(m.volume->SetFatEntry(301, 300));
  EXPECT_FALSE(m.volume->GetClusterChain(300, false, 0, false, &out));
  // A loop inside a file's size would read its clusters again as later data.
  EXPECT_FALSE(m.volume->GetClusterChain(300, false, 5ull * bpc, true, &out));
  EXPECT_FALSE(m.volume->GetClusterChain(300, false, 2ull * bpc + 1, true, &out));
  EXPECT_TRUE(m.volume->GetClusterChain(300, false, 2ull * bpc, true, &out));  // the loop lies past the size
  // A chain longer than its size, going down as well as up, is cut at the size.
  const std::pair<uint32_t, uint32_t> links[] = {{410, 405}, {405, 420}, {420, 401}, {401, 430}};
  for (const auto& [from, to] : links) ASSERT_TRUE(m.volume->SetFatEntry(from, to));
  EXPECT_TRUE(m.volume->GetClusterChain(410, false, 4ull * bpc, true, &out));
  EXPECT_EQ(out, (std::vector<uint32_t>{410, 405, 420, 401}));
  EXPECT_FALSE(m.volume->GetClusterChain(0, false, 0, false, &out));
  EXPECT_FALSE(m.volume->GetClusterChain(last + 1, false, 0, false, &out));
}

TEST(ExFatVolume, FreesAreHeldUntilReleased) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
  Mounted m(img);
  ASSERT_TRUE(m.ok());
  uint32_t a = 0, b = 0;
  ASSERT_TRUE(m.volume->AllocCluster(0, &a));
  ASSERT_TRUE(m.volume->AllocCluster(a, &b));
  const uint32_t freeNow = m.volume->FreeClusterCount();
  ASSERT_TRUE(m.volume->FreeClusters(a, false, 2));
  EXPECT_EQ(m.volume->FreeClusterCount(), freeNow);
  uint32_t c = 0;
  ASSERT_TRUE(m.volume->AllocCluster(0, &c));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  m.volume->ReleasePendingFrees();
  EXPECT_TRUE(m.volume->IsClusterFree(a));
  EXPECT_TRUE(m.volume->IsClusterFree(b));
  uint32_t entry = 1;
  ASSERT_TRUE(m.volume->GetFatEntry(a, &entry));
  EXPECT_EQ(entry, 0u);
  EXPECT_EQ(m.volume->FreeClusterCount(), freeNow + 1);
}

TEST(ExFatVolume, BehindAnMbrThePartitionStartComesFromTheTable) {
  TempDir tmp;
  const std::string vol = tmp.Path() + "/v.img";
  const std::string disk = tmp.Path() + "/d.img";
  ASSERT_TRUE(MakeExFat(vol, 8 << 20, 4096));
  ASSERT_EQ(RunCommand("truncate -s 10M '" + disk + "' && dd if='" + vol + "' of='" + disk +
                "' bs=512 seek=2048 conv=notrunc status=none"),
            0);
  Mounted m(disk, 2048);
  ASSERT_TRUE(m.ok()) << int(m.error);
  EXPECT_EQ(Get64(m.volume->bootSector() + kBootPartitionOffset), 0u);  // as mkfs leaves it
  EXPECT_EQ(m.volume->heapStart(), 2048 + Get32(m.volume->bootSector() + kBootClusterHeapOffset));
  std::vector<uint8_t> data = Pattern(10000, 3);
  ASSERT_TRUE(PutFile(*m.files, u"\\a.bin", data));
  Mounted again(disk, 2048);
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(*again.files, u"\\a.bin", &back));
  EXPECT_EQ(back, data);
}

// Hostile boot sectors and bitmap entries fail the mount cleanly.
TEST(ExFatVolume, HostileGeometryIsRefused) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
  ImageIo io(img);
  uint8_t boot[512];
  ASSERT_TRUE(io.Read(0, 1, boot));
  struct Case {
    const char* what;
    unsigned offset;
    unsigned width;
    uint32_t value;
  } cases[] = {
      {"4096-byte sectors", kBootBytesPerSectorShift, 1, 12},
      {"cluster shift 40", kBootSectorsPerClusterShift, 1, 40},
      {"three FATs", kBootNumberOfFats, 1, 3},
      {"FAT inside the boot region", kBootFatOffset, 4, 2},
      {"FAT too short", kBootFatLength, 4, 1},
      {"heap past the volume", kBootClusterCount, 4, 0xFFFFFF00u},
      {"root cluster 1", kBootFirstClusterOfRootDirectory, 4, 1},
  };
  for (const Case& c : cases) {
    uint8_t b[512];
    std::memcpy(b, boot, 512);
    if (c.width == 1)
      b[c.offset] = uint8_t(c.value);
    else
      Put32(b + c.offset, c.value);
    ExFatVolume v(io, 0, b);
    EXPECT_EQ(v.Mount(), MountError::kBadBootSector) << c.what;
  }
}

TEST(ExFatVolume, UsedEndSector) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
  Mounted m(img);
  ASSERT_TRUE(m.ok());
  uint32_t c = 0, highest = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(m.volume->AllocCluster(0, &c));
    highest = std::max(highest, c);
  }
  EXPECT_EQ(m.volume->UsedEndSector(), (highest + 2) * m.volume->sectorsPerCluster() + m.volume->heapStart());
}

// A wrong boot-region or up-case checksum, or a bitmap that calls free what the volume uses: the
// volume is read as before but nothing is written to it (the first allocation would otherwise
// land on the up-case table, the root or a file). VolumeFlags is outside the boot checksum, so a
// volume marked dirty stays writable.
TEST(ExFatVolume, AWrongChecksumOrABitmapThatDisagreesMakesTheVolumeReadOnly) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  enum Poke { kBoot, kUpcase, kBitmapAllFree, kBitmapFileFree, kBitmapSubdirFree };
  struct Case {
    const char* what;
    Poke poke;
    unsigned offset;  // into sector 0 of the boot region
    bool writable;
  } cases[] = {{"boot code", kBoot, 200, false},
               {"VolumeFlags", kBoot, kBootVolumeFlags, true},
               {"up-case table", kUpcase, 0, false},
               {"bitmap all free", kBitmapAllFree, 0, false},
               {"a file's cluster free", kBitmapFileFree, 0, false},
               {"a file's cluster in a folder free", kBitmapSubdirFree, 0, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
    {
      Mounted m(img);
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(PutFile(*m.files, u"\\kept.bin", Pattern(5000, 1)));
      ASSERT_TRUE(m.files->CreateDirectory(u"\\sub"));
      ASSERT_TRUE(PutFile(*m.files, u"\\sub\\inner.bin", Pattern(9000, 4)));
      ImageIo& io = *m.io;
      uint8_t sector[512];
      uint32_t lba = 0;
      unsigned at = c.offset;
      uint8_t flip = 0x01;
      auto rootEntry = [&](uint8_t type) {
        uint8_t root[512];
        EXPECT_TRUE(io.Read(m.volume->ClusterToSector(m.volume->rootCluster()), 1, root));
        for (unsigned e = 0; e < 512; e += 32)
          if (root[e] == type) return Get32(root + e + kPrimaryFirstCluster);
        return 0u;
      };
      if (c.poke == kUpcase) {
        lba = m.volume->ClusterToSector(rootEntry(kTypeUpcase));
      } else if (c.poke == kBitmapAllFree) {
        lba = m.volume->ClusterToSector(rootEntry(kTypeBitmap));
      } else if (c.poke == kBitmapFileFree || c.poke == kBitmapSubdirFree) {
        auto h = m.files->CreateFile(c.poke == kBitmapFileFree ? u"\\kept.bin" : u"\\sub\\inner.bin", kOpenExisting);
        ASSERT_TRUE(h);
        // The folder's file is two clusters long: its second one is cleared.
        const uint32_t cluster = h->firstCluster + (c.poke == kBitmapFileFree ? 0 : 1);
        m.files->CloseHandle(std::move(h));
        lba = m.volume->ClusterToSector(rootEntry(kTypeBitmap)) + (cluster - 2) / 8 / 512;
        at = (cluster - 2) / 8 % 512;
        flip = uint8_t(1u << ((cluster - 2) % 8));
      }
      ASSERT_TRUE(c.poke == kBoot || lba != 0) << c.what;
      ASSERT_TRUE(io.Read(lba, 1, sector));
      if (c.poke == kBitmapAllFree) {
        std::memset(sector, 0, sizeof sector);
      } else {
        ASSERT_TRUE(c.poke == kBoot || c.poke == kUpcase || (sector[at] & flip) != 0) << c.what;
        sector[at] ^= flip;
      }
      ASSERT_TRUE(io.Write(lba, 1, sector));
    }
    const std::string before = ReadHostFile(img);
    Mounted m(img);
    ASSERT_TRUE(m.ok()) << c.what;
    EXPECT_EQ(m.volume->writable(), c.writable) << c.what;
    std::vector<uint8_t> back;
    ASSERT_TRUE(GetFile(*m.files, u"\\kept.bin", &back)) << c.what;
    EXPECT_EQ(back, Pattern(5000, 1));
    EXPECT_EQ(PutFile(*m.files, u"\\new.bin", Pattern(10, 2)), c.writable) << c.what;
    EXPECT_EQ(m.files->CreateDirectory(u"\\d"), c.writable) << c.what;
    EXPECT_EQ(m.files->DeleteFile(u"\\kept.bin"), c.writable) << c.what;
    if (!c.writable) {
      auto h = m.files->CreateFile(u"\\kept.bin", kOpenExisting);
      ASSERT_TRUE(h);
      uint32_t w = 0;
      EXPECT_FALSE(m.files->WriteFile(h.get(), "x", 1, &w));
      m.files->CloseHandle(std::move(h));
      EXPECT_EQ(ReadHostFile(img), before) << c.what;
    }
  }
}

// A file whose chain comes back on itself is not read as if its clusters were later data.
TEST(ExFatVolume, AFileWhoseChainLoopsIsNotRead) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
  uint32_t first = 0;
  {
    Mounted m(img);
    ASSERT_TRUE(m.ok());
    // Written in two pieces with a file between, so that the data is a FAT chain.
    ASSERT_TRUE(PutFile(*m.files, u"\\loop.bin", Pattern(4096, 1)));
    ASSERT_TRUE(PutFile(*m.files, u"\\between", Pattern(4096, 2)));
    auto h = m.files->CreateFile(u"\\loop.bin", kOpenExisting);
    ASSERT_TRUE(h);
    ASSERT_EQ(m.files->SetFilePointer(h.get(), 4096), 4096);
    const auto more = Pattern(3 * 4096, 3);
    uint32_t w = 0;
    ASSERT_TRUE(m.files->WriteFile(h.get(), more.data(), uint32_t(more.size()), &w));
    ASSERT_FALSE(h->contiguous);
    first = h->firstCluster;
    const uint32_t second = h->clusters[1];
    ASSERT_TRUE(m.files->CloseHandle(std::move(h)));
    ASSERT_TRUE(m.volume->SetFatEntry(second, first));
    ASSERT_TRUE(m.volume->Flush());
  }
  Mounted m(img);
  std::vector<uint8_t> back;
  EXPECT_FALSE(GetFile(*m.files, u"\\loop.bin", &back));
}

}  // namespace
}  // namespace kestrum::exfat::test
