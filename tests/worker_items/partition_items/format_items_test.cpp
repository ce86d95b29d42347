// The Format item on a simulated drive: each file system through the own formatter, the write
// protection around it, the capacity source per controller family, and the NTFS road's label.
#include <sys/stat.h>

#include <fstream>

#include "tests/worker_items/answer_faults.h"
#include "tests/worker_items/partition_items/drive_fixture.h"
#include "settings/settings.h"

namespace kestrum::testing {
namespace {

SettingsRecord FormatSettings(uint32_t fatFormat, const std::string& label = "KESTRUM") {
  SettingsRecord s = ItemsRecord({kItemFormat});
  s.fatFormat = fatFormat;
  s.itemEnabled[kItemSetVolume] = 1;
  SetFieldTextUtf8(s.volumeLabel, label);
  return s;
}

std::vector<uint8_t> Sector(sim::Medium& m, uint64_t lba) {
  std::vector<uint8_t> s(512);
  EXPECT_TRUE(m.Read(lba, s));
  return s;
}

class FormatItemTest : public DriveItemsTest {};

TEST_F(FormatItemTest, EachFileSystemPassesItsChecker) {
  struct Case {
    uint32_t fatFormat;
    Checker checker;
    const char* oem;   // what the boot sector says
    std::size_t at;
  };
  const std::vector<Case> cases{{0, Checker::Fat, "FAT", 54}, {1, Checker::Fat, "FAT32   ", 82},
                                {2, Checker::ExFat, "EXFAT   ", 3}};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    Plug(DriveOf(256));
    const int i = static_cast<int>(n);
    const RunOutcome r = Run(FormatSettings(c.fatFormat), i);
    ASSERT_EQ(r.result, 0) << r.Dump();
    // The drive had no MBR: the volume starts at sector 0.
    const auto boot = Sector(Flash(i), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[c.at]), std::strlen(c.oem)), c.oem);
    PartitionDescriptor whole;
    whole.slotSize[0] = 256 * 2048;
    const CheckResult check = CheckSlot(whole, 0, c.checker, i);
    EXPECT_TRUE(check.ok) << check.output;
    EXPECT_GT(lastCapacity_, 250u * 2048);
    EXPECT_LE(lastCapacity_, 256u * 2048);
  }
}

TEST_F(FormatItemTest, AProtectedDriveIsProtectedAgainWhateverTheFormatDid) {
  sim::DriveDescription ok = DriveOf(128);
  ok.writeProtected = true;
  Plug(ok);
  sim::DriveDescription broken = DriveOf(128, sim::ControllerModel::Tarn);
  broken.writeProtected = true;
  broken.faults.capacityUnknown = true;
  Plug(broken);
  EXPECT_EQ(Run(FormatSettings(1), 0).result, 0);
  EXPECT_TRUE(Controller(0).WriteProtected(0));
  const RunOutcome r = Run(FormatSettings(1), 1);
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(r.log.find("capacity cannot be read"), std::string::npos) << r.log;
  EXPECT_TRUE(Controller(1).WriteProtected(0));
}

// Refused register reads: the protection reads as off, and the item fails with its own cause (the
// capacity comes from the same registers) before it writes anything.
TEST_F(FormatItemTest, RefusedRegisterReadsFailOnTheirOwnCauseWithoutTouchingTheDrive) {
  sim::DriveDescription d = DriveOf(128);
  d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, 0xB1, 0});
  Plug(d);
  Controller().ClearTrace();
  const RunOutcome r = Run(FormatSettings(1));
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(r.log.find("capacity cannot be read"), std::string::npos) << r.log;
  for (const auto& e : Controller().Trace()) EXPECT_FALSE(e.Vendor() && e.SubOp() == 0xD2);
  EXPECT_TRUE(NoWrites(Controller().Trace()));
  EXPECT_FALSE(Controller().WriteProtected(0));
}

TEST_F(FormatItemTest, VellTakesTheSizeFromTheLunTable) {
  Plug(DriveOf(256));
  std::array<uint8_t, 4> size{};
  vendor::PutBe32(size.data(), 100 * 2048);
  Controller().SetRegisters(vendor::RegistersForFamily(1).lunTable, size);
  ASSERT_EQ(Run(FormatSettings(1)).result, 0);
  EXPECT_LE(lastCapacity_, 100u * 2048);
  EXPECT_GT(lastCapacity_, 95u * 2048);
}

// The format sizes its volume by one answer of the drive, checked against another: on Vell and
// VellAB LUN 0's word in the LUN table against READ CAPACITY, on Tarn READ CAPACITY against its
// LUN-0 capacity register. A 131072-sector drive whose word says four times that, one sector
// more or far less would otherwise get a volume past its end or one that leaves most of it
// unused. Each fails before anything is written, the protection as it was, over FAT32 and exFAT.
TEST_F(FormatItemTest, ASizeTheDriveDoesNotBackFormatsNothing) {
  const auto word = [](uint32_t v) { return AnswerBe32(0, v); };
  struct Case {
    const char* name;
    sim::ControllerModel model;
    AnswerFault fault;
  };
  const uint16_t vell = vendor::RegistersForFamily(1).lunTable, vellAb = vendor::RegistersForFamily(2).lunTable;
  const Case cases[] = {
      {"Vell word of four times the drive", sim::ControllerModel::Vell,
       {RegisterRead(vell), 0, Answer::kValue, 0, word(524288)}},
      {"Vell word a sector more", sim::ControllerModel::Vell, {RegisterRead(vell), 0, Answer::kValue, 0, word(131073)}},
      {"VellAB word of 4096", sim::ControllerModel::VellAB, {RegisterRead(vellAb), 0, Answer::kValue, 0, word(4096)}},
      {"Tarn register of 4096", sim::ControllerModel::Tarn,
       {RegisterRead(vendor::kLun0CapacityTarn), 0, Answer::kValue, 0, word(4096)}},
      {"Tarn READ CAPACITY of four times the drive", sim::ControllerModel::Tarn,
       {IsReadCapacity, 0, Answer::kValue, 0, word(524287)}},
      {"Vell READ CAPACITY in blocks of 520 bytes", sim::ControllerModel::Vell,
       {IsReadCapacity, 0, Answer::kValue, 0, AnswerBe32(4, 520)}},
  };
  int i = 0;
  for (const uint32_t fs : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fs == 1 ? ", FAT32" : ", exFAT"));
      sim::DriveDescription d = DriveOf(64, c.model);
      d.writeProtected = i % 2 == 1;
      auto& drive = Plug(d);
      station_.UseSettings(FormatSettings(fs));
      auto worker = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
      worker->SetIndex(i);
      ASSERT_EQ(worker->Open(), 1);
      auto faulty = FaultyAnswers::Install(*station_.Bus().Target(drive.id), drive.controller, c.fault);
      Controller(i).ClearTrace();
      EXPECT_EQ(worker->FormatDisk(), -1);
      EXPECT_TRUE(faulty->Fired());
      const std::string log = Utf16ToUtf8(worker->LogSnapshot());
      EXPECT_NE(log.find("Format: the"), std::string::npos) << log;
      for (const auto& e : Controller(i).Trace()) EXPECT_FALSE(e.Vendor() && e.SubOp() == 0xAC && e.cdb[14] == 1);
      EXPECT_EQ(Controller(i).WriteProtected(0), d.writeProtected);
      ++i;
    }
  }
}

TEST_F(FormatItemTest, TheNtfsLabelIsCutInACopyAndReachesMkntfsAsOneArgument) {
  Plug(DriveOf(128));
  const std::string args = scratch_ + "args.txt";
  const std::string script = scratch_ + "mkntfs";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\nexit 0\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  env_->ntfsOptions.mkntfsPath = script;
  env_->ntfsOptions.allowImageFile = true;   // the simulated drive's node is a plain file
  const std::string label = "-F" + std::string(38, 'x');   // 40 characters
  const RunOutcome r = Run(FormatSettings(3, label));
  // The fake mkntfs wrote nothing, so no NTFS volume is found afterwards.
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(r.log.find("no NTFS volume"), std::string::npos) << r.log;
  std::ifstream in(args);
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  const auto at = std::find(argv.begin(), argv.end(), "--label");
  ASSERT_NE(at, argv.end());
  ASSERT_NE(at + 1, argv.end());
  EXPECT_EQ(*(at + 1), label.substr(0, 32));
  EXPECT_EQ(argv.back().front(), '/');   // the node, never read as an option
  EXPECT_EQ(FieldTextUtf8(WorkerSettings::Instance().Snapshot()->volumeLabel), label);
}

TEST_F(FormatItemTest, NtfsVolumeIsMeasuredFromTheDrive) {
  Plug(DriveOf(128));
  env_->formatNtfs = [this](const std::u16string& label, const std::string&, std::string* log) {
    std::string error;
    const std::string image = scratch_ + "ntfs.img";
    if (!sim::Medium::Create(image, 128 * 2048, &error)) return false;
    NtfsFormatOptions o;
    o.allowImageFile = true;
    if (!FormatWithFmifs(label, 0, image, u"NTFS", o, log)) return false;
    std::vector<uint8_t> all(128u << 20);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::pread(fd, all.data(), all.size(), 0) == static_cast<ssize_t>(all.size());
    if (fd >= 0) ::close(fd);
    return ok && Flash().Write(0, all);
  };
  const RunOutcome r = Run(FormatSettings(3, "NTFSDISK"));
  // The item passes; the run's usage row needs a host mount of the NTFS volume, which nothing
  // makes here.
  ASSERT_NE(r.log.find("FormatSucceed"), std::string::npos) << r.Dump();
  PartitionDescriptor whole;
  whole.slotSize[0] = 128 * 2048;
  const CheckResult check = CheckSlot(whole, 0, Checker::Ntfs);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_NE(check.output.find("NTFSDISK"), std::string::npos) << check.output;
  EXPECT_GT(lastCapacity_, 127u * 2048);
  EXPECT_LE(lastCapacity_, 128u * 2048);
}

}  // namespace
}  // namespace kestrum::testing
