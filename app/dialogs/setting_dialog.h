// The settings dialog (Qt widgets over SettingDialogModel). Every control carries its id as its
// object name ("1022"), so tests and the focus of a refusal find it.
//
// For whoever wires the Setting flow (after a successful RunLoginDialog on the editing copy):
//   bool serialEdited = false;
//   if (RunSettingDialog(this, editing, options, &serialEdited)) {
//     main = editing;   // then save with serialEdited ? SerialMerge::kOperatorEdit
//   }                   //                              : SerialMerge::kKeepWorkers
// The child dialogs (bin table, serial-number rule, partition layout) write the editing copy
// themselves at their OK; Load Setting replaces it whole; Save Setting writes a .cfg file that
// stays even when the dialog is then cancelled.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialog_services.h"
#include "app/dialogs/setting_model.h"

namespace kestrum {

struct SettingDialogOptions {
  DialogServices* services = nullptr;  // null: Qt's boxes and choosers
  // The serial ports offered; unset: those of this machine (ListSerialPorts).
  std::optional<std::vector<std::u16string>> comPorts;
  std::string scriptFolder;  // empty: GetAppFolder() + "script/"
  // The partition layout dialog; unset: its button says the dialog is not available.
  std::function<void(QWidget*, SettingsRecord&)> runPartitionDialog;
  // The counter the workers last wrote back (for the serial-number dialog); unset: taken from
  // WorkerSettings when that dialog opens.
  std::function<std::optional<std::u16string>()> workersSerialValue;
};

class CSettingDialog : public QDialog {
  Q_OBJECT
 public:
  CSettingDialog(SettingsRecord& editing, SettingDialogOptions options, QWidget* parent = nullptr);
  // True when the serial-number dialog changed the rule or Load Setting replaced the record.
  bool SerialFieldsEdited() const { return serialEdited_ || model_.ReplacedByLoad(); }
  const SettingDialogModel& Model() const { return model_; }
  // The whole form, for screenshots (the dialog itself shows half of it and scrolls).
  QWidget* Content() const { return content_; }

 private:
  // Builders: each control gets its id as object name and its string-table text.
  QCheckBox* Check(int id);
  QLineEdit* Edit(int id, int minWidth = 0);
  QComboBox* Combo(int id);
  QPushButton* Button(int id, uint32_t textId = 0);
  QLabel* Label(uint32_t textId, int buddy = 0);
  QWidget* Row(std::initializer_list<QWidget*> widgets, bool stretch = true);
  QRadioButton* Radio(int id, int group);
  QWidget* BuildItems();
  QWidget* BuildGeneral();
  QWidget* BuildOrder();
  QWidget* BuildLink();

  void ReadControls();
  void ShowMembers();
  void ApplyEnable();
  void Show(const std::optional<Refusal>& refusal);

  void OnCheck(int id);
  void OnMode(int mode);
  void OnBrowseFolder(int editId);
  void OnBrowseImage();
  void OnBrowseList();
  void OnBrowseScript();
  void OnFont();
  void OnBin();
  void OnSnDetail();
  void OnPartition();
  void OnLoad();
  void OnSave();
  void OnOk();

  SettingsRecord* record_;
  SettingDialogOptions options_;
  DialogServices* services_;
  SettingDialogModel model_;
  bool serialEdited_ = false;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QListWidget* order_ = nullptr;
  QPushButton* font_ = nullptr;
  std::map<int, QCheckBox*> checks_;
  std::map<int, QLineEdit*> edits_;
  std::map<int, QComboBox*> combos_;
  std::map<int, std::pair<QRadioButton*, QRadioButton*>> radios_;
  std::map<int, QWidget*> others_;            // buttons and labels with an id of their own
  std::vector<std::pair<QLabel*, int>> buddies_;  // labels that follow their control
};

// Runs the dialog on the editing copy; true on OK (the caller then copies it over the main copy).
bool RunSettingDialog(QWidget* parent, SettingsRecord& editing,
                      const SettingDialogOptions& options = {}, bool* serialFieldsEdited = nullptr);

}  // namespace kestrum
