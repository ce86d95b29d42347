// The image dialog (Qt widgets over ImageDialogModel): the Create Image button's choice of
// drive, LUN, sector range and file. The caller adds the devices before running it and reads the
// results after OK.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <functional>

#include "app/dialogs/dialog_services.h"
#include "app/dialogs/image_model.h"

namespace kestrum {

class CImageDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CImageDialog(DialogServices* services = nullptr, QWidget* parent = nullptr);
  // Before the dialog is shown: one call per present port, in ascending port order.
  void AddDevice(const QString& label, int port, const QString& lunText, const std::string& identity = {});
  // What a port holds when OK is pressed (empty: no drive); unset: not checked.
  void SetIdentityCheck(std::function<std::string(int port)> check) { identityCheck_ = std::move(check); }
  const ImageDialogModel& Model() const { return model_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FillDevices();
  void ReadControls();
  void OnDevice(int index);
  void OnBrowse();
  void OnOk();

  ImageDialogModel model_;
  DialogServices* services_;
  std::function<std::string(int)> identityCheck_;
  bool filled_ = false;
  QComboBox* device_;
  QComboBox* lun_;
  QRadioButton* modes_[3];
  QLineEdit* start_;
  QLineEdit* end_;
  QLineEdit* path_;
};

}  // namespace kestrum
