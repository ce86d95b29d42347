// The modify driver: each item writes its settings into the drive and reports its row.
#include "platform/app_env.h"
#include "settings/settings.h"
#include "worker/host_volume.h"
#include "worker/i2c_object.h"
#include "worker/item_texts.h"
#include "worker/protocol/param_block.h"

namespace kestrum {

// Runs the item chosen by id and returns 0 or -1, whatever finer code the helper gave. ch may be
// null, so the cases that call through it test it first and let && skip the call; a missing
// channel then reads as the item's failure. h2flag is written by the H2 item alone, so its
// starting value is the caller's.
int32_t CI2CObject::ModifyItem(uint16_t id, int32_t* h2flag, const std::string& caption) {
  const SettingsRecord& s = Settings();
  VendorChannel* ch = channel_.get();
  const auto row = [this](const std::string& text) { PostRow(text.c_str(), nullptr, kColorKeep, kColorKeep); };
  // The item's verdict with its messages: both go to the log and the row.
  const auto verdict = [&](bool ok, const char* fail, const char* pass) -> int32_t {
    if (ok) {
      // A null pass text makes success silent, which the revision item uses; a failure always
      // reaches both the log and the row.
      if (pass) {
        AppendLog(pass);
        row(pass);
      }
      return 0;
    }
    AppendLog(fail);
    row(fail);
    return -1;
  };
  const std::string S = LoadResString(kStrSucceed), F = LoadResString(kStrFail);
  // For items whose success goes to the log but leaves the row as it was; only a failure replaces
  // the row text.
  const auto composed = [&](bool ok) -> int32_t {
    if (ok) {
      AppendLog(caption + S + "!");
      return 0;
    }
    AppendLog(caption + F + "!");
    row(caption + F);
    return -1;
  };

  switch (id) {
    case kItemFormat:
      return composed(FormatDisk() == 0);
    case kItemCopyFiles:
      if (!WriteProtectCheck()) return -1;
      return CopyFiles(FieldTextUtf8(s.copySourcePath)) < 0 ? -1 : 0;
    case kItemVerifyFiles:
      return VerifyFiles(FieldTextUtf8(s.verifySourcePath)) < 0 ? -1 : 0;
    case kItemDeleteFiles:
      if (!WriteProtectCheck()) return -1;
      return DeleteFiles() < 0 ? -1 : 0;
    case kItemSetVolume: {
      // An unreadable protection state is left alone: switching it off and on again would
      // protect a drive that was not.
      const int wp = ch ? ch->ReadWriteProtect() : -1;
      // wp is 1 only when ch is set, because a null channel gives -1, so the calls through ch here
      // and at the restore below need no further test.
      if (wp == 1 && ch->SetWriteProtect(0, false) < 0) {
        AppendLog(caption + F + "!");
        row(caption + F);
        return -1;
      }
      const std::string label = FieldTextUtf8(s.volumeLabel);
      bool ok;
      // A result of 1 means the label is set through the host's mount, and an empty mount path
      // counts as failure. Any other result uses the open volume_, whose success value is 1 rather
      // than 0 or above.
      if (GetVolumeFileSystem(0, 0) == 1) {
        const auto host = HostVolumeRoot();
        ok = !host.empty() && SetHostVolumeLabel(host, label) >= 0;
      } else {
        ok = volume_ && volume_->SetVolumeLabel(label) == 1;
      }
      if (ok) {
        AppendLog(caption + S);
      } else {
        AppendLog(caption + F + "!");
        row(caption + F);
      }
      // Runs after a failed label too, so a drive that came in protected is not left writable. A
      // failed restore turns a successful label into -1.
      if (wp == 1 && ch->SetWriteProtect(0, true) < 0) {
        AppendLog("Set volume: write protection could not be restored");
        ok = false;
      }
      return ok ? 0 : -1;
    }
    case kItemH2Test:
      if (!WriteProtectCheck()) return -1;
      *h2flag = 1;
      // The flag above is already set when the test starts, so it stays set if the test fails. The
      // format runs only after a passed test, and its result then decides the item.
      if (RunH2Test(GetVolumeFileSystem(0, 0)) < 0) return -1;
      return composed(FormatDisk() == 0);
    case kItemVidPid:
      return verdict(ch && ch->ModifyVidPid(s.newVid, s.newPid) >= 0, "Modify Vid/Pid fail", "Modify Vid/Pid pass");
    case kItemWriteProtect:
      return verdict(ch && ch->SetWriteProtect(0, s.writeProtect != 0) >= 0, "Modify Write protect fail",
                     "Modify Write protect pass");
    case kItemScsiStrings:
      return verdict(ch && ModifyScsiStrings(*ch, FieldTextUtf8(s.scsiVendor), FieldTextUtf8(s.scsiProduct)) >= 0,
                     "Modify SCSI Vendor/Product info fail", "Modify SCSI Vendor/Product info pass");
    case kItemUsbStrings:
      return verdict(ch && ModifyUsbStrings(*ch, FieldTextUtf8(s.usbVendor), FieldTextUtf8(s.usbProduct)) >= 0,
                     "Modify USB Vendor/Product info fail", "Modify USB Vendor/Product info pass");
    case kItemBcd:
      return verdict(ch && ModifyBcd(*ch, BcdText(s)) >= 0, "Modify SCSI Rev fail", nullptr);
    case kItemSerialNumber:
      return verdict(ModifySerialNumber() >= 0, "Modify S/N fail or could not find the TXT file", "Modify S/N pass");
    case kItemLedFreq:
      return verdict(ch && ch->ModifyLedFreq(s.ledFreqIndex) >= 0, "Modify Led Freq fail", "Modify Led Freq pass");
    case kItemDiskPartition:
      return verdict(UpdatePartitions() >= 0, "Update disk partion fail", "Update disk partion pass");
    case kItemWriteImage:
      if (!WriteProtectCheck()) return -1;
      return verdict(WriteImageData(s.writeImageVerify != 0) >= 0, "Write image data fail", "Write image data pass");
    case kItemCopyMachine:
      return verdict(RunMachineTest() >= 0, "Test as CopyMachine fail", "Test as CopyMachine pass");
    case kItemCheckCapacity: {
      // The code picks the cells to mark: -2, for example, colours 4, 15 and 16 red, while -1
      // colours 3, 15 and 16. Anything but 0 fails the item.
      const int32_t r = CheckCapacity();
      if (r < 0) {
        if (r == -1) resultCellColors[3] = kColorRed;
        if (r == -2) resultCellColors[4] = kColorRed;
        resultCellColors[15] = resultCellColors[16] = kColorRed;
      }
      return verdict(r == 0, "Check Capacity fail", "Check Capacity pass");
    }
    case kItemBastionDisk:
      // The two calls report failure differently, below 0 and exactly 0. The order matters: the
      // passwords are written only once the disk has been made.
      if (MakeBastionDisk() < 0 || WriteBastionPasswords() == 0) {
        AppendLog("Make Bastion fail");
        row("MAke Bastion fail ");
        return -1;
      }
      row("MAke Bastion pass");
      return 0;
    case kItemTestRetry:
      // The row gets no text from here; a failure is only logged.
      if (RunTestRetryItem() < 0) {
        AppendLog("Test Retry fail");
        return -1;
      }
      return 0;
    default:
      return 0;  // the firmware-version check has nothing to write; other ids are no items
  }
}

// Gives an empty string when no host volume matches the device path and drive letter, so callers
// must test for that before using it as a folder.
std::string CI2CObject::HostVolumeRoot() {
  const auto host = HostVolumeForLetter(Roots(), GetDevicePath(), DriveLetter());
  return host ? host->mountPoint : std::string();
}

}  // namespace kestrum
