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
  const std::string img = tmp.path + "/v.img";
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
  const std::string img = tmp.path + "/v.img";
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
  EXPECT_TRUE(m.volume->GetClusterChain(300, false, 5ull * bpc, true, &out));  // cut at its size
  EXPECT_EQ(out.size(), 5u);
  EXPECT_FALSE(m.volume->GetClusterChain(0, false, 0, false, &out));
  EXPECT_FALSE(m.volume->GetClusterChain(last + 1, false, 0, false, &out));
}

TEST(ExFatVolume, FreesAreHeldUntilReleased) {
  TempDir tmp;
  const std::string img = tmp.path + "/v.img";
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
  const std::string vol = tmp.path + "/v.img";
  const std::string disk = tmp.path + "/d.img";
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
  const std::string img = tmp.path + "/v.img";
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
  const std::string img = tmp.path + "/v.img";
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

}  // namespace
}  // namespace kestrum::exfat::test
