// The verify driver: each check reads the drive back and compares it with the settings. The
// expected texts are made here from the command's settings copy; the shared copy is never
// changed by a check.
#include <cstdio>

#include "settings/settings.h"
#include "worker/i2c_object.h"
#include "worker/item_texts.h"
#include "worker/protocol/param_block.h"

namespace kestrum {

namespace {

// A setting in the form the device-information line gives its field: separators and control
// characters as '_', at most maxChars characters, no blanks at either end.
std::string AsField(std::string_view text, std::size_t maxChars = 64) {
  std::string out;
  std::size_t chars = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so the limit is in characters and the
    // cut falls before a whole one, never inside it.
    if ((c & 0xC0) != 0x80 && ++chars > maxChars) break;
    // A comma has to go because VerifyItem splits the information line at commas. Each replacement
    // is one byte for one byte.
    out.push_back(c < 0x20 || c == 0x7F || c == ',' ? '_' : ch);
  }
  // Blanks are trimmed after the cut, so leading ones count towards maxChars. A text of blanks
  // alone gives "".
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The first n characters (code points) of a UTF-8 text.
std::string CutChars(const std::string& text, std::size_t n) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Stops at the first byte of character n + 1. For "aéb" and n = 2 that is byte 3, after the
    // two bytes of "é", and "aé" is returned; a shorter text comes back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) break;
  }
  return text.substr(0, i);
}

}  // namespace

// Returns 1 for a pass and -1 for a failure. A case reads its value back, compares it, and ends in
// say or fail, which post the result; checks that need the vendor channel fail when there is none.
int32_t CI2CObject::VerifyItem(uint16_t id, const std::string& /*caption*/) {
  const SettingsRecord& s = Settings();
  VendorChannel* ch = channel_.get();
  const auto row = [this](const std::string& text) { PostRow(text.c_str(), nullptr, kColorKeep, kColorKeep); };
  const auto say = [&](const char* text) {
    AppendLog(text);
    row(text);
  };
  // A failed check colours its own columns and the result columns.
  const auto fail = [&](const char* text, std::initializer_list<int> columns) -> int32_t {
    // A null text colours the cells without posting a line.
    if (text) say(text);
    // For the field checks these columns carry the same numbers as the fields compared: 2 for the
    // volume, 6 for VID and PID, 14 for the firmware version.
    for (int c : columns) resultCellColors[static_cast<std::size_t>(c)] = kColorRed;
    resultCellColors[15] = resultCellColors[16] = kColorRed;
    return -1;
  };

  // The checks that compare fields of the device-information line.
  std::vector<std::string> fields;
  const bool fieldCheck = id == kItemSetVolume || id == kItemVidPid || id == kItemScsiStrings ||
                          id == kItemUsbStrings || id == kItemFwVersion;
  if (fieldCheck) {
    std::string info;
    // This does not end the check. fields stays empty, field() then gives null, and the comparison
    // below fails in the usual way, after this extra row.
    if (s.uiShowId == 0 || !GetDeviceInfo(&info) || info.empty()) {
      row("Please Confirm Verify Setting");
    } else {
      fields = SplitText(info, ',');
    }
  }
  // Null for a line with too few fields, so each use tests the pointer first. It points into
  // fields, which must not change while a case runs.
  const auto field = [&](std::size_t i) -> const std::string* { return i < fields.size() ? &fields[i] : nullptr; };

  switch (id) {
    case kItemVerifyFiles: {
      const std::string path = FieldTextUtf8(s.verifySourcePath);
      // An empty column list still turns result columns 15 and 16 red.
      if (path.empty()) return fail("Verify Path is Empty", {});
      return VerifyFiles(path) < 0 ? fail(nullptr, {}) : 1;
    }
    case kItemSetVolume: {
      const std::string label = FieldTextUtf8(s.volumeLabel);
      if (label.empty()) {
        errorBytes[5] = 0;
        return fail("Volume is Empty", {2});
      }
      // The label is cut first and then put in field form. With the limit of 11, "BACKUP DRIVE 01"
      // is expected as "BACKUP DRIV".
      const std::string want = AsField(CutChars(label, GetVolumeFileSystem(0, 0) == 1 ? 32 : 11));
      const std::string* got = field(2);
      if (!got || *got != want) {
        errorBytes[5] = 0;
        return fail("Verify Volume fail", {2});
      }
      // errorBytes[5] is cleared on each way out of this case, while the 0x08 in errorBytes[1] is
      // set only on a pass.
      errorBytes[5] = 0;
      errorBytes[1] = 0x08;
      say("Verify Volume pass");
      return 1;
    }
    case kItemH2Test:
      return RunH2Test(GetVolumeFileSystem(0, 0)) < 0 ? fail(nullptr, {}) : 1;
    case kItemVidPid: {
      char want[16];
      // Four upper-case hex digits each, padded with zeros: 0x12AB and 0x00CD give "12AB 00CD",
      // which must match the field exactly.
      std::snprintf(want, sizeof want, "%04X %04X", s.newVid, s.newPid);
      const std::string* got = field(6);
      errorBytes[4] = 0;
      if (!got || *got != want) return fail("Verify VID_PID fail", {6});
      errorBytes[0] = 0x04;
      say("Verify VID_PID pass");
      return 1;
    }
    case kItemWriteProtect:
      // The null test comes first, so a missing channel is a failure and not a call through null.
      if (!ch || ch->VerifyWriteProtect(s.writeProtect) < 0) return fail("Verify Write protect fail", {});
      say("Verify Write protect pass");
      return 1;
    case kItemScsiStrings: {
      // The field holds the inquiry text without its blank padding; so does the expected text.
      const std::string* vendor = field(8);
      const std::string* product = field(9);
      errorBytes[6] = 0;
      // SCSI inquiry data has 8 bytes for the vendor and 16 for the product, hence the cuts. They
      // are tighter than the limits given to AsField, which therefore shorten nothing further
      // here.
      if (!vendor || *vendor != AsField(CutChars(FieldTextUtf8(s.scsiVendor), 8), 16))
        return fail("Verify SCSI Vendor fail", {8});
      if (!product || *product != AsField(CutChars(FieldTextUtf8(s.scsiProduct), 16), 32))
        return fail("Verify SCSI Product fail", {9});
      // Set only once both strings match; a wrong vendor ends the case before the product is
      // looked at, so just one column is marked.
      errorBytes[2] = 0x02;
      say("Verify SCSI Vendor pass");
      say("Verify SCSI Product pass");
      return 1;
    }
    case kItemUsbStrings: {
      const std::string* vendor = field(10);
      const std::string* product = field(11);
      errorBytes[7] = 0;
      // No cut beforehand: the 64 characters AsField allows by default are the only limit on the
      // USB strings.
      if (!vendor || *vendor != AsField(FieldTextUtf8(s.usbVendor))) return fail("Verify USB Vendor fail", {10});
      if (!product || *product != AsField(FieldTextUtf8(s.usbProduct))) return fail("Verify USB Product fail", {11});
      errorBytes[3] = 0x01;
      say("Verify USB Vendor pass");
      AppendLog("Verify USB Product Pass");
      row("Verify USB Product pass");
      return 1;
    }
    case kItemBcd:
      if (!ch || VerifyBcd(*ch, BcdText(s)) < 0) return fail("Verify SCSI BCD fail", {});
      say("Verify SCSI BCD pass");
      return 1;
    case kItemSerialNumber:
      // The comparison is left to VerifySerialNumber; a negative result is a failure and marks
      // column 7.
      if (VerifySerialNumber() < 0) return fail("Verify S/N fail", {7});
      say("Verify S/N pass");
      return 1;
    case kItemLedFreq:
      if (!ch || ch->VerifyLedFreq(s.ledFreqIndex) < 0) return fail("Verify Led Freq fail", {});
      say("Verify Led Freq pass");
      return 1;
    case kItemDiskPartition:
      if (VerifyPartitions() < 0) return fail("Verify disk partion fail", {});
      say("Verify disk partion pass");
      return 1;
    case kItemWriteImage:
      if (VerifyImageData() < 0) return fail("Write image data fail", {});
      say("Verify image data pass");
      return 1;
    case kItemFwVersion: {
      const std::string* got = field(14);
      if (!got || *got != AsField(FieldTextUtf8(s.fwVersion))) return fail("Verify FW Version fail", {14});
      say("Verify FW Version pass");
      return 1;
    }
    case kItemCheckCapacity: {
      const int32_t r = CheckCapacity();
      // The code selects the column: -1 marks 3, -2 marks 4, and another negative value marks only
      // the result columns. The text is the same for the three.
      if (r == -1) return fail("Check Capacity fail", {3});
      if (r == -2) return fail("Check Capacity fail", {4});
      if (r < 0) return fail("Check Capacity fail", {});
      say("Check Capacity pass");
      return 1;
    }
    default:
      // Counts as passed without posting a row, so an id that has no case above also returns 1.
      return 1;  // items with nothing to read back
  }
}

}  // namespace kestrum
