// The Bastion disk item on a simulated drive: the two areas, the drive's one LUN, the digests,
// and the refusals before anything is written.
#include "tests/worker_items/partition_items/drive_fixture.h"
#include "settings/settings.h"
#include "worker/items/partition_layout.h"

namespace kestrum::testing {
namespace {

SettingsRecord BastionSettings(uint32_t privateMb, const std::string& code) {
  SettingsRecord s = ItemsRecord({kItemBastionDisk});
  s.privateDiskMb = privateMb;
  SetFieldTextUtf8(s.authorizationCode, code);
  return s;
}

std::string DigestAt(const std::array<uint8_t, 1024>& block, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(&block[at]), 64);
}

// Drives keep spare flash behind what they show: the one LUN holds `shownMb` of `flashMb`.
class BastionTest : public DriveItemsTest {
 protected:
  ItemStation::Drive& PlugShowing(uint32_t flashMb, uint32_t shownMb, sim::DriveDescription d = {}) {
    d.capacitySectors = flashMb * 2048;
    auto& drive = Plug(d);
    auto block = drive.controller->ParamBlockBytes();
    vendor::PutBe32(&block[30], shownMb * 2048);
    drive.controller->SetParamBlockBytes(block);
    drive.controller->Replug();
    return drive;
  }
};

TEST_F(BastionTest, PublicAndPrivateAreasWithTheirDigests) {
  PlugShowing(2048, 2000);
  const RunOutcome r = Run(BastionSettings(500, "open sesame"));
  ASSERT_EQ(r.result, 0) << r.Dump();
  EXPECT_TRUE(r.Has("MAke Bastion pass"));
  const PartitionDescriptor d = Stored();
  EXPECT_EQ(Live(), d);
  EXPECT_EQ(d.slotSize[0], 1500u * 2048);
  EXPECT_EQ(d.slotSize[3], 500u * 2048);
  EXPECT_GE(d.slotStart[3], d.SlotEnd(0));
  EXPECT_LE(d.SlotEnd(3), 2048u * 2048);
  // The host sees one LUN, the public area; the private one is no LUN.
  EXPECT_EQ(Controller().ViewOfLun(0).slot, 0);
  EXPECT_FALSE(Controller().ViewOfLun(1).present);
  for (int slot : {0, 3}) {
    const CheckResult check = CheckSlot(d, slot, Checker::Fat);
    EXPECT_TRUE(check.ok) << "slot " << slot << "\n" << check.output;
  }
  const auto block = Controller().ParamBlockBytes();
  EXPECT_EQ(DigestAt(block, ParamBlock::kBastionCodeDigest), DriveDigestText(u"open sesame"));
  EXPECT_EQ(DigestAt(block, ParamBlock::kBastionEmptyDigest), DriveDigestText(u""));
}

// After a Disk partition has made LUN 0 small, the zones beyond it are still read on drives of two
// to four zones.
TEST_F(BastionTest, ZonedDrivesAfterADiskPartition) {
  for (uint8_t zones = 2; zones <= 4; ++zones) {
    SCOPED_TRACE(zones);
    sim::DriveDescription d;
    d.zones = zones;
    auto& drive = PlugShowing(512, 500, d);
    const int i = static_cast<int>(&drive - &station_.At(0));
    SettingsRecord partition = ItemsRecord({kItemDiskPartition});
    partition.partitionType = 0;
    partition.lun[0].capacityMb = 300;
    partition.lun[0].fileSystem = 1;
    ASSERT_EQ(Run(partition, i).result, 0);
    const RunOutcome r = Run(BastionSettings(100, "open sesame"), i);
    EXPECT_EQ(r.result, 0) << r.Dump();
    EXPECT_TRUE(r.Has("MAke Bastion pass"));
  }
}

TEST_F(BastionTest, AnEmptyCodeStoresTheEmptyDigestTwice) {
  PlugShowing(512, 500);
  ASSERT_EQ(Run(BastionSettings(100, "")).result, 0);
  const auto block = Controller().ParamBlockBytes();
  EXPECT_EQ(DigestAt(block, ParamBlock::kBastionCodeDigest), DigestAt(block, ParamBlock::kBastionEmptyDigest));
}

TEST_F(BastionTest, AnAreaThatCannotFitIsRefusedBeforeAnyWrite) {
  // No private size, none left for the public area, more than the drive, and a drive that shows
  // all of its flash (the private area would end past it).
  struct Case {
    uint32_t privateMb, shownMb;
  };
  for (const Case& c : std::vector<Case>{{0, 500}, {500, 500}, {3000, 500}, {100, 512}}) {
    const uint32_t privateMb = c.privateMb;
    auto& drive = PlugShowing(512, c.shownMb);
    const int i = static_cast<int>(&drive - &station_.At(0));
    drive.controller->ClearTrace();
    const auto before = drive.controller->ParamBlockBytes();
    const RunOutcome r = Run(BastionSettings(privateMb, "x"), i);
    EXPECT_EQ(r.result, -1) << privateMb;
    EXPECT_TRUE(r.Has("MAke Bastion fail ")) << privateMb;
    EXPECT_TRUE(NoWrites(drive.controller->Trace())) << privateMb;
    EXPECT_EQ(drive.controller->ParamBlockBytes(), before);
  }
}

TEST_F(BastionTest, ARefusedDigestWriteFailsTheItem) {
  sim::DriveDescription d;
  d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, 0xD5, 2});
  PlugShowing(512, 500, d);
  const RunOutcome r = Run(BastionSettings(100, "open sesame"));
  EXPECT_EQ(r.result, -1);
  EXPECT_TRUE(r.Has("MAke Bastion fail ")) << r.Dump();
  EXPECT_NE(r.log.find("digests cannot be stored"), std::string::npos) << r.log;
}

}  // namespace
}  // namespace kestrum::testing
