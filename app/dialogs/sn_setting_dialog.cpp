/*
 * Shows the serial-number rule in four controls and leaves every decision about it to
 * SnSettingModel. The constructor fills the controls from the model, and edits then stay in the
 * widgets until ReadControls copies them back, which both handlers do before they call the model.
 * The record is written only inside the model's Ok(), so Cancel leaves it as it was.
 */
#include "app/dialogs/sn_setting_dialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrum {

CSNSettingDlg::CSNSettingDlg(SettingsRecord& editing, std::optional<std::u16string> workersValue,
                             DialogServices& services, QWidget* parent)
    : QDialog(parent), model_(editing, std::move(workersValue)), services_(&services) {
  setWindowTitle(ResText(1420000));
  mode_ = new QComboBox(this);
  mode_->setObjectName(QString::number(kSnMode));
  for (uint32_t id : {2060u, 2061u, 2062u}) mode_->addItem(ResText(id));
  charset_ = new QComboBox(this);
  charset_->setObjectName(QString::number(kSnCharset));
  for (uint32_t id : {2063u, 2064u, 2065u}) charset_->addItem(ResText(id));
  header_ = new QLineEdit(this);
  header_->setObjectName(QString::number(kSnHeader));
  value_ = new QLineEdit(this);
  value_->setObjectName(QString::number(kSnValue));
  header_->setMinimumWidth(320);

  // A stored mode or set outside 0 to 2 arrives as -1, which clears the combo; OK is then refused
  // until an entry is chosen.
  mode_->setCurrentIndex(model_.Mode());
  charset_->setCurrentIndex(model_.Charset());
  SetAllowedChars(header_, kSnAscChars);
  SetEditText(header_, ToQString(model_.Header()), kSnHeaderEditChars);
  // The stored value is shown whole; the set limits what is typed from now on.
  SetAllowedChars(value_, SnValueCharset(model_.Charset()));
  SetEditText(value_, ToQString(model_.Value()), kSnMaxChars);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(ResText(1429001), this), 0, 0);
  grid->addWidget(mode_, 0, 1);
  grid->addWidget(new QLabel(ResText(1429002), this), 1, 0);
  grid->addWidget(charset_, 1, 1);
  grid->addWidget(new QLabel(ResText(1429003), this), 2, 0);
  grid->addWidget(header_, 2, 1);
  grid->addWidget(new QLabel(ResText(1429004), this), 3, 0);
  grid->addWidget(value_, 3, 1);
  auto* note = new QLabel(ResText(1429005), this);

  const OkCancelRow okCancel = MakeOkCancelRow(this);
  auto* buttons = okCancel.row;
  auto* ok = okCancel.ok;
  auto* cancel = okCancel.cancel;
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(note);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // activated fires only for a user's choice, but also when the current entry is picked again, so
  // that too cuts the value to its set.
  connect(charset_, &QComboBox::activated, this, &CSNSettingDlg::OnCharsetChanged);
  connect(ok, &QPushButton::clicked, this, &CSNSettingDlg::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The character set is not read here: the model already holds it from its constructor or from
// SelectCharset.
void CSNSettingDlg::ReadControls() {
  model_.SetMode(mode_->currentIndex());
  model_.SetHeader(ToU16(header_->text()));
  model_.SetValue(ToU16(value_->text()));
}

// The typed value must reach the model first, because SelectCharset cuts the model's copy and the
// edit is refilled from it. Going to set 0, "12AB" becomes "12" and "AB12" becomes empty.
void CSNSettingDlg::OnCharsetChanged(int index) {
  ReadControls();
  model_.SelectCharset(index);
  SetAllowedChars(value_, SnValueCharset(index));
  SetEditText(value_, ToQString(model_.Value()), kSnMaxChars);
}

void CSNSettingDlg::OnOk() {
  ReadControls();
  if (auto refusal = model_.Ok()) {
    ShowRefusal(this, *services_, *refusal);
    return;
  }
  accept();
}

bool RunSnSettingDialog(QWidget* parent, SettingsRecord& editing,
                        std::optional<std::u16string> workersValue, DialogServices* services) {
  CSNSettingDlg dialog(editing, std::move(workersValue), services ? *services : StandardDialogServices(),
                       parent);
  // The exec() result is not needed: Cancel leaves Changed() false, as does an OK that wrote
  // nothing.
  dialog.exec();
  return dialog.Changed();
}

}  // namespace kestrum
