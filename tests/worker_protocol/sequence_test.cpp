// Every vendor sequence against the emulated controller, per model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/storage.h"
#include "platform/app_env.h"
#include "tests/worker_protocol/vendor_fixture.h"
#include "worker/protocol/param_block.h"

namespace kestrum::testing {
namespace {

using sim::ControllerModel;
using Ops = std::vector<uint8_t>;

// Sub-operation codes as they stand in byte 15 of a command, named so that the expected sequences
// below read as lists.
constexpr uint8_t AC = 0xAC, D0 = 0xD0, D1 = 0xD1, D2 = 0xD2, D4 = 0xD4, D5 = 0xD5,
                  DF = 0xDF, A0 = 0xA0, A2 = 0xA2;

// Tests on this fixture run once for each model in the suite's list further down, with the model
// as GetParam().
class SequencePerModel : public VendorDriveTest,
                         public ::testing::WithParamInterface<ControllerModel> {};

TEST_P(SequencePerModel, VidPidIsWrittenAndReadBack) {
  Make(GetParam());
  ASSERT_EQ(Channel().ModifyVidPid(0x0951, 0x1666), 0);
  // The common shape of a sequence: the read of sector 0, the code download, the command that does
  // the work, and the session end. It is compared before the read-back below adds its own commands
  // to the record.
  EXPECT_EQ(SubOps(), (Ops{AC, D0, D1, DF}));
  EXPECT_EQ(Controller().Vid(), 0x0951);
  EXPECT_EQ(Controller().Pid(), 0x1666);
  // The controller itself has to see the session closed; the sent list alone would not show that
  // it took the command.
  EXPECT_FALSE(Controller().SessionOpen());
  uint16_t vid = 0, pid = 0;
  ASSERT_EQ(Channel().ReadVidPid(&vid, &pid), 0);
  EXPECT_EQ(vid, 0x0951);
  EXPECT_EQ(pid, 0x1666);
}

TEST_P(SequencePerModel, WriteProtectionIsSetVerifiedAndRead) {
  Make(GetParam());
  ASSERT_EQ(Channel().SetWriteProtect(0, true), 0);
  EXPECT_TRUE(Controller().WriteProtected(0));
  EXPECT_EQ(Channel().ReadWriteProtect(), 1);
  EXPECT_EQ(Channel().VerifyWriteProtect(1), 0);
  EXPECT_EQ(Channel().VerifyWriteProtect(0), -1);
  // Protected sectors refuse writes.
  std::vector<uint8_t> sector(512, 0x5A);
  // Sector transfers return 1 when done and 0 when refused, whereas the sequences return 0 when
  // done and -1 on failure. A caller that mixes the two up takes a refused write for a success.
  EXPECT_EQ(Channel().VendorWriteSectors(10, 1, sector), 0);
  ASSERT_EQ(Channel().SetWriteProtect(0, false), 0);
  EXPECT_EQ(Channel().ReadWriteProtect(), 0);
  EXPECT_EQ(Channel().VendorWriteSectors(10, 1, sector), 1);
  // Other LUNs keep their own state.
  ASSERT_EQ(Channel().SetWriteProtect(2, true), 0);
  EXPECT_TRUE(Controller().WriteProtected(2));
  EXPECT_FALSE(Controller().WriteProtected(0));
}

// Both checks compare the register's whole first byte with what the setting asks: a register
// that holds the protection bit among others, a setting other than 0 and 1, or an LED byte with
// a high bit beside the right index does not pass on the low bits alone.
TEST_P(SequencePerModel, RegisterChecksCompareTheWholeByte) {
  Make(GetParam());
  const vendor::RegisterMap& regs = vendor::RegistersForFamily(sim::FamilyOf(GetParam()));
  struct Case {
    bool led;   // the LED check, else the write-protect check
    uint8_t reg;
    uint32_t setting;   // writeProtect, or ledFreqIndex
    int result;
  };
  // For write protection the register has to equal the setting: 3 against 1 shares the low bit and
  // still fails, and 256 against 0 would match if the setting were cut to a byte. For the LED the
  // register is the index plus one, so 7 answers index 6, while 0x09 has the right low three bits
  // for index 0 and fails as a whole byte.
  const Case cases[] = {
      {false, 0, 0, 0},     {false, 1, 1, 0},    {false, 2, 2, 0},    {false, 1, 0, -1},  {false, 0, 1, -1},
      {false, 3, 1, -1},    {false, 1, 2, -1},   {false, 2, 0, -1},   {false, 0x81, 1, -1}, {false, 0, 256, -1},
      {true, 1, 0, 0},      {true, 7, 6, 0},     {true, 0x09, 0, -1}, {true, 0x0A, 1, -1}, {true, 0x12, 1, -1},
      {true, 0x83, 2, -1},  {true, 0xF7, 6, -1}, {true, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.led ? "LED" : "write protect") + ": register " + std::to_string(c.reg) +
                 ", setting " + std::to_string(c.setting));
    // The register is set directly in the controller, which allows values that the normal setters
    // would not write.
    Controller().SetRegisters(c.led ? regs.led : regs.writeProtect, std::span<const uint8_t>(&c.reg, 1));
    ClearRecords();
    EXPECT_EQ(c.led ? Channel().VerifyLedFreq(c.setting) : Channel().VerifyWriteProtect(c.setting), c.result);
    // A mismatch sends the same four commands as a match, so the verdict never cuts the sequence
    // short or leaves the session open.
    EXPECT_EQ(SubOps(), (Ops{AC, D0, 0xB1, DF}));
    if (c.result != 0) {
      EXPECT_TRUE(!log_.empty() && log_.back().find("reads " + std::to_string(c.reg)) != std::string::npos);
    }
  }
}

TEST_P(SequencePerModel, LedFrequencyIsSetAndVerified) {
  Make(GetParam());
  ASSERT_EQ(Channel().ModifyLedFreq(6), 0);
  // The index runs from 0 to 6 and the register from 1 to 7, so the highest index gives 7.
  EXPECT_EQ(Controller().LedSetting(), 7);
  EXPECT_EQ(Channel().VerifyLedFreq(6), 0);
  ClearRecords();
  EXPECT_EQ(Channel().VerifyLedFreq(5), -1);
  EXPECT_EQ(SubOps(), (Ops{AC, D0, 0xB1, DF}));   // a mismatch still ends the session
  ClearRecords();
  EXPECT_EQ(Channel().ModifyLedFreq(7), -1);   // out of range: nothing sent
  EXPECT_TRUE(SubOps().empty());
}

TEST_P(SequencePerModel, CodeDownloadFollowsTheFamily) {
  Make(GetParam());
  ASSERT_EQ(Channel().ModifyLedFreq(0), 0);
  // Record 0 is the read of sector 0, so the code download is the second command.
  const auto& d0 = recorder_->records[1];
  ASSERT_EQ(d0.cdb[15], D0);
  const int family = sim::FamilyOf(GetParam());
  // Family 0 still sends the download command, but without data and with a length of 0. The step
  // keeps its place in the sequence for every family.
  if (family == 0) {
    EXPECT_EQ(d0.dir, device::DataDirection::None);
    EXPECT_TRUE(d0.data.empty());
    EXPECT_EQ(vendor::GetBe16(&d0.cdb[5]), 0);
  } else {
    // These have to equal the code files in the station folder: 6000 bytes for family 1 and 4000
    // for family 2, each with its own pattern so that a mixed-up file is noticed.
    const std::vector<uint8_t> code = Pattern(family == 1 ? 6000 : 4000, family == 1 ? 1 : 2);
    EXPECT_EQ(vendor::GetBe16(&d0.cdb[5]), code.size());
    // The command names the exact length while the data goes out in whole 512-byte units, so 6000
    // bytes travel as 6144 and 4000 as 4096. The controller keeps just the named length.
    EXPECT_EQ(d0.data.size(), vendor::RoundUp512(code.size()));
    EXPECT_EQ(Controller().DownloadedCode(), code);
  }
}

TEST_P(SequencePerModel, IdentificationMatchesTheModel) {
  Make(GetParam());
  std::vector<uint8_t> info(2048);
  ASSERT_EQ(Channel().ReadControllerInfo(0, info), 1);
  const ControllerIdentity id = IdentifyController(info);
  EXPECT_TRUE(id.recognised);
  // The identity worked out from the answer has to agree with the emulator's own name and family
  // for the model, since the family chooses the registers and the code file.
  EXPECT_EQ(id.model, sim::ModelName(GetParam()));
  EXPECT_EQ(id.family, sim::FamilyOf(GetParam()));
  uint32_t last = 0, block = 0;
  ASSERT_EQ(Channel().ReadCapacity10(&last, &block), 0);
  // The capacity answer gives the number of the last sector, one less than the sector count.
  EXPECT_EQ(last, Controller().Description().capacitySectors - 1);
  EXPECT_EQ(block, 512u);
}

TEST_P(SequencePerModel, StringWritersChangeWhatTheDriveShows) {
  Make(GetParam());
  ASSERT_EQ(ModifyScsiStrings(Channel(), "NEWVEND", "New Product"), 0);
  // A string writer reads the block with D4, changes it in memory and writes it back with D5.
  // Nothing is protected here, so no protection command appears.
  EXPECT_EQ(SubOps(), (Ops{AC, D0, D4, D5, DF}));
  // The third character from the end of the ASCII part on is outside ASCII, so the text has to
  // survive the way from UTF-8 to the 16-bit form in the block and back.
  ASSERT_EQ(ModifyUsbStrings(Channel(), "Vendor \xE4\xB8\xAD", "Product X"), 0);
  ASSERT_EQ(ModifySerialNumber(Channel(), "SER-000123"), 0);
  ASSERT_EQ(ModifyBcd(Channel(), "2.10"), 0);
  EXPECT_EQ(Controller().UsbVendor(), "Vendor \xE4\xB8\xAD");
  EXPECT_EQ(Controller().UsbProduct(), "Product X");
  EXPECT_EQ(Controller().SerialNumber(), "SER-000123");
  EXPECT_EQ(VerifyBcd(Channel(), "2.10"), 0);
  EXPECT_EQ(VerifyBcd(Channel(), "2.11"), -1);
  ParamBlock b;
  // The block is read again from the drive after four separate writers, which shows that each one
  // kept what the others had stored.
  ASSERT_EQ(ReadParamBlockInSequence(Channel(), b), 0);
  const auto s = ReadParamBlockStrings(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->scsiVendor, "NEWVEND ");
  EXPECT_EQ(s->scsiProduct, "New Product     ");
  EXPECT_EQ(s->revision, "2.10");
  // None of the writers touches the firmware bytes, so the version is still the one the drive was
  // made with.
  EXPECT_EQ(s->firmware, "1.0.3.2");
}

// These are the models a vendor sequence can run on. The unrecognised controller has a test of its
// own, because its sequences fail. The model name becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(Models, SequencePerModel,
                         ::testing::Values(ControllerModel::Tarn, ControllerModel::Vell,
                                           ControllerModel::VellS, ControllerModel::Wisp,
                                           ControllerModel::VellAB),
                         [](const auto& p) { return std::string(sim::ModelName(p.param)); });

using SequenceTest = VendorDriveTest;

TEST_F(SequenceTest, ChecksumIsRecomputedOnlyByTheStringWriters) {
  Make(ControllerModel::Vell);
  // Compares the word stored at 1020 with the sum over the bytes the controller holds now, so it
  // judges what arrived on the drive and not the copy in memory.
  auto checksumOk = [&] {
    const auto b = Controller().ParamBlockBytes();
    return vendor::GetBe32(&b[1020]) == ParamBlockChecksum(b);
  };
  ASSERT_TRUE(checksumOk());
  ASSERT_EQ(ModifyBcd(Channel(), "3.00"), 0);
  EXPECT_FALSE(checksumOk());   // kept as read
  // Each writer that recomputes the sum follows one that leaves it stale. A sum that is right
  // afterwards can therefore only come from this call.
  ASSERT_EQ(ModifyUsbStrings(Channel(), "A", "B"), 0);
  EXPECT_TRUE(checksumOk());
  ASSERT_EQ(ModifySerialNumber(Channel(), "XYZ"), 0);
  EXPECT_FALSE(checksumOk());
  ASSERT_EQ(ModifyScsiStrings(Channel(), "V", "P"), 0);
  EXPECT_TRUE(checksumOk());
}

TEST_F(SequenceTest, WritersLiftAndRestoreWriteProtection) {
  sim::DriveDescription d;
  d.writeProtected = true;   // the block's flags byte says LUN 0 is protected
  Make(d);
  ASSERT_EQ(ModifyBcd(Channel(), "9.99"), 0);
  // Protection is lifted after D4, because the flags byte that asks for it is in the block just
  // read, and set again after D5 but before the session ends.
  EXPECT_EQ(SubOps(), (Ops{AC, D0, D4, D2, D5, D2, DF}));
  EXPECT_EQ(recorder_->records[3].cdb[2], 0);   // off
  EXPECT_EQ(recorder_->records[5].cdb[2], 1);   // back on
  EXPECT_TRUE(Controller().WriteProtected(0));
}

TEST_F(SequenceTest, ProtectionSetByCommandKeepsTheBlockWritableAndTheMediaNot) {
  Make(ControllerModel::Vell);
  // This command changes the live protection and leaves the flags byte in the block alone. The two
  // are separate states: the writers go by the flags byte, the medium by the live one.
  ASSERT_EQ(Channel().SetWriteProtect(0, true), 0);
  ClearRecords();
  ASSERT_EQ(ModifyScsiStrings(Channel(), "AFTER", "WP"), 0);
  EXPECT_EQ(SubOps(), (Ops{AC, D0, D4, D5, DF}));   // the block's flags byte says nothing to lift
  EXPECT_EQ(Channel().VendorWriteSectors(1, 1, Pattern(512, 1)), 0);
  ASSERT_FALSE(log_.empty());
  // Sense 7/27/00 is the SCSI answer for a write-protected medium, so the write failed for that
  // reason and not for a bad range.
  EXPECT_NE(log_.back().find("sense 7/27/00"), std::string::npos);
}

TEST_F(SequenceTest, RefusedBlockWriteStillRestoresProtectionWithoutASessionEnd) {
  sim::DriveDescription d;
  d.writeProtected = true;
  d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, D5, 0});
  Make(d);
  EXPECT_EQ(ModifyScsiStrings(Channel(), "A", "B"), -1);
  // The second D2 is sent although D5 failed; without it a failed write would leave the drive
  // unprotected. The session end is left out, as after other failed commands.
  EXPECT_EQ(SubOps(), (Ops{AC, D0, D4, D2, D5, D2}));
  EXPECT_TRUE(Controller().WriteProtected(0));
  ASSERT_FALSE(log_.empty());
  // The first log line has to name the failed write, so that the cause comes ahead of whatever the
  // clean-up reports.
  EXPECT_NE(log_[0].find("Parameter block write"), std::string::npos);
}

TEST_F(SequenceTest, OutOfRangeBlockIsNeverWritten) {
  Make(ControllerModel::Vell);
  auto block = Controller().ParamBlockBytes();
  // The inquiry data needs 36 bytes, and from 1000 it would reach 1036, past the 1024-byte block.
  vendor::PutBe16(&block[ParamBlock::kInquiryOffset], 1000);
  Controller().SetParamBlockBytes(block);
  EXPECT_EQ(ModifyScsiStrings(Channel(), "A", "B"), -1);
  EXPECT_EQ(ModifyBcd(Channel(), "1.00"), -1);
  EXPECT_EQ(VerifyBcd(Channel(), "1.00"), -1);
  for (uint8_t op : SubOps()) EXPECT_NE(op, D5);
  EXPECT_EQ(Controller().ParamBlockBytes(), block);
  // Here the commands themselves went well and only the content was unusable, so the session is
  // closed as usual. That differs from a refused command, after which no session end is sent.
  EXPECT_FALSE(Controller().SessionOpen());
}

TEST_F(SequenceTest, DriveStringsAndLunKindFromTheController) {
  sim::DriveDescription d;
  d.scsiVendor = "VEND";
  d.usbProduct = "Prod";
  d.serial = "S-1";
  Make(d);
  ParamBlockStrings s;
  ASSERT_EQ(ReadDriveStrings(Channel(), &s), 0);
  EXPECT_EQ(s.scsiVendor, "VEND    ");
  EXPECT_EQ(s.usbProduct, "Prod");
  EXPECT_EQ(s.serial, "S-1");
  uint32_t sectors = 0;
  EXPECT_EQ(Channel().IsCdromLun(&sectors), 0);
  // A drive naming a slot past the fourth, or an inquiry offset past the block, is refused.
  const uint16_t lt = vendor::RegistersForFamily(1).lunTable;
  const uint8_t slot = 9;
  // Byte 44 of the LUN table holds the slot that LUN 0 shows.
  Controller().SetRegisters(lt + 44, std::span<const uint8_t>(&slot, 1));
  log_.clear();
  // A bad slot number counts as no CD-ROM, the same result as for an ordinary disk. Only the log
  // line tells the two apart, which is why the log is cleared first.
  EXPECT_EQ(Channel().IsCdromLun(&sectors), 0);
  ASSERT_FALSE(log_.empty());
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("slot 9"), std::string::npos);
  auto block = Controller().ParamBlockBytes();
  // The offset is 65520, far behind the block; the strings are refused as a whole even though the
  // USB descriptors are still sound.
  vendor::PutBe16(&block[ParamBlock::kInquiryOffset], 0xFFF0);
  Controller().SetParamBlockBytes(block);
  EXPECT_EQ(ReadDriveStrings(Channel(), &s), -1);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("out of range"), std::string::npos);
}

TEST_F(SequenceTest, TimeOutsPerCommand) {
  Make(ControllerModel::Vell);
  std::vector<uint8_t> info(2048), sector(512);
  std::array<uint8_t, vendor::kFlashIdLength> flash{};
  ASSERT_EQ(Channel().ReadControllerInfo(0, info), 1);
  ASSERT_EQ(Channel().ReadFlashId(flash), 0);
  ASSERT_EQ(Channel().VendorReadSectors(0, 1, sector), 1);
  // From here on the sector commands use 7 seconds instead of their usual 60. The flash ID, code
  // download and register commands keep their own limits, as the list below shows.
  Channel().SetCommandTimeoutSec(7);
  ASSERT_EQ(Channel().VendorReadSectors(0, 1, sector), 1);
  ASSERT_EQ(Channel().WritePasswordDigest("x"), 1);
  ASSERT_EQ(Channel().ModifyLedFreq(1), 0);
  ASSERT_EQ(Channel().WriteScrambledBlock(0x32EC, 16, std::vector<uint8_t>(16, 1)), 0);
  ASSERT_EQ(Channel().ReadRegisterBlock(0x3654, 16, std::span<uint8_t>(sector.data(), 16)), 0);
  // In order of the calls: controller information, flash ID, a sector read before and one after
  // the change to 7 seconds, the password write and its read-back with a key read ahead of each,
  // the LED sequence, the scrambled write with its key read, and the register read. The same code
  // can have different limits: A0 waits 5 seconds for information or a key and 20 for the flash
  // ID, and AC waits 10 minutes for the password sector.
  const std::vector<std::pair<uint8_t, uint32_t>> expected = {
      {A0, 5000},   {A0, 20000},  {AC, 60000}, {AC, 7000},  {A0, 5000},    {AC, 600000},
      {A0, 5000},   {AC, 600000}, {AC, 7000},  {D0, 20000}, {0xD6, 20000}, {DF, 20000},
      {A0, 5000},   {A2, 20000},  {0xB1, 20000}};
  // The sizes have to agree before the loop, which uses one index for both lists.
  ASSERT_EQ(recorder_->records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder_->records[i].cdb[15], expected[i].first) << i;
    EXPECT_EQ(recorder_->records[i].timeoutMs, expected[i].second) << i;
  }
}

TEST_F(SequenceTest, ZoneGeometryInThePartitionInformationBlocks) {
  sim::DriveDescription d;
  d.model = ControllerModel::VellAB;
  d.capacitySectors = 40000;
  d.zones = 4;
  d.zoneUnit = 64;
  d.zoneDivisor = 8;
  Make(d);
  const auto& regs = vendor::RegistersForFamily(2);
  std::array<uint8_t, 512> b1{}, b3{}, b4{};
  std::array<uint8_t, 128> b2{};
  ASSERT_EQ(Channel().ReadRegisterBlock(regs.partitionInfo[0], 512, b1), 0);
  ASSERT_EQ(Channel().ReadRegisterBlock(regs.partitionInfo[1], 128, b2), 0);
  ASSERT_EQ(Channel().ReadRegisterBlock(regs.partitionInfo[2], 512, b3), 0);
  ASSERT_EQ(Channel().ReadRegisterBlock(regs.partitionInfo[3], 512, b4), 0);
  EXPECT_EQ(b1[0], 4);
  // The unit is stored as a quotient and a divisor: 64 / 8 = 8 in the word at 3, and 8 in byte 14.
  // Their product gives the 64 back, which works only if the unit divides evenly.
  EXPECT_EQ(vendor::GetBe16(&b2[3]) * b2[14], 64);
  EXPECT_EQ(b2[14], 8);
  // Four zones share 40000 sectors, 10000 each. Entry 3 of the 4-byte list is the last zone's
  // start, 3 * 10000.
  EXPECT_EQ(vendor::GetBe32(&b3[4 * 3]), 30000u);
  EXPECT_EQ(vendor::GetBe32(&b4[0]), 40000u);
}

TEST_F(SequenceTest, CdromLunSwitchesTheSectorSize) {
  sim::DriveDescription d;
  d.lun0Cdrom = true;
  Make(d);
  // The channel assumes 512 until a drive refuses that size. The larger size is learned during the
  // first sequence and then kept in the channel.
  ASSERT_EQ(Channel().SectorSize(), 512u);
  ASSERT_EQ(Channel().SetWriteProtect(0, true), 0);
  EXPECT_EQ(Channel().SectorSize(), 2048u);
  // 512-byte probe refused, 2048 accepted, then the sequence with 2048-byte sector 0.
  EXPECT_EQ(SubOps(), (Ops{AC, AC, AC, D0, D2, DF}));
  EXPECT_EQ(recorder_->records[0].data.size(), 512u);
  EXPECT_FALSE(recorder_->records[0].result.Good());
  EXPECT_EQ(recorder_->records[1].data.size(), 2048u);
  EXPECT_EQ(recorder_->records[2].data.size(), 2048u);
  EXPECT_TRUE(Controller().WriteProtected(0));
  uint32_t sectors = 0;
  EXPECT_EQ(Channel().IsCdromLun(&sectors), 1);
  // The count equals the capacity in the description and is not divided by four for the larger
  // sectors, so it must not be multiplied by 2048.
  EXPECT_EQ(sectors, d.capacitySectors);
}

TEST_F(SequenceTest, CodeFilesComeFromTheStationFolder) {
  SetAppFolder(station_);
  Make(ControllerModel::VellAB);
  Channel().SetStationFolder("");
  ASSERT_EQ(Channel().ModifyLedFreq(2), 0);
  // The content shows which file was sent: these 4000 bytes belong to family 2, while the code of
  // family 1 is 6000 bytes long.
  EXPECT_EQ(Controller().DownloadedCode(), Pattern(4000, 2));
  SetAppFolder("");
}

TEST_F(SequenceTest, CodeFileEdgeCases) {
  struct Case {
    std::size_t size;
    bool sent;
  };
  // 513 is one byte over a full unit and needs the most padding, 8192 is exactly the limit, 9000
  // is above it, and 0 is a file that exists but holds nothing.
  for (const Case c : {Case{513, true}, Case{8192, true}, Case{9000, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    // The file is replaced before the drive is made and the sequence runs, with a pattern
    // different from the usual code files so that old content would be noticed.
    WriteFile(station_ + "code/8563/code.bin", Pattern(c.size, 9));
    Make(ControllerModel::Vell);
    const int r = Channel().ModifyVidPid(1, 2);
    if (c.sent) {
      // A longer file is sent as its first 8192 bytes.
      const std::size_t sent = std::min<std::size_t>(c.size, 8192);
      EXPECT_EQ(r, 0);
      const auto& d0 = recorder_->records[1];
      EXPECT_EQ(vendor::GetBe16(&d0.cdb[5]), sent);
      ASSERT_EQ(d0.data.size(), vendor::RoundUp512(sent));
      // The space behind the code has to be zero. For 513 bytes that is 513 to 1023, which would
      // otherwise carry leftover memory to the drive.
      for (std::size_t i = sent; i < d0.data.size(); ++i) ASSERT_EQ(d0.data[i], 0) << i;
      EXPECT_EQ(Controller().DownloadedCode(), Pattern(sent, 9));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(SubOps(), (Ops{AC}));   // nothing after the sector-0 read
      ASSERT_FALSE(log_.empty());
      ASSERT_FALSE(log_.empty());
      EXPECT_NE(log_.back().find("code/8563/code.bin"), std::string::npos) << log_.back();
    }
  }
  // Without the code the drive reads as not protected, so that the items after the check fail
  // with their own cause; nothing but the sector-0 read is sent.
  std::filesystem::remove(station_ + "code/8463/code.bin");
  sim::DriveDescription wp;
  wp.model = ControllerModel::VellAB;
  wp.writeProtected = true;
  Make(wp);
  // The same missing file makes a writer return -1, but this read answers 0, so a caller cannot
  // take 0 as proof that the drive was asked.
  EXPECT_EQ(Channel().ReadWriteProtect(), 0);
  EXPECT_EQ(SubOps(), (Ops{AC}));
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("code/8463/code.bin"), std::string::npos) << log_.back();
}

// A FIFO (or a device) in place of code.bin is refused at once; the open never blocks the worker.
TEST_F(SequenceTest, CodeFileThatIsNotARegularFileIsRefusedWithoutBlocking) {
  const std::string path = station_ + "code/8563/code.bin";
  // mkfifo fails if the path exists, so the regular file has to go first.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Make(ControllerModel::Vell);
  std::atomic<bool> done{false};
  int r = 0;
  // Opening a FIFO for reading normally waits for a writer. The sequence runs on its own thread so
  // that such a wait shows as a failed check instead of a test that never ends.
  std::thread t([&] {
    r = Channel().ModifyVidPid(1, 2);
    done = true;
  });
  // Waits at most 500 times 10 milliseconds, about five seconds, and leaves early once the
  // sequence has returned.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This must not be an ASSERT: leaving the test here would destroy a thread that is still
  // joinable, which ends the whole program.
  EXPECT_TRUE(done.load()) << "the open of code.bin blocked";
  while (!done) {  // let a blocked open go
    // Opening the write end releases a reader that is waiting. Without a reader the non-blocking
    // open fails at once, so the loop simply tries again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  // r is a plain int written by the other thread, so it may be read only after the join.
  EXPECT_EQ(r, -1);
  EXPECT_EQ(SubOps(), (Ops{AC}));
  std::string all;
  for (const auto& line : log_) all += line + "\n";
  EXPECT_NE(all.find("not a regular file"), std::string::npos) << all;
  std::filesystem::remove(path);
}

TEST_F(SequenceTest, ScrambledRegisterWriteLandsDescrambled) {
  Make(ControllerModel::Vell);
  std::vector<uint8_t> block(vendor::kRetryBlockLength);
  // Neighbouring bytes differ, so data that lands shifted or in the wrong order is noticed.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i ^ 0x5A);
  ASSERT_EQ(Channel().WriteScrambledBlock(0x32EC, 344, block), 0);
  // The key is read with A0 before the block goes out with A2, since the scrambling depends on it.
  EXPECT_EQ(SubOps(), (Ops{A0, A2}));
  const auto& a2 = recorder_->records[1];
  // The length 344 is 0x158, sent high byte first. It counts only the real bytes, although 512 are
  // transferred.
  EXPECT_EQ(a2.cdb[5], 0x01);
  EXPECT_EQ(a2.cdb[6], 0x58);
  ASSERT_EQ(a2.data.size(), 512u);
  // The filler behind the block goes out as plain 0xCC and is not scrambled.
  for (std::size_t i = 344; i < 512; ++i) ASSERT_EQ(a2.data[i], 0xCC) << i;
  EXPECT_NE(0, std::memcmp(a2.data.data(), block.data(), 344));   // scrambled on the wire
  EXPECT_EQ(Controller().Registers(0x32EC, 344), block);
  // The buffer is larger than the block, and only the first 344 bytes are compared because the
  // rest is not part of the answer.
  std::vector<uint8_t> back(512);
  ASSERT_EQ(Channel().ReadRegisterBlock(0x32EC, 344, back), 0);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), back.begin()));
}

TEST_F(SequenceTest, LunTableWriteSelectsWhatLunZeroShows) {
  Make(ControllerModel::VellAB);
  const uint16_t lt = vendor::RegistersForFamily(2).lunTable;
  // The slot sizes stand at 0 and 4, the start of slot 1 at 20, its type at 41 and the slot for
  // LUN 0 at 44. Sizes and starts count 512-byte sectors, also for a CD-ROM.
  std::vector<uint8_t> table(52);
  vendor::PutBe32(&table[0], 1024);     // slot 0: 1024 sectors
  vendor::PutBe32(&table[4], 4096);     // slot 1: CD-ROM of 4096 sectors
  vendor::PutBe32(&table[20], 1024);    // placed right behind slot 0
  table[40] = 8;
  table[41] = vendor::kCdromSlotType;
  table[44] = 1;                         // LUN 0 shows slot 1
  table[49] = 2;
  ASSERT_EQ(Channel().WriteScrambledBlock(lt, 52, table), 0);
  EXPECT_EQ(Controller().Lun0SectorSize(), 2048u);
  // The slot's 4096 sectors of 512 bytes are the same space as 1024 sectors of 2048.
  EXPECT_EQ(Controller().Lun0Sectors(), 1024u);
  // Slot 1 starts behind slot 0 on the medium.
  std::vector<uint8_t> cd(2048, 0xC5);
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(Channel().VendorWriteSectors(0, 1, cd), 1);
  // Reads the medium directly, below the LUN table. Sector 0 of the CD-ROM has to be at 1024,
  // right behind the space of slot 0.
  ASSERT_TRUE(drive_.target->GetMedium()->Read(1024, sector));
  EXPECT_EQ(sector[0], 0xC5);
  // Out-of-range slot numbers are refused by the parser.
  table[44] = 7;
  EXPECT_EQ(FindCdromLun0(table, nullptr), -1);
  // 40 bytes end before the type and LUN entries, so the parser has to refuse the table instead of
  // reading past it.
  EXPECT_EQ(FindCdromLun0(std::span<const uint8_t>(table.data(), 40), nullptr), -1);
}

TEST_F(SequenceTest, PasswordSectorRoundTripsWithFreshKeys) {
  Make(ControllerModel::Vell);
  const std::string digest = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(Channel().WritePasswordDigest(digest), 1);
  // Write and read-back each fetch a key of their own first. Bytes 11 and 12 of the two AC
  // commands carry those keys, and they have to differ.
  EXPECT_EQ(SubOps(), (Ops{A0, AC, A0, AC}));
  EXPECT_NE(vendor::GetBe16(&recorder_->records[1].cdb[11]),
            vendor::GetBe16(&recorder_->records[3].cdb[11]));
  const auto sector = Controller().PasswordSector();
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Each character takes two bytes, the second one zero, so the 32 characters fill 64 bytes and
    // the rest of the sector stays zero.
    EXPECT_EQ(sector[2 * i], digest[i]);
    EXPECT_EQ(sector[2 * i + 1], 0);
  }
  for (std::size_t i = 2 * digest.size(); i < 512; ++i) ASSERT_EQ(sector[i], 0);
  // A read-back that differs is a failure, not a quiet "0".
  recorder_->inHook = [](const device::Cdb& cdb, std::span<uint8_t> data) {
    if (cdb[15] == 0xAC && !data.empty()) data[5] ^= 1;
  };
  EXPECT_EQ(Channel().WritePasswordDigest(digest), -1);
}

TEST_F(SequenceTest, KeyedCommandsWithAStaleKeyAreRefused) {
  Make(ControllerModel::Vell);
  // Carried, both count as done; the controller refuses them and keeps what it had.
  std::array<uint8_t, 512> sector{};
  sector.fill(0x5C);
  // No key was fetched before this call. It returns 0 because the command was carried and its
  // status is not examined, so a caller has to read the sector back to know whether it was stored.
  EXPECT_EQ(Channel().PasswordSectorIo(true, 0x0000, sector), 0);
  EXPECT_EQ(Controller().PasswordSector(), (std::array<uint8_t, 512>{}));
  const auto before = Controller().Registers(0x32EC, 344);
  std::vector<uint8_t> padded(512, 0x77);
  EXPECT_EQ(Channel().VendorWriteBlock(0x32EC, 344, 0x0000, padded), 0);
  EXPECT_EQ(Controller().Registers(0x32EC, 344), before);
  // Status 2 is the SCSI check condition: the controller did receive the commands and turned them
  // down.
  for (const auto& e : Controller().Trace()) EXPECT_EQ(e.reply.status, 2);
}

TEST_F(SequenceTest, FlashIdOfAWispDrive) {
  Make(ControllerModel::Wisp);
  std::array<uint8_t, vendor::kFlashIdLength> answer{};
  ASSERT_EQ(Channel().ReadFlashId(answer), 0);
  EXPECT_EQ(FlashIdText(answer), "98DE98927A56");
}

TEST_F(SequenceTest, UnrecognisedControllerAnswersOnlyItsIdentification) {
  Make(ControllerModel::Unrecognised);
  std::vector<uint8_t> info(2048);
  ASSERT_EQ(Channel().ReadControllerInfo(0, info), 1);
  EXPECT_FALSE(IdentifyController(info).recognised);
  EXPECT_EQ(IdentifyController(info).model, "Other");
  // The identification is still answered, so the caller can tell this drive apart before trying a
  // sequence that is bound to fail.
  EXPECT_EQ(Channel().ModifyVidPid(1, 2), -1);
}

}  // namespace
}  // namespace kestrum::testing


namespace kestrum::testing {
namespace {

// A drive of a description on the simulated bus, found and opened as the station finds drives.
TEST_F(VendorDriveTest, DescribedDriveOnTheBus) {
  sim::SimBus bus(station_ + "bus/");
  const sim::HubId root = bus.AddController(0x1e2d, 2);
  sim::DriveDescription d;
  d.model = sim::ControllerModel::VellS;
  d.capacitySectors = 8192;
  d.serial = "BUS0001";
  const sim::DriveId id = bus.Plug(root, 1, sim::DriveSpecFor(d));
  ASSERT_GT(id, 0);
  // The controller is attached to the target that plugging created, so the order is fixed. The
  // same description serves both calls, which keeps what the bus shows and what the controller
  // answers in agreement.
  auto controller = sim::AttachController(*bus.Target(id), d);
  auto list = device::ListUsbStorageDevices(bus.Roots());
  // Exactly one device is expected, which also makes the first list entry below the right one.
  ASSERT_EQ(list.size(), 1u);
  auto transport = device::OpenStorageDevice(list[0], bus.Opener());
  ASSERT_TRUE(transport);
  // The family is given by hand and has to fit the model, 1 for VellS; it chooses the registers
  // and the code file.
  VendorChannel channel(*transport, 1);
  channel.SetStationFolder(station_);
  std::vector<uint8_t> info(2048);
  ASSERT_EQ(channel.ReadControllerInfo(0, info), 1);
  EXPECT_EQ(IdentifyController(info).model, "VellS");
  uint32_t last = 0, block = 0;
  ASSERT_EQ(channel.ReadCapacity10(&last, &block), 0);
  EXPECT_EQ(last, 8191u);
  ASSERT_EQ(ModifySerialNumber(channel, "BUS0002"), 0);
  // Asks the controller object directly, which proves that the change went through the opened
  // transport and reached this drive.
  EXPECT_EQ(controller->SerialNumber(), "BUS0002");
}

// The same protocol carried as bulk-only transfers, as with the factory driver.
TEST_F(VendorDriveTest, DescribedDriveOverBulkOnly) {
  sim::SimBus bus(station_ + "bus/");
  const sim::HubId root = bus.AddController(0x1e2d, 2);
  sim::DriveDescription d;
  d.model = sim::ControllerModel::VellAB;
  sim::DriveSpec spec = sim::DriveSpecFor(d);
  // The driver has to be set before the drive is plugged in, as the bus takes the specification at
  // that point.
  spec.driver = "usbfs";
  const sim::DriveId id = bus.Plug(root, 2, spec);
  ASSERT_GT(id, 0);
  auto controller = sim::AttachController(*bus.Target(id), d);
  auto transport = bus.OpenBulkOnly(bus.UsbName(id));
  ASSERT_TRUE(transport);
  // Without this check the test could pass over another kind of transport and prove nothing about
  // bulk-only transfers.
  EXPECT_EQ(transport->Kind(), device::TransportKind::BulkOnly);
  VendorChannel channel(*transport, 2);
  channel.SetStationFolder(station_);
  ASSERT_EQ(channel.ModifyVidPid(0xABCD, 0x0123), 0);
  EXPECT_EQ(controller->Vid(), 0xABCD);
  const auto data = Pattern(8 * 512, 3);
  // Eight sectors go out and come back, so data is carried in both directions, besides the short
  // commands of the sequence above.
  ASSERT_EQ(channel.VendorWriteSectors(64, 8, data), 1);
  std::vector<uint8_t> back(8 * 512);
  ASSERT_EQ(channel.VendorReadSectors(64, 8, back), 1);
  EXPECT_EQ(back, data);
  EXPECT_EQ(channel.ReadWriteProtect(), 0);
}

}  // namespace
}  // namespace kestrum::testing
