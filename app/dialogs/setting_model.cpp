/*
 * Holds the state behind the settings form without any widget, and moves it between a
 * SettingsRecord and plain maps keyed by control id. Static tables tie a control id to a byte
 * offset and size in the record, so Load, ReadAll and Store are loops over the same rows. Load
 * fills the members and keeps a snapshot of what was shown. Setters and clicks then change the
 * members alone, and Ok writes them back only after Validate has passed. Store compares with the
 * snapshot or with the record, so values nobody touched stay as they were, even those the form
 * cannot show.
 */
#include "app/dialogs/setting_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "platform/app_env.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace kestrum {

namespace {

// ---- Bindings of controls to record fields ----

enum class EditKind { kText, kBcd, kHex, kDec, kDecText, kDouble, kIp, kScript };

// One row per edit control. The kind picks the branch that Load, ReadAll and Store take, and so
// decides which of the other columns count: a kHex row, for example, leaves min and max at 0
// because its reader gets only the digit count.
struct EditBinding {
  int id;
  EditKind kind;
  std::size_t offset;
  std::size_t size;      // text: capacity in code units; numbers: bytes
  uint64_t min, max;     // kDec, kDecText
  int digits;            // kHex: most digits read; kDec: most digits typed
  int showDigits;        // kHex: "%0*X"
  // Handed to CheckFits for kText rows; kScript rows pass true there whatever this column says.
  bool path;
};

// Each of these macros expands to two initializers, offset and size, and so fills two columns of a
// row. The TEXT forms divide by sizeof(char16_t) because text capacities are counted in code
// units, while the others give bytes. Mixing them up would make text access run to twice the
// field's length or stop at half of it.
#define FIELD(f) offsetof(SettingsRecord, f), sizeof(SettingsRecord::f)
#define LINK(f) offsetof(SettingsRecord, link) + offsetof(MachineLinkBlock, f), sizeof(MachineLinkBlock::f)
#define TEXT(f) offsetof(SettingsRecord, f), sizeof(SettingsRecord::f) / sizeof(char16_t)
#define LINKTEXT(f) offsetof(SettingsRecord, link) + offsetof(MachineLinkBlock, f), sizeof(MachineLinkBlock::f) / sizeof(char16_t)

// In the order the dialog reads its controls, so the first bad one is the one reported.
const std::vector<EditBinding>& EditBindings() {
  static const std::vector<EditBinding> bindings = {
      {kSetUsbFlagsVid, EditKind::kHex, FIELD(usbFlagsVid), 0, 0, 4, 4, false},
      {kSetUsbFlagsPid, EditKind::kHex, FIELD(usbFlagsPid), 0, 0, 4, 4, false},
      {kSetTimeout, EditKind::kDec, FIELD(commandTimeoutSec), 0, UINT32_MAX, 10, 0, false},
      {kSetCopyPath, EditKind::kText, TEXT(copySourcePath), 0, 0, 0, 0, true},
      {kSetVerifyPath, EditKind::kText, TEXT(verifySourcePath), 0, 0, 0, 0, true},
      {kSetVolumeLabel, EditKind::kText, TEXT(volumeLabel), 0, 0, 0, 0, false},
      {kSetH2Cap, EditKind::kDec, FIELD(h2CapacityMb), 0, UINT32_MAX, 10, 0, false},
      {kSetImagePath, EditKind::kText, TEXT(writeImagePath), 0, 0, 0, 0, true},
      {kSetCapTotalMin, EditKind::kDouble, FIELD(capTotalMin), 0, 0, 0, 0, false},
      {kSetCapTotalMax, EditKind::kDouble, FIELD(capTotalMax), 0, 0, 0, 0, false},
      {kSetCapUsed, EditKind::kDouble, FIELD(capUsed), 0, 0, 0, 0, false},
      {kSetNewVid, EditKind::kHex, FIELD(newVid), 0, 0, 4, 4, false},
      {kSetNewPid, EditKind::kHex, FIELD(newPid), 0, 0, 4, 4, false},
      {kSetScsiVendor, EditKind::kText, TEXT(scsiVendor), 0, 0, 0, 0, false},
      {kSetScsiProduct, EditKind::kText, TEXT(scsiProduct), 0, 0, 0, 0, false},
      {kSetUsbVendor, EditKind::kText, TEXT(usbVendor), 0, 0, 0, 0, false},
      {kSetUsbProduct, EditKind::kText, TEXT(usbProduct), 0, 0, 0, 0, false},
      {kSetBcdText, EditKind::kBcd, FIELD(bcdText), 0, 0, 0, 0, false},
      {kSetSnListPath, EditKind::kText, TEXT(snListPath), 0, 0, 0, 0, true},
      {kSetFwText, EditKind::kText, TEXT(fwVersion), 0, 0, 0, 0, false},
      {kSetAuthCode, EditKind::kText, TEXT(authorizationCode), 0, 0, 0, 0, false},
      {kSetPrivateDisk, EditKind::kDec, FIELD(privateDiskMb), 0, UINT32_MAX, 10, 0, false},
      // Eight digits, as the default shows: a fresh record and a saved one look the same.
      {kSetInitData, EditKind::kHex, FIELD(h5InitData), 0, 0, 8, 8, false},
      {kSetDataLength, EditKind::kDec, FIELD(h5DataLengthSectors), 1, 65536, 5, 0, false},
      {kSetH5Length, EditKind::kHex, FIELD(h5Length), 0, 0, 8, 1, false},
      {kSetH5Cap, EditKind::kDec, FIELD(h5CapMb), 0, UINT32_MAX, 10, 0, false},
      {kSetRetryAcParam, EditKind::kHex, FIELD(retryAcParam), 0, 0, 8, 4, false},
      {kSetRetryErrorIndex, EditKind::kDec, FIELD(retryErrorFileIndex), 0, 9999, 4, 0, false},
      {kSetRetryAssignReg, EditKind::kText, TEXT(retryAssignReg), 0, 0, 0, 0, false},
      {kSetRetryStartSector, EditKind::kDecText, FIELD(retryStartSector), 0, UINT32_MAX, 10, 0, false},
      {kSetDataBits, EditKind::kDec, LINK(dataBits), 0, 255, 3, 0, false},
      {kSetServerIp, EditKind::kIp, LINKTEXT(serverIp), 0, 0, 0, 0, false},
      {kSetTcpPort, EditKind::kDec, LINK(tcpPort), 0, 65535, 5, 0, false},
      {kSetInitTimeout, EditKind::kDec, LINK(initTimeoutSec), 0, UINT32_MAX, 10, 0, false},
      {kSetScriptFile, EditKind::kScript, LINKTEXT(scriptFile), 0, 0, 0, 0, false},
  };
  return bindings;
}

// A tick box either drives a test item, which can also stand in the order list, or a plain 32-bit
// flag elsewhere in the record. For an item row the offset is left at 0 and not used.
struct FlagBinding {
  int id;
  int item;            // itemEnabled entry, or -1
  std::size_t offset;  // u32 flag when item is -1
};

const std::vector<FlagBinding>& FlagBindings() {
  static const std::vector<FlagBinding> bindings = {
      {kSetRegister, -1, offsetof(SettingsRecord, registerUsbFlags)},
      {kSetStopIfFail, -1, offsetof(SettingsRecord, stopIfFail)},
      {kSetUiShowId, -1, offsetof(SettingsRecord, uiShowId)},
      {kSetFormat, kItemFormat, 0},
      {kSetCopyFiles, kItemCopyFiles, 0},
      {kSetVerifyFiles, kItemVerifyFiles, 0},
      {kSetDeleteFiles, kItemDeleteFiles, 0},
      {kSetSetVolume, kItemSetVolume, 0},
      {kSetH2, kItemH2Test, 0},
      {kSetH2FormatAfter, -1, offsetof(SettingsRecord, h2FormatAfter)},
      {kSetWriteImage, kItemWriteImage, 0},
      {kSetImageVerify, -1, offsetof(SettingsRecord, writeImageVerify)},
      {kSetCheckCapacity, kItemCheckCapacity, 0},
      {kSetVidPid, kItemVidPid, 0},
      {kSetWp, kItemWriteProtect, 0},
      {kSetWriteProtect, -1, offsetof(SettingsRecord, writeProtect)},
      {kSetScsi, kItemScsiStrings, 0},
      {kSetUsb, kItemUsbStrings, 0},
      {kSetBcd, kItemBcd, 0},
      {kSetSnForTxt, kItemSerialNumber, 0},
      {kSetSnFromFile, -1, offsetof(SettingsRecord, snFromFile)},
      {kSetLed, kItemLedFreq, 0},
      {kSetFwVer, kItemFwVersion, 0},
      {kSetPartition, kItemDiskPartition, 0},
      {kSetBastion, kItemBastionDisk, 0},
      {kSetCpMachine, kItemCopyMachine, 0},
      {kSetVerifyOnly, -1, offsetof(SettingsRecord, h5VerifyOnly)},
      {kSetTestRetry, kItemTestRetry, 0},
      {kSetFromScript, -1, offsetof(SettingsRecord, link) + offsetof(MachineLinkBlock, fromScript)},
  };
  return bindings;
}

// Used for combos and radio groups alike: the stored number is the position of the choice. The
// entries count must agree with the list ComboEntries returns for the same id, or valid choices
// would load as no selection.
struct IndexBinding {
  int id;
  std::size_t offset, size;
  int entries;  // 0: matched by text (COM port, baud rate)
  int none;     // value stored for no selection, or -1 to keep the field
};

const std::vector<IndexBinding>& ComboBindings() {
  static const std::vector<IndexBinding> bindings = {
      {kSetFatFormat, FIELD(fatFormat), 4, -1},
      {kSetSysVer, FIELD(sysVer), 2, -1},
      {kSetCapTotalUnit, FIELD(capTotalUnit), 3, -1},
      {kSetCapUsedUnit, FIELD(capUsedUnit), 3, -1},
      {kSetLedFreq, FIELD(ledFreqIndex), 7, -1},
      {kSetComPort, LINKTEXT(comPortName), 0, -1},
      {kSetBaud, LINK(baudRate), 0, -1},
      {kSetParity, LINK(parity), 5, 255},
      {kSetStopBits, LINK(stopBits), 3, 255},
  };
  return bindings;
}

const std::vector<IndexBinding>& RadioBindings() {
  static const std::vector<IndexBinding> bindings = {
      {kSetCapMb, FIELD(capUnitGb), 2, -1},
      {kSetModifyMode, FIELD(runMode), 2, -1},
      {kSetCmdStand, FIELD(cmdType), 2, -1},
  };
  return bindings;
}

#undef FIELD
#undef LINK
#undef TEXT
#undef LINKTEXT

// Null for an id that has no row, which RuleFor turns into an empty rule.
const EditBinding* EditBindingFor(int id) {
  for (const auto& b : EditBindings()) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

uint8_t* Bytes(SettingsRecord& r) { return reinterpret_cast<uint8_t*>(&r); }
const uint8_t* Bytes(const SettingsRecord& r) { return reinterpret_cast<const uint8_t*>(&r); }

// Starting from zero lets a field of 1, 2 or 4 bytes fill just the low end of v: the bytes 34 12
// come out as 0x1234. The size must not exceed 8.
uint64_t GetUnsigned(const SettingsRecord& r, std::size_t offset, std::size_t size) {
  uint64_t v = 0;
  std::memcpy(&v, Bytes(r) + offset, size);  // little-endian host
  return v;
}

// Copies the low bytes of v and drops the rest without notice, so the range has to be checked
// before: 0x12345 put into a 2-byte field would be stored as 0x2345.
void PutUnsigned(SettingsRecord& r, std::size_t offset, std::size_t size, uint64_t v) {
  std::memcpy(Bytes(r) + offset, &v, size);
}

double GetDouble(const SettingsRecord& r, std::size_t offset) {
  double v;
  std::memcpy(&v, Bytes(r) + offset, sizeof v);
  return v;
}

// The pointer carries no length, so callers pass the row's capacity along with it.
const char16_t* TextField(const SettingsRecord& r, std::size_t offset) {
  return reinterpret_cast<const char16_t*>(Bytes(r) + offset);
}
char16_t* TextField(SettingsRecord& r, std::size_t offset) {
  return reinterpret_cast<char16_t*>(Bytes(r) + offset);
}

constexpr char16_t kHexChars[] = u"0123456789ABCDEFabcdef";
constexpr char16_t kDigits[] = u"0123456789";
constexpr char16_t kDigitsAndPoint[] = u"0123456789.";
constexpr char16_t kDefaultInitData[] = u"047ECE11";
constexpr char16_t kDefaultBcd[] = u"2.00";
constexpr char16_t kDefaultFwVersion[] = u"1.0.3.36";

const char16_t* const kBaudRates[] = {u"110",   u"300",   u"600",    u"1200",   u"2400",
                                      u"4800",  u"9600",  u"14400",  u"19200",  u"38400",
                                      u"57600", u"115200", u"128000", u"256000"};

bool ValidIpv4(std::u16string_view text) {
  int parts = 0, digits = 0, value = 0;
  // The loop runs one step past the last character so that the end of the text closes the fourth
  // part just as a dot closes the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u'.') {
      if (digits == 0 || value > 255) return false;
      ++parts;
      digits = value = 0;
      continue;
    }
    // The limit of three digits also bounds value to 999, so a long run of digits cannot overflow
    // it.
    if (text[i] < u'0' || text[i] > u'9' || ++digits > 3) return false;
    value = value * 10 + (text[i] - u'0');
  }
  return parts == 4;
}

// The focus is the id of the control to go to, or 0 when the refusal belongs to no control.
Refusal Message(uint32_t id, int focus, std::vector<std::string> args = {}) {
  return Refusal{DialogText(id, args), "", MessageIcon::kInformation, focus};
}

// The extension of the file-name part, lower-cased; empty when it has none.
std::u16string ListExtensionOf(std::u16string_view path) {
  // Only the part after the last slash is searched, so a dot in a folder name does not count:
  // "/a.b/list" has no extension, while "/a.b/LIST.TXT" gives "txt".
  const std::size_t slash = path.rfind(u'/');
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  return Utf8ToUtf16(ToLowerAscii(Utf16ToUtf8(name.substr(dot + 1))));
}

}  // namespace

// Keeps a script name to a single path component, since it is meant to be looked up inside the
// script folder. The ".." test looks anywhere in the name, so "a..b" is refused as well.
bool IsPlainScriptName(std::u16string_view name) {
  return !name.empty() && name.find(u'/') == std::u16string_view::npos &&
         name.find(u'\\') == std::u16string_view::npos &&
         name.find(u"..") == std::u16string_view::npos && name.find(u'\0') == std::u16string_view::npos;
}

// The values read from the controls, for the checks and the store.
struct SettingDialogModel::Parsed {
  // Keyed by control id. Validate and Store read both maps with at(), which throws on a missing
  // id, so only a ReadAll that ended without a refusal leaves a set they can use.
  std::map<int, uint64_t> numbers;   // kHex, kDec, kDecText
  std::map<int, double> doubles;
};

// Keeps a pointer to the caller's record, which therefore has to outlive the model. Load can run
// at once because env_, whose port list it searches, is set by then.
SettingDialogModel::SettingDialogModel(SettingsRecord& editing, Environment env)
    : record_(&editing), env_(std::move(env)) {
  Load();
}

// ---- Members ----

bool SettingDialogModel::Check(int id) const {
  // An id that was never set reads as unticked.
  auto it = checks_.find(id);
  return it != checks_.end() && it->second;
}
// Changes the tick alone. For a test item ItemClicked has to follow, or the order list no longer
// agrees with the box.
void SettingDialogModel::SetCheck(int id, bool on) { checks_[id] = on; }

// The reference points into the map, or to a shared empty string for an unknown id. It does not
// survive the next Load, which clears the map.
const std::u16string& SettingDialogModel::Text(int id) const {
  static const std::u16string empty;
  auto it = texts_.find(id);
  return it == texts_.end() ? empty : it->second;
}
void SettingDialogModel::SetText(int id, std::u16string text) { texts_[id] = std::move(text); }

// -1 stands both for an unknown id and for a control with nothing selected.
int SettingDialogModel::Index(int id) const {
  auto it = indexes_.find(id);
  return it == indexes_.end() ? -1 : it->second;
}
void SettingDialogModel::SetIndex(int id, int index) { indexes_[id] = index; }

// Built once from the binding table, so a new row there shows up here without further work;
// EditIds and ComboIds do the same.
const std::vector<int>& SettingDialogModel::CheckIds() {
  static const std::vector<int> ids = [] {
    std::vector<int> v;
    for (const auto& b : FlagBindings()) v.push_back(b.id);
    return v;
  }();
  return ids;
}
const std::vector<int>& SettingDialogModel::EditIds() {
  static const std::vector<int> ids = [] {
    std::vector<int> v;
    for (const auto& b : EditBindings()) v.push_back(b.id);
    return v;
  }();
  return ids;
}
const std::vector<int>& SettingDialogModel::ComboIds() {
  static const std::vector<int> ids = [] {
    std::vector<int> v;
    for (const auto& b : ComboBindings()) v.push_back(b.id);
    return v;
  }();
  return ids;
}
const std::vector<int>& SettingDialogModel::RadioGroupIds() {
  // Written out by hand, unlike the lists above, so a new row in RadioBindings has to be added
  // here too.
  static const std::vector<int> ids = {kSetCapMb, kSetModifyMode, kSetCmdStand};
  return ids;
}

// -1 covers both a plain flag and an unknown id; ItemClicked relies on that to ignore boxes that
// are not test items.
int SettingDialogModel::ItemOfCheck(int checkId) {
  for (const auto& b : FlagBindings()) {
    if (b.id == checkId) return b.item;
  }
  return -1;
}
// Expects a real item number. Plain flag rows all carry -1, so passing -1 would return the first
// of them instead of 0.
int SettingDialogModel::CheckOfItem(int item) {
  for (const auto& b : FlagBindings()) {
    if (b.item == item) return b.id;
  }
  return 0;
}

// Limits for typing only; ReadAll still checks the finished text. Controls with a special
// character set or mask are listed by id, and the rest follow from their table row.
EditRule SettingDialogModel::RuleFor(int editId) {
  const EditBinding* b = EditBindingFor(editId);
  if (!b) return {};
  switch (editId) {
    case kSetUsbFlagsVid: case kSetUsbFlagsPid: case kSetNewVid: case kSetNewPid:
      return {4, kHexChars, false, true, u"____"};
    case kSetInitData: case kSetH5Length: case kSetRetryAcParam:
      return {8, kHexChars, false, true};
    case kSetCapTotalMin: case kSetCapTotalMax: case kSetCapUsed:
      return {24, kDigitsAndPoint};
    case kSetBcdText:
      return {4, kDigitsAndPoint, false, true, u"_.__"};
    case kSetFwText:
      return {19, kDigitsAndPoint};
    case kSetAuthCode:
      return {15, {}, true};
    case kSetRetryAssignReg:
      return {16, u"0123456789abcdefABCDEF,"};
    case kSetServerIp:
      return {15, kDigitsAndPoint};
    default:
      break;
  }
  // The digit count alone does not enforce the range: the TCP port takes five digits, so 99999 can
  // be typed and is only measured against 65535 in ReadAll.
  if (b->kind == EditKind::kDec || b->kind == EditKind::kDecText) return {b->digits, kDigits};
  // One code unit is kept back for the terminating zero, so a field of 32 units allows 31
  // characters.
  return {static_cast<int>(b->size) - 1, {}};
}

// The order of the entries is part of the file format, because Store writes the position as the
// value: "WIN7" is stored as 1. Reordering a list would change the meaning of saved settings. The
// port and baud lists are exceptions, as those are matched by text.
std::vector<std::u16string> SettingDialogModel::ComboEntries(int comboId) const {
  switch (comboId) {
    case kSetFatFormat: return {u"FAT(Auto)", u"FAT32", u"ExFAT", u"NTFS"};
    case kSetSysVer: return {u"WIN XP", u"WIN7"};
    case kSetCapTotalUnit: return {u"GB", u"MB", u"KB"};
    case kSetCapUsedUnit: return {u"MB", u"KB", u"Byte"};
    case kSetLedFreq:
      return {u"1 -- 0.8 Hz", u"2 -- 1.5 Hz", u"3 -- 3 Hz", u"4 -- 6 Hz",
              u"5 -- 12 Hz",  u"6 -- 24 Hz",  u"7 -- Led Off"};
    case kSetComPort: return env_.comPorts;
    case kSetBaud: return {std::begin(kBaudRates), std::end(kBaudRates)};
    case kSetParity: return {u"NOPARITY", u"ODDPARITY", u"EVENPARITY", u"MARKPARITY", u"SPACEPARITY"};
    case kSetStopBits: return {u"ONESTOPBIT", u"ONE5STOPBITS", u"TWOSTOPBITS"};
    default: return {};
  }
}

// ---- RecordToControls ----

void SettingDialogModel::Load() {
  const SettingsRecord& r = *record_;
  // Load also runs after a file was saved or loaded, so everything from the earlier round is
  // dropped first, including the selected row of the order list.
  checks_.clear();
  texts_.clear();
  indexes_.clear();
  order_.clear();
  selection_ = -1;
  for (const auto& b : FlagBindings()) {
    checks_[b.id] = b.item >= 0 ? r.itemEnabled[b.item] != 0 : GetUnsigned(r, b.offset, 4) != 0;
  }
  for (const auto& b : EditBindings()) {
    std::u16string text;
    switch (b.kind) {
      case EditKind::kText: case EditKind::kIp: case EditKind::kScript:
        text = ReadFixedText(TextField(r, b.offset), b.size);
        break;
      case EditKind::kBcd:
        text = Utf8ToUtf16(BcdText(r));
        break;
      case EditKind::kHex:
        text = HexText(static_cast<uint32_t>(GetUnsigned(r, b.offset, b.size)), b.showDigits);
        break;
      case EditKind::kDec: case EditKind::kDecText:
        text = DecimalText(GetUnsigned(r, b.offset, b.size));
        break;
      case EditKind::kDouble:
        text = DoubleText(GetDouble(r, b.offset));
        break;
    }
    texts_[b.id] = std::move(text);
  }
  // These defaults stand in for empty fields and go into the snapshot like any other text. Store
  // compares with the record and not with the snapshot here, so an OK without any edit writes the
  // default into the record.
  if (r.h5InitData == 0) texts_[kSetInitData] = kDefaultInitData;
  if (texts_[kSetBcdText].empty()) texts_[kSetBcdText] = kDefaultBcd;
  if (texts_[kSetFwText].empty()) texts_[kSetFwText] = kDefaultFwVersion;
  // The extension and the font have no control of their own, so they are carried in separate
  // members until Store.
  listExt_ = FieldText(r.snListExt);
  font_ = r.listFont;

  for (const auto& b : ComboBindings()) {
    int index = -1;
    const uint64_t v = b.entries ? GetUnsigned(r, b.offset, b.size) : 0;
    if (b.id == kSetComPort) {
      const std::u16string name = ReadFixedText(TextField(r, b.offset), b.size);
      auto it = std::find(env_.comPorts.begin(), env_.comPorts.end(), name);
      // A stored port that this machine does not offer leaves the combo unselected. The name is
      // not lost, since Store skips a combo whose index has not changed.
      if (!name.empty() && it != env_.comPorts.end()) index = static_cast<int>(it - env_.comPorts.begin());
    } else if (b.id == kSetBaud) {
      // The rate is compared as text with the table: 9600 becomes "9600" and selects index 6. A
      // rate outside the table stays at -1 and, like an absent port, is kept by Store.
      const std::u16string rate = DecimalText(GetUnsigned(r, b.offset, b.size));
      for (std::size_t i = 0; i < std::size(kBaudRates); ++i) {
        if (rate == kBaudRates[i]) index = static_cast<int>(i);
      }
    } else if (v < static_cast<uint64_t>(b.entries)) {
      // Only positions inside the list are taken over. A parity of 255 is not below 5, so it shows
      // as no selection, which is the same value Store writes for a cleared parity.
      index = static_cast<int>(v);
    }
    indexes_[b.id] = index;
  }
  for (const auto& b : RadioBindings()) {
    const uint64_t v = GetUnsigned(r, b.offset, b.size);
    indexes_[b.id] = v < static_cast<uint64_t>(b.entries) ? static_cast<int>(v) : -1;
  }

  // What the list shows is what runs: valid ids once each, and every listed item ticked.
  for (uint32_t entry : r.testOrder) {
    // An entry holds the item number in its low 16 bits plus an enabled flag. Entries without the
    // flag are skipped rather than ending the scan, so gaps in the stored order close up.
    if (!(entry & kTestOrderEnabled)) continue;
    const uint16_t item = static_cast<uint16_t>(entry & 0xFFFF);
    // The range test has to come before the tick below, and the duplicate test keeps each item to
    // one row, which Store depends on when it fills its fixed array.
    if (item >= kTestItemCount || std::find(order_.begin(), order_.end(), item) != order_.end()) continue;
    order_.push_back(item);
    checks_[CheckOfItem(item)] = true;
  }
  // The snapshot is taken after the defaults were filled in, so that a default on show does not
  // count as an edit.
  shownTexts_ = texts_;
  shownIndexes_ = indexes_;
  // A record in mode 1 may still hold items that mode does not run, so they are unticked and taken
  // off the list here, as if the user had just chosen the mode.
  if (r.runMode == 1) SetRunMode(1);
}

// ---- Enable rules ----

bool SettingDialogModel::Enabled(int id) const {
  // Worked out afresh from the members at each call, so the form has to ask again after any
  // change. A mode of -1, nothing selected, counts as modify.
  const bool verify = Index(kSetModifyMode) == 1;
  const bool modify = !verify;
  // Taken from the record and not from a control; LoadFromFile therefore puts the session's value
  // back after reading a file.
  const bool factory = record_->factoryDriver != 0;
  switch (id) {
    case kSetUsbFlagsVid: case kSetUsbFlagsPid: return Check(kSetRegister);
    case kSetFormat: case kSetCopyFiles: case kSetDeleteFiles: case kSetBastion: return modify;
    // Looks at the tick alone. That is enough in verify mode too, because SetRunMode clears
    // kSetFormat there.
    case kSetFatFormat: case kSetSysVer: return Check(kSetFormat);
    case kSetCopyPath: case kSetCopyBrowse: return Check(kSetCopyFiles);
    case kSetVerifyPath: case kSetVerifyBrowse: return Check(kSetVerifyFiles);
    case kSetVolumeLabel: return Check(kSetSetVolume);
    case kSetH2Cap: case kSetH2FormatAfter: return Check(kSetH2);
    case kSetImagePath: case kSetImageBrowse: case kSetImageVerify: return Check(kSetWriteImage);
    case kSetCapTotalMin: case kSetCapTotalMax: case kSetCapTotalUnit: case kSetCapUsed:
    case kSetCapUsedUnit:
      return Check(kSetCheckCapacity);
    case kSetNewVid: case kSetNewPid: return Check(kSetVidPid);
    case kSetWriteProtect: return Check(kSetWp);
    case kSetScsiVendor: case kSetScsiProduct: return Check(kSetScsi);
    case kSetUsbVendor: case kSetUsbProduct: return Check(kSetUsb);
    case kSetBcdText: return Check(kSetBcd);
    case kSetSnDetail: case kSetSnListPath: case kSetSnListBrowse: return Check(kSetSnForTxt);
    // Needs both conditions because changing the mode does not clear kSetSnForTxt.
    case kSetSnFromFile: return Check(kSetSnForTxt) && modify;
    case kSetLedFreq: return Check(kSetLed);
    case kSetFwVer: return verify;
    case kSetFwText: return verify && Check(kSetFwVer);
    case kSetPartitionDetail: return Check(kSetPartition);
    case kSetAuthCode: case kSetPrivateDisk: return Check(kSetBastion);
    case kSetInitData: case kSetDataLength: case kSetVerifyOnly: return Check(kSetCpMachine);
    case kSetCmdStand: case kSetCmdPrivate: case kSetCmdTypeLabel: case kSetTestRetry:
    case kSetRetryAcParam: case kSetRetryErrorIndex: case kSetRetryAssignReg:
    case kSetRetryStartSector:
      return factory;
    case kSetUp: return UpEnabled();
    case kSetDown: return DownEnabled();
    default: return true;
  }
}

// ---- Order list ----

std::u16string SettingDialogModel::ItemCaption(uint16_t item) {
  // Captions sit in the string table in item order starting at 2010, so item 3 reads string 2013.
  return Utf8ToUtf16(LoadResString(2010u + item));
}

// An index outside the list, -1 included, clears the selection, so selection_ is either -1 or a
// valid row.
void SettingDialogModel::Select(int index) {
  selection_ = index >= 0 && index < static_cast<int>(order_.size()) ? index : -1;
}

// New items go to the end; an item already listed keeps its place.
void SettingDialogModel::AddItem(uint16_t item) {
  if (std::find(order_.begin(), order_.end(), item) == order_.end()) order_.push_back(item);
}

void SettingDialogModel::RemoveItem(uint16_t item) {
  auto it = std::find(order_.begin(), order_.end(), item);
  if (it == order_.end()) return;
  const int removed = static_cast<int>(it - order_.begin());
  order_.erase(it);
  // The selection stays on the same item and not on the same row: with row 3 selected, removing
  // row 1 moves it to 2. If the selected item itself goes, nothing is selected.
  if (selection_ == removed) {
    selection_ = -1;
  } else if (selection_ > removed) {
    --selection_;
  }
}

void SettingDialogModel::ItemClicked(int checkId) {
  const int item = ItemOfCheck(checkId);
  if (item < 0) return;
  // Reads the tick as it is now, so SetCheck must have been called with the new state first.
  if (Check(checkId)) {
    AddItem(static_cast<uint16_t>(item));
  } else {
    RemoveItem(static_cast<uint16_t>(item));
  }
}

// The selection moves along with the item, so repeated calls carry one item further up. The test
// for less than 1 covers both the first row and no selection.
void SettingDialogModel::MoveUp() {
  if (selection_ < 1) return;
  std::swap(order_[static_cast<std::size_t>(selection_)], order_[static_cast<std::size_t>(selection_ - 1)]);
  --selection_;
}

void SettingDialogModel::MoveDown() {
  if (!DownEnabled()) return;
  std::swap(order_[static_cast<std::size_t>(selection_)], order_[static_cast<std::size_t>(selection_ + 1)]);
  ++selection_;
}

bool SettingDialogModel::UpEnabled() const { return selection_ >= 1; }
bool SettingDialogModel::DownEnabled() const {
  // The size is cast to int so that the comparison is signed. With three rows, row 2 gives 3 < 3
  // and cannot move down.
  return selection_ >= 0 && selection_ + 1 < static_cast<int>(order_.size());
}

// ---- Mode ----

void SettingDialogModel::SetRunMode(int mode) {
  // Each mode drops the items that do not belong to it, from the ticks and from the order list
  // together. Switching back does not restore them, and the record keeps its old values until
  // Store.
  indexes_[kSetModifyMode] = mode;
  if (mode == 1) {
    for (int id : {kSetFormat, kSetCopyFiles, kSetDeleteFiles}) {
      checks_[id] = false;
      RemoveItem(static_cast<uint16_t>(ItemOfCheck(id)));
    }
  } else {
    // Every mode other than 1 comes here. Afterwards Enabled greys out kSetFwVer, while
    // kSetCheckCapacity stays available and can be ticked again.
    for (int id : {kSetFwVer, kSetCheckCapacity}) {
      checks_[id] = false;
      RemoveItem(static_cast<uint16_t>(ItemOfCheck(id)));
    }
  }
}

// ---- Browse results ----

std::optional<Refusal> SettingDialogModel::SetChosenPath(int editId, const std::string& path) {
  const std::u16string text = Utf8ToUtf16(path);
  // The check comes before the assignment, so a refused choice leaves the earlier path in place.
  if (auto refusal = CheckFits(text, kPathChars, editId, true)) return refusal;
  texts_[editId] = text;
  return std::nullopt;
}


std::optional<Refusal> SettingDialogModel::SetChosenListFile(const std::string& path) {
  const std::u16string text = Utf8ToUtf16(path);
  // Both checks run before either member changes, so the path and its extension are replaced
  // together or not at all.
  if (auto refusal = CheckFits(text, kPathChars, kSetSnListPath, true)) return refusal;
  const std::u16string ext = ListExtensionOf(text);
  if (ext.size() > std::size(record_->snListExt) - 1) return Message(kStrListExtension, kSetSnListPath);
  texts_[kSetSnListPath] = text;
  listExt_ = ext;
  return std::nullopt;
}

std::optional<Refusal> SettingDialogModel::SetChosenScript(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path chosen(path);
  // Trailing slashes are cut so that the comparison below does not depend on how the folder was
  // written; a lone "/" is left as it is.
  std::string folderText = env_.scriptFolder;
  while (folderText.size() > 1 && folderText.back() == '/') folderText.pop_back();
  // Resolving links and dot parts on both sides lets two spellings of the same folder compare
  // equal, even if the last part of the path does not exist.
  const fs::path folder = fs::weakly_canonical(fs::path(folderText), ec);
  const fs::path parent = fs::weakly_canonical(chosen.parent_path(), ec);
  const std::u16string name = Utf8ToUtf16(chosen.filename().string());
  // The folders must be equal, so a script in a subfolder is refused as well. That is needed
  // because only the bare file name is stored, and the subfolder would be lost.
  if (ec || parent != folder) return Message(kStrScriptOutside, kSetScriptFile, {env_.scriptFolder});
  if (!IsPlainScriptName(name)) return Message(kStrScriptName, kSetScriptFile, {env_.scriptFolder});
  if (auto refusal = CheckFits(name, kPathChars, kSetScriptFile, true)) return refusal;
  texts_[kSetScriptFile] = name;
  return std::nullopt;
}

std::u16string SettingDialogModel::FontCaption(double dpiY) const {
  // A font height given as character height is negative, so the minus sign makes the size
  // positive, and the added 0.5 turns the cut below into rounding. At 96 dpi a height of -13 gives
  // 0.5 + 9.75 = 10.25, shown as 10.
  const double points = 0.5 - static_cast<double>(font_.lfHeight) * 72.0 / (dpiY > 0 ? dpiY : 96.0);
  const long size = static_cast<long>(points);  // the integer part
  return ReadFixedText(font_.lfFaceName, std::size(font_.lfFaceName)) + u"(" +
         Utf8ToUtf16(std::to_string(size)) + u")";
}

// ---- Reading, checking, storing ----

std::optional<Refusal> SettingDialogModel::ReadAll(Parsed& parsed) const {
  // Stops at the first refusal and leaves parsed half filled. Nothing is written to the record
  // here, so Validate can run it freely.
  for (const auto& b : EditBindings()) {
    const std::u16string& text = Text(b.id);
    const bool edited = text != shownTexts_.at(b.id);
    switch (b.kind) {
      case EditKind::kText:
        if (auto refusal = CheckFits(text, b.size, b.id, b.path)) return refusal;
        break;
      case EditKind::kBcd:
        if (auto refusal = CheckFits(text, sizeof record_->bcdText, b.id, false)) return refusal;
        break;
      case EditKind::kIp:
        // An empty address is allowed and stored as empty; only a typed one has to be complete.
        if (!text.empty() && !ValidIpv4(text)) return Message(kStrIpAddress, b.id);
        break;
      case EditKind::kScript:
        // The name is checked here again because it can be typed as well as chosen through
        // SetChosenScript.
        if (!text.empty() && !IsPlainScriptName(text)) {
          return Message(kStrScriptName, b.id, {env_.scriptFolder});
        }
        if (auto refusal = CheckFits(text, b.size, b.id, true)) return refusal;
        break;
      case EditKind::kHex: {
        uint32_t v = 0;
        if (auto refusal = ReadHex(text, b.digits, b.id, &v)) return refusal;
        parsed.numbers[b.id] = v;
        break;
      }
      case EditKind::kDec: case EditKind::kDecText: {
        uint64_t v = 0;
        if (auto refusal = ReadDecimal(text, b.min, b.max, b.kind == EditKind::kDecText, b.id, &v)) {
          return refusal;
        }
        parsed.numbers[b.id] = v;
        break;
      }
      case EditKind::kDouble: {
        // An unedited text keeps the record's exact value (15 digits need not give it back).
        double v = GetDouble(*record_, b.offset);
        if (edited) {
          if (auto refusal = ReadDouble(text, b.id, &v)) return refusal;
        }
        parsed.doubles[b.id] = v;
        break;
      }
    }
  }
  const int com = Index(kSetComPort);
  // Only a changed port is measured, since Store leaves an unchanged one alone.
  if (com != shownIndexes_.at(kSetComPort) && com >= 0 && com < static_cast<int>(env_.comPorts.size())) {
    if (auto refusal = CheckFits(env_.comPorts[static_cast<std::size_t>(com)],
                                 std::size(record_->link.comPortName), kSetComPort, false)) {
      return refusal;
    }
  }
  // Covers a path typed by hand, which never went through SetChosenListFile. An unchanged path is
  // let through with the extension the record already has.
  if (Text(kSetSnListPath) != shownTexts_.at(kSetSnListPath) &&
      ListExtensionOf(Text(kSetSnListPath)).size() > std::size(record_->snListExt) - 1) {
    return Message(kStrListExtension, kSetSnListPath);
  }
  return std::nullopt;
}

std::optional<Refusal> SettingDialogModel::Validate() const {
  Parsed parsed;
  // Must come first: it checks each field by itself and fills the maps that the rules below read
  // with at().
  if (auto refusal = ReadAll(parsed)) return refusal;
  const uint64_t timeout = parsed.numbers.at(kSetTimeout);
  // Both ends are allowed: 5 and 6000 pass, 4 and 6001 do not.
  if (timeout < 5 || timeout > 6000) return Refusal{"Timeout is invalid!", "", MessageIcon::kInformation, kSetTimeout};
  if (Check(kSetCopyFiles) && Text(kSetCopyPath).empty()) {
    return Refusal{"Please spec copy path!", "", MessageIcon::kInformation, kSetCopyPath};
  }
  if (Check(kSetVerifyFiles) && Text(kSetVerifyPath).empty()) {
    return Refusal{"Please spec verify path!", "", MessageIcon::kInformation, kSetVerifyPath};
  }
  // The zero test applies only when the item is ticked. The focus goes to the VID box even if only
  // the PID is zero.
  if (Check(kSetVidPid) && (parsed.numbers.at(kSetNewVid) == 0 || parsed.numbers.at(kSetNewPid) == 0)) {
    return Refusal{"Vid/Pid is Invalid!", "", MessageIcon::kInformation, kSetNewVid};
  }
  // Checked whether or not the capacity item is ticked. Equal bounds pass, and the two share one
  // unit combo, so the plain numbers can be compared.
  if (parsed.doubles.at(kSetCapTotalMax) < parsed.doubles.at(kSetCapTotalMin)) {
    return Refusal{"Capacity is Invalid!", "", MessageIcon::kInformation, kSetCapTotalMax};
  }
  return std::nullopt;
}

void SettingDialogModel::Store(const Parsed& parsed) {
  // There is no way to refuse from here on, so parsed must come from a ReadAll that succeeded.
  // Fields are written only where they differ, which keeps untouched data as it was loaded.
  SettingsRecord& r = *record_;
  for (const auto& b : FlagBindings()) {
    const bool on = Check(b.id);
    uint32_t& field = b.item >= 0 ? r.itemEnabled[b.item]
                                  : *reinterpret_cast<uint32_t*>(Bytes(r) + b.offset);
    // Compares the meaning and not the number: a flag stored as 5 stays 5 while its box is ticked,
    // and becomes 0 only when it is cleared.
    if ((field != 0) != on) field = on ? 1 : 0;
  }
  for (const auto& b : EditBindings()) {
    const std::u16string& text = Text(b.id);
    switch (b.kind) {
      case EditKind::kText: case EditKind::kIp: case EditKind::kScript:
        if (ReadFixedText(TextField(r, b.offset), b.size) != text) {
          SetFieldText(TextField(r, b.offset), b.size, text);
        }
        break;
      case EditKind::kBcd:
        if (Utf8ToUtf16(BcdText(r)) != text) {
          // This field holds single bytes, unlike the other texts. It is zeroed first and filled
          // to one byte short of its size, so it always ends in a zero.
          const std::string ansi = Utf16ToAnsi(text);
          std::memset(r.bcdText, 0, sizeof r.bcdText);
          std::memcpy(r.bcdText, ansi.data(), std::min(ansi.size(), sizeof r.bcdText - 1));
        }
        break;
      case EditKind::kHex: case EditKind::kDec: case EditKind::kDecText: {
        const uint64_t v = parsed.numbers.at(b.id);
        if (GetUnsigned(r, b.offset, b.size) != v) PutUnsigned(r, b.offset, b.size, v);
        break;
      }
      case EditKind::kDouble: {
        const double v = parsed.doubles.at(b.id);
        // Two tests are needed. Equal bits catch a stored NaN, which would compare unequal to
        // itself, and equal values keep a stored -0.0 from being replaced by 0.0.
        if (std::memcmp(&v, Bytes(r) + b.offset, sizeof v) != 0 && GetDouble(r, b.offset) != v) {
          std::memcpy(Bytes(r) + b.offset, &v, sizeof v);
        }
        break;
      }
    }
  }
  // The list file's extension follows its path whenever the path was changed.
  if (Text(kSetSnListPath) != shownTexts_.at(kSetSnListPath)) listExt_ = ListExtensionOf(Text(kSetSnListPath));
  // By now listExt_ comes from Load, from SetChosenListFile or from the changed path just above.
  if (FieldText(r.snListExt) != listExt_) SetFieldText(r.snListExt, CutToField(listExt_, std::size(r.snListExt)));

  for (const auto& b : ComboBindings()) {
    const int index = Index(b.id);
    // This skip is what preserves a port missing on this machine, a rate outside the table or a
    // number beyond the list; all of them show as -1 and would otherwise be overwritten.
    if (index == shownIndexes_.at(b.id)) continue;
    if (b.id == kSetComPort) {
      if (index >= 0 && index < static_cast<int>(env_.comPorts.size())) {
        SetFieldText(r.link.comPortName, CutToField(env_.comPorts[static_cast<std::size_t>(index)],
                                                    std::size(r.link.comPortName)));
      }
    } else if (b.id == kSetBaud) {
      if (index >= 0 && index < static_cast<int>(std::size(kBaudRates))) {
        // The text comes from the constant table above, so the conversion cannot fail.
        r.link.baudRate = static_cast<uint32_t>(std::stoul(Utf16ToUtf8(kBaudRates[index])));
      }
    } else if (index >= 0) {
      PutUnsigned(r, b.offset, b.size, static_cast<uint64_t>(index));
    } else if (b.none >= 0) {
      // Reached when a selection was cleared. Only parity and stop bits have a value for that,
      // 255; the other combos keep what the record holds.
      PutUnsigned(r, b.offset, b.size, static_cast<uint64_t>(b.none));
    }
  }
  for (const auto& b : RadioBindings()) {
    const int index = Index(b.id);
    // Radio groups are compared with the record directly, so no snapshot is needed; a group with
    // no button chosen leaves the field alone.
    if (index >= 0 && static_cast<uint64_t>(index) != GetUnsigned(r, b.offset, b.size)) {
      PutUnsigned(r, b.offset, b.size, static_cast<uint64_t>(index));
    }
  }
  if (std::memcmp(&r.listFont, &font_, sizeof font_) != 0) r.listFont = font_;

  // Unused slots stay 0 and lack the enabled flag, which also tells them apart from item 0. An
  // order of 3, 0 becomes flag|3, flag|0 and then zeros. The array cannot overrun because order_
  // holds distinct items below kTestItemCount.
  uint32_t order[kTestItemCount] = {};
  for (std::size_t i = 0; i < order_.size(); ++i) order[i] = kTestOrderEnabled | order_[i];
  if (std::memcmp(order, r.testOrder, sizeof order) != 0) std::memcpy(r.testOrder, order, sizeof order);
}

std::optional<Refusal> SettingDialogModel::Ok() {
  if (auto refusal = Validate()) return refusal;
  Parsed parsed;
  // Validate keeps its parsed values to itself, so they are read again. The result can be ignored,
  // as the same members have just passed the same checks.
  ReadAll(parsed);
  Store(parsed);
  return std::nullopt;
}

std::optional<Refusal> SettingDialogModel::SaveToFile(const std::string& path) {
  if (auto refusal = Ok()) return refusal;
  std::string error;
  // Ok has already stored the controls, so if writing the file fails the record nevertheless holds
  // the new values.
  if (!SaveCfgFile(path, *record_, &error)) {
    return Refusal{SaveFailureText(error), "", MessageIcon::kError, 0};
  }
  // The members now match the record, which names the saved file.
  Load();
  return std::nullopt;
}

std::optional<Refusal> SettingDialogModel::LoadFromFile(const std::string& path, bool* loaded) {
  *loaded = false;
  // Saved before the load, which replaces the whole record.
  const uint32_t factoryDriver = record_->factoryDriver;
  switch (LoadCfgFile(path, *record_)) {
    case CfgLoadStatus::kLoaded:
      break;
    case CfgLoadStatus::kUnreadable:
      // No refusal here, so the caller has to look at *loaded to tell this case from success.
      return std::nullopt;
    case CfgLoadStatus::kVersionTooLow:
      return Refusal{kConfigVersionTooLowText, kConfigVersionTooLowCaption, MessageIcon::kInformation, 0};
    case CfgLoadStatus::kPathTooLong:
      // The figure shown is the longest path that fits, one less than the field because of the
      // terminating zero.
      return Message(kStrPathTooLong, 0, {std::to_string(kPathChars - 1)});
  }
  // The Factory Driver box of this session decides the expert controls, not the file's.
  record_->factoryDriver = factoryDriver;
  *loaded = true;
  // Nothing here sets this back, so one successful load marks the record as replaced for the rest
  // of the model's life. The Load that follows discards whatever was in the controls.
  replacedByLoad_ = true;
  Load();
  return std::nullopt;
}

}  // namespace kestrum
