// Each injected fault fails its operation cleanly, or is judged by what the command returned where
// its status is not examined; the same drive passes once the fault is spent.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/worker_protocol/vendor_fixture.h"
#include "worker/protocol/param_block.h"

namespace kestrum::testing {
namespace {

using sim::CommandFaultKind;
using sim::ControllerModel;

struct Operation {
  const char* name;
  std::function<int(VendorChannel&)> run;
  bool endIgnored;   // the sequence end's result does not count
  uint32_t sectorReadsBefore = 0;   // sector reads ahead of the sequence's own
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops = {
      {"ModifyVidPid", [](VendorChannel& c) { return c.ModifyVidPid(0x1234, 0x5678); }, false},
      {"SetWriteProtect", [](VendorChannel& c) { return c.SetWriteProtect(0, false); }, false, 1},
      {"VerifyWriteProtect", [](VendorChannel& c) { return c.VerifyWriteProtect(0); }, true},
      {"ReadWriteProtect", [](VendorChannel& c) { return c.ReadWriteProtect(); }, false},
      {"ReadVidPid", [](VendorChannel& c) { uint16_t v, p; return c.ReadVidPid(&v, &p); }, true},
      {"ModifyLedFreq", [](VendorChannel& c) { return c.ModifyLedFreq(3); }, false},
      {"VerifyLedFreq", [](VendorChannel& c) { return c.VerifyLedFreq(0); }, true},
      {"ModifyScsiStrings", [](VendorChannel& c) { return ModifyScsiStrings(c, "V", "P"); }, false},
      {"ModifyUsbStrings", [](VendorChannel& c) { return ModifyUsbStrings(c, "V", "P"); }, false},
      {"ModifyBcd", [](VendorChannel& c) { return ModifyBcd(c, "1.00"); }, false},
      {"ModifySerialNumber", [](VendorChannel& c) { return ModifySerialNumber(c, "S1"); }, false},
      {"VerifyBcd", [](VendorChannel& c) { return VerifyBcd(c, "1.00"); }, true},
  };
  return ops;
}

class FaultTest : public VendorDriveTest {
 protected:
  // The vendor sub-operations the operation sends on a healthy drive, and whether each has data.
  std::vector<std::pair<uint8_t, bool>> HealthyCommands(const Operation& op) {
    Make(ControllerModel::Vell);
    EXPECT_EQ(op.run(Channel()), 0) << op.name;
    std::vector<std::pair<uint8_t, bool>> cmds;
    for (const auto& r : recorder_->records) {
      std::pair<uint8_t, bool> c{r.cdb[15], !r.data.empty()};
      if (std::find(cmds.begin(), cmds.end(), c) == cmds.end()) cmds.push_back(c);
    }
    return cmds;
  }
};

// Commands whose status is examined (code download, the own commands, the block transfers and the
// session end): any fault fails the sequence at once, and the session end is not sent after it.
TEST_F(FaultTest, EveryExaminedStepFailsItsSequenceWithoutASessionEnd) {
  const std::pair<CommandFaultKind, const char*> kinds[] = {
      {CommandFaultKind::Refuse, "refuse"}, {CommandFaultKind::Short, "short"}, {CommandFaultKind::Drop, "drop"}};
  const auto examined = [](uint8_t code) { return code >= 0xD0; };
  for (const Operation& op : Operations()) {
    for (const auto& [code, hasData] : HealthyCommands(op)) {
      if (!examined(code)) continue;
      for (const auto& [kind, kindName] : kinds) {
        if (kind == CommandFaultKind::Short && !hasData) continue;   // nothing to cut short
        SCOPED_TRACE(std::string(op.name) + ", " + kindName + " " + std::to_string(code));
        sim::DriveDescription d;
        d.faults.commands.push_back({kind, true, code, 1});
        Make(d);
        const int result = op.run(Channel());
        const std::vector<uint8_t> ops = SubOps();
        // The protection read counts a drive it cannot finish reading as not protected.
        const bool readsZero = std::string(op.name) == "ReadWriteProtect";
        EXPECT_EQ(result, (code == 0xDF && op.endIgnored) || readsZero ? 0 : -1);
        if (code != 0xDF) {
          EXPECT_EQ(std::count(ops.begin(), ops.end(), 0xDF), 0);
        }
        EXPECT_EQ(ops.back(), code);   // nothing follows the failed step
        EXPECT_FALSE(log_.empty());
        // The fault is spent: the same drive now passes.
        ClearRecords();
        EXPECT_EQ(op.run(Channel()), 0);
      }
    }
  }
}

// The sector-0 read and the register reads are judged by being carried: a refused or short one
// lets the sequence go on, one that is not carried ends it.
TEST_F(FaultTest, UnexaminedStepsFailOnlyWhenNotCarried) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    const uint32_t nth = 1 + op.sectorReadsBefore;
    for (CommandFaultKind kind : {CommandFaultKind::Refuse, CommandFaultKind::Short}) {
      sim::DriveDescription d;
      d.faults.commands.push_back({kind, true, 0xAC, nth});
      Make(d);
      EXPECT_EQ(op.run(Channel()), 0);
      EXPECT_EQ(SubOps().back(), 0xDF);
    }
    sim::DriveDescription d;
    d.faults.commands.push_back({CommandFaultKind::Drop, true, 0xAC, nth});
    Make(d);
    EXPECT_EQ(op.run(Channel()), -1);
    EXPECT_EQ(SubOps().back(), 0xAC);
  }
  // A register read that is not carried fails the reads built on it; the protection read says 0.
  sim::DriveDescription d;
  d.writeProtected = true;
  d.faults.commands.push_back({CommandFaultKind::Drop, true, 0xB1, 0});
  Make(d);
  uint16_t vid = 0, pid = 0;
  EXPECT_EQ(Channel().ReadVidPid(&vid, &pid), -1);
  EXPECT_EQ(Channel().ReadWriteProtect(), 0);
  const std::vector<uint8_t> ops = SubOps();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0xDF), 0);
}

// A register read whose answer a check compares with a setting must bring that answer: refused
// (nothing moved, the zeroed buffer would match a setting of 0), refused after carrying every
// byte, or cut short, it fails the check with its log line, on a drive whose register would match.
// The protection read, which gives no verdict of its own, counts such a drive as not protected.
TEST_F(FaultTest, ACheckWhoseRegisterReadFailedNeverPasses) {
  struct Check {
    const char* name;
    std::function<int(VendorChannel&)> run;
  };
  const Check checks[] = {
      {"VerifyWriteProtect", [](VendorChannel& c) { return c.VerifyWriteProtect(0); }},
      {"VerifyLedFreq", [](VendorChannel& c) { return c.VerifyLedFreq(3); }},
      {"ReadVidPid", [](VendorChannel& c) {
         uint16_t vid = 0, pid = 0;
         return c.ReadVidPid(&vid, &pid);
       }},
  };
  const std::pair<CommandFaultKind, const char*> kinds[] = {{CommandFaultKind::Refuse, "refuse"},
                                                            {CommandFaultKind::StatusFail, "status"},
                                                            {CommandFaultKind::Short, "short"}};
  for (const Check& check : checks) {
    sim::DriveDescription d;
    d.ledSetting = 4;
    Make(d);
    ASSERT_EQ(check.run(Channel()), 0) << check.name;   // the healthy drive matches
    for (const auto& [kind, kindName] : kinds) {
      SCOPED_TRACE(std::string(check.name) + ", " + kindName);
      d.faults.commands = {{kind, true, 0xB1, 1}};
      Make(d);
      EXPECT_EQ(check.run(Channel()), -1);
      EXPECT_TRUE(!log_.empty() && log_.back().find("Register read") != std::string::npos);
      EXPECT_EQ(SubOps().back(), 0xB1);   // a failed step ends the sequence
      ClearRecords();
      EXPECT_EQ(check.run(Channel()), 0);   // the fault is spent
    }
  }
  sim::DriveDescription d;
  d.writeProtected = true;
  d.faults.commands.push_back({CommandFaultKind::Refuse, true, 0xB1, 0});
  Make(d);
  EXPECT_EQ(Channel().ReadWriteProtect(), 0);
}

TEST_F(FaultTest, UnpluggedDriveFailsEveryLaterCommand) {
  for (int after : {0, 1, 2, 3}) {
    SCOPED_TRACE(after);
    sim::DriveDescription d;
    d.faults.unplugAfter = after;
    Make(d);
    EXPECT_EQ(Channel().ModifyVidPid(1, 2), -1);
    EXPECT_FALSE(drive_.target->Present());
    EXPECT_EQ(Channel().ReadWriteProtect(), -1);
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(Channel().VendorReadSectors(0, 1, sector), 0);
  }
}

TEST_F(FaultTest, RefusedIdentificationAndCapacity) {
  sim::DriveDescription d;
  d.faults.commands.push_back({CommandFaultKind::Refuse, true, 0xA0, 0});
  d.faults.commands.push_back({CommandFaultKind::Refuse, false, 0x25, 0});
  Make(d);
  // Carried, the refused info read counts as done; what it left identifies nothing.
  std::vector<uint8_t> info(2048, 0);
  EXPECT_EQ(Channel().ReadControllerInfo(0, info), 1);
  EXPECT_FALSE(IdentifyController(info).recognised);
  uint32_t last = 0, block = 0;
  EXPECT_EQ(Channel().ReadCapacity10(&last, &block), -1);

  sim::DriveDescription unknown;
  unknown.faults.capacityUnknown = true;
  Make(unknown);
  ASSERT_EQ(Channel().ReadCapacity10(&last, &block), 0);
  EXPECT_EQ(last, 0xFFFFFFFFu);
}

TEST_F(FaultTest, RefusedKeyReadWritesNothing) {
  sim::DriveDescription d;
  d.faults.commands.push_back({CommandFaultKind::Refuse, true, 0xA0, 0});
  Make(d);
  const auto before = Controller().Registers(0x32EC, 344);
  std::vector<uint8_t> block(344, 0x11);
  // The key read's status is not examined: its zeroed key is refused by the controller.
  EXPECT_EQ(Channel().WriteScrambledBlock(0x32EC, 344, block), 0);
  EXPECT_EQ(Controller().Registers(0x32EC, 344), before);
  EXPECT_EQ(Channel().WritePasswordDigest("abc"), -1);
  // Not carried, the key read writes nothing at all.
  sim::DriveDescription dropped;
  dropped.faults.commands.push_back({CommandFaultKind::Drop, true, 0xA0, 0});
  Make(dropped);
  EXPECT_EQ(Channel().WriteScrambledBlock(0x32EC, 344, block), 0);
  EXPECT_EQ(SubOps(), (std::vector<uint8_t>{0xA0}));
}

class MediaFaultTest : public VendorDriveTest {
 protected:
  std::vector<uint8_t> ReadSectors(uint32_t lba, uint32_t count, int* ok) {
    std::vector<uint8_t> buf(count * 512);
    *ok = Channel().VendorReadSectors(lba, count, buf);
    return buf;
  }
};

TEST_F(MediaFaultTest, FlippedSectorReadsBackWrong) {
  sim::DriveDescription d;
  d.faults.flippedSectors = {100};
  Make(d);
  const auto data = Pattern(3 * 512, 4);
  ASSERT_EQ(Channel().VendorWriteSectors(99, 3, data), 1);
  int ok = 0;
  auto back = ReadSectors(99, 3, &ok);
  ASSERT_EQ(ok, 1);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, back.begin()));
  EXPECT_EQ(back[512], data[512] ^ 1);
  EXPECT_TRUE(std::equal(data.begin() + 513, data.end(), back.begin() + 513));
}

TEST_F(MediaFaultTest, BadSectorFailsReadsAndWritesThatTouchIt) {
  sim::DriveDescription d;
  d.faults.badSectors = {200};
  Make(d);
  int ok = 0;
  ReadSectors(199, 3, &ok);
  EXPECT_EQ(ok, 0);
  ReadSectors(199, 1, &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Channel().VendorWriteSectors(200, 1, Pattern(512, 1)), 0);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("sense 3/0C/00"), std::string::npos);
}

TEST_F(MediaFaultTest, FakeCapacityAliasesHighSectorsOntoLowOnes) {
  sim::DriveDescription d;
  d.capacitySectors = 4096;
  d.faults.realSectors = 1024;
  Make(d);
  uint32_t last = 0, block = 0;
  ASSERT_EQ(Channel().ReadCapacity10(&last, &block), 0);
  EXPECT_EQ(last, 4095u);
  const auto low = Pattern(512, 1);
  const auto high = Pattern(512, 2);
  ASSERT_EQ(Channel().VendorWriteSectors(5, 1, low), 1);
  ASSERT_EQ(Channel().VendorWriteSectors(1024 + 5, 1, high), 1);
  int ok = 0;
  EXPECT_EQ(ReadSectors(5, 1, &ok), high);   // the low sector was overwritten
  EXPECT_EQ(ok, 1);
}

TEST_F(MediaFaultTest, RetrySectorReadsRightOnlyUnderItsRegisterValue) {
  sim::DriveDescription d;
  d.faults.retrySectors = {{300, 2, 0x5A}};
  Make(d);
  const auto data = Pattern(512, 3);
  ASSERT_EQ(Channel().VendorWriteSectors(300, 1, data), 1);
  int ok = 0;
  EXPECT_NE(ReadSectors(300, 1, &ok), data);
  std::vector<uint8_t> block(512);
  ASSERT_EQ(Channel().ReadRegisterBlock(0x32EC, 344, block), 0);
  EXPECT_EQ(((block[2] >> 4) & 7) * (block[3] & 15), 8);   // eight retry registers
  block[21 + 2] = 0x5A;
  ASSERT_EQ(Channel().WriteScrambledBlock(0x32EC, 344, block), 0);
  EXPECT_EQ(ReadSectors(300, 1, &ok), data);
}

TEST_F(MediaFaultTest, SectorTransfersOutOfRangeAreRefused) {
  sim::DriveDescription d;
  d.capacitySectors = 2048;
  Make(d);
  int ok = 0;
  ReadSectors(2047, 2, &ok);
  EXPECT_EQ(ok, 0);
  ReadSectors(2047, 1, &ok);
  EXPECT_EQ(ok, 1);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(Channel().VendorReadSectors(0, 0, buf), 0);       // count 0
  EXPECT_EQ(Channel().VendorReadSectors(0, 70000, buf), 0);   // beyond 16 bits
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

TEST_F(MediaFaultTest, LongTransfersAreSplitToTheTransportLimit) {
  Make(sim::ControllerModel::Vell);
  sim::SimTransport small(drive_.target, "small", 4096);
  VendorChannel channel(small, 1);
  const auto data = Pattern(64 * 512, 6);
  ASSERT_EQ(channel.VendorWriteSectors(1000, 64, data), 1);
  std::vector<uint8_t> back(64 * 512);
  ASSERT_EQ(channel.VendorReadSectors(1000, 64, back), 1);
  EXPECT_EQ(back, data);
  const auto trace = Controller().Trace();
  ASSERT_EQ(trace.size(), 16u);   // 8 writes and 8 reads of 8 sectors each
  EXPECT_EQ(vendor::GetBe32(&trace[1].cdb[2]), 1008u);
  EXPECT_EQ(vendor::GetBe16(&trace[1].cdb[7]), 8u);
}

TEST_F(MediaFaultTest, TheLastLbaIsNeverADataSector) {
  Make(sim::ControllerModel::Vell);
  std::vector<uint8_t> buf(1024);
  EXPECT_EQ(Channel().VendorReadSectors(0xFFFFFFFF, 1, std::span<uint8_t>(buf.data(), 512)), 0);
  EXPECT_EQ(Channel().VendorReadSectors(0xFFFFFFFE, 2, buf), 0);
  EXPECT_TRUE(SubOps().empty());
}

}  // namespace
}  // namespace kestrum::testing
