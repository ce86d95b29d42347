// The partition layout dialog (Qt widgets over PartitionDialogModel), opened from the settings
// dialog's "Detail" beside "Modify Disk Partion" on the editing copy. "Get Total Capa" asks the
// station for the attached drive's capacity without waiting on the window's thread: the answer
// comes back later (only while the dialog is open), with a busy note meanwhile.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <array>
#include <functional>
#include <optional>

#include "app/dialogs/dialog_services.h"
#include "app/dialogs/partition_model.h"

namespace kestrum {

// Asks for the total capacity in MB of the first attached drive; answer is called later on the
// window's thread with the total, or a negative value when no drive can tell. It may never be
// called (the station stopped).
using CapacityQuery = std::function<void(std::function<void(int64_t)> answer)>;

struct PartitionDialogOptions {
  DialogServices* services = nullptr;  // null: Qt's boxes and choosers
  std::u16string programFolder;        // empty: the station folder
  std::optional<bool> ntfsAvailable;   // unset: whether mkntfs is installed
  CapacityQuery queryCapacity;         // unset: "Get Total Capa" finds no drive
};

class CDiskPartionDlg : public QDialog {
  Q_OBJECT
 public:
  CDiskPartionDlg(SettingsRecord& editing, PartitionDialogOptions options, QWidget* parent = nullptr);
  const PartitionDialogModel& Model() const { return model_; }
  bool QueryRunning() const { return queryRunning_; }

 private:
  struct LunWidgets {
    QGroupBox* group = nullptr;
    QLineEdit* capacity = nullptr;
    QLineEdit* label = nullptr;
    QCheckBox* writeProtect = nullptr;
    QRadioButton* format = nullptr;
    QRadioButton* image = nullptr;
    QComboBox* fileSystem = nullptr;
    QComboBox* mbr = nullptr;
    QLineEdit* imagePath = nullptr;
    QPushButton* imageBrowse = nullptr;
    QCheckBox* verifyImage = nullptr;
    QCheckBox* copy = nullptr;
    QLineEdit* copyFolder = nullptr;
    QPushButton* folderBrowse = nullptr;
    QCheckBox* verifyCopy = nullptr;
  };
  void BuildGroup(int i, class QGridLayout* grid);
  bool ReadControls();
  void ShowMembers();
  void ApplyEnable();
  void OnType(int index);
  void OnCapacityEdited(int lun);
  void OnImageBrowse(int lun);
  void OnFolderBrowse(int lun);
  void OnGetTotal();
  void OnCapacityAnswer(int64_t answer);
  void OnOk();

  PartitionDialogModel model_;
  PartitionDialogOptions options_;
  DialogServices* services_;
  std::array<LunWidgets, 3> w_{};
  QComboBox* type_ = nullptr;
  QLineEdit* total_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* getTotal_ = nullptr;
  QLabel* busy_ = nullptr;
  bool queryRunning_ = false;
};

// Runs the dialog on the editing copy; true on OK.
bool RunPartitionDialog(QWidget* parent, SettingsRecord& editing, PartitionDialogOptions options = {});

}  // namespace kestrum
