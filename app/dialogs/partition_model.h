// The partition layout dialog without widgets: the layout type, the three LUN groups (normal,
// security, third) with their enable rules and captions, the rebalancing of the sizes to the
// total, the capacity answer of "Get Total Capa" and the checks at OK. Edits the editing copy of
// the record, and only at OK; fields the operator did not change keep their bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/dialogs/dialog_model.h"
#include "settings/record.h"

namespace kestrum {

enum PartitionControl : int {
  kPartType = 1087,
  kPartTotal = 1133,
  kPartGetTotal = 1137,
  kPartGroupNormal = 1112,
  kPartGroupSecurity = 1113,
  kPartGroupThird = 1114,
  kPartPassword = 1016,
};

// The controls of one LUN group; 0 where the group has none.
struct LunControls {
  int capacity, label, writeProtect, formatRadio, imageRadio, fileSystem, mbr, imagePath,
      imageBrowse, verifyImage, copy, copyFolder, folderBrowse, verifyCopy;
};
inline constexpr std::array<LunControls, 3> kLunControls = {{
    {1088, 1094, 1076, 1098, 1100, 1099, 1115, 1101, 1118, 1149, 1106, 1109, 1011, 1129},
    {1089, 1095, 1077, 0, 0, 0, 0, 0, 0, 0, 1107, 1110, 1012, 0},
    {1090, 1096, 1078, 1102, 1104, 1116, 1117, 1105, 1010, 1151, 1108, 1111, 1013, 1153},
}};

inline constexpr int kPartitionTypes = 7;
inline constexpr int kLabelChars = 32;  // the field, terminator included

enum PartitionStringId : uint32_t {
  kStrPartitionCaption = 1440000,
  kStrCdRom = 1440001,           // "CD_ROM"
  kStrSaveSettingFail = 1440002, // "Save setting fail, please check setting!"
  kStrNoDrive = 1440003,         // "No drive attached"
  kStrPleaseFolder = 1440004,
  kStrAsking = 1440005,          // the busy text while the capacity query runs
  kStrNormalDisk = 3060,
  kStrTypeBase = 2070,           // 2070 to 2076
};

// One group's fields as the dialog edits them. fileSystem and mbr are combo indexes (-1: none).
struct LunForm {
  uint32_t capacity = 0;
  std::u16string label;
  std::u16string password;  // security disk only
  bool writeProtect = false;
  int contentMode = 0;      // 0 format, 1 image
  int fileSystem = 0;
  int mbr = 0;
  std::u16string imagePath;
  bool copy = false;
  std::u16string copyFolder;
  bool verifyImage = false;
  bool verifyCopy = false;
};

class PartitionDialogModel {
 public:
  // programFolder ends with "/"; ntfsAvailable says whether the file-system combos offer NTFS.
  PartitionDialogModel(SettingsRecord& editing, std::u16string programFolder, bool ntfsAvailable);

  int Type() const { return type_; }  // -1: none selected (a stored type out of range)
  uint32_t Total() const { return total_; }
  void SetTotal(uint32_t total) { total_ = total; }
  LunForm& Lun(int i) { return lun_[static_cast<std::size_t>(i)]; }
  const LunForm& Lun(int i) const { return lun_[static_cast<std::size_t>(i)]; }
  int FileSystemCount() const { return ntfs_ ? 4 : 3; }

  // A type chosen in the combo: groups and caption by the type, Image for a CD-ROM, then the
  // sizes rebalanced as after a changed normal size.
  void SelectType(int type);
  // The sizes again adding up to the total after lun's size changed (0 normal, 1 security, 2 third).
  void Rebalance(int lun);
  // "Get Total Capa"'s answer: a total in MB, or negative for no drive (a refusal to show, the
  // old total kept). A total resets the type to 0.
  std::optional<Refusal> ApplyCapacityAnswer(int64_t answer);

  bool GroupEnabled(int group) const;  // kPartGroup*
  bool ThirdIsCdRom() const { return thirdCdRom_; }
  // Each control's own enabled state (its group's state comes on top), by control id.
  std::map<int, bool> EnableState() const;

  // OK's checks: the first failure, or nothing.
  std::optional<Refusal> Validate() const;
  // Writes the record (only fields that changed). Call after Validate().
  void Store();

 private:
  void ApplyTypeGroups();
  bool CdRomType() const { return type_ == 2 || type_ == 4 || type_ == 5; }

  SettingsRecord* record_;
  std::u16string loginFolder_;
  bool ntfs_;
  int type_ = -1;
  uint32_t total_ = 0;
  std::array<LunForm, 3> lun_;
  std::array<bool, 3> groups_{true, true, true};
  bool thirdCdRom_ = true;
};

// True when the file name of path ends in suffix (".img"), in any case.
bool HasSuffixNoCase(std::u16string_view path, std::u16string_view suffix);

}  // namespace kestrum
