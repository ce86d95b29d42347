// The copy-machine pattern and the Test As Machine item on simulated drives: the words it writes,
// its transfers, and the drives it must catch (a bad sector, a fake capacity that aliases or drops
// writes, a read the drive refuses while the bytes still arrive) and the good drive it must pass
// whatever the transfer size.
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/worker_items/images/image_fixture.h"
#include "worker/patterns/machine_pattern.h"

namespace kestrum::testing {
namespace {

using machine::MachinePattern;

std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes, std::size_t first, std::size_t count) {
  std::vector<uint32_t> w(count);
  std::memcpy(w.data(), bytes.data() + first * 4, count * 4);
  return w;
}

std::vector<uint8_t> Sectors(MachinePattern& p, std::size_t n) {
  std::vector<uint8_t> out(n * 512);
  p.Fill(out);
  return out;
}

TEST(MachinePattern, CountsFromInitDataAndRestartsAfterTheLength) {
  MachinePattern p(0x047ECE11, 3);
  const auto s = Sectors(p, 2);
  EXPECT_EQ(Words(s, 0, 6), (std::vector<uint32_t>{0x047ECE11, 0x047ECE12, 0x047ECE13, 0x047ECE14, 0x047ECE11,
                                                    0x047ECE12}));
  EXPECT_EQ(Words(s, 128, 4), (std::vector<uint32_t>{0x047ECE11, 0x047ECE12, 0x047ECE13, 0x047ECE14}));

  MachinePattern same(5, 127);   // a period of one sector: every sector alike
  const auto t = Sectors(same, 3);
  EXPECT_TRUE(std::equal(t.begin(), t.begin() + 512, t.begin() + 512));
  EXPECT_TRUE(std::equal(t.begin(), t.begin() + 512, t.begin() + 1024));
  EXPECT_EQ(Words(t, 127, 2), (std::vector<uint32_t>{5 + 127, 5}));

  // The largest length never restarts: the words count on across 2^32.
  MachinePattern on(0xFFFFFFF0, 0xFFFFFFFF);
  EXPECT_EQ(Words(Sectors(on, 1), 14, 4), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));
}

TEST(MachinePattern, SectorWhoseFirstWordWouldBeZeroStartsWithInitData) {
  // Init 0xFFFFFF80: sector 1 would begin with 0.
  MachinePattern p(0xFFFFFF80, 0xFFFFFFFF);
  const auto s = Sectors(p, 2);
  EXPECT_EQ(Words(s, 127, 3), (std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFF80, 0xFFFFFF81}));
  EXPECT_EQ(p.WordCount(), 256u);
}

TEST(MachinePattern, SeekGivesTheSectorsThatFillingGives) {
  struct Case {
    uint32_t init, length;
  };
  for (const Case c : {Case{0x047ECE11, 0}, Case{0x047ECE11, 3}, Case{7, 200}, Case{0xFFFFFF80, 0xFFFFFFFF},
                       Case{1, 1000}, Case{0xFFFFFF00, 300}}) {
    MachinePattern run(c.init, c.length);
    const auto all = Sectors(run, 40);
    for (uint64_t k : {0u, 1u, 2u, 7u, 39u}) {
      MachinePattern seek(c.init, c.length);
      seek.Seek(k);
      const auto one = Sectors(seek, 1);
      EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + static_cast<std::ptrdiff_t>(k * 512)))
          << c.init << "/" << c.length << " sector " << k;
    }
  }
  // Far out, in 64 bits: sector 2^25 + 1 starts at word (2^25 + 1) x 128 modulo 2^32.
  MachinePattern far(0x10, 0xFFFFFFFF);
  far.Seek((1ull << 25) + 1);
  EXPECT_EQ(far.NextWord(), static_cast<uint32_t>(0x10 + ((1ull << 25) + 1) * 128));
}

TEST(MachinePattern, PeriodWarningWhenThePatternRepeatsWithinTheArea) {
  EXPECT_NE(machine::PeriodWarning(0, 20480).find("repeats every 1 words"), std::string::npos);
  EXPECT_NE(machine::PeriodWarning(20480 * 128 - 2, 20480), "");
  EXPECT_EQ(machine::PeriodWarning(20480 * 128 - 1, 20480), "");
  // The largest length covers 2^32 words, 16 GiB, and no more.
  EXPECT_EQ(machine::PeriodWarning(0xFFFFFFFF, 1ull << 25), "");
  EXPECT_NE(machine::PeriodWarning(0xFFFFFFFF, (1ull << 25) + 1), "");
  // The whole drive, size unknown: only the largest length is safe.
  EXPECT_NE(machine::PeriodWarning(1000, 0), "");
  EXPECT_EQ(machine::PeriodWarning(0xFFFFFFFF, 0), "");
}

SettingsRecord MachineSettings(uint32_t init, uint32_t length, uint32_t capMb, uint32_t perTransfer = 128) {
  SettingsRecord s = ItemsRecord({kItemCopyMachine});
  s.h5InitData = init;
  s.h5Length = length;
  s.h5CapMb = capMb;
  s.h5DataLengthSectors = perTransfer;
  s.h5VerifyOnly = 0;
  return s;
}

class MachineTest : public ImageFixture {
 protected:
  // The item alone on drive i.
  int32_t Machine(int i, const SettingsRecord& s) {
    auto w = OpenWorker(i, &s);
    Controller(i).ClearTrace();
    const size_t before = ui_.Rows(i).size();
    const int32_t r = w->RunMachineTest();
    const auto all = ui_.Rows(i);
    rows_.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    log_ = Utf16ToUtf8(w->LogSnapshot());
    return r;
  }
  std::pair<uint64_t, uint64_t> SectorCommands(int i) {
    uint64_t writes = 0, reads = 0;
    for (const auto& e : Controller(i).Trace())
      if (e.Vendor() && e.SubOp() == 0xAC && e.reply.status == 0) ++(e.cdb[14] == 1 ? writes : reads);
    return {writes, reads};
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(MachineTest, TenMegabytesAre160TransfersEachWayAndTheDriveHoldsThePattern) {
  const int i = PlugDrive(DriveOf(64));
  Controller(i).ClearTrace();
  ASSERT_EQ(Machine(i, MachineSettings(0x047ECE11, 0xFFFFFFFF, 10)), 0) << log_;
  EXPECT_EQ(SectorCommands(i), (std::pair<uint64_t, uint64_t>{160, 160}));
  MachinePattern p(0x047ECE11, 0xFFFFFFFF);
  EXPECT_EQ(FlashBytes(0, 20480, i), Sectors(p, 20480));
  EXPECT_EQ(FlashBytes(20480, 1, i), std::vector<uint8_t>(512, 0));   // nothing past the area
  EXPECT_EQ(rows_.front().command, "Get Capacity ...");
  EXPECT_EQ(log_.find("warning"), std::string::npos) << log_;

  // Verify only, on what the run before left: no write at all.
  SettingsRecord again = MachineSettings(0x047ECE11, 0xFFFFFFFF, 10);
  again.h5VerifyOnly = 1;
  Controller(i).ClearTrace();
  EXPECT_EQ(Machine(i, again), 0) << log_;
  EXPECT_EQ(SectorCommands(i), (std::pair<uint64_t, uint64_t>{0, 160}));
  // With other settings the same sectors differ.
  again.h5InitData = 0x12345678;
  EXPECT_LT(Machine(i, again), 0);
}

TEST_F(MachineTest, OneBadSectorGivesOneDetailLineAndTheTwoBuffers) {
  sim::DriveDescription d = DriveOf(64);
  std::string error;
  ASSERT_TRUE(AddFault(d, "flip 1000", &error)) << error;
  const int i = PlugDrive(d);
  ASSERT_LT(Machine(i, MachineSettings(0x047ECE11, 0xFFFFFFFF, 4)), 0);
  EXPECT_EQ(Count(log_, "Error: Start Sector"), 1) << log_;
  const std::string token = OpenWorker(i)->WorkerToken().substr(0, 2);
  EXPECT_NE(log_.find("Error: Start Sector = 1000, Len = 128 Sectors, InitData = 47ECE11 {{Detail}} " + token),
            std::string::npos)
      << log_;
  EXPECT_EQ(Count(log_, "Verify H5 Data Fail!"), 1);
  // The folder of port index i + 1, holding the failing transfer (sectors 896 to 1023).
  char folder[16];
  std::snprintf(folder, sizeof folder, "%02d/", i + 1);
  const std::string dir = station_.Folder() + folder;
  const auto expected = ReadAll(dir + "WriteBuffer.bin");
  const auto read = ReadAll(dir + "ReadBuffer.bin");
  MachinePattern p(0x047ECE11, 0xFFFFFFFF);
  p.Seek(896);
  EXPECT_EQ(expected, Sectors(p, 128));
  ASSERT_EQ(expected.size(), 128u * 512);
  ASSERT_EQ(read.size(), expected.size());
  std::vector<std::size_t> differing;
  for (std::size_t k = 0; k < 128; ++k)
    if (std::memcmp(&read[k * 512], &expected[k * 512], 512) != 0) differing.push_back(k);
  EXPECT_EQ(differing, std::vector<std::size_t>{1000 - 896});
  struct stat st {};
  ASSERT_EQ(::stat((dir + "ReadBuffer.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A record that never set the first word (0) tests with the default word, which is what the
// compare window takes 0 for.
TEST_F(MachineTest, UnsetInitDataIsTheDefaultWord) {
  sim::DriveDescription d = DriveOf(16);
  std::string error;
  ASSERT_TRUE(AddFault(d, "flip 300", &error)) << error;
  const int i = PlugDrive(d);
  ASSERT_LT(Machine(i, MachineSettings(0, 0xFFFFFFFF, 1)), 0);
  EXPECT_NE(log_.find("Start Sector = 300, Len = 128 Sectors, InitData = 47ECE11 "), std::string::npos) << log_;
  MachinePattern p(0x047ECE11, 0xFFFFFFFF);
  EXPECT_EQ(FlashBytes(0, 256, i), Sectors(p, 256));
}

// A fake drive: 16 MiB of real flash behind 64 MiB, high sectors aliasing onto low ones or their
// writes dropped. A period longer than the area catches both; the default period (one word)
// cannot tell sectors apart, and the log says so.
TEST_F(MachineTest, FakeCapacityIsCaughtWhenThePeriodAllowsIt) {
  // Aliased writes of the top land on sector 0 on; dropped ones leave the top erased.
  for (const auto& [mode, first] : {std::pair{"alias", 0}, std::pair{"drop", 32768}}) {
    sim::DriveDescription d = DriveOf(64);
    std::string error;
    ASSERT_TRUE(AddFault(d, std::string("fake_capacity 32768 ") + mode, &error)) << error;
    const int i = PlugDrive(d);
    EXPECT_LT(Machine(i, MachineSettings(0x047ECE11, 0xFFFFFFFF, 0, 1024)), 0) << mode;
    EXPECT_NE(log_.find("Error: Start Sector = " + std::to_string(first) + ", Len = 1024 Sectors"),
              std::string::npos)
        << mode << log_;
    // 1024 sectors differ: 100 lines and the exact count.
    EXPECT_EQ(Count(log_, "Error: Start Sector"), 100) << mode;
    EXPECT_NE(log_.find("1024 sectors of the transfer differ"), std::string::npos) << mode << log_;
  }
  sim::DriveDescription d = DriveOf(64);
  std::string error;
  ASSERT_TRUE(AddFault(d, "fake_capacity 32768 alias", &error)) << error;
  const int i = PlugDrive(d);
  EXPECT_EQ(Machine(i, MachineSettings(0x047ECE11, 0, 0)), 0) << log_;
  EXPECT_NE(log_.find("warning: the pattern repeats every 1 words"), std::string::npos) << log_;
}

// Good drives pass whatever the transfer size: 65536 sectors (32 MiB) is more than any transport
// takes in one command and is split, not failed.
TEST_F(MachineTest, LargestTransferPassesOnAGoodDrive) {
  const int i = PlugDrive(DriveOf(80));
  Controller(i).ClearTrace();
  EXPECT_EQ(Machine(i, MachineSettings(1, 0xFFFFFFFF, 0, 65536)), 0) << log_;
  uint64_t largest = 0;
  for (const auto& e : Controller(i).Trace())
    if (e.Vendor() && e.SubOp() == 0xAC) largest = std::max<uint64_t>(largest, e.length);
  EXPECT_LE(largest, 1u << 20);
  MachinePattern p(1, 0xFFFFFFFF);
  p.Seek(80 * 2048 - 1);
  EXPECT_EQ(FlashBytes(80 * 2048 - 1, 1, i), Sectors(p, 1));
}

// The size to test is the setting's, whatever the drive holds: on a 16 MB drive (256 transfers of
// 128 sectors) a size that fits passes, one past the drive's end fails the item at the first
// transfer there, with a log line that names the setting. The pattern up to the end is written.
TEST_F(MachineTest, SizePastTheDriveFailsTheItem) {
  struct Case {
    uint32_t capMb;
    bool verifyOnly;
    int32_t result;
    std::pair<uint64_t, uint64_t> commands;   // good writes, good reads
    const char* row;                          // the last row of a failure
  };
  const Case cases[] = {
      {10, false, 0, {160, 160}, nullptr},
      {16, false, 0, {256, 256}, nullptr},
      {0, false, 0, {256, 256}, nullptr},   // the whole drive
      {17, false, -1, {256, 0}, "Write H5 Data Fail!"},
      {4000, false, -1, {256, 0}, "Write H5 Data Fail!"},
      {17, true, -1, {0, 256}, "Read H5 Data Fail!"},
  };
  const int i = PlugDrive(DriveOf(16));
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.capMb) + " MB" + (c.verifyOnly ? ", verify only" : "");
    SettingsRecord s = MachineSettings(3, 0xFFFFFFFF, c.capMb);
    s.h5VerifyOnly = c.verifyOnly ? 1 : 0;
    EXPECT_EQ(Machine(i, s), c.result) << name << "\n" << log_;
    EXPECT_EQ(SectorCommands(i), c.commands) << name;
    const std::string named = std::to_string(c.capMb) + " MB (" + std::to_string(c.capMb * 2048u) +
                              " sectors) is more than the drive's 32768 sectors";
    EXPECT_EQ(log_.find(named) != std::string::npos, c.result != 0) << name << "\n" << log_;
    if (c.row) {
      EXPECT_EQ(rows_.back().command, c.row) << name;
      EXPECT_EQ(rows_.back().status, "FAIL") << name;
      EXPECT_NE(log_.find(c.row), std::string::npos) << name;
    }
  }
  MachinePattern p(3, 0xFFFFFFFF);
  EXPECT_EQ(FlashBytes(0, 32768, i), Sectors(p, 32768));
}

TEST_F(MachineTest, TransferFaults) {
  struct Case {
    const char* fault;
    const char* row;
  };
  // A read refused while its bytes still arrive (the buffer keeps what it held), a short read,
  // a failed write.
  for (const Case c : {Case{"status AC 100", "Read H5 Data Fail!"}, Case{"short AC 100", "Read H5 Data Fail!"},
                       Case{"write_error 500", "Write H5 Data Fail!"}}) {
    sim::DriveDescription d = DriveOf(16);
    std::string error;
    ASSERT_TRUE(AddFault(d, c.fault, &error)) << error;
    const int i = PlugDrive(d);
    EXPECT_LT(Machine(i, MachineSettings(0x047ECE11, 0, 4)), 0) << c.fault;
    EXPECT_EQ(rows_.back().command, c.row) << c.fault;
    EXPECT_EQ(rows_.back().status, "FAIL") << c.fault;
    EXPECT_NE(log_.find(c.row), std::string::npos) << c.fault;
  }
}

TEST_F(MachineTest, StopEndsThePassWithoutAText) {
  const int i = PlugDrive(DriveOf(64));
  const SettingsRecord s = MachineSettings(9, 0xFFFFFFFF, 0);
  auto w = OpenWorker(i, &s);
  w->SetStop(1);
  Controller(i).ClearTrace();
  EXPECT_LT(w->RunMachineTest(), 0);
  EXPECT_EQ(SectorCommands(i), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(Utf16ToUtf8(w->LogSnapshot()).find("Fail"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::testing
