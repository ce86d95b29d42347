// The LUN table model against the emulated controller: descriptor form, zone information,
// alignment, slot selection and the guard that writes the original table back.
#include <gtest/gtest.h>

#include "tests/worker_items/answer_faults.h"
#include "tests/worker_protocol/vendor_fixture.h"
#include "worker/items/lun_table.h"
#include "worker/protocol/param_block.h"

namespace kestrum::testing {
namespace {

using sim::ControllerModel;

PartitionDescriptor TwoSlots() {
  PartitionDescriptor d;
  d.slotSize = {2048, 8192, 0, 0};
  d.slotStart = {1, 2105, 0, 0};
  d.slotWord = {0x1234, 0x1234, 0, 0};
  d.slotType = {8, 0, 0, 0};
  d.lunSlot = {0, 1, 0, 0};
  d.flags = 0x83;
  d.lunCount = 2;
  d.tail = {0xAB, 0xCD};
  return d;
}

TEST(PartitionDescriptor, StoredBigEndianAtItsOffsets) {
  const auto b = TwoSlots().Bytes();
  EXPECT_EQ(vendor::GetBe32(&b[4]), 8192u);
  EXPECT_EQ(vendor::GetBe32(&b[20]), 2105u);
  EXPECT_EQ(b[32], 0x12);
  EXPECT_EQ(b[33], 0x34);
  EXPECT_EQ(b[40], 8);
  EXPECT_EQ(b[45], 1);
  EXPECT_EQ(b[48], 0x83);
  EXPECT_EQ(b[49], 2);
  EXPECT_EQ(b[51], 0xCD);
  EXPECT_EQ(PartitionDescriptor::Parse(b), TwoSlots());
  ParamBlock block;
  TwoSlots().StoreInto(block);
  EXPECT_EQ(block.SlotSize(1), 8192u);
  EXPECT_EQ(block.bytes[ParamBlock::kLunCountOffset], 2);
  EXPECT_EQ(PartitionDescriptor::FromBlock(block), TwoSlots());
}

TEST(PartitionDescriptor, LunsMapToSlotsOnlyInsideTheCount) {
  PartitionDescriptor d = TwoSlots();
  d.lunSlot[1] = 2;
  EXPECT_EQ(d.SlotOfLun(0), 0);
  EXPECT_EQ(d.SlotOfLun(1), 2);
  EXPECT_EQ(d.SlotOfLun(2), std::nullopt);
  d.lunSlot[1] = 7;
  EXPECT_EQ(d.SlotOfLun(1), std::nullopt);
}

PartitionZoneInfo OneZone(uint16_t unit, uint8_t divisor, uint32_t limit) {
  PartitionZoneInfo z;
  z.zoneCount = 1;
  z.sectorLimit = limit;
  z.zoneUnit[0] = unit;
  z.zoneDivisor[0] = divisor;
  return z;
}

TEST(Align, PadsToTheZoneUnit) {
  struct Case {
    uint64_t x;
    std::optional<uint32_t> pad;
  };
  const PartitionZoneInfo z = OneZone(64, 8, 1'000'000);
  // (u - r - 1) x d with u = 8: r = (x / 8) mod 8.
  for (const Case& c : {Case{204801, 56}, Case{0, 56}, Case{63, 0}, Case{64, 56}, Case{120, 0},
                        Case{1'000'000, (8 - (125000 % 8) - 1) * 8}, Case{1'000'001, std::nullopt}})
    EXPECT_EQ(Align(z, c.x), c.pad) << c.x;
  EXPECT_EQ(Align(OneZone(64, 0, 1000), 10), std::nullopt);
  EXPECT_EQ(Align(OneZone(4, 8, 1000), 10), std::nullopt);   // unit / divisor is 0
}

TEST(Align, TakesTheZoneThatHoldsX) {
  PartitionZoneInfo z;
  z.zoneCount = 3;
  z.sectorLimit = 30000;
  z.zoneStart = {0, 10000, 20000};
  z.zoneUnit = {64, 128, 32};
  z.zoneDivisor = {8, 16, 4};
  EXPECT_EQ(Align(z, 9999), (8 - (9999 / 8) % 8 - 1) * 8);
  EXPECT_EQ(Align(z, 10000), (8 - (10000 / 16) % 8 - 1) * 16);
  EXPECT_EQ(Align(z, 29999), (8 - (29999 / 4) % 8 - 1) * 4);
}

class LunTableTest : public VendorDriveTest {};

TEST_F(LunTableTest, ZoneInformationPerZone) {
  sim::DriveDescription d;
  d.model = ControllerModel::VellAB;
  d.capacitySectors = 300000;
  Make(d);
  Controller().ConfigureLuns([](sim::EmulatedLuns& l) {
    l.SetZones({{0, 8, 8}, {100000, 4, 32}, {200000, 16, 2}});
  });
  PartitionZoneInfo z;
  ASSERT_EQ(ReadPartitionInfo(Channel(), false, &z), 0);
  EXPECT_EQ(z.zoneCount, 3u);
  EXPECT_EQ(z.sectorLimit, 300000u);
  EXPECT_EQ(z.zoneStart[1], 100000u);
  EXPECT_EQ(z.zoneUnit[0], 64);
  EXPECT_EQ(z.zoneDivisor[0], 8);
  EXPECT_EQ(z.zoneUnit[1], 128);
  EXPECT_EQ(z.zoneDivisor[1], 32);
  EXPECT_EQ(z.zoneUnit[2], 32);
  EXPECT_EQ(z.zoneDivisor[2], 2);
  // Factory-driver mode reads zone 0 only, and says so in the count.
  ASSERT_EQ(ReadPartitionInfo(Channel(), true, &z), 0);
  EXPECT_EQ(z.zoneCount, 1u);
}

TEST_F(LunTableTest, ZoneCountOutsideOneToEightIsRefused) {
  Make(ControllerModel::Vell);
  for (uint8_t n : {0, 9, 255}) {
    Controller().ConfigureLuns([n](sim::EmulatedLuns& l) { l.SetReportedZoneCount(n); });
    PartitionZoneInfo z;
    EXPECT_EQ(ReadPartitionInfo(Channel(), false, &z), -1) << int(n);
  }
}

TEST_F(LunTableTest, SelectLunShowsTheSlotAndTheGuardPutsTheTableBack) {
  sim::DriveDescription d;
  d.model = ControllerModel::Vell;
  d.capacitySectors = 20000;
  Make(d);
  const PartitionDescriptor layout = TwoSlots();
  ASSERT_EQ(WriteLiveLunTable(Channel(), layout), 0);
  PartitionDescriptor live;
  ASSERT_EQ(ReadLiveLunTable(Channel(), &live), 0);
  EXPECT_EQ(live, layout);
  {
    LunTableGuard guard(Channel(), live);
    ASSERT_EQ(SelectLun(Channel(), live, 1), 0);
    const sim::LunView v = Controller().ViewOfLun(0);
    EXPECT_EQ(v.slot, 1);
    EXPECT_EQ(v.base512, 2105u);
    EXPECT_EQ(v.sectors, 8192u);
    const auto shown = PartitionDescriptor::Parse(Controller().LiveTable());
    EXPECT_EQ(shown.flags, 0x80);
    EXPECT_EQ(shown.slotType[1], 8);
    // Sector 0 of LUN 0 is now flash sector 2105.
    std::vector<uint8_t> s(512, 0x6B), back(512);
    ASSERT_EQ(Channel().VendorWriteSectors(0, 1, s), 1);
    ASSERT_TRUE(drive_.target->GetMedium()->Read(2105, back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(PartitionDescriptor::Parse(Controller().LiveTable()), layout);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "LUN table written back"), log_.end());
}

TEST_F(LunTableTest, DismissedGuardLeavesTheNewTable) {
  Make(ControllerModel::VellS);
  PartitionDescriptor live;
  ASSERT_EQ(ReadLiveLunTable(Channel(), &live), 0);
  {
    LunTableGuard guard(Channel(), live);
    ASSERT_EQ(WriteLiveLunTable(Channel(), TwoSlots()), 0);
    guard.Dismiss();
  }
  EXPECT_EQ(PartitionDescriptor::Parse(Controller().LiveTable()), TwoSlots());
}

TEST_F(LunTableTest, ReplugLoadsTheLiveTableFromTheParameterBlock) {
  Make(ControllerModel::Tarn);
  const auto stored = Controller().StoredTable();
  ASSERT_EQ(SelectLun(Channel(), TwoSlots(), 1), 0);
  EXPECT_NE(Controller().LiveTable(), stored);
  Controller().Replug();
  EXPECT_EQ(Controller().LiveTable(), stored);
  EXPECT_NE(Controller().LayoutDump().find("LUN 0: slot 0 at 0, 131072 x 512"), std::string::npos)
      << Controller().LayoutDump();
}

TEST_F(LunTableTest, ASelectedSlotIsAnUnprotectedLunZeroUntilTheTableIsBack) {
  Make(ControllerModel::Vell);
  PartitionDescriptor live;
  ASSERT_EQ(ReadLiveLunTable(Channel(), &live), 0);
  ASSERT_EQ(Channel().SetWriteProtect(0, true), 0);
  ASSERT_EQ(Channel().SetWriteProtect(1, true), 0);
  live.flags = 1;   // the drive's own table marks LUN 0 protected
  ASSERT_EQ(WriteLiveLunTable(Channel(), live), 0);
  std::vector<uint8_t> s(512, 0x33);
  EXPECT_EQ(Channel().VendorWriteSectors(5, 1, s), 0);
  {
    LunTableGuard guard(Channel(), live);
    ASSERT_EQ(SelectLun(Channel(), live, 0), 0);
    EXPECT_FALSE(Controller().WriteProtected(0));
    EXPECT_TRUE(Controller().WriteProtected(1));
    EXPECT_EQ(Channel().VendorWriteSectors(5, 1, s), 1);
  }
  EXPECT_TRUE(Controller().WriteProtected(0));
  EXPECT_EQ(Channel().VendorWriteSectors(5, 1, s), 0);
  // A D2 command during a selection ends it.
  ASSERT_EQ(SelectLun(Channel(), live, 0), 0);
  ASSERT_EQ(Channel().SetWriteProtect(0, true), 0);
  EXPECT_TRUE(Controller().WriteProtected(0));
}

TEST_F(LunTableTest, CdromSlotShowsTwoKilobyteSectorsAndHiddenSlotsNoLun) {
  Make(ControllerModel::VellAB);
  PartitionDescriptor d;
  d.slotSize = {8000, 0, 0, 4000};
  d.slotStart = {0, 0, 0, 9000};
  d.slotType = {vendor::kCdromSlotType, 0, 0, 8};
  d.lunSlot = {0, 0, 0, 3};
  d.lunCount = 1;
  ASSERT_EQ(WriteLiveLunTable(Channel(), d), 0);
  EXPECT_EQ(Controller().ViewOfLun(0).sectorSize, 2048u);
  EXPECT_EQ(Controller().ViewOfLun(0).sectors, 2000u);
  EXPECT_FALSE(Controller().ViewOfLun(1).present);
  // Selected, the CD-ROM slot is a disk of 512-byte sectors, and slot 3 is reachable.
  ASSERT_EQ(SelectLun(Channel(), d, 3), 0);
  EXPECT_EQ(Controller().ViewOfLun(0).sectorSize, 512u);
  EXPECT_EQ(Controller().ViewOfLun(0).base512, 9000u);
}

TEST_F(LunTableTest, ChecksumCheckRefusesABadBlock) {
  Make(ControllerModel::Vell);
  Controller().ConfigureLuns([](sim::EmulatedLuns& l) { l.SetEnforceChecksum(true); });
  ParamBlock block;
  ASSERT_EQ(ReadParamBlockInSequence(Channel(), block), 0);
  block.bytes[40] ^= 1;
  const auto before = Controller().ParamBlockBytes();
  EXPECT_EQ(Channel().RunSequence([&] { return Channel().WriteParamBlock(block); }), -1);
  EXPECT_EQ(Controller().ParamBlockBytes(), before);
  block.RecomputeChecksum();
  EXPECT_EQ(Channel().RunSequence([&] { return Channel().WriteParamBlock(block); }), 0);
  EXPECT_EQ(Controller().ParamBlockBytes()[40], block.bytes[40]);
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// A register write's status is not examined: a refused selection shows in the table the drive
// reads back, and the selection fails before anything is written to the wrong slot.
TEST_F(LunTableTest, ARefusedSelectionIsSeenInWhatTheDriveShows) {
  sim::DriveDescription d;
  d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, 0xA2, 2});
  Make(d);
  ASSERT_EQ(WriteLiveLunTable(Channel(), TwoSlots()), 0);
  const auto before = Controller().LiveTable();
  EXPECT_EQ(SelectLun(Channel(), TwoSlots(), 1), -1);
  EXPECT_EQ(Controller().LiveTable(), before);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("does not show slot 1"), std::string::npos) << log_.back();
  EXPECT_EQ(SelectLun(Channel(), TwoSlots(), 1), 0);
  EXPECT_EQ(Controller().ViewOfLun(0).slot, 1);
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// The live table an item keeps and later writes back: a read the drive refused, failed or cut
// short is no table (its zeroed buffer would read as a table of no LUN), and neither is one that
// shows no LUN, more than four, or a LUN past the four slots.
TEST_F(LunTableTest, ATableTheDriveDidNotAnswerWholeIsNoTable) {
  const uint16_t table = vendor::RegistersForFamily(1).lunTable;
  struct Case {
    const char* name;
    Answer answer;
    std::function<void(std::span<uint8_t>)> change;
  };
  const Case cases[] = {
      {"refused", Answer::kRefused, nullptr},
      {"CHECK CONDITION with the table", Answer::kCheckWithData, nullptr},
      {"cut short after the table", Answer::kShort, nullptr},
      {"no LUN", Answer::kValue, [](std::span<uint8_t> d) { d[49] = 0; }},
      {"five LUNs", Answer::kValue, [](std::span<uint8_t> d) { d[49] = 5; }},
      {"LUN 1 past the slots", Answer::kValue, [](std::span<uint8_t> d) { d[49] = 2; d[45] = 6; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(ControllerModel::Vell);
    ASSERT_EQ(WriteLiveLunTable(Channel(), TwoSlots()), 0);
    log_.clear();
    auto faulty = FaultyAnswers::Install(*drive_.target, drive_.controller,
                                         {RegisterRead(table), 1, c.answer, 0, c.change});
    PartitionDescriptor out = TwoSlots();
    out.flags = 0x5A;
    EXPECT_EQ(ReadLiveLunTable(Channel(), &out), -1);
    EXPECT_TRUE(faulty->Fired());
    EXPECT_EQ(out.flags, 0x5A) << "a refused table was taken";
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("LUN table"), std::string::npos) << log_.back();
    // The fault spent, the same drive answers its table.
    ASSERT_EQ(ReadLiveLunTable(Channel(), &out), 0);
    EXPECT_EQ(out, TwoSlots());
  }
}

// The table kept to be put back must agree with what the drive reports for LUN 0: a slot size the
// drive does not back would be written back over its own.
TEST_F(LunTableTest, AShownTableMustHoldWhatTheDriveReports) {
  sim::DriveDescription d;
  d.model = ControllerModel::VellAB;
  d.capacitySectors = 20000;
  Make(d);
  ASSERT_EQ(WriteLiveLunTable(Channel(), TwoSlots()), 0);
  PartitionDescriptor out;
  ASSERT_EQ(ReadShownLunTable(Channel(), &out), 0);
  EXPECT_EQ(out, TwoSlots());
  const uint16_t table = vendor::RegistersForFamily(2).lunTable;
  for (const uint32_t size : {2047u, 2049u, 8192u}) {
    SCOPED_TRACE(size);
    auto faulty = FaultyAnswers::Install(*drive_.target, drive_.controller,
                                         {RegisterRead(table), 1, Answer::kValue, 0,
                                          [size](std::span<uint8_t> t) { vendor::PutBe32(&t[0], size); }});
    EXPECT_EQ(ReadShownLunTable(Channel(), &out), -1);
    EXPECT_TRUE(faulty->Fired());
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("the drive reports 2048"), std::string::npos) << log_.back();
  }
  // Nor is a table whose LUN 0 the drive cannot size.
  auto faulty = FaultyAnswers::Install(*drive_.target, drive_.controller,
                                       {IsReadCapacity, 1, Answer::kValue, 0,
                                        [](std::span<uint8_t> a) { vendor::PutBe32(&a[4], 520); }});
  EXPECT_EQ(ReadShownLunTable(Channel(), &out), -1);
  EXPECT_TRUE(faulty->Fired());
}

// A table write's status is not examined: the write-back is read back and compared, as a
// selection is. A refused write, a stale key or a read-back the drive refuses fails it, and the
// drive is seen to show the slot selected last.
TEST_F(LunTableTest, AWriteBackTheDriveDidNotTakeFails) {
  const uint16_t table = vendor::RegistersForFamily(1).lunTable;
  struct Case {
    const char* name;
    AnswerFault fault;
    bool shown;   // the drive shows the table after all (only its read-back failed)
  };
  const Case cases[] = {
      {"write refused", {RegisterWrite(table), 1, Answer::kRefused, 0, nullptr}, false},
      {"write cut short", {RegisterWrite(table), 1, Answer::kShort, 0, nullptr}, false},
      {"key refused", {IsKeyRead, 1, Answer::kRefused, 0, nullptr}, false},
      {"a stale key", {IsKeyRead, 1, Answer::kValue, 0, [](std::span<uint8_t> k) { k[16] ^= 0x21; }}, false},
      {"read-back refused", {RegisterRead(table), 1, Answer::kRefused, 0, nullptr}, true},
      {"read-back another table", {RegisterRead(table), 1, Answer::kValue, 0, [](std::span<uint8_t> t) { t[44] = 1; }},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DriveDescription d;
    d.capacitySectors = 20000;
    Make(d);
    ASSERT_EQ(WriteLiveLunTable(Channel(), TwoSlots()), 0);
    LunTableGuard guard(Channel(), TwoSlots());
    ASSERT_EQ(SelectLun(Channel(), TwoSlots(), 1), 0);
    const auto selected = Controller().LiveTable();
    log_.clear();
    auto faulty = FaultyAnswers::Install(*drive_.target, drive_.controller, c.fault);
    EXPECT_EQ(guard.Restore(), -1);
    EXPECT_TRUE(faulty->Fired());
    EXPECT_EQ(Controller().LiveTable(), c.shown ? TwoSlots().Bytes() : selected);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("could not be written back"), std::string::npos) << log_.back();
    EXPECT_EQ(guard.Restore(), 0) << "a second call writes nothing";
  }
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// Register reads whose answer is believed examine the status and the size: a failed status over
// an answer that says otherwise, or an answer cut short, is no answer. The write protection then
// reads as off, LUN 0 as no CD-ROM, and the flash geometry as unreadable.
TEST_F(LunTableTest, RegisterAnswersUnderAFailedStatusOrCutShortAreNotBelieved) {
  struct Case {
    const char* name;
    std::function<uint16_t(const vendor::RegisterMap&)> reg;
    std::function<void(std::span<uint8_t>)> change;
    std::function<int(VendorChannel&)> run;
    int expected;
  };
  const auto limit = [](std::span<uint8_t> d) { vendor::PutBe32(&d[0], 1000); };
  const auto geometry = [](VendorChannel& ch) {
    PartitionZoneInfo z;
    return ReadPartitionInfo(ch, false, &z);
  };
  const Case cases[] = {
      {"write protection", [](const vendor::RegisterMap& r) { return r.writeProtect; },
       [](std::span<uint8_t> d) { d[0] = 1; }, [](VendorChannel& ch) { return ch.ReadWriteProtect(); }, 0},
      {"LUN 0 a CD-ROM", [](const vendor::RegisterMap& r) { return r.lunTable; },
       [](std::span<uint8_t> d) { d[40] = vendor::kCdromSlotType; },
       [](VendorChannel& ch) {
         uint32_t sectors = 0;
         return ch.IsCdromLun(&sectors);
       },
       0},
      {"zone count", [](const vendor::RegisterMap& r) { return r.partitionInfo[0]; },
       [](std::span<uint8_t> d) { d[0] = 2; }, geometry, -1},
      {"zone unit", [](const vendor::RegisterMap& r) { return r.partitionInfo[1]; },
       [](std::span<uint8_t> d) { d[4] ^= 0x10; }, geometry, -1},
      {"zone starts", [](const vendor::RegisterMap& r) { return r.partitionInfo[2]; },
       [](std::span<uint8_t> d) { d[3] ^= 0x40; }, geometry, -1},
      {"sector limit", [](const vendor::RegisterMap& r) { return r.partitionInfo[3]; }, limit, geometry, -1},
  };
  for (const ControllerModel model : {ControllerModel::Vell, ControllerModel::VellAB}) {
    for (const Case& c : cases) {
      for (const Answer answer : {Answer::kCheckWithData, Answer::kShort}) {
        SCOPED_TRACE(std::string(sim::ModelName(model)) + ", " + c.name + ", " + AnswerName(answer));
        Make(model);
        const uint16_t reg = c.reg(vendor::RegistersForFamily(sim::FamilyOf(model)));
        // Cut short: the first 8 bytes came, the rest is as the host gave it.
        auto faulty = FaultyAnswers::Install(*drive_.target, drive_.controller,
                                             {RegisterRead(reg), 1, answer, 8, c.change});
        EXPECT_EQ(c.run(Channel()), c.expected);
        EXPECT_TRUE(faulty->Fired());
        EXPECT_FALSE(log_.empty());
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::testing
