// The worker's protocol table and the emulated controller's, written apart, compared entry by
// entry; then every command block the worker's operations send is put to the controller's own
// check, on every family.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/controller/command_table.h"
#include "tests/worker_protocol/vendor_fixture.h"
#include "worker/protocol/param_block.h"

namespace kestrum::testing {
namespace {

namespace ctl = sim::ctl;
using namespace vendor;

TEST(TableAgreement, SubOperationCodes) {
  // Each row pairs the worker's code with the controller's, matched by hand, so a sub-operation is
  // compared only once it has a row here.
  const std::pair<uint8_t, uint8_t> codes[] = {
      {kOpControllerInfo, ctl::kInfo},   {kOpWriteBlock, ctl::kWriteBlock},     {kOpSectors, ctl::kSectors},
      {kOpReadRegisters, ctl::kReadRegs}, {kOpDownloadCode, ctl::kDownload},    {kOpSetVidPid, ctl::kSetVidPid},
      {kOpWriteProtect, ctl::kProtect},  {kOpReadParamBlock, ctl::kReadBlock}, {kOpWriteParamBlock, ctl::kWriteParam},
      {kOpSetLed, ctl::kSetLed},         {kOpEndSession, ctl::kEndSession},
  };
  for (const auto& [worker, controller] : codes) EXPECT_EQ(worker, controller);
  // The opcode is common to the sub-operations, so it is compared once, outside the table.
  EXPECT_EQ(kVendorOpcode, ctl::kOpcode);
}

TEST(TableAgreement, RegisterBlocksPerFamily) {
  for (int family : {0, 1, 2}) {
    SCOPED_TRACE(family);
    // The worker hands over one map per family while the controller looks up one block at a time,
    // so each field is matched with its own Reg value.
    const RegisterMap& w = RegistersForFamily(family);
    EXPECT_EQ(w.writeProtect, ctl::AddressOf(ctl::Reg::WriteProtect, family));
    EXPECT_EQ(w.vidPid, ctl::AddressOf(ctl::Reg::VidPid, family));
    EXPECT_EQ(w.led, ctl::AddressOf(ctl::Reg::Led, family));
    EXPECT_EQ(w.lunTable, ctl::AddressOf(ctl::Reg::LunTable, family));
    // The array counts from 0 and the Reg names from 1, so index 3 pairs with Info4.
    EXPECT_EQ(w.partitionInfo[0], ctl::AddressOf(ctl::Reg::Info1, family));
    EXPECT_EQ(w.partitionInfo[1], ctl::AddressOf(ctl::Reg::Info2, family));
    EXPECT_EQ(w.partitionInfo[2], ctl::AddressOf(ctl::Reg::Info3, family));
    EXPECT_EQ(w.partitionInfo[3], ctl::AddressOf(ctl::Reg::Info4, family));
    EXPECT_EQ(w.retryBlock, ctl::AddressOf(ctl::Reg::Retry, family));
  }
  // The worker keeps this address as a lone constant, so it stands outside the loop and is
  // compared for family 0 alone.
  EXPECT_EQ(kLun0CapacityTarn, ctl::AddressOf(ctl::Reg::Lun0Capacity, 0));
  // Counts and data phases.
  const auto row = [](ctl::Reg r) -> const ctl::RegRow& {
    // The search is linear and the first row for a block wins.
    for (const auto& x : ctl::kRegs)
      if (x.block == r) return x;
    return ctl::kRegs[0];
  };
  // For these three blocks the count and the bytes read back are one short length. The LUN table
  // and retry block further down differ: their reads are held to kRegisterReadLength, separately
  // from their write lengths.
  for (ctl::Reg r : {ctl::Reg::WriteProtect, ctl::Reg::VidPid, ctl::Reg::Led}) {
    EXPECT_EQ(row(r).counts[0], kRegisterShortLength);
    EXPECT_EQ(row(r).readLength, kRegisterShortLength);
  }
  const ctl::Reg info[] = {ctl::Reg::Info1, ctl::Reg::Info2, ctl::Reg::Info3, ctl::Reg::Info4};
  // The index ties info[n] to kPartitionInfoLength[n], so the order of the list above matters; n
  // is printed on failure to tell which block disagreed.
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(row(info[n]).counts[0], kPartitionInfoLength[n]) << n;
    EXPECT_EQ(row(info[n]).readLength, kPartitionInfoLength[n]) << n;
  }
  EXPECT_EQ(row(ctl::Reg::LunTable).writeLength, kLunTableLength);
  EXPECT_EQ(row(ctl::Reg::LunTable).readLength, kRegisterReadLength);
  EXPECT_EQ(row(ctl::Reg::Retry).writeLength, kRetryBlockLength);
  EXPECT_EQ(row(ctl::Reg::Retry).readLength, kRegisterReadLength);
  EXPECT_EQ(ctl::kTableBytes, kLunTableLength);
}

TEST(TableAgreement, IdentificationTexts) {
  // This has to be an ASSERT: the loop indexes both tables with one counter and would run past the
  // shorter one if the sizes differed. Entries are compared by position, so order must agree too.
  ASSERT_EQ(kIdentTable.size(), ctl::kIdents.size());
  for (std::size_t i = 0; i < kIdentTable.size(); ++i) {
    SCOPED_TRACE(i);
    // STREQ compares the characters; the two tables hold separate strings, whose pointers need not
    // be equal.
    EXPECT_STREQ(kIdentTable[i].text, ctl::kIdents[i].text);
    EXPECT_EQ(kIdentTable[i].zeroAfter, ctl::kIdents[i].zeroAfter);
    EXPECT_EQ(kIdentTable[i].family, ctl::kIdents[i].family);
  }
}

TEST(TableAgreement, InfoBlockCodeAndParameterBlockFields) {
  EXPECT_EQ(kInfoArgDetect, ctl::kInfoDetectArg);
  EXPECT_EQ(kInfoArgKey, ctl::kInfoKeyArg);
  EXPECT_EQ(kInfoKeySourceOffset, ctl::kKeySourceAt);
  EXPECT_EQ(kFlashIdMagic, ctl::kFlashIdWord);
  EXPECT_EQ(kFlashIdOffset, ctl::kFlashIdAt);
  EXPECT_EQ(kPasswordLba, ctl::kPasswordLba);
  EXPECT_EQ(kMaxCodeLength, ctl::kMaxCode);
  EXPECT_EQ(kLedSettingMax, ctl::kLedMax);
  EXPECT_EQ(kCdromSlotType, ctl::kCdromType);
  EXPECT_EQ(kParamBlockLength, ctl::block::kBytes);
  // These are offsets and lengths inside the parameter block, worker first. A mismatch would have
  // one side write a field where the other does not look for it.
  const std::pair<std::size_t, std::size_t> fields[] = {
      {ParamBlock::kUsbVendorDescOffset, ctl::block::kVendorDesc},
      {ParamBlock::kUsbVendorDescLength, ctl::block::kVendorLen},
      {ParamBlock::kUsbProductDescOffset, ctl::block::kProductDesc},
      {ParamBlock::kUsbProductDescLength, ctl::block::kProductLen},
      {ParamBlock::kSerialDescOffset, ctl::block::kSerialDesc},
      {ParamBlock::kSerialDescLength, ctl::block::kSerialLen},
      {ParamBlock::kInquiryOffset, ctl::block::kInquiry},
      {ParamBlock::kCdromTableOffset, ctl::block::kCdromTable},
      {ParamBlock::kPartitionDescriptor, ctl::block::kDescriptor},
      {ParamBlock::kFlagsOffset, ctl::block::kProtectFlag},
      {ParamBlock::kLunCountOffset, ctl::block::kLunCount},
      {ParamBlock::kBastionEmptyDigest, ctl::block::kEmptyDigest},
      {ParamBlock::kBastionCodeDigest, ctl::block::kCodeDigest},
      {ParamBlock::kFirmwareVersion, ctl::block::kFirmware},
      {ParamBlock::kChecksum, ctl::block::kChecksum},
  };
  for (const auto& [worker, controller] : fields) EXPECT_EQ(worker, controller);
}

TEST(TableAgreement, KeyScramblerAndChecksum) {
  // The sources include both extremes, all bits clear and all bits set, and two mixed patterns.
  for (uint16_t source : {0x0000, 0x1357, 0xFFFF, 0xA5A5}) {
    EXPECT_EQ(TransferKeyWord(source), ctl::KeyWordOf(source));
    std::array<uint8_t, 344> payload{}, host{}, firmware{};
    // The cast keeps the low byte, so the payload changes with the source: for 0x1357 it starts
    // 0x57, 0x5E.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + source);
    // One side scrambles and the other descrambles, each with the key word it derived itself. The
    // payload comes back only if both key derivation and keystream agree, which a round trip
    // within one side could not show.
    ScrambleBuffer(host, payload, TransferKeyWord(source));
    ctl::Descramble(firmware.data(), host.data(), host.size(), ctl::KeyWordOf(source));
    EXPECT_EQ(firmware, payload);
  }
  ParamBlock b;
  for (std::size_t i = 0; i < b.bytes.size(); ++i) b.bytes[i] = static_cast<uint8_t>(i * 13);
  // The fill also covers the checksum's own bytes, leaving 0xCC, 0xD9, 0xE6, 0xF3 from offset
  // 1020. The worker must replace them with its big-endian sum before the controller's result is
  // compared.
  b.RecomputeChecksum();
  EXPECT_EQ(GetBe32(&b.bytes[1020]), ctl::BlockChecksum(b.bytes));
}

// Every command the worker's operations send, on each family, passes the controller's check.
class WorkerCommands : public VendorDriveTest {};

TEST_F(WorkerCommands, EveryBlockTheOperationsSendPassesTheControllersCheck) {
  for (sim::ControllerModel model :
       {sim::ControllerModel::Tarn, sim::ControllerModel::Vell, sim::ControllerModel::VellAB}) {
    SCOPED_TRACE(sim::ModelName(model));
    // Make comes first in each pass, since the channel and the family used for the checks below
    // depend on the model chosen here.
    Make(model);
    VendorChannel& ch = Channel();
    uint16_t vid = 0, pid = 0;
    ParamBlock block;
    std::array<uint8_t, kRegisterReadLength> table{};
    std::vector<uint8_t> retry(kRegisterReadLength);
    std::vector<uint8_t> info(kInfoDetectLength);
    std::array<uint8_t, kFlashIdLength> flash{};
    std::vector<uint8_t> sectors(8 * 512);
    // Success values are not uniform: this call, the register and sector calls named Vendor and
    // WritePasswordDigest are expected to return 1, most others 0.
    EXPECT_EQ(ch.ReadControllerInfo(kInfoArgDetect, info), 1);
    EXPECT_EQ(ch.ReadFlashId(flash), 0);
    EXPECT_EQ(ch.ModifyVidPid(0x1234, 0x5678), 0);
    // Protection goes on, is checked in two ways and comes off again before the sector write
    // further down. The 1 from ReadWriteProtect is the state it read, not a success code.
    EXPECT_EQ(ch.SetWriteProtect(0, true), 0);
    EXPECT_EQ(ch.VerifyWriteProtect(1), 0);
    EXPECT_EQ(ch.ReadWriteProtect(), 1);
    EXPECT_EQ(ch.SetWriteProtect(0, false), 0);
    EXPECT_EQ(ch.ReadVidPid(&vid, &pid), 0);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(ch.ModifyLedFreq(6), 0);
    EXPECT_EQ(ch.VerifyLedFreq(6), 0);
    EXPECT_EQ(ModifyScsiStrings(ch, "V", "P"), 0);
    EXPECT_EQ(ModifyUsbStrings(ch, "V", "P"), 0);
    EXPECT_EQ(ModifyBcd(ch, "2.00"), 0);
    EXPECT_EQ(ModifySerialNumber(ch, "S1"), 0);
    // The check comes after the serial number change, so it also shows that the later update kept
    // the "2.00" written before it.
    EXPECT_EQ(VerifyBcd(ch, "2.00"), 0);
    EXPECT_EQ(ReadParamBlockInSequence(ch, block), 0);
    EXPECT_EQ(ch.VendorReadRegisters(RegistersForFamily(ch.Family()).lunTable, kLunTableLength, table), 1);
    // The block is read first and the same buffer is then written back, so the write command is
    // exercised with contents the drive itself supplied.
    EXPECT_EQ(ch.ReadRegisterBlock(0x32EC, kRetryBlockLength, retry), 0);
    EXPECT_EQ(ch.WriteScrambledBlock(0x32EC, kRetryBlockLength, retry), 0);
    EXPECT_EQ(ch.WritePasswordDigest("0123456789abcdef"), 1);
    EXPECT_EQ(ch.VendorWriteSectors(8, 8, sectors), 1);
    EXPECT_EQ(ch.VendorReadSectors(8, 8, sectors), 1);
    uint32_t cd = 0;
    EXPECT_EQ(ch.IsCdromLun(&cd), 0);
    std::size_t vendorCommands = 0;
    for (const auto& r : recorder_->records) {
      // Other commands, such as a plain read capacity with opcode 0x25, are outside the
      // controller's vendor check and are skipped.
      if (r.cdb[0] != 0xF1) continue;
      ++vendorCommands;
      // The check gets the direction and actual data size along with the command bytes, so a
      // well-formed block with the wrong transfer is caught as well. Byte 15 holds the
      // sub-operation; the int cast below makes it print as a number instead of a character.
      const auto k = ctl::CheckCommand(ch.Family(), r.cdb, r.dir, r.data.size(), 512);
      EXPECT_TRUE(k.ok) << "sub-operation " << std::hex << int(r.cdb[15]) << ": " << k.why;
      EXPECT_EQ(r.result.scsiStatus, 0) << "sub-operation " << std::hex << int(r.cdb[15]);
    }
    // Without this floor the loop would pass even if nothing had been recorded. At least 61 vendor
    // commands are needed, so removing operations above may mean lowering it.
    EXPECT_GT(vendorCommands, 60u);
  }
}

}  // namespace
}  // namespace kestrum::testing
