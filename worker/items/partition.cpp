// The Disk partition item: the layout of the partition settings stored in the controller, each
// slot shown as LUN 0 in turn and formatted or written, the drive's full layout put back, and
// the LUNs' final protection set. Its verify mode rebuilds the parameter block and compares.
//
// Nothing reaches the drive before the layout is known to fit: the builders refuse zero sizes,
// slots past the flash and CD images that do not fit. From the first SelectLun on, a guard
// writes the drive's original live table back on every way out but the successful one.
#include <algorithm>
#include <cctype>

#include "settings/settings.h"
#include "worker/i2c_object.h"
#include "worker/items/lun_table.h"
#include "worker/protocol/param_block.h"
#include "worker/items/partition_layout.h"

namespace kestrum {

namespace {

bool HasImgExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".img";
}

}  // namespace

int32_t CI2CObject::PreparePartitionMode(const PartitionDescriptor& d) {
  const SettingsRecord& s = Settings();
  VendorChannel& ch = *channel_;
  const auto folderOf = [&](int k) -> std::optional<std::string> {
    if (!s.lun[k].copyFiles) return std::nullopt;
    return FieldTextUtf8(s.lun[k].copyFolder);
  };
  const auto protect = [&](uint32_t lun, bool on) -> int32_t {
    if (ch.SetWriteProtect(static_cast<uint8_t>(lun), on) >= 0) return 0;
    AppendLog("Write protection of LUN " + std::to_string(lun) + " cannot be set");
    return -1;
  };
  const auto select = [&](int slot) -> int32_t {
    // The open volume flushes through LUN 0: it must not outlive the slot it was opened on.
    volume_.reset();
    if (SelectLun(ch, d, slot) < 0) return -1;
    ch.ProbeSectorSize();
    return 0;
  };
  const auto format = [&](int k, uint32_t lun, int slot, bool wp) {
    const auto folder = folderOf(k);
    return FormatLun(FieldTextUtf8(s.lun[k].volumeLabel), lun, d.slotSize[slot], s.lun[k].fileSystem,
                     static_cast<int>(s.lun[k].mbrMode), folder ? &*folder : nullptr, wp,
                     s.lun[k].verifyCopiedFiles != 0);
  };
  const auto image = [&](int k, uint32_t lun, int slot) {
    const auto folder = folderOf(k);
    return WriteLunImage(lun, FieldTextUtf8(s.lun[k].imagePath), d.slotSize[slot], folder ? &*folder : nullptr,
                         s.lun[k].writeProtect != 0, s.lun[k].verifyImage != 0, false);
  };
  // A disk LUN: formatted with the given protection flag, or its image written.
  const auto content = [&](int k, uint32_t lun, int slot, bool wp) {
    return s.lun[k].contentMode == 0 ? format(k, lun, slot, wp) : image(k, lun, slot);
  };
  const auto cdrom = [&](uint32_t lun, int slot) {
    const std::string path = FieldTextUtf8(s.lun[kLunThird].imagePath);
    const auto folder = folderOf(kLunThird);
    return WriteLunImage(lun, path, d.slotSize[slot], folder ? &*folder : nullptr,
                         s.lun[kLunThird].writeProtect != 0, s.lun[kLunThird].verifyImage != 0,
                         !HasImgExtension(path));
  };
  // An NTFS volume is protected again by switching its LUN's protection off and back on.
  const auto refresh = [&](uint32_t lun, int k) -> int32_t {
    if (!s.lun[k].writeProtect || GetVolumeFileSystem(0, 0) != 1) return 0;
    if (protect(lun, false) < 0) return -1;
    return protect(lun, true);
  };
  const auto normal = [&]() -> int32_t {
    if (content(kLunNormal, 0, 0, false) < 0) return -1;
    if (protect(0, s.lun[kLunNormal].writeProtect != 0) < 0) return -1;
    return refresh(0, kLunNormal);
  };
  const auto security = [&]() -> int32_t {
    const auto folder = folderOf(kLunSecurity);
    if (FormatLun(FieldTextUtf8(s.lun[kLunSecurity].volumeLabel), 0, d.slotSize[0], 0, 2,
                  folder ? &*folder : nullptr, false, false) < 0)
      return -1;
    if (ch.WritePasswordDigest(DriveDigestText(FieldText(s.lun[kLunSecurity].initialPassword))) != 1) {
      AppendLog("The security disk's password cannot be written");
      return -1;
    }
    if (protect(0, s.lun[kLunSecurity].writeProtect != 0) < 0) return -1;
    if (select(1) < 0 || content(kLunNormal, 1, 1, false) < 0) return -1;
    return refresh(1, kLunNormal);
  };

  switch (s.partitionType) {
    case kLayoutNormal:
      return normal();
    case kLayoutSecurity:
      return security();
    case kLayoutCdromDisk:
      if (select(1) < 0 || content(kLunNormal, 1, 1, s.lun[kLunNormal].writeProtect != 0) < 0) return -1;
      if (protect(1, s.lun[kLunNormal].writeProtect != 0) < 0 || refresh(1, kLunNormal) < 0) return -1;
      if (select(0) < 0) return -1;
      return cdrom(0, 0);
    case kLayoutSecurityDisk:
      if (security() < 0 || select(2) < 0) return -1;
      if (content(kLunThird, 2, 2, s.lun[kLunThird].writeProtect != 0) < 0) return -1;
      return refresh(2, kLunThird);
    case kLayoutSecurityCdrom:
      if (security() < 0 || select(2) < 0) return -1;
      return cdrom(2, 2);
    case kLayoutCdrom:
      return cdrom(0, 0);
    case kLayoutTwoDisks:
      if (normal() < 0 || select(1) < 0 || content(kLunThird, 1, 1, false) < 0) return -1;
      return refresh(1, kLunThird);
    default:
      return -1;
  }
}

int32_t CI2CObject::StoreLayoutBlock(ParamBlock& block, const std::function<bool(ParamBlock&)>& build) {
  VendorChannel& ch = *channel_;
  return ch.RunSequence([&] {
    if (ch.ReadParamBlock(block) < 0) return -1;
    // Nothing is written when the layout does not fit.
    if (!build(block)) return -1;
    if (ch.LiftWriteProtect(1, block) < 0) return -1;
    const int written = ch.WriteParamBlock(block);
    const int restored = ch.LiftWriteProtect(0, block);
    return written < 0 || restored < 0 ? -1 : 0;
  });
}

int32_t CI2CObject::UpdatePartitions() {
  const SettingsRecord& s = Settings();
  VendorChannel* ch = channel_.get();
  if (!ch) return -1;
  if (!RawWritesAllowed("Disk partition")) return -1;
  layoutStopped_ = false;
  PartitionDescriptor original;
  PartitionZoneInfo zones;
  if (ch->ProbeSectorSize() < 0 || ReadShownLunTable(*ch, &original) < 0 ||
      ReadPartitionInfo(*ch, UsesLibusb(), &zones) < 0) {
    AppendLog("Disk partition: the drive's layout cannot be read");
    return -1;
  }
  ParamBlock block;
  std::string why;
  const int stored = StoreLayoutBlock(block, [&](ParamBlock& b) {
    return BuildPartitionDescriptor(zones, s, b, b.Word(62), &why) == 0;
  });
  if (stored < 0) {
    AppendLog("Disk partition: " + (why.empty() ? std::string("the layout cannot be stored") : why));
    return -1;
  }
  const PartitionDescriptor d = PartitionDescriptor::FromBlock(block);
  {
    LunTableGuard guard(*ch, original);
    // Declared after the guard, so on every way out the volume is closed before the table changes.
    VolumeCloser close{volume_};
    volume_.reset();
    if (SelectLun(*ch, d, 0) < 0) return -1;
    ch->ProbeSectorSize();
    if (PreparePartitionMode(d) < 0) return -1;
    volume_.reset();
    if (WriteLiveLunTable(*ch, d) < 0) {
      AppendLog("Disk partition: the new layout cannot be shown");
      return -1;
    }
    guard.Dismiss();
  }
  ch->ProbeSectorSize();
  // The final protection of each LUN. The results do not decide the item; a refusal is logged.
  std::vector<std::pair<uint8_t, bool>> finals;
  const auto wp = [&](int k) { return s.lun[k].writeProtect != 0; };
  switch (s.partitionType) {
    case kLayoutSecurity:
    case kLayoutSecurityDisk:
    case kLayoutSecurityCdrom:
      finals = {{0, wp(kLunSecurity)}, {1, wp(kLunNormal)}, {2, wp(kLunThird)}};
      break;
    case kLayoutTwoDisks: finals = {{0, wp(kLunNormal)}, {1, wp(kLunThird)}}; break;
    case kLayoutNormal: finals = {{0, wp(kLunNormal)}}; break;
    case kLayoutCdromDisk: finals = {{1, wp(kLunNormal)}}; break;
    default: break;
  }
  for (const auto& [lun, on] : finals)
    if (ch->SetWriteProtect(lun, on) < 0)
      AppendLog("Disk partition: the protection of LUN " + std::to_string(lun) + " cannot be set");
  AfterRawWrites();
  WaitReady();   // the row's next refresh reads the new LUN 0
  if (layoutStopped_) {
    AppendLog("Disk partition: stopped; every LUN is written, the layout and its protection are in place");
    return -1;
  }
  return 0;
}

int32_t CI2CObject::VerifyPartitions() {
  const SettingsRecord& s = Settings();
  VendorChannel* ch = channel_.get();
  if (!ch) return -1;
  PartitionZoneInfo zones;
  if (ch->ProbeSectorSize() < 0 || ReadPartitionInfo(*ch, UsesLibusb(), &zones) < 0) {
    AppendLog("Verify disk partition: the drive's layout cannot be read");
    return -1;
  }
  ParamBlock block, asRead;
  std::string why;
  const int built = ch->RunSequence([&] {
    if (ch->ReadParamBlock(block) < 0) return -1;
    asRead = block;
    return BuildPartitionDescriptor(zones, s, block, block.Word(62), &why);
  });
  if (built < 0) {
    AppendLog("Verify disk partition: " + (why.empty() ? std::string("the block cannot be read") : why));
    return -1;
  }
  const auto diff = std::mismatch(block.bytes.begin(), block.bytes.end(), asRead.bytes.begin());
  if (diff.first != block.bytes.end()) {
    AppendLog("Verify disk partition: the drive's layout differs from the settings at byte " +
              std::to_string(diff.first - block.bytes.begin()));
    return -1;
  }
  return 0;
}

int32_t CI2CObject::WriteLunImage(uint32_t lun, const std::string& path, uint32_t sectors, const std::string* folder,
                                  bool writeProtect, bool verify, bool raw) {
  PostRow("Writing Image...", nullptr, kColorKeep, kColorKeep);
  if (!channel_) return -1;
  volume_.reset();
  const int32_t written = WriteAndVerifyImage(path, sectors, raw, verify);
  if (written < 0) return -1;
  // Written whole, its read-back stopped: the LUN is finished (its files, its protection) as
  // any other, and the item ends as stopped.
  if (written == kImageNotVerified) layoutStopped_ = true;
  AfterRawWrites();
  if (!raw) {
    if (WaitReady() < 0 && GetVolumeFileSystem(0, 0) != 1) {
      AppendLog("Writing Image: the LUN holds no volume afterwards");
      return -1;
    }
    if (folder && !FillLun(*folder, true)) return -1;
  }
  if (channel_->SetWriteProtect(static_cast<uint8_t>(lun), writeProtect) < 0) {
    AppendLog("Write protection of LUN " + std::to_string(lun) + " cannot be set");
    return -1;
  }
  return 0;
}

}  // namespace kestrum
