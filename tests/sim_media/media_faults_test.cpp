// The emulated flash's fault model: fake capacity in both modes, unreadable and unwritable
// sectors, flipped and weak sectors, the time model, and their description lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sim/controller/media_faults.h"

namespace kestrum::sim {
namespace {

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-media-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::shared_ptr<Medium> NewMedium(uint64_t sectors) { return Medium::Create(dir_ + "/m.img", sectors); }
  static std::vector<uint8_t> Sector(uint8_t fill, std::size_t n = 1) { return std::vector<uint8_t>(512 * n, fill); }
  std::string dir_;
  const std::vector<uint8_t> noRetry_ = std::vector<uint8_t>(8, 0);
};

TEST_F(Media, FakeCapacityAliasesOrDropsWhatLiesPastTheRealFlash) {
  struct Case {
    FakeCapacityMode mode;
    uint8_t lowAfter;    // sector 3 after writing 0xAA at 3 and 0xBB at 3 + real
    uint8_t highRead;    // what sector 3 + real reads
  };
  for (const Case c : {Case{FakeCapacityMode::Alias, 0xBB, 0xBB}, Case{FakeCapacityMode::DropWrites, 0xAA, 0xFF}}) {
    DriveFaults f;
    f.realSectors = 16;
    f.fakeMode = c.mode;
    MediaFaults m(f, NewMedium(16));
    ASSERT_TRUE(m.Write(3, Sector(0xAA)));
    // One write across the real end: its low part lands, its high part aliases or is dropped.
    ASSERT_TRUE(m.Write(14, Sector(0xCC, 2)));
    ASSERT_TRUE(m.Write(3 + 16, Sector(0xBB)));
    std::vector<uint8_t> out(512);
    ASSERT_TRUE(m.Read(3, out, noRetry_));
    EXPECT_EQ(out[0], c.lowAfter);
    ASSERT_TRUE(m.Read(3 + 16, out, noRetry_));
    EXPECT_EQ(out[511], c.highRead);
    std::vector<uint8_t> two(1024);
    ASSERT_TRUE(m.Read(15, two, noRetry_));
    EXPECT_EQ(two[0], 0xCC);
    EXPECT_EQ(two[512], c.mode == FakeCapacityMode::Alias ? 0x00 : 0xFF);
  }
}

// With a first sector to wrap onto, what lies past the real flash lands from there on, and the
// sectors below it are never hit.
TEST_F(Media, AnAliasFromASectorWrapsOntoTheSectorsFromThere) {
  DriveFaults f;
  f.realSectors = 16;
  f.aliasFrom = 10;
  MediaFaults m(f, NewMedium(16));
  for (uint64_t s = 0; s < 16; ++s) ASSERT_TRUE(m.Write(s, Sector(static_cast<uint8_t>(s))));
  ASSERT_TRUE(m.Write(16, Sector(0xA0)));       // onto 10
  ASSERT_TRUE(m.Write(21, Sector(0xA5, 2)));    // onto 15, then 10 again
  std::vector<uint8_t> out(512);
  for (uint64_t s = 0; s < 10; ++s) {
    ASSERT_TRUE(m.Read(s, out, noRetry_));
    EXPECT_EQ(out[0], s) << s;
  }
  ASSERT_TRUE(m.Read(10, out, noRetry_));
  EXPECT_EQ(out[0], 0xA5);
  ASSERT_TRUE(m.Read(15, out, noRetry_));
  EXPECT_EQ(out[0], 0xA5);
  ASSERT_TRUE(m.Read(11, out, noRetry_));
  EXPECT_EQ(out[0], 11);
  ASSERT_TRUE(m.Read(28, out, noRetry_));   // 10 + (28 - 16) % 6 = 10
  EXPECT_EQ(out[0], 0xA5);
}

TEST_F(Media, SectorFaultsHitOnlyTheirSectorAndTheirDirection) {
  DriveFaults f;
  f.readErrorSectors = {5};
  f.writeErrorSectors = {6};
  f.badSectors = {7};
  f.flippedSectors = {8};
  MediaFaults m(f, NewMedium(32));
  std::vector<uint8_t> out(512);
  EXPECT_TRUE(m.Write(5, Sector(0x11)));     // lands, cannot be read back
  EXPECT_FALSE(m.Read(5, out, noRetry_));
  EXPECT_FALSE(m.Write(6, Sector(0x22)));
  EXPECT_TRUE(m.Read(6, out, noRetry_));
  EXPECT_EQ(out[0], 0x00);
  EXPECT_FALSE(m.Write(7, Sector(0x33)));
  EXPECT_FALSE(m.Read(7, out, noRetry_));
  EXPECT_TRUE(m.Write(8, Sector(0x44)));
  EXPECT_TRUE(m.Read(8, out, noRetry_));
  EXPECT_EQ(out[0], 0x45);                    // silently wrong
  EXPECT_EQ(out[1], 0x44);
  // A run over a bad sector fails as a whole; the sectors around it are fine alone.
  std::vector<uint8_t> run(512 * 4);
  EXPECT_FALSE(m.Read(3, run, noRetry_));
  EXPECT_TRUE(m.Read(9, run, noRetry_));
}

TEST_F(Media, AWeakSectorReadsRightOnlyUnderItsRetryValue) {
  DriveFaults f;
  f.retrySectors = {{10, 9, 0x5A}};
  MediaFaults m(f, NewMedium(32));
  ASSERT_TRUE(m.Write(10, Sector(0x70)));
  std::vector<uint8_t> regs(12, 0), out(512);
  ASSERT_TRUE(m.Read(10, out, regs));
  EXPECT_EQ(out[0], 0x71);
  regs[9] = 0x5A;
  ASSERT_TRUE(m.Read(10, out, regs));
  EXPECT_EQ(out[0], 0x70);
}

TEST(MediaTimingModel, CostIsPerCommandPlusTheDataAtTheBandwidth) {
  MediaTiming t{250, 32};
  EXPECT_EQ(t.CostOf(0).count(), 250);
  EXPECT_EQ(t.CostOf(1 << 20).count(), 250 + 31250);
  EXPECT_TRUE(MediaTiming{}.Zero());
}

TEST(MediaDescription, LinesOfTheMediaModel) {
  std::string error;
  auto d = ParseDriveDescription(
      "fault = fake_capacity 4096 drop\nfault = read_error 12\nfault = write_error 13\n"
      "fault = latency_us 300\nfault = bandwidth 20\n",
      &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->faults.realSectors, 4096u);
  EXPECT_EQ(d->faults.fakeMode, FakeCapacityMode::DropWrites);
  EXPECT_EQ(d->faults.readErrorSectors, std::vector<uint32_t>{12});
  EXPECT_EQ(d->faults.writeErrorSectors, std::vector<uint32_t>{13});
  EXPECT_EQ(d->faults.commandUs, 300u);
  EXPECT_EQ(d->faults.bandwidthMBps, 20u);
  d = ParseDriveDescription("fault = fake_capacity 4096\n", &error);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->faults.fakeMode, FakeCapacityMode::Alias);
  EXPECT_EQ(d->faults.aliasFrom, 0u);
  d = ParseDriveDescription("fault = fake_capacity 4096 alias 100\n", &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->faults.fakeMode, FakeCapacityMode::Alias);
  EXPECT_EQ(d->faults.aliasFrom, 100u);
  for (const char* bad : {"fault = fake_capacity 4096 sideways\n", "fault = fake_capacity 0\n",
                          "fault = fake_capacity 4096 alias 4096\n", "fault = fake_capacity 4096 drop 5\n",
                          "fault = bandwidth 0\n", "fault = read_error\n", "fault = latency_us x\n"})
    EXPECT_FALSE(ParseDriveDescription(bad, &error)) << bad;
}

}  // namespace
}  // namespace kestrum::sim
