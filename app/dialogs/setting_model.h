// The settings dialog without widgets. It holds one transfer member per control (check states,
// texts as typed, combo and radio indexes), filled from the editing copy of the settings record
// and written back by Ok(); the test-order list; the enable rules; the browse results; Load
// Setting and Save Setting. The Qt dialog reads its controls into these members before every
// handler, calls the handler, then shows the members again.
//
// Nothing is cut or wrapped: a text longer than its field, a number outside its field and more
// than eight hexadecimal digits are refused with a message. Ok() writes a field only when its
// value differs from the record's (a double only when its text was edited), so OK without edits
// changes no byte but the normalisations: an InitData of 0 becomes 0x047ECE11, an empty BCD
// "2.00", an empty firmware version "1.0.3.36", the order list drops ids of 20 and more and
// repeated ids and every listed item is ticked, and verify mode clears Format, Copy files and
// Delete files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialog_model.h"
#include "settings/record.h"

namespace kestrum {

// Control ids of the settings dialog (the template's; kSetTestRetry has none there).
enum SettingControl : int {
  kSetCopyBrowse = 1009, kSetVerifyBrowse = 1010, kSetImageBrowse = 1011,
  kSetUp = 1014, kSetDown = 1015,
  kSetCapMb = 1017, kSetCapGb = 1018,  // radio group capUnitGb
  kSetUsbFlagsVid = 1019, kSetRegister = 1020, kSetUsbFlagsPid = 1021,
  kSetFormat = 1022, kSetFatFormat = 1023, kSetCopyFiles = 1024, kSetCopyPath = 1025,
  kSetVerifyFiles = 1026, kSetVerifyPath = 1027, kSetDeleteFiles = 1028, kSetSetVolume = 1029,
  kSetVolumeLabel = 1030, kSetH2 = 1031, kSetH2Cap = 1032, kSetOrderList = 1033,
  kSetNewVid = 1034, kSetNewPid = 1035, kSetStopIfFail = 1036, kSetImagePath = 1037,
  kSetVidPid = 1048, kSetWp = 1049, kSetWriteProtect = 1050, kSetScsi = 1052,
  kSetScsiVendor = 1053, kSetScsiProduct = 1054, kSetUsbVendor = 1056, kSetUsbProduct = 1057,
  kSetSnForTxt = 1058, kSetSnDetail = 1059, kSetLed = 1060, kSetLedFreq = 1061, kSetBcd = 1062,
  kSetBcdText = 1063, kSetUsb = 1064, kSetPartition = 1065, kSetPartitionDetail = 1066,
  kSetFwVer = 1067, kSetFwText = 1068, kSetFont = 1069, kSetSaveSetting = 1070,
  kSetLoadSetting = 1071, kSetCheckCapacity = 1072, kSetBinSetting = 1073, kSetCpMachine = 1076,
  kSetSysVer = 1078, kSetTimeout = 1079, kSetDataLength = 1082,
  kSetCmdStand = 1083, kSetCmdPrivate = 1084, kSetCmdTypeLabel = 1086,  // radio group cmdType
  kSetWriteImage = 1127, kSetUiShowId = 1129,
  kSetModifyMode = 1130, kSetVerifyMode = 1131,  // radio group runMode
  kSetCapTotalMin = 1133, kSetCapUsed = 1134, kSetCapTotalUnit = 1135, kSetCapUsedUnit = 1136,
  kSetCapTotalMax = 1137, kSetBastion = 1149, kSetImageVerify = 1150, kSetSnFromFile = 1154,
  kSetAuthCode = 1156, kSetPrivateDisk = 1157, kSetRetryAcParam = 1159,
  kSetComPort = 1160, kSetBaud = 1161, kSetDataBits = 1162, kSetParity = 1163, kSetStopBits = 1164,
  kSetServerIp = 1165, kSetTcpPort = 1166, kSetFromScript = 1167, kSetRetryAssignReg = 1168,
  kSetScriptFile = 1169, kSetScriptBrowse = 1170, kSetInitTimeout = 1171, kSetInitData = 1172,
  kSetVerifyOnly = 1173, kSetSnListPath = 1174, kSetSnListBrowse = 1175,
  kSetRetryErrorIndex = 1181, kSetRetryStartSector = 1182, kSetH2FormatAfter = 1191,
  kSetH5Length = 1196, kSetH5Cap = 1197, kSetTestRetry = 1198,
};

// What an edit accepts as it is typed into (the masked edits' character sets and lengths).
struct EditRule {
  int maxChars = 0;
  std::u16string allowed;  // empty: any character
  bool secret = false;     // shown masked, with a show toggle
  // Typed characters overwrite in place, as in a masked edit; a template marks its fixed
  // characters (anything but '_'), which typing steps over.
  bool inPlace = false;
  std::u16string layout = {};
};

// A name inside the script folder: not empty, no '/' or '\\', no "..".
bool IsPlainScriptName(std::u16string_view name);

class SettingDialogModel {
 public:
  struct Environment {
    std::vector<std::u16string> comPorts;  // serial ports found on this machine, in order
    std::string scriptFolder;              // the station's script folder, ending in '/'
  };

  SettingDialogModel(SettingsRecord& editing, Environment env);

  // ---- Transfer members ----
  bool Check(int id) const;
  void SetCheck(int id, bool on);
  const std::u16string& Text(int id) const;
  void SetText(int id, std::u16string text);
  // Combos and radio groups (keyed by the group's first radio); -1 none.
  int Index(int id) const;
  void SetIndex(int id, int index);

  static const std::vector<int>& CheckIds();
  static const std::vector<int>& EditIds();
  static const std::vector<int>& ComboIds();
  static const std::vector<int>& RadioGroupIds();  // first radio of each pair
  static int ItemOfCheck(int checkId);             // -1 when the box is no item's
  static int CheckOfItem(int item);
  static EditRule RuleFor(int editId);
  std::vector<std::u16string> ComboEntries(int comboId) const;

  // ---- Enable rules ----
  bool Enabled(int id) const;

  // ---- Test-order list ----
  const std::vector<uint16_t>& Order() const { return order_; }
  int Selection() const { return selection_; }
  void Select(int index);
  // After the box's new state was set with SetCheck.
  void ItemClicked(int checkId);
  void MoveUp();
  void MoveDown();
  bool UpEnabled() const;
  bool DownEnabled() const;
  static std::u16string ItemCaption(uint16_t item);

  // ---- Mode radios ----
  void SetRunMode(int mode);  // 0 Set Function, 1 Verify info

  // ---- Browse results (UTF-8 paths from the file dialogs) ----
  std::optional<Refusal> SetChosenPath(int editId, const std::string& path);
  std::optional<Refusal> SetChosenListFile(const std::string& path);
  std::optional<Refusal> SetChosenScript(const std::string& path);
  void SetFont(const LogFontW& font) { font_ = font; }
  const LogFontW& Font() const { return font_; }
  // "%s(%d)": the face name and its point size at the screen's vertical dots per inch.
  std::u16string FontCaption(double dpiY) const;
  std::string ScriptFolder() const { return env_.scriptFolder; }

  // ---- OK, Load Setting, Save Setting ----
  // OK's checks in order: a value that does not read, the time-out, the copy and verify paths,
  // the VID and PID, the capacity bounds.
  std::optional<Refusal> Validate() const;
  // Validate(), then the members into the record.
  std::optional<Refusal> Ok();
  // Validate(), the members into the record, then the record into the file, which it names.
  std::optional<Refusal> SaveToFile(const std::string& path);
  // Load Setting: a file accepted by the record's rules replaces the editing copy (keeping this
  // session's Factory Driver state) and the dialog is filled from it again; *loaded tells.
  std::optional<Refusal> LoadFromFile(const std::string& path, bool* loaded);
  bool ReplacedByLoad() const { return replacedByLoad_; }

  const std::u16string& ListExtension() const { return listExt_; }
  const SettingsRecord& Record() const { return *record_; }

 private:
  struct Parsed;
  void Load();
  std::optional<Refusal> ReadAll(Parsed& parsed) const;
  void Store(const Parsed& parsed);
  void RemoveItem(uint16_t item);
  void AddItem(uint16_t item);

  SettingsRecord* record_;
  Environment env_;
  std::map<int, bool> checks_;
  std::map<int, std::u16string> texts_, shownTexts_;
  std::map<int, int> indexes_, shownIndexes_;
  std::vector<uint16_t> order_;
  int selection_ = -1;
  LogFontW font_{};
  std::u16string listExt_;
  bool replacedByLoad_ = false;
};

}  // namespace kestrum
