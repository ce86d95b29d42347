// The H2 capacity test on simulated drives: good drives pass on both roads, fake-capacity drives
// fail in both modes at every size tried, and each media fault ends with its texts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "fs/volume.h"
#include "tests/fs_fat/support/fat_fixture.h"
#include "volume_station.h"
#include "worker/items/h2_roads.h"
#include "worker/patterns/h2_pattern.h"

namespace kestrum::testing {
namespace {

namespace fs = std::filesystem;

uint64_t Word(const std::vector<uint8_t>& s, std::size_t i) {
  uint64_t v = 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | s[i * 8 + static_cast<std::size_t>(b)];
  return v;
}

TEST(H2Pattern, SectorWordsFollowTheRecurrence) {
  std::vector<uint8_t> s(512);
  // The first sector of file 2.
  h2::FillSector(h2::SectorOffset(2, 0), std::span<uint8_t, 512>(s.data(), 512));
  EXPECT_EQ(Word(s, 0), 1073741824u);
  EXPECT_EQ(Word(s, 1), 1073741824ull * ((1ull << 32) + 15) + 17);
  uint64_t w = 1073741824u;
  for (std::size_t i = 1; i < 64; ++i) w = w * ((1ull << 32) + 15) + 17;
  EXPECT_EQ(Word(s, 63), w);
  EXPECT_TRUE(h2::SectorMatches(h2::SectorOffset(2, 0), std::span<const uint8_t, 512>(s.data(), 512)));
  s[511] ^= 0x80;
  EXPECT_FALSE(h2::SectorMatches(h2::SectorOffset(2, 0), std::span<const uint8_t, 512>(s.data(), 512)));

  std::vector<uint8_t> run(512 * 4);
  h2::Fill(4096, run);
  run[512 * 2 + 7] ^= 1;
  std::vector<std::size_t> bad;
  EXPECT_EQ(h2::Compare(4096, run, [](std::size_t i, void* c) { static_cast<std::vector<std::size_t>*>(c)->push_back(i); },
                        &bad),
            1u);
  EXPECT_EQ(bad, std::vector<std::size_t>{2});
}

// The wide fill and compare work on groups of sectors with a per-sector tail: with every kernel
// this machine has, every length and start must give the recurrence word for word, and every
// changed sector must be found, in order, whether it lies in a group or in the tail.
TEST(H2Pattern, FillAndCompareAgreeWithTheRecurrenceAtEveryLengthAndStart) {
  const std::vector<std::size_t> lengths{1, 7, 15, 16, 17, 31, 33, 128, 2048};
  const std::vector<uint64_t> starts{0, 512, h2::SectorOffset(3, 77), 0xFFFFFFFFFFFFF000ull};
  const std::vector<std::pair<h2::Kernel, const char*>> kernels{{h2::Kernel::kAuto, "auto"},
                                                                {h2::Kernel::kAvx512, "avx512"},
                                                                {h2::Kernel::kAvx2, "avx2"},
                                                                {h2::Kernel::kBaseline, "baseline"}};
  for (const auto& [kernel, name] : kernels) {
    if (!h2::KernelAvailable(kernel)) continue;
    for (const std::size_t sectors : lengths) {
      for (const uint64_t first : starts) {
        SCOPED_TRACE(std::string(name) + ": sectors " + std::to_string(sectors) + " from " + std::to_string(first));
        // Two bytes more than the sectors: a partial sector is neither written nor compared.
        std::vector<uint8_t> run(sectors * 512 + 2, 0xEE);
        h2::Fill(first, run, kernel);
        EXPECT_EQ(run[sectors * 512], 0xEE);
        for (std::size_t s = 0; s < sectors; ++s) {
          std::vector<uint8_t> one(run.begin() + static_cast<std::ptrdiff_t>(s * 512),
                                   run.begin() + static_cast<std::ptrdiff_t>(s * 512 + 512));
          uint64_t w = first + s * 512;
          for (std::size_t i = 0; i < 64; ++i, w = w * ((1ull << 32) + 15) + 17)
            ASSERT_EQ(Word(one, i), w) << "sector " << s << " word " << i;
        }
        EXPECT_EQ(h2::Compare(first, run, nullptr, nullptr, kernel), 0u);

        // A changed byte in every third sector, each at another place in its sector.
        std::vector<std::size_t> changed, found;
        for (std::size_t s = 0; s < sectors; s += 3) {
          run[s * 512 + (s * 97) % 512] ^= 0x40;
          changed.push_back(s);
        }
        const auto collect = [](std::size_t i, void* c) { static_cast<std::vector<std::size_t>*>(c)->push_back(i); };
        EXPECT_EQ(h2::Compare(first, run, collect, &found, kernel), changed.size());
        EXPECT_EQ(found, changed);
        // The sector of another offset is not this one's, though it holds a valid pattern.
        h2::Fill(first + 512, std::span<uint8_t>(run.data(), 512));
        EXPECT_FALSE(h2::SectorMatches(first, std::span<const uint8_t, 512>(run.data(), 512)));
      }
    }
  }
}

SettingsRecord H2Record(uint32_t capMb = 0, uint32_t stopIfFail = 0) {
  SettingsRecord r = ItemsRecord({kItemH2Test}, 1);   // verify mode runs the test alone
  r.h2CapacityMb = capMb;
  r.stopIfFail = stopIfFail;
  return r;
}

sim::DriveDescription Drive(uint32_t sectors) {
  sim::DriveDescription d = SmallDrive();
  d.capacitySectors = sectors;
  return d;
}

struct H2Run {
  int32_t result = -2;
  std::string log;
  std::vector<Row> rows;
  bool HasRow(const std::string& text) const {
    for (const Row& r : rows)
      if (r.command == text) return true;
    return false;
  }
  std::string Dump() const {
    std::string out;
    for (const Row& r : rows) out += "  [" + r.command + "] [" + r.status + "]\n";
    return out + log;
  }
};

class H2 : public ::testing::Test {
 protected:
  // Plugs, formats and opens drive i; the worker stays for further runs.
  CI2CObject& Ready(const sim::DriveDescription& d, const std::u16string& fs = u"FAT32") {
    const int i = static_cast<int>(workers_.size());
    station_.Plug(d, fs);
    workers_.push_back(station_.Worker(i, ui_.Window()));
    CI2CObject& w = *workers_.back();
    EXPECT_EQ(w.Open(), 1);
    EXPECT_EQ(w.CheckReady(), 1);
    return w;
  }
  H2Run Test(CI2CObject& w) {
    ui_.Clear();
    w.ClearLog();
    H2Run r;
    r.result = w.RunH2Test(w.GetVolumeFileSystem(0, 0));
    r.log = Utf16ToUtf8(w.LogSnapshot());
    r.rows = ui_.Rows(w.GetIndex());
    return r;
  }
  // Keeps in *last the highest sector the drive of w is asked to write from now on.
  void TrackLastWrite(CI2CObject& w, uint64_t* last) {
    station_.Station().Bus().Target(station_.Station().At(w.GetIndex()).id)->AddFault(
        sim::FaultRule::Latency(std::chrono::microseconds(0)).When([last](const sim::Cdb& cdb) {
          if (cdb[0] == 0xF1 && cdb[15] == 0xAC && cdb[14] == 1)
            *last = std::max<uint64_t>(*last, vendor::GetBe32(&cdb[2]) + vendor::GetBe16(&cdb[7]) - 1);
          return false;
        }));
  }
  VolumeStation station_;
  RowRecorder ui_;
  std::vector<std::unique_ptr<CI2CObject>> workers_;
};

TEST_F(H2, AGoodDrivePassesAndASecondRunOnlyVerifies) {
  station_.UseSettings(H2Record());
  CI2CObject& w = Ready(Drive(131072));
  H2Run r = Test(w);
  ASSERT_EQ(r.result, 0) << r.Dump();
  EXPECT_NE(r.log.find("H2 test complete!"), std::string::npos) << r.log;
  EXPECT_TRUE(std::regex_search(w.h2WriteSummary, std::regex("^Write (6[0-3]) MB, Speed [0-9]+\\.[0-9]{2} MB/s$")))
      << w.h2WriteSummary;
  EXPECT_TRUE(std::regex_search(w.h2ReadSummary, std::regex("^Read 6[0-3] MB, Speed [0-9]+\\.[0-9] MB/s$")))
      << w.h2ReadSummary;
  EXPECT_EQ(r.rows.back().status, "100%") << r.Dump();

  r = Test(w);
  ASSERT_EQ(r.result, 0) << r.Dump();
  EXPECT_TRUE(w.h2WriteSummary.empty());
  EXPECT_EQ(r.log.find("Write "), std::string::npos) << r.log;
}

TEST_F(H2, TheCapacitySettingBoundsTheTestAndFilesOfAnUnfinishedTestAreReplaced) {
  station_.UseSettings(H2Record(10));
  CI2CObject& w = Ready(Drive(131072));
  ASSERT_EQ(Test(w).result, 0);
  EXPECT_EQ(w.h2ReadSummary.rfind("Read 10 MB", 0), 0u) << w.h2ReadSummary;

  // A cut-off file 1 from a test that did not finish: it is deleted and a whole test runs.
  CVolumeHolder* holder = w.Volume()->Holder();
  FsFileHandle* f = CVolumeHolder::CreateFile(holder, u"\\1.h2w", 0x40000000u, 2, kCreateAlways, 0);
  ASSERT_NE(f, InvalidFileHandle());
  std::vector<uint8_t> half(512 * 3, 0);
  uint32_t written = 0;
  ASSERT_TRUE(CVolumeHolder::WriteFile(f, half.data(), static_cast<uint32_t>(half.size()), &written));
  CVolumeHolder::CloseHandle(f);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, 0) << r.Dump();
  EXPECT_NE(r.log.find("not those of a complete test"), std::string::npos) << r.log;
  EXPECT_EQ(w.h2WriteSummary.rfind("Write 10 MB", 0), 0u) << w.h2WriteSummary;
}

// Fake drives of several sizes in both modes are failed; the same sizes without the lie pass.
struct FakeCase {
  uint32_t reported, real;
  sim::FakeCapacityMode mode;
  std::u16string fs;
};

class H2Fake : public H2, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(H2Fake, IsCaught) {
  station_.UseSettings(H2Record());
  const FakeCase c = GetParam();
  sim::DriveDescription d = Drive(c.reported);
  d.faults.realSectors = c.real;
  d.faults.fakeMode = c.mode;
  CI2CObject& w = Ready(d, c.fs);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, -1) << r.Dump();
  const bool verifyFail = r.log.find("H2 Verify fail, error sectors:") != std::string::npos;
  const bool phaseFail = r.HasRow("H2 Write date fail") || r.HasRow("H2 Read date/Verify fail");
  // A wrapped tail is seen on the volume's own sectors before the files are read back.
  const bool fakeFail = r.HasRow("H2 Verify fail, fake capacity!");
  EXPECT_TRUE(verifyFail || phaseFail || fakeFail) << r.Dump();
  EXPECT_EQ(fakeFail, c.mode == sim::FakeCapacityMode::Alias) << r.Dump();
  if (verifyFail) {
    // At least the sectors past the real flash are lost.
    const std::smatch m = [&] {
      std::smatch mm;
      std::regex_search(r.log, mm, std::regex("error sectors:([0-9]+) !"));
      return mm;
    }();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_GE(std::stoull(m[1].str()), uint64_t{c.reported - c.real} / 2) << r.log;
  }
}

TEST_P(H2Fake, TheSameDriveWithoutTheLiePasses) {
  station_.UseSettings(H2Record());
  const FakeCase c = GetParam();
  CI2CObject& w = Ready(Drive(c.reported), c.fs);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, 0) << r.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, H2Fake,
    ::testing::Values(FakeCase{131072, 65536, sim::FakeCapacityMode::Alias, u"FAT32"},
                      FakeCase{131072, 65536, sim::FakeCapacityMode::DropWrites, u"FAT32"},
                      FakeCase{262144, 32768, sim::FakeCapacityMode::Alias, u"FAT32"},
                      FakeCase{262144, 32768, sim::FakeCapacityMode::DropWrites, u"FAT32"},
                      FakeCase{196608, 163840, sim::FakeCapacityMode::Alias, u"exFAT"},
                      FakeCase{196608, 163840, sim::FakeCapacityMode::DropWrites, u"exFAT"}),
    [](const auto& p) {
      return std::to_string(p.param.reported / 2048) + "MBon" + std::to_string(p.param.real / 2048) + "MB" +
             (p.param.mode == sim::FakeCapacityMode::Alias ? "Alias" : "Drop") + Utf16ToUtf8(p.param.fs);
    });

// Fakes of a 128 MB drive that lose less than the H2 files leave free. A wrapped tail lands on
// the volume's own sectors at the start of the drive (sector 0 among them) while the files can
// still read back right: the test reads those sectors back and fails the drive as a fake. A lost
// tail that the files reach fails their read-back.
struct SmallFake {
  uint32_t missing;   // sectors
  sim::FakeCapacityMode mode;
  std::u16string fs;
  bool reached;       // the H2 files reach past the real flash
};

class H2SmallFake : public H2, public ::testing::WithParamInterface<SmallFake> {};

TEST_P(H2SmallFake, IsCaughtWhenTheTestWroteIntoTheMissingTail) {
  station_.UseSettings(H2Record());
  const SmallFake c = GetParam();
  sim::DriveDescription d = Drive(262144);
  d.faults.realSectors = 262144 - c.missing;
  d.faults.fakeMode = c.mode;
  CI2CObject& w = Ready(d, c.fs);
  // Sector 0 as the real flash holds it, where a wrapped tail lands first. Nothing of the test
  // writes it (exFAT's volume flags and percent in use, bytes 106-107 and 112, aside).
  const auto medium = station_.Station().Bus().Target(station_.Station().At(w.GetIndex()).id)->GetMedium();
  const auto sector0 = [&] {
    std::vector<uint8_t> s(512);
    EXPECT_TRUE(medium->Read(0, s));
    s[106] = s[107] = s[112] = 0;
    return s;
  };
  const std::vector<uint8_t> before = sector0();
  const H2Run r = Test(w);
  const bool overwritten = sector0() != before;
  EXPECT_EQ(overwritten, c.reached && c.mode == sim::FakeCapacityMode::Alias);
  if (c.reached) {
    EXPECT_EQ(r.result, -1) << r.Dump();
  } else {
    // The files end before the missing tail: no write of the test was lost, and H2 (a test of
    // the free space it fills) has nothing to find.
    EXPECT_EQ(r.result, 0) << r.Dump();
  }
  if (overwritten) {
    EXPECT_TRUE(r.HasRow("H2 Verify fail, fake capacity!")) << r.Dump();
    EXPECT_NE(r.log.find("changed while the test wrote its files"), std::string::npos) << r.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, H2SmallFake,
    ::testing::Values(SmallFake{64, sim::FakeCapacityMode::Alias, u"FAT32", false},
                      SmallFake{1312, sim::FakeCapacityMode::Alias, u"FAT32", false},
                      SmallFake{2662, sim::FakeCapacityMode::Alias, u"FAT32", true},
                      SmallFake{3500, sim::FakeCapacityMode::Alias, u"FAT32", true},
                      SmallFake{64, sim::FakeCapacityMode::Alias, u"exFAT", false},
                      SmallFake{1312, sim::FakeCapacityMode::Alias, u"exFAT", false},
                      SmallFake{2662, sim::FakeCapacityMode::Alias, u"exFAT", true},
                      SmallFake{3500, sim::FakeCapacityMode::Alias, u"exFAT", true},
                      SmallFake{64, sim::FakeCapacityMode::DropWrites, u"FAT32", false},
                      SmallFake{1312, sim::FakeCapacityMode::DropWrites, u"FAT32", false},
                      SmallFake{2662, sim::FakeCapacityMode::DropWrites, u"FAT32", true},
                      SmallFake{3500, sim::FakeCapacityMode::DropWrites, u"FAT32", true},
                      SmallFake{64, sim::FakeCapacityMode::DropWrites, u"exFAT", false},
                      SmallFake{1312, sim::FakeCapacityMode::DropWrites, u"exFAT", false},
                      SmallFake{2662, sim::FakeCapacityMode::DropWrites, u"exFAT", true},
                      SmallFake{3500, sim::FakeCapacityMode::DropWrites, u"exFAT", true}),
    [](const auto& p) {
      return std::to_string(p.param.missing) + "SectorsShort" +
             (p.param.mode == sim::FakeCapacityMode::Alias ? "Alias" : "Drop") + Utf16ToUtf8(p.param.fs);
    });

// Fakes that wrap the last sector the test writes onto one sector of the volume's own
// structure, a sector no later write of the engine touches, so the files still read back right:
// each is caught by the sectors' read-back, one structure per case, on every volume type. The
// sector is found from the geometry of the volume an honest drive of the same kind holds, and
// the last sector from that drive's own test.
struct WrapCase {
  const char* name;
  std::u16string fs;
  uint32_t sectors;
  int depth;                     // folders made before the test: 1 a folder in the root, 2 one in that
  const char* structure;         // the guarded range the wrapped sector lies in
  const char* type;              // the volume's type as its boot sector names it
  int rootFiles = 0;             // files made in the root before the test
  bool laterCluster = false;     // the sector lies in the root's second cluster
  uint64_t fileBytes = 0;        // a file of this size made before the test, in the deepest folder
  uint32_t fileSector = 1;       // the sector of that file the wrap lands on
  uint32_t tail = 0;             // sectors wrapped besides the last one the test writes
  std::string label = "";        // the case's name, when made up from its values
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << (c.label.empty() ? c.name : c.label); }

class H2Wrap : public H2, public ::testing::WithParamInterface<WrapCase> {
 protected:
  struct Volume {
    std::vector<uint8_t> boot;
    uint64_t start = 0, heap = 0, spc = 1, fat = 0;
    bool exfat = false;
    uint64_t ClusterSector(uint64_t cluster) const { return heap + (cluster - 2) * spc; }
  };
  static uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
  static uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
  Volume Geometry(sim::Medium& m) {
    Volume v;
    std::vector<uint8_t> s0(512);
    EXPECT_TRUE(m.Read(0, s0));
    if (s0[510] == 0x55 && s0[511] == 0xAA && s0[0] != 0xEB && s0[450] != 0) v.start = Le32(&s0[454]);
    v.boot.resize(512);
    EXPECT_TRUE(m.Read(v.start, v.boot));
    const uint8_t* b = v.boot.data();
    v.exfat = std::memcmp(b + 3, "EXFAT   ", 8) == 0;
    if (v.exfat) {
      v.heap = v.start + Le32(b + 88);
      v.spc = uint64_t{1} << b[109];
      v.fat = v.start + Le32(b + 80);
    } else {
      const uint32_t fatSize = Le16(b + 22) ? Le16(b + 22) : Le32(b + 36);
      v.heap = v.start + Le16(b + 14) + uint64_t{b[16]} * fatSize + (Le16(b + 17) * 32u + 511) / 512;
      v.spc = b[13];
      v.fat = v.start + Le16(b + 14);
    }
    return v;
  }
  // The cluster after `cluster` in its chain, as the first FAT (32-bit entries) holds it.
  uint32_t NextCluster(sim::Medium& m, const Volume& v, uint32_t cluster) {
    std::vector<uint8_t> s(512);
    EXPECT_TRUE(m.Read(v.fat + cluster * 4u / 512, s));
    return Le32(&s[cluster * 4u % 512]) & (v.exfat ? 0xFFFFFFFFu : 0x0FFFFFFFu);
  }
  // The first cluster named by the first entry of the folder at sector `at` that matches: the
  // up-case table, a folder, or a file.
  enum class Named { kUpcase, kFolder, kFile };
  uint32_t FindEntry(sim::Medium& m, uint64_t at, uint64_t sectors, const Volume& v, Named what) {
    std::vector<uint8_t> dir(sectors * 512);
    EXPECT_TRUE(m.Read(at, dir));
    const uint8_t folder = what == Named::kFolder ? 0x10 : 0;
    for (std::size_t e = 0; e + 64 <= dir.size(); e += 32) {
      if (v.exfat) {
        if (what == Named::kUpcase && dir[e] == 0x82) return Le32(&dir[e + 20]);
        if (what != Named::kUpcase && dir[e] == 0x85 && (Le16(&dir[e + 4]) & 0x10) == folder)
          return Le32(&dir[e + 32 + 20]);
      } else if (what != Named::kUpcase && dir[e] != 0 && dir[e] != 0xE5 && dir[e] != '.' &&
                 (dir[e + 11] & 0x3F) != 0x0F && !(dir[e + 11] & 0x08) && (dir[e + 11] & 0x10) == folder) {
        return Le16(&dir[e + 26]) | (uint32_t{Le16(&dir[e + 20])} << 16);
      }
    }
    return 0;
  }
  // The sector of the structure the case names that nothing writes while the test runs.
  uint64_t Target(sim::Medium& m, const WrapCase& c) {
    const Volume v = Geometry(m);
    const uint8_t* b = v.boot.data();
    const std::string what = c.structure;
    const std::string named(reinterpret_cast<const char*>(v.exfat ? b + 3 : Le16(b + 22) ? b + 54 : b + 82), 5);
    EXPECT_EQ(named, c.type);
    const uint64_t rootCluster = v.exfat ? Le32(b + 96) : Le32(b + 44);
    const bool fixedRoot = !v.exfat && Le16(b + 17) != 0;
    const uint64_t rootAt = fixedRoot ? v.heap - (Le16(b + 17) * 32u + 511) / 512 : v.ClusterSector(rootCluster);
    const uint64_t rootSectors = fixedRoot ? (Le16(b + 17) * 32u + 511) / 512 : v.spc;
    if (what == "partition area") return v.start - 1;
    if (what == "root folder" && c.laterCluster) {
      // The root's second cluster, past its entries.
      const uint32_t second = NextCluster(m, v, static_cast<uint32_t>(rootCluster));
      EXPECT_GE(second, 2u) << "the root holds one cluster";
      EXPECT_LT(second, v.exfat ? 0xFFFFFFF8u : 0x0FFFFFF8u) << "the root holds one cluster";
      return v.ClusterSector(second) + v.spc - 1;
    }
    if (what == "root folder") return rootAt + rootSectors - 1;   // past the entries
    if (what == "up-case table") return v.ClusterSector(FindEntry(m, rootAt, rootSectors, v, Named::kUpcase));
    // The deepest folder made: each found in the one above it.
    uint64_t at = rootAt, sectors = rootSectors;
    for (int level = 0; level < c.depth; ++level) {
      at = v.ClusterSector(FindEntry(m, at, sectors, v, Named::kFolder));
      sectors = v.spc;
    }
    if (what == "folder") return at + v.spc - 1;
    if (what == "file data") return v.ClusterSector(FindEntry(m, at, sectors, v, Named::kFile)) + c.fileSector;
    ADD_FAILURE() << what;
    return 0;
  }
  // Plugs the drive, makes the folder when the case has one, opens the worker.
  CI2CObject& Prepared(const sim::DriveDescription& d, const WrapCase& c) {
    CI2CObject& w = Ready(d, c.fs);
    if (c.depth > 0 || c.rootFiles > 0 || c.fileBytes > 0) {
      const std::string tree = station_.Folder() + "tree" + std::to_string(workers_.size()) + "/";
      std::filesystem::create_directories(tree);
      // A folder holds a small file, or the operator's file when the case has one.
      if (c.depth >= 1) {
        std::filesystem::create_directories(tree + "SUB");
        if (c.fileBytes == 0) std::ofstream(tree + "SUB/A.TXT") << "in a folder";
      }
      if (c.depth >= 2) {
        std::filesystem::create_directories(tree + "SUB/DEEP");
        if (c.fileBytes == 0) std::ofstream(tree + "SUB/DEEP/B.TXT") << "in a folder of a folder";
      }
      if (c.fileBytes > 0) {
        // The operator's file: bytes that differ from sector to sector.
        std::string bytes(c.fileBytes, '\0');
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + k / 512);
        const std::string folder = c.depth >= 2 ? "SUB/DEEP/" : c.depth == 1 ? "SUB/" : "";
        std::ofstream(tree + folder + "DATA.BIN", std::ios::binary) << bytes;
      }
      for (int f = 0; f < c.rootFiles; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.TXT", f);
        std::ofstream(tree + name) << "a file in the root";
      }
      EXPECT_GE(w.CopyFiles(tree), 0);
    }
    return w;
  }
  sim::Medium& FlashOf(CI2CObject& w) {
    return *station_.Station().Bus().Target(station_.Station().At(w.GetIndex()).id)->GetMedium();
  }
};

TEST_P(H2Wrap, IsCaughtOnTheVolumesOwnSectors) {
  const WrapCase c = GetParam();
  station_.UseSettings(H2Record(16));
  // The honest drive: its test passes, and its last written sector is the one the fake wraps.
  CI2CObject& honest = Prepared(Drive(c.sectors), c);
  uint64_t last = 0;
  TrackLastWrite(honest, &last);
  const uint64_t target = Target(FlashOf(honest), c);
  const H2Run good = Test(honest);
  ASSERT_EQ(good.result, 0) << good.Dump();
  ASSERT_GT(last, target);

  ASSERT_GT(last - c.tail, target);
  sim::DriveDescription d = Drive(c.sectors);
  d.faults.realSectors = static_cast<uint32_t>(last - c.tail);
  d.faults.aliasFrom = static_cast<uint32_t>(target);
  CI2CObject& fake = Prepared(d, c);
  ASSERT_EQ(Target(FlashOf(fake), c), target);
  const H2Run r = Test(fake);
  EXPECT_EQ(r.result, -1) << r.Dump();
  EXPECT_TRUE(r.HasRow("H2 Verify fail, fake capacity!")) << r.Dump();
  EXPECT_NE(r.log.find("sector " + std::to_string(target) + " (" + c.structure + ") changed"), std::string::npos)
      << r.log;
}

INSTANTIATE_TEST_SUITE_P(
    Structures, H2Wrap,
    ::testing::Values(WrapCase{"Fat32Root", u"FAT32", 1048576, 0, "root folder", "FAT32"},
                      WrapCase{"Fat32RootSecondCluster", u"FAT32", 1048576, 0, "root folder", "FAT32", 160, true},
                      WrapCase{"Fat32Folder", u"FAT32", 1048576, 1, "folder", "FAT32"},
                      WrapCase{"Fat32FolderInAFolder", u"FAT32", 1048576, 2, "folder", "FAT32"},
                      WrapCase{"Fat32PartitionArea", u"FAT32", 1048576, 0, "partition area", "FAT32"},
                      WrapCase{"Fat16Root", u"FAT16", 131072, 0, "root folder", "FAT16"},
                      WrapCase{"Fat16Folder", u"FAT16", 131072, 1, "folder", "FAT16"},
                      WrapCase{"Fat16FolderInAFolder", u"FAT16", 131072, 2, "folder", "FAT16"},
                      WrapCase{"Fat12Root", u"FAT16", 4000, 0, "root folder", "FAT12"},
                      WrapCase{"ExFatUpcase", u"exFAT", 262144, 0, "up-case table", "EXFAT"},
                      WrapCase{"ExFatRoot", u"exFAT", 262144, 0, "root folder", "EXFAT"},
                      WrapCase{"ExFatRootSecondCluster", u"exFAT", 262144, 0, "root folder", "EXFAT", 60, true},
                      WrapCase{"ExFatFolder", u"exFAT", 262144, 1, "folder", "EXFAT"},
                      WrapCase{"ExFatFolderInAFolder", u"exFAT", 262144, 2, "folder", "EXFAT"},
                      WrapCase{"ExFatPartitionArea", u"exFAT", 262144, 0, "partition area", "EXFAT"},
                      WrapCase{"Fat32FileInTheRoot", u"FAT32", 1048576, 0, "file data", "FAT32", 0, false, 100000},
                      WrapCase{"Fat32FileInAFolder", u"FAT32", 1048576, 2, "file data", "FAT32", 0, false, 100000},
                      // More file data than the guard reads whole: runs of it are watched.
                      WrapCase{"Fat32LargeFile", u"FAT32", 1048576, 0, "file data", "FAT32", 0, false, 24u << 20},
                      WrapCase{"Fat16FileInAFolder", u"FAT16", 131072, 1, "file data", "FAT16", 0, false, 100000},
                      WrapCase{"Fat12File", u"FAT16", 4000, 0, "file data", "FAT12", 0, false, 60000},
                      WrapCase{"ExFatFileInTheRoot", u"exFAT", 262144, 0, "file data", "EXFAT", 0, false, 100000},
                      WrapCase{"ExFatFileInAFolder", u"exFAT", 262144, 1, "file data", "EXFAT", 0, false, 100000}),
    [](const auto& p) { return std::string(p.param.name); });

// Fakes whose tail wraps onto the operator's file, at its first, a middle and its last data
// sector, one sector of the tail or a run of it; the files made contiguous, on FAT32 and exFAT.
std::vector<WrapCase> FileWraps() {
  std::vector<WrapCase> out;
  for (const bool exfat : {false, true}) {
    for (const uint32_t sector : {0u, 290u, 585u}) {   // 300000 bytes: 586 sectors
      for (const uint32_t tail : {0u, 40u, 400u}) {
        WrapCase c{"", exfat ? u"exFAT" : u"FAT32", exfat ? 262144u : 1048576u, 0, "file data",
                   exfat ? "EXFAT" : "FAT32", 0, false, 300000, sector, tail};
        c.label = std::string(exfat ? "ExFat" : "Fat32") + "Sector" + std::to_string(sector) + "Tail" +
                  std::to_string(tail);
        out.push_back(c);
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, H2Wrap, ::testing::ValuesIn(FileWraps()),
                         [](const auto& p) { return p.param.label; });

// Boot regions made by hand at the edges of what the engine mounts. The guard and the engine
// agree on every one: where the engine mounts the volume, a drive that wraps the test's last
// sector onto the last sector of its last FAT copy (a sector the test's own writes never reach)
// is caught there, so the guard watched the FATs the engine keeps, as many as there are and where
// they lie; where the engine refuses the volume, the test fails as on a drive without one.
struct LayoutCase {
  const char* name;
  FatFixtureShape shape;
  int32_t type;                                   // what the engine makes of it; 0: refused
  int mbrEntry = 0;                               // with a partition start: the MBR entry naming it
  void (*poke)(FatFixture&) = nullptr;            // a field set past what the builder writes
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// One sector per cluster, one reserved sector (FAT32: 32) and 512 root entries, so the cluster
// count of each case is the total less the FATs and the root.
FatFixtureShape Layout(int bits, uint32_t clusters, uint32_t fats, uint32_t fatSize, uint32_t partitionStart = 0) {
  FatFixtureShape s;
  s.bits = bits;
  s.sectorsPerCluster = 1;
  s.numberOfFats = fats;
  s.fatSize = fatSize;
  s.reservedSectors = bits == 32 ? 32 : 1;
  s.rootEntries = bits == 32 ? 0 : 512;
  s.totalSectors = clusters + s.reservedSectors + fats * fatSize + (bits == 32 ? 0 : 32);
  s.total16 = s.totalSectors < 65536;
  s.partitionStart = partitionStart;
  return s;
}

class H2Layout : public H2, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  // Plugs a blank drive, puts the image on its flash (as much as the flash holds) and opens it.
  CI2CObject& ReadyWith(const sim::DriveDescription& d, const std::vector<uint8_t>& image) {
    const int i = static_cast<int>(workers_.size());
    station_.Plug(d, u"");
    sim::Medium& m = *station_.Station().Bus().Target(station_.Station().At(i).id)->GetMedium();
    const std::size_t bytes = std::min<std::size_t>(image.size(), m.Sectors() * 512);
    EXPECT_TRUE(m.Write(0, std::span<const uint8_t>(image.data(), bytes)));
    workers_.push_back(station_.Worker(i, ui_.Window()));
    CI2CObject& w = *workers_.back();
    EXPECT_EQ(w.Open(), 1);
    w.CheckReady();
    return w;
  }
};

TEST_P(H2Layout, TheGuardWatchesTheVolumeAsTheEngineMountsIt) {
  const LayoutCase c = GetParam();
  FatFixture f = BuildFatFixture(c.shape);
  if (c.mbrEntry != 0) {
    // The volume named by a later entry, the first left empty.
    std::memcpy(f.Sector(0) + 446 + 16 * c.mbrEntry, f.Sector(0) + 446, 16);
    std::memset(f.Sector(0) + 446, 0, 16);
  }
  if (c.poke) c.poke(f);
  const auto sectors = static_cast<uint32_t>(f.image.size() / 512);
  station_.UseSettings(H2Record(1));

  CI2CObject& honest = ReadyWith(Drive(sectors), f.image);
  if (c.type == 0) {
    EXPECT_EQ(honest.Volume(), nullptr) << "the engine mounted it";
    const H2Run r = Test(honest);
    EXPECT_EQ(r.result, -1) << r.Dump();
    EXPECT_TRUE(r.HasRow("Disk is not ready")) << r.Dump();
    EXPECT_EQ(r.log.find("not watched"), std::string::npos) << r.log;
    return;
  }
  ASSERT_NE(honest.Volume(), nullptr) << "the engine refused it";
  const CFileSystem& mounted = *honest.Volume()->Holder()->Volume();
  ASSERT_EQ(mounted.TypeCode(), c.type);
  ASSERT_EQ(mounted.FirstFatSector(), f.fatStart);
  ASSERT_EQ(mounted.NumberOfFats(), c.shape.numberOfFats);
  ASSERT_EQ(mounted.FatSectors(), f.fatSize);
  // The honest drive passes, watched, and its last written sector is the one the fake wraps.
  uint64_t last = 0;
  TrackLastWrite(honest, &last);
  const H2Run good = Test(honest);
  ASSERT_EQ(good.result, 0) << good.Dump();
  EXPECT_EQ(good.log.find("not watched"), std::string::npos) << good.log;

  const uint32_t target = f.fatStart + c.shape.numberOfFats * f.fatSize - 1;
  ASSERT_GT(last, target);
  sim::DriveDescription d = Drive(sectors);
  d.faults.realSectors = static_cast<uint32_t>(last);
  d.faults.aliasFrom = target;
  CI2CObject& fake = ReadyWith(d, f.image);
  const H2Run r = Test(fake);
  EXPECT_EQ(r.result, -1) << r.Dump();
  EXPECT_TRUE(r.HasRow("H2 Verify fail, fake capacity!")) << r.Dump();
  EXPECT_NE(r.log.find("sector " + std::to_string(target) + " (FAT) changed"), std::string::npos) << r.log;
}

INSTANTIATE_TEST_SUITE_P(
    Edges, H2Layout,
    ::testing::Values(
        LayoutCase{"Fat12At4084Clusters", Layout(12, 4084, 2, 12), kFsTypeFat12},
        LayoutCase{"Fat16At4085Clusters", Layout(16, 4085, 2, 16), kFsTypeFat16},
        LayoutCase{"Fat16At65524Clusters", Layout(16, 65524, 2, 256), kFsTypeFat16},
        // Too many clusters for FAT16, and no FAT32 layout either.
        LayoutCase{"Fat16LayoutAt65525Clusters", Layout(16, 65525, 2, 256), 0},
        LayoutCase{"Fat32At65525Clusters", Layout(32, 65525, 2, 512), kFsTypeFat32},
        // The FAT32 layout decides, whatever the count.
        LayoutCase{"Fat32LayoutAt4000Clusters", Layout(32, 4000, 2, 32), kFsTypeFat32},
        LayoutCase{"OneFat", Layout(16, 20000, 1, 80), kFsTypeFat16},
        LayoutCase{"ThreeFats", Layout(16, 20000, 3, 80), kFsTypeFat16},
        LayoutCase{"FourFats", Layout(16, 20000, 4, 80), kFsTypeFat16},
        LayoutCase{"FourFat12Fats", Layout(12, 3000, 4, 9), kFsTypeFat12},
        LayoutCase{"FourFat32Fats", Layout(32, 70000, 4, 547), kFsTypeFat32},
        LayoutCase{"NoFat", Layout(16, 20000, 0, 80), 0},
        LayoutCase{"FiveFats", Layout(16, 20000, 5, 80), 0},
        LayoutCase{"InTheSecondPartition", Layout(16, 20000, 2, 80, 2048), kFsTypeFat16, 1},
        LayoutCase{"Fat32InTheFourthPartition", Layout(32, 70000, 2, 547, 4096), kFsTypeFat32, 3},
        LayoutCase{"SectorsOf1024Bytes", Layout(16, 20000, 2, 80), 0,
                   0, [](FatFixture& f) { f.Sector(0)[11] = 0x00, f.Sector(0)[12] = 0x04; }},
        LayoutCase{"ThreeSectorsPerCluster", Layout(16, 20000, 2, 80), 0, 0,
                   [](FatFixture& f) { f.Sector(0)[13] = 3; }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(H2, DifferingSectorsAreCountedAndTheFirstHundredDetailed) {
  struct Case {
    uint32_t flips;
    const char* row;
  };
  for (const Case c : {Case{3, "H2 Verify fail, total 1.5 kb lost!"}, Case{150, "H2 Verify fail, total 75 kb lost!"}}) {
    station_.UseSettings(H2Record());
    sim::DriveDescription d = Drive(131072);
    for (uint32_t i = 0; i < c.flips; ++i) d.faults.flippedSectors.push_back(60000 + 3 * i);
    CI2CObject& w = Ready(d);
    const H2Run r = Test(w);
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(r.HasRow(c.row)) << r.Dump();
    EXPECT_NE(r.log.find("H2 Verify fail, error sectors:" + std::to_string(c.flips) + " !"), std::string::npos);
    const std::regex detail("Verify data at 1\\.h2w offset at [0-9]+MB, at [0-9]+ sector fail!\\{\\{Detail\\}\\} " +
                            w.WorkerToken());
    const auto lines = std::distance(std::sregex_iterator(r.log.begin(), r.log.end(), detail), std::sregex_iterator());
    EXPECT_EQ(lines, std::min<long>(c.flips, 100)) << r.log.substr(0, 2000);
  }
}

TEST_F(H2, StopIfFailEndsAtTheFirstDifference) {
  station_.UseSettings(H2Record(0, 1));
  sim::DriveDescription d = Drive(131072);
  d.faults.flippedSectors = {60000, 60010, 60020};
  CI2CObject& w = Ready(d);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(r.HasRow("H2 Read date/Verify fail")) << r.Dump();
  EXPECT_EQ(w.h2ErrorCount, 1);
}

// A failed read counts once, like one differing sector, and the chunk's sectors are not compared.
TEST_F(H2, AReadErrorCountsOnceAndShiftsNothing) {
  station_.UseSettings(H2Record());
  sim::DriveDescription d = Drive(131072);
  d.faults.readErrorSectors = {70001};
  CI2CObject& w = Ready(d);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(r.HasRow("H2 Verify fail, total 0.5 kb lost!")) << r.Dump();
  EXPECT_EQ(w.h2ErrorCount, 1);
  EXPECT_TRUE(std::regex_search(r.log, std::regex("Read error at 1\\.h2w offset at [0-9]+MB \\+ [0-9]+ kb fail!")))
      << r.log;
  EXPECT_EQ(r.log.find("Verify data at"), std::string::npos) << r.log;
}

// A read that fails once and reads whole when asked again still fails the drive, and counts once.
TEST_F(H2, AReadThatFailsOnlyOnceStillCounts) {
  station_.UseSettings(H2Record());
  const auto sectorCommands = [](const sim::EmulatedController& c) {
    uint64_t n = 0;
    for (const sim::TraceEntry& e : c.Trace()) n += e.Vendor() && e.SubOp() == 0xAC;
    return n;
  };
  // A clean drive tells how many sector commands come before the test and in it.
  const auto cc = station_.Plug(Drive(131072)).controller;
  workers_.push_back(station_.Worker(0, ui_.Window()));
  CI2CObject& clean = *workers_.back();
  ASSERT_EQ(clean.Open(), 1);
  ASSERT_EQ(clean.CheckReady(), 1);
  ASSERT_LT(cc->TraceTotal(), 4096u) << "the default trace no longer holds the set-up";
  const uint64_t before = sectorCommands(*cc);
  cc->SetTraceCapacity(1u << 20);
  ASSERT_EQ(Test(clean).result, 0);
  const uint64_t during = sectorCommands(*cc);
  // The same drive whose third sector command from the end fails: a read of the last megabyte.
  sim::DriveDescription d = Drive(131072);
  d.faults.commands.push_back(sim::CommandFault{sim::CommandFaultKind::StatusFail, true, 0xAC,
                                                static_cast<uint32_t>(before + during - 2)});
  CI2CObject& w = Ready(d);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, -1) << r.Dump();
  EXPECT_EQ(w.h2ErrorCount, 1);
  EXPECT_TRUE(std::regex_search(r.log, std::regex("Read error at 1\\.h2w offset at [0-9]+MB \\+ [0-9]+ kb fail!")))
      << r.log;
  EXPECT_EQ(r.log.find("Verify data at"), std::string::npos) << r.log;
}

TEST_F(H2, AFailedWriteEndsTheTest) {
  station_.UseSettings(H2Record());
  sim::DriveDescription d = Drive(131072);
  d.faults.writeErrorSectors = {50000};
  CI2CObject& w = Ready(d);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(r.HasRow("H2 Write date fail")) << r.Dump();
  EXPECT_TRUE(std::regex_search(r.log, std::regex("Write error at 1\\.h2w offset at [0-9]+MB fail!"))) << r.log;
  EXPECT_TRUE(w.h2ReadSummary.empty());
}

TEST_F(H2, AFullVolumeTestsNothingAndPasses) {
  station_.UseSettings(H2Record());
  CI2CObject& w = Ready(Drive(65536));
  // Fill the volume with a file of another name.
  CVolumeHolder* holder = w.Volume()->Holder();
  FsFileHandle* f = CVolumeHolder::CreateFile(holder, u"\\fill.bin", 0x40000000u, 2, kCreateAlways, 0);
  ASSERT_NE(f, InvalidFileHandle());
  std::vector<uint8_t> mb(1 << 20, 0x11);
  uint32_t written = 0;
  while (CVolumeHolder::WriteFile(f, mb.data(), static_cast<uint32_t>(mb.size()), &written) && written == mb.size()) {
  }
  CVolumeHolder::CloseHandle(f);
  const H2Run r = Test(w);
  EXPECT_EQ(r.result, 0) << r.Dump();
  EXPECT_EQ(w.h2WriteSummary, "Write 0 MB, Speed 0.00 MB/s");
  EXPECT_EQ(r.rows.back().status, "0%");
}

TEST_F(H2, AStopRequestJoinsUserStopped) {
  station_.UseSettings(H2Record());
  CI2CObject& w = Ready(Drive(65536));
  w.SetStop(1);
  const H2Run r = Test(w);
  w.SetStop(0);
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(r.HasRow("H2 Write date fail, User stoped")) << r.Dump();
}

TEST_F(H2, ADriveWithoutAVolumeIsNotReady) {
  station_.UseSettings(H2Record());
  station_.Plug(Drive(65536), u"");
  auto w = station_.Worker(0, ui_.Window());
  ASSERT_EQ(w->Open(), 1);
  EXPECT_EQ(w->RunH2Test(0), -1);
  EXPECT_NE(Utf16ToUtf8(w->LogSnapshot()).find("Disk is not ready!"), std::string::npos);
}

// ---- host road ----

TEST(H2HostRoad, AGoodNtfsDriveFilledToTheLastMegabytePasses) {
  VolumeStation station;
  RowRecorder ui;
  NtfsMount mount;
  station.UseSettings(H2Record());
  station.Plug(Drive(131072), u"");
  if (const std::string why = mount.Mount(station.Station(), station.Station().At(0)); !why.empty())
    GTEST_SKIP() << why;
  auto w = station.Worker(0, ui.Window());
  ASSERT_EQ(w->Open(), 1);
  ASSERT_EQ(w->GetVolumeFileSystem(0, 0), 1);
  EXPECT_EQ(w->RunH2Test(1), 0) << Utf16ToUtf8(w->LogSnapshot());
}

TEST(H2HostRoad, AGoodDrivePassesThroughTheNtfsMountAndAFlippedSectorFails) {
  VolumeStation station;
  RowRecorder ui;
  NtfsMount mount;
  station.UseSettings(H2Record(24));
  station.Plug(Drive(131072), u"");
  if (const std::string why = mount.Mount(station.Station(), station.Station().At(0)); !why.empty())
    GTEST_SKIP() << why;
  auto w = station.Worker(0, ui.Window());
  ASSERT_EQ(w->Open(), 1);
  ASSERT_EQ(w->GetVolumeFileSystem(0, 0), 1);
  ASSERT_EQ(w->RunH2Test(1), 0) << Utf16ToUtf8(w->LogSnapshot());
  EXPECT_EQ(fs::file_size(mount.Dir() + "1.h2w"), 24u << 20);
  const std::string log = Utf16ToUtf8(w->LogSnapshot());
  EXPECT_NE(log.find("H2 test complete!"), std::string::npos) << log;

  // A sector of the file changed behind the volume's back: verify-only finds it.
  {
    std::fstream f(mount.Dir() + "1.h2w", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5 * 512 + 100);
    f.put('\x7f');
  }
  w->ClearLog();
  EXPECT_EQ(w->RunH2Test(1), -1);
  EXPECT_NE(Utf16ToUtf8(w->LogSnapshot()).find("Verify data at 1.h2w offset at 0MB, at 5 sector fail!"),
            std::string::npos)
      << Utf16ToUtf8(w->LogSnapshot());
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

TEST(H2Item, AModifyRunTestsThenFormatsAndShowsTheSpeeds) {
  VolumeStation station;
  RowRecorder ui;
  SettingsRecord r = ItemsRecord({kItemH2Test}, 0);
  r.h2CapacityMb = 16;
  station.UseSettings(r);
  station.Plug(SmallDrive());
  auto w = station.Worker(0, ui.Window());
  ASSERT_EQ(w->Open(), 1);
  const RunOutcome run = RunWorker(*w, ui, 0);
  ASSERT_EQ(run.verdict, "!success") << run.Dump();
  const Row final = run.Final();
  EXPECT_TRUE(std::regex_search(final.command, std::regex("Write [0-9.]+ MB/s, Read [0-9.]+ MB/s$"))) << run.Dump();
  EXPECT_EQ(final.status, "Pass");
  // The format that ends a passed test leaves no test file behind.
  ASSERT_EQ(w->CheckReady(), 1);
  EXPECT_EQ(CVolumeHolder::CreateFile(w->Volume()->Holder(), u"\\1.h2w", 0x80000000u, 1, kOpenExisting, 0),
            InvalidFileHandle());
}

TEST(H2Item, AFakeDriveFailsTheModifyRun) {
  VolumeStation station;
  RowRecorder ui;
  station.UseSettings(ItemsRecord({kItemH2Test}, 0));
  sim::DriveDescription d = SmallDrive();
  d.faults.realSectors = 65536;
  d.faults.fakeMode = sim::FakeCapacityMode::DropWrites;
  station.Plug(d);
  auto w = station.Worker(0, ui.Window());
  ASSERT_EQ(w->Open(), 1);
  const RunOutcome run = RunWorker(*w, ui, 0);
  EXPECT_EQ(run.verdict, "!fail") << run.Dump();
  EXPECT_TRUE(run.Has("Fail")) << run.Dump();
  EXPECT_TRUE(run.log.find("H2 Verify fail, error sectors:") != std::string::npos) << run.log;
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// Where O_DIRECT is refused the host road writes through, drops the file's cached pages and
// says so once; positional reads give each chunk at its offset and a short read at the end.
TEST(H2HostRoadFiles, WithoutODirectTheCacheIsDroppedAndTheLogSaysSo) {
  const std::string dir = MakeTempDir("kestrum-h2road");
  ASSERT_FALSE(dir.empty());
  auto road = MakeHostH2Road(dir, false);
  AlignedBuffer chunk(1 << 20);
  ASSERT_TRUE(road->OpenWrite(1));
  for (uint64_t m = 0; m < 3; ++m) {
    h2::Fill(m << 20, std::span<uint8_t>(chunk.data, chunk.size));
    ASSERT_TRUE(road->WriteAt(m << 20, chunk.data, 1 << 20));
  }
  road->Close();
  EXPECT_EQ(road->FileSize(1), 3 << 20);
  ASSERT_TRUE(road->OpenRead(1));
  const std::string note = road->TakeNote();
  EXPECT_NE(note.find("refuses O_DIRECT"), std::string::npos) << note;
  EXPECT_TRUE(road->TakeNote().empty());
  AlignedBuffer in(65536);
  ASSERT_EQ(road->ReadAt(2 << 20, in.data, 65536), 65536);
  EXPECT_EQ(h2::Compare(2 << 20, std::span<const uint8_t>(in.data, 65536)), 0u);
  ASSERT_EQ(road->ReadAt((3 << 20) - 512, in.data, 65536), 512);
  road->Close();
  EXPECT_TRUE(road->Delete(1));
  EXPECT_EQ(road->FileSize(1), -1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::testing
