// The serial-number rule dialog (Qt widgets over SnSettingModel), opened from the settings
// dialog's "Detail" beside "SNforTXT" on the editing copy.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <optional>
#include <string>

#include "app/dialogs/dialog_services.h"
#include "app/dialogs/sn_setting_model.h"

namespace kestrum {

class CSNSettingDlg : public QDialog {
  Q_OBJECT
 public:
  CSNSettingDlg(SettingsRecord& editing, std::optional<std::u16string> workersValue,
                DialogServices& services, QWidget* parent = nullptr);
  bool Changed() const { return model_.Changed(); }

 private:
  void OnCharsetChanged(int index);
  void OnOk();
  void ReadControls();

  SnSettingModel model_;
  DialogServices* services_;
  QComboBox* mode_;
  QComboBox* charset_;
  QLineEdit* header_;
  QLineEdit* value_;
};

// Runs the dialog on the editing copy; true when OK wrote any serial field (the settings flow
// then saves the operator's rule over the workers' progress). workersValue: the counter the
// workers last wrote back, if any (WorkerSettings::CommittedSerialProgress).
bool RunSnSettingDialog(QWidget* parent, SettingsRecord& editing,
                        std::optional<std::u16string> workersValue,
                        DialogServices* services = nullptr);

}  // namespace kestrum
