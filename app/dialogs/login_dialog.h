// The administrator login (Qt widgets over LoginDialogModel).
//
// For whoever wires the Setting flow: run it on the editing copy before the settings dialog:
//   SettingsRecord editing = main;
//   bool changed = false;
//   if (!RunLoginDialog(this, editing, nullptr, &changed)) return;   // wrong password or Cancel
//   if (changed) copy editing.adminPasswordHash into the main copy and save at the end.
// The typed passwords are never kept: the edits are cleared after every OK.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/dialogs/dialog_services.h"
#include "app/dialogs/login_model.h"

namespace kestrum {

class CLoginDialog : public QDialog {
  Q_OBJECT
 public:
  CLoginDialog(SettingsRecord& editing, DialogServices& services, QWidget* parent = nullptr);
  bool PasswordChanged() const { return model_.PasswordChanged(); }
  void reject() override;  // Cancel and Escape: leave change mode first

 private:
  void OnEditPass();
  void OnOk();
  void ApplyView();
  void ClearEdits();

  LoginDialogModel model_;
  DialogServices* services_;
  QLineEdit* password_;
  QLineEdit* newPassword_;
  QLineEdit* confirm_;
  QLabel* newLabel_;
  QLabel* confirmLabel_;
  QPushButton* editPass_;
};

// True when the password was right (with or without a change). services null: Qt's boxes.
bool RunLoginDialog(QWidget* parent, SettingsRecord& editing, DialogServices* services = nullptr,
                    bool* passwordChanged = nullptr);

}  // namespace kestrum
