// The Bastion disk item: a public FAT32 area shown as the drive's one LUN and a private FAT32
// area behind it (slot 3) that the controller opens only after its password check, with the two
// password digests the controller compares with. The layout is checked against the flash before
// anything is written; the digests are read back after they are stored.
#include <cstring>

#include "settings/settings.h"
#include "worker/i2c_object.h"
#include "worker/items/lun_table.h"
#include "worker/protocol/param_block.h"
#include "worker/items/partition_layout.h"

namespace kestrum {

int32_t CI2CObject::MakeBastionDisk() {
  const SettingsRecord& s = Settings();
  VendorChannel* ch = channel_.get();
  if (!ch) return -1;
  if (!RawWritesAllowed("Bastion disk")) return -1;
  const uint32_t mb = GetTotalCapacityMb();
  PartitionDescriptor original;
  PartitionZoneInfo zones;
  if (mb == 0xFFFFFFFFu || ch->ProbeSectorSize() < 0 || ReadShownLunTable(*ch, &original) < 0 ||
      ReadPartitionInfo(*ch, UsesLibusb(), &zones) < 0) {
    AppendLog("Bastion disk: the drive's layout cannot be read");
    return -1;
  }
  ParamBlock block;
  PartitionDescriptor d;
  std::string why;
  const int stored = StoreLayoutBlock(block, [&](ParamBlock& b) {
    d = PartitionDescriptor::FromBlock(b);
    if (BuildBastionDescriptor(zones, uint64_t{mb} * 2048, s.privateDiskMb, &d, &why) < 0) return false;
    d.StoreInto(b);
    return true;
  });
  if (stored < 0) {
    AppendLog("Bastion disk: " + (why.empty() ? std::string("the layout cannot be stored") : why));
    return -1;
  }
  {
    LunTableGuard guard(*ch, original);
    VolumeCloser close{volume_};
    // The private area first, then the public one; both FAT32 without an MBR.
    for (const int slot : {3, 0}) {
      volume_.reset();
      if (SelectLun(*ch, d, slot) < 0) return -1;
      ch->ProbeSectorSize();
      if (FormatRaw(u"FAT32", u"", d.slotSize[slot], 0, 0, 0) < 0 || WaitReady() < 0) {
        AppendLog(slot == 3 ? "Bastion disk: the private area cannot be formatted"
                            : "Bastion disk: the public area cannot be formatted");
        return -1;
      }
    }
    volume_.reset();
    if (WriteLiveLunTable(*ch, d) < 0) {
      AppendLog("Bastion disk: the new layout cannot be shown");
      return -1;
    }
    guard.Dismiss();
  }
  ch->ProbeSectorSize();
  AfterRawWrites();
  WaitReady();   // the public area, for the row
  return 0;
}

int32_t CI2CObject::WriteBastionPasswords() {
  const SettingsRecord& s = Settings();
  VendorChannel* ch = channel_.get();
  if (!ch) return 0;
  const std::string code = DriveDigestText(FieldText(s.authorizationCode));
  const std::string empty = DriveDigestText(u"");
  ParamBlock block;
  const int written = ch->RunSequence([&] {
    if (ch->ReadParamBlock(block) < 0) return -1;
    std::memcpy(&block.bytes[ParamBlock::kBastionCodeDigest], code.data(), code.size());
    std::memcpy(&block.bytes[ParamBlock::kBastionEmptyDigest], empty.data(), empty.size());
    return ch->WriteParamBlock(block);
  });
  if (written < 0) {
    AppendLog("Bastion disk: the password digests cannot be stored");
    return 0;
  }
  // A private area guarded by older digests must not pass as done.
  ParamBlock back;
  if (ReadParamBlockInSequence(*ch, back) < 0 ||
      std::memcmp(&back.bytes[ParamBlock::kBastionCodeDigest], code.data(), code.size()) != 0 ||
      std::memcmp(&back.bytes[ParamBlock::kBastionEmptyDigest], empty.data(), empty.size()) != 0) {
    AppendLog("Bastion disk: the password digests read back different");
    return 0;
  }
  return 1;
}

}  // namespace kestrum
