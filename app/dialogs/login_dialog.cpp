/*
 * Hands the texts of the password edits to LoginDialogModel, which decides whether the dialog
 * stays open, accepts or closes. The OK, Cancel and change handlers each call one model method,
 * then ApplyView copies the model's mode to the widgets. The mode lives in the model alone, so a
 * new handler that changes it has to call ApplyView too.
 */
#include "app/dialogs/login_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QVBoxLayout>

namespace kestrum {

// The model keeps a pointer to editing and the dialog one to services, so both must outlive the
// dialog.
CLoginDialog::CLoginDialog(SettingsRecord& editing, DialogServices& services, QWidget* parent)
    : QDialog(parent), model_(editing), services_(&services) {
  setWindowTitle(ResText(1320000));
  auto* grid = new QGridLayout;
  auto makeEdit = [this](int id) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::number(id));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMinimumWidth(200);
    return edit;
  };
  password_ = makeEdit(kLoginPassword);
  newPassword_ = makeEdit(kLoginNewPassword);
  confirm_ = makeEdit(kLoginConfirm);
  newLabel_ = new QLabel(ResText(1321034), this);
  newLabel_->setObjectName(QString::number(kLoginNewLabel));
  confirmLabel_ = new QLabel(ResText(1321035), this);
  confirmLabel_->setObjectName(QString::number(kLoginConfirmLabel));
  grid->addWidget(new QLabel(ResText(1329001), this), 0, 0);
  grid->addWidget(password_, 0, 1);
  grid->addWidget(newLabel_, 1, 0);
  grid->addWidget(newPassword_, 1, 1);
  grid->addWidget(confirmLabel_, 2, 0);
  grid->addWidget(confirm_, 2, 1);

  editPass_ = new QPushButton(ResText(1321009), this);
  editPass_->setObjectName(QString::number(kLoginEditPass));
  // Without this, Enter in an edit could press this button instead of OK.
  editPass_->setAutoDefault(false);
  const OkCancelRow okCancel = MakeOkCancelRow(this);
  auto* buttons = okCancel.row;
  auto* ok = okCancel.ok;
  auto* cancel = okCancel.cancel;
  buttons->insertWidget(0, editPass_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  // The window follows the layout's size hint, so it grows and shrinks as ApplyView shows and
  // hides the two change rows.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(editPass_, &QPushButton::clicked, this, &CLoginDialog::OnEditPass);
  connect(ok, &QPushButton::clicked, this, &CLoginDialog::OnOk);
  connect(cancel, &QPushButton::clicked, this, &CLoginDialog::reject);
  ApplyView();
}

void CLoginDialog::ApplyView() {
  const bool change = model_.ChangeFieldsVisible();
  newPassword_->setVisible(change);
  confirm_->setVisible(change);
  newLabel_->setVisible(change);
  confirmLabel_->setVisible(change);
  editPass_->setEnabled(model_.EditPassEnabled());
}

void CLoginDialog::ClearEdits() {
  password_->clear();
  newPassword_->clear();
  confirm_->clear();
}

void CLoginDialog::OnEditPass() {
  model_.EditPass();
  ApplyView();
  password_->setFocus();
}

void CLoginDialog::OnOk() {
  const auto result = model_.Ok(ToU16(password_->text()), ToU16(newPassword_->text()),
                                ToU16(confirm_->text()));
  // The edits are emptied before the box opens, so after a refusal the user types the texts again.
  ClearEdits();
  ApplyView();
  if (result.message) ShowRefusal(this, *services_, *result.message);
  if (result.outcome == LoginDialogModel::Outcome::kAccepted) accept();
}

// Escape and the window's close button arrive here too, since QDialog routes both to this virtual
// method. In change mode the first call gives kStayOpen and returns to the plain login; the next
// gives kRejected and closes.
void CLoginDialog::reject() {
  const auto result = model_.Cancel();
  ApplyView();
  if (result.outcome == LoginDialogModel::Outcome::kRejected) {
    ClearEdits();
    QDialog::reject();
  }
}

bool RunLoginDialog(QWidget* parent, SettingsRecord& editing, DialogServices* services,
                    bool* passwordChanged) {
  CLoginDialog dialog(editing, services ? *services : StandardDialogServices(), parent);
  const bool ok = dialog.exec() == QDialog::Accepted;
  if (passwordChanged) *passwordChanged = dialog.PasswordChanged();
  return ok;
}

}  // namespace kestrum
