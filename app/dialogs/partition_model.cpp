/*
 * Loads the partition part of a settings record into three LunForm copies, lets the dialog change
 * those, and writes them back in one step. The constructor fills the forms; SelectType, Rebalance
 * and ApplyCapacityAnswer change type, total and sizes, while EnableState and Validate only read.
 * The small store helpers compare before they write, so a stored value the forms cannot express
 * survives until the operator picks something else. Store makes no checks of its own and relies on
 * Validate having passed.
 */
#include "app/dialogs/partition_model.h"

#include <algorithm>

#include "platform/text.h"
#include "settings/settings.h"

namespace kestrum {

namespace {

// Groups in use by type: normal, security, third.
constexpr bool kTypeGroups[kPartitionTypes][3] = {
    {true, false, false}, {true, true, false}, {true, false, true}, {true, true, true},
    {true, true, true},   {false, false, true}, {true, false, true},
};

// Compares decoded text, not raw bytes, so a field whose text is unchanged is not rewritten,
// whatever follows that text in the array.
template <std::size_t N>
void StoreText(char16_t (&field)[N], const std::u16string& text) {
  if (FieldText(field) != text) SetFieldText(field, text);
}

void StoreWord(uint32_t& field, uint32_t value) {
  if (field != value) field = value;
}

// A tick: a stored nonzero other than 1 stays as it is while the tick is on.
void StoreBool(uint32_t& field, bool value) {
  if ((field != 0) != value) field = value ? 1 : 0;
}

// Any stored value other than 1 counts as mode 0: a stored 7 stays 7 while the mode is 0 and is
// overwritten only when the mode becomes 1.
void StoreMode(uint32_t& field, int mode) {
  if ((field == 1 ? 1 : 0) != mode) field = static_cast<uint32_t>(mode);
}

// A combo index into the record: -1 (nothing chosen) keeps the stored value.
void StoreIndex(uint32_t& field, int index) {
  if (index >= 0) StoreWord(field, static_cast<uint32_t>(index));
}

// The comparison is unsigned, so a huge stored value cannot turn into a negative index. With a
// count of 3, a stored 2 gives 2 and a stored 3 gives -1, which StoreIndex later leaves untouched
// in the record.
int IndexOf(uint32_t stored, int count) {
  return stored < static_cast<uint32_t>(count) ? static_cast<int>(stored) : -1;
}

Refusal SaveFail() {
  return Refusal{DialogText(kStrSaveSettingFail), "", MessageIcon::kError, 0};
}

}  // namespace

// Looks only at the part after the last slash of either kind and folds only ASCII letters.
// "a/b.IMG" matches ".img"; "x.img/b" does not, because its name is just "b".
bool HasSuffixNoCase(std::u16string_view path, std::u16string_view suffix) {
  const std::size_t slash = path.find_last_of(u"/\\");
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  if (name.size() <= suffix.size()) return false;  // ".img" alone names no image
  const std::u16string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char16_t a = tail[i], b = suffix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// Keeps a pointer to the record, which must therefore outlive the model.
PartitionDialogModel::PartitionDialogModel(SettingsRecord& editing, std::u16string programFolder,
                                           bool ntfsAvailable)
    : record_(&editing), loginFolder_(std::move(programFolder) + u"Login/"), ntfs_(ntfsAvailable) {
  const SettingsRecord& r = editing;
  type_ = IndexOf(r.partitionType, kPartitionTypes);
  total_ = r.partTotalCapacityMb;
  for (int i : {0, 2}) {
    const LunSetting& s = r.lun[i];
    LunForm& f = lun_[static_cast<std::size_t>(i)];
    f.capacity = s.capacityMb;
    f.label = FieldText(s.volumeLabel);
    f.writeProtect = s.writeProtect != 0;
    f.contentMode = s.contentMode == 1 ? 1 : 0;
    // Without NTFS the list has three entries, so a stored 3 loads as -1. Validate then refuses a
    // format of a disk in use until a file system is chosen.
    f.fileSystem = IndexOf(s.fileSystem, FileSystemCount());
    f.mbr = IndexOf(s.mbrMode, 3);
    f.imagePath = FieldText(s.imagePath);
    f.copy = s.copyFiles != 0;
    f.copyFolder = FieldText(s.copyFolder);
    f.verifyImage = s.verifyImage != 0;
    f.verifyCopy = s.verifyCopiedFiles != 0;
  }
  LunForm& sec = lun_[1];
  sec.capacity = r.lun[1].capacityMb;
  sec.label = FieldText(r.lun[1].volumeLabel);
  sec.password = FieldText(r.lun[1].initialPassword);
  // The security disk is always write protected and filled from the station's login folder.
  sec.writeProtect = true;
  sec.copy = true;
  sec.copyFolder = loginFolder_;
  // Open in the state the stored type gives, without the rebalance or forcing Image.
  ApplyTypeGroups();
}

void PartitionDialogModel::ApplyTypeGroups() {
  if (type_ < 0) {
    groups_ = {true, true, true};
    thirdCdRom_ = true;
    return;
  }
  for (int g = 0; g < 3; ++g) groups_[static_cast<std::size_t>(g)] = kTypeGroups[type_][g];
  thirdCdRom_ = CdRomType();
}

// An index out of range is ignored and the old type stays, which keeps the lookup in kTypeGroups
// within its rows. The Image mode forced for a CD-ROM is not undone when another type is chosen
// later.
void PartitionDialogModel::SelectType(int type) {
  if (type < 0 || type >= kPartitionTypes) return;
  type_ = type;
  ApplyTypeGroups();
  if (CdRomType()) lun_[2].contentMode = 1;
  Rebalance(0);
}

// The changed size stays and another one takes up the rest. Type 3 with total 1000, third 200 and
// normal 300 gives security 500; if security then becomes 600, normal becomes 200. The sums are
// signed 64-bit because an unsigned subtraction would wrap: normal 900 there gives -100, stored as
// 0, which Validate refuses.
void PartitionDialogModel::Rebalance(int lun) {
  const int64_t t = total_, n = lun_[0].capacity, s = lun_[1].capacity, c = lun_[2].capacity;
  const auto set = [](LunForm& f, int64_t v) { f.capacity = static_cast<uint32_t>(std::max<int64_t>(v, 0)); };
  const bool normalChanged = lun == 0;
  switch (type_) {
    case 1:
      normalChanged ? set(lun_[1], t - n) : set(lun_[0], t - s);
      break;
    case 2:
    case 6:
      normalChanged ? set(lun_[2], t - n) : set(lun_[0], t - c);
      break;
    case 3:
    case 4:
      normalChanged ? set(lun_[1], t - c - n) : set(lun_[0], t - c - s);
      break;
    // Types 0 and 5 use a single group, so there is no second size to adjust; with no type chosen
    // the sizes also stay.
    default:
      break;
  }
}

std::optional<Refusal> PartitionDialogModel::ApplyCapacityAnswer(int64_t answer) {
  if (answer < 0 || answer > UINT32_MAX) {
    return Refusal{DialogText(kStrNoDrive), "", MessageIcon::kError, 0};
  }
  // The total must be set before SelectType, which rebalances against it.
  total_ = static_cast<uint32_t>(answer);
  SelectType(0);
  return std::nullopt;
}

// Relies on the three group ids being consecutive; any other id gives false.
bool PartitionDialogModel::GroupEnabled(int group) const {
  const int g = group - kPartGroupNormal;
  return g >= 0 && g < 3 && groups_[static_cast<std::size_t>(g)];
}

// Later steps overwrite earlier ones: first every control is on, then the fixed rules of the
// security disk and the CD-ROM switch some off, then the content rules follow the forms.
std::map<int, bool> PartitionDialogModel::EnableState() const {
  std::map<int, bool> on;
  for (const LunControls& c : kLunControls) {
    for (int id : {c.capacity, c.label, c.writeProtect, c.formatRadio, c.imageRadio, c.fileSystem, c.mbr,
                   c.imagePath, c.imageBrowse, c.verifyImage, c.copy, c.copyFolder, c.folderBrowse,
                   c.verifyCopy}) {
      if (id != 0) on[id] = true;
    }
  }
  on[kPartPassword] = true;
  const LunControls& sec = kLunControls[1];
  for (int id : {sec.writeProtect, sec.copy, sec.copyFolder, sec.folderBrowse}) on[id] = false;
  const LunControls& third = kLunControls[2];
  if (CdRomType()) {
    for (int id : {third.formatRadio, third.fileSystem, third.mbr, third.copy, third.copyFolder, third.folderBrowse})
      on[id] = false;
  }
  const auto contentRules = [&](int i) {
    const LunControls& c = kLunControls[static_cast<std::size_t>(i)];
    const LunForm& f = lun_[static_cast<std::size_t>(i)];
    const bool format = f.contentMode == 0, image = f.contentMode == 1;
    on[c.fileSystem] = format;
    on[c.mbr] = format;
    on[c.imagePath] = image;
    on[c.imageBrowse] = image;
    on[c.verifyImage] = image;
    on[c.copyFolder] = f.copy;
    on[c.folderBrowse] = f.copy;
    on[c.verifyCopy] = f.copy;
  };
  if (type_ != 5) contentRules(0);
  // The third disk follows its content mode only in types 3 and 6. Running these rules for a
  // CD-ROM type would switch the copy folder back on if copy was still ticked.
  if (type_ == 3 || type_ == 6) {
    contentRules(2);
    on[third.label] = true;
  } else {
    on[third.label] = false;
  }
  return on;
}

std::optional<Refusal> PartitionDialogModel::Validate() const {
  // The sizes first, as the controls are read.
  for (int i = 0; i < 3; ++i) {
    // Each size is compared on its own, and groups the type does not use are included.
    if (lun_[static_cast<std::size_t>(i)].capacity > total_) {
      return Refusal{DialogText(kStrEnterIntegerRange, {"0", std::to_string(total_)}), "",
                     MessageIcon::kInformation, kLunControls[static_cast<std::size_t>(i)].capacity};
    }
  }
  // Texts that would not fit their fields are refused, never cut.
  for (int i = 0; i < 3; ++i) {
    const LunForm& f = lun_[static_cast<std::size_t>(i)];
    const LunControls& c = kLunControls[static_cast<std::size_t>(i)];
    if (auto r = CheckFits(f.label, kLabelChars, c.label, false)) return r;
    // The security group has no image path control, so there is nothing to focus and nothing to
    // check.
    if (c.imagePath != 0) {
      if (auto r = CheckFits(f.imagePath, kPathChars, c.imagePath, true)) return r;
    }
    if (auto r = CheckFits(f.copyFolder, kPathChars, c.copyFolder, true)) return r;
  }
  if (auto r = CheckFits(lun_[1].password, kLabelChars, kPartPassword, false)) return r;

  if (type_ < 0) return SaveFail();
  const LunForm& n = lun_[0];
  const LunForm& s = lun_[1];
  const LunForm& c = lun_[2];
  // An image brings its own layout, so only format mode needs both combos chosen; -1 in either one
  // fails.
  const auto fsChosen = [](const LunForm& f) { return f.contentMode != 0 || (f.fileSystem >= 0 && f.mbr >= 0); };
  // Type 6 is two normal disks: it gets the checks of the types 2 and 3.
  if (type_ <= 4 || type_ == 6) {
    if (n.capacity == 0) return SaveFail();
    if (n.copy && n.copyFolder.empty()) return SaveFail();
    if (n.contentMode == 1 && n.imagePath.empty()) return SaveFail();
    if (!fsChosen(n)) return SaveFail();
  }
  if (type_ == 1 || type_ == 3 || type_ == 4) {
    if (s.capacity == 0) return SaveFail();
  }
  if (type_ >= 2) {
    if (c.capacity == 0) return SaveFail();
    if (CdRomType()) {
      // An empty path fails here too, since the name must be longer than the suffix.
      if (!HasSuffixNoCase(c.imagePath, u".iso")) return SaveFail();
    } else {
      if (c.copy && c.copyFolder.empty()) return SaveFail();
      if (c.contentMode == 1 && !HasSuffixNoCase(c.imagePath, u".img")) return SaveFail();
      if (!fsChosen(c)) return SaveFail();
    }
  }
  return std::nullopt;
}

// Writes all three disks whatever the type, so sizes and texts of unused groups are kept as well.
// For the security disk only the fields its group has are written.
void PartitionDialogModel::Store() {
  SettingsRecord& r = *record_;
  StoreIndex(r.partitionType, type_);
  StoreWord(r.partTotalCapacityMb, total_);
  for (int i : {0, 2}) {
    LunSetting& s = r.lun[i];
    const LunForm& f = lun_[static_cast<std::size_t>(i)];
    StoreWord(s.capacityMb, f.capacity);
    StoreMode(s.contentMode, f.contentMode);
    StoreBool(s.writeProtect, f.writeProtect);
    StoreText(s.volumeLabel, f.label);
    StoreIndex(s.fileSystem, f.fileSystem);
    StoreIndex(s.mbrMode, f.mbr);
    StoreText(s.imagePath, f.imagePath);
    StoreBool(s.copyFiles, f.copy);
    StoreText(s.copyFolder, f.copyFolder);
    StoreBool(s.verifyImage, f.verifyImage);
    StoreBool(s.verifyCopiedFiles, f.verifyCopy);
  }
  LunSetting& sec = r.lun[1];
  const LunForm& f = lun_[1];
  StoreWord(sec.capacityMb, f.capacity);
  StoreText(sec.volumeLabel, f.label);
  StoreBool(sec.writeProtect, true);
  StoreBool(sec.copyFiles, true);
  StoreText(sec.copyFolder, f.copyFolder);
  StoreText(sec.initialPassword, f.password);
}

}  // namespace kestrum
