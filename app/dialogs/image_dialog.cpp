/*
 * Collects a drive, one of its LUNs, a sector range and a file path from the widgets and hands
 * them to the model, which decides whether they are acceptable. The caller adds devices, which
 * rebuilds the drive list; choosing a drive refills the LUN list; OK copies the controls into the
 * model, validates, and closes the dialog when nothing is refused.
 */
#include "app/dialogs/image_dialog.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/text.h"

namespace kestrum {

namespace {
// A control's caption has string id 1470000 plus its control id, so kImgDevice (1124) reads string
// 1471124.
QString Text(int id) { return ResText(1470000u + static_cast<uint32_t>(id)); }
}  // namespace

CImageDialog::CImageDialog(DialogServices* services, QWidget* parent)
    : QDialog(parent), services_(services ? services : &StandardDialogServices()) {
  setWindowTitle(ResText(kStrImageCaption));
  device_ = new QComboBox(this);
  device_->setObjectName(QString::number(kImgDevice));
  device_->setMinimumWidth(260);
  lun_ = new QComboBox(this);
  lun_->setObjectName(QString::number(kImgLun));
  auto* radios = new QButtonGroup(this);
  const int ids[] = {kImgWhole, kImgFindEnd, kImgCustom};
  for (int m = 0; m < 3; ++m) {
    modes_[m] = new QRadioButton(Text(ids[m]), this);
    modes_[m]->setObjectName(QString::number(ids[m]));
    // The button id is the model's rangeMode, so ids[] must keep the order whole disk, find the
    // end, custom.
    radios->addButton(modes_[m], m);
  }
  start_ = new QLineEdit(this);
  start_->setObjectName(QString::number(kImgStart));
  end_ = new QLineEdit(this);
  end_->setObjectName(QString::number(kImgEnd));
  for (QLineEdit* e : {start_, end_}) {
    SetAllowedChars(e, u"0123456789");
    // Ten digits hold the largest 32-bit sector, 4294967295, but also 9999999999, so Validate
    // still has to check the range.
    e->setMaxLength(10);
  }
  path_ = new QLineEdit(this);
  path_->setObjectName(QString::number(kImgPath));
  path_->setReadOnly(true);
  auto* browse = new QPushButton("...", this);
  browse->setObjectName(QString::number(kImgBrowse));
  browse->setAutoDefault(false);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(Text(kImgDevice), this), 0, 0);
  grid->addWidget(device_, 0, 1, 1, 3);
  grid->addWidget(lun_, 1, 1, 1, 3);
  for (int m = 0; m < 3; ++m) grid->addWidget(modes_[m], 2 + m, 1, 1, 3);
  grid->addWidget(new QLabel(Text(kImgStart), this), 5, 0);
  grid->addWidget(start_, 5, 1);
  grid->addWidget(new QLabel(Text(kImgEnd), this), 5, 2);
  grid->addWidget(end_, 5, 3);
  grid->addWidget(new QLabel(Text(kImgPath), this), 6, 0);
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(path_, 1);
  pathRow->addWidget(browse);
  grid->addLayout(pathRow, 6, 1, 1, 3);
  const OkCancelRow okCancel = MakeOkCancelRow(this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(okCancel.row);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  modes_[model_.rangeMode]->setChecked(true);
  start_->setText(ToQString(model_.startText));
  end_->setText(ToQString(model_.endText));

  connect(device_, &QComboBox::activated, this, &CImageDialog::OnDevice);
  connect(radios, &QButtonGroup::idClicked, this, [this] { ReadControls(); });
  connect(browse, &QPushButton::clicked, this, &CImageDialog::OnBrowse);
  connect(okCancel.ok, &QPushButton::clicked, this, &CImageDialog::OnOk);
  connect(okCancel.cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Rebuilds the list for each added device, which also drops a drive or LUN already chosen.
void CImageDialog::AddDevice(const QString& label, int port, const QString& lunText, const std::string& identity) {
  model_.AddDevice(port, ToU16(label), ToU16(lunText), identity);
  filled_ = false;
  FillDevices();
}

void CImageDialog::FillDevices() {
  if (filled_) return;
  filled_ = true;
  device_->clear();
  for (const auto& [label, port] : model_.DeviceEntries()) device_->addItem(ToQString(label), port);
  // A combo box selects its first item by itself when filled; -1 undoes that so the operator has
  // to choose. The activated signal comes from user action alone, so OnDevice does not run here
  // and the model and LUN list are reset by hand.
  device_->setCurrentIndex(-1);
  model_.SelectDevice(-1);
  lun_->clear();
}

void CImageDialog::showEvent(QShowEvent* event) {
  FillDevices();
  QDialog::showEvent(event);
}

// The drive is missing here because OnDevice has already stored it; the LUN list has no handler of
// its own, so its choice reaches the model through this call.
void CImageDialog::ReadControls() {
  for (int m = 0; m < 3; ++m) {
    if (modes_[m]->isChecked()) model_.rangeMode = m;
  }
  model_.startText = ToU16(start_->text());
  model_.endText = ToU16(end_->text());
  model_.SelectLun(lun_->currentIndex());
  model_.imagePath = ToU16(path_->text());
}

void CImageDialog::OnDevice(int index) {
  model_.SelectDevice(index);
  lun_->clear();
  int item = 0;
  for (const std::u16string& name : model_.LunEntries()) lun_->addItem(ToQString(name), item++);
  lun_->setCurrentIndex(-1);
}

void CImageDialog::OnBrowse() {
  ReadControls();
  const QString folder = QString::fromStdString(ChooserFolder(Utf16ToUtf8(model_.imagePath)));
  const QString path = services_->SaveFile(this, folder, "Image file (*.img)", "img");
  if (path.isEmpty()) return;
  model_.imagePath = ToU16(path);
  path_->setText(path);
}

void CImageDialog::OnOk() {
  ReadControls();
  if (auto refusal = model_.Validate(identityCheck_)) {
    ShowRefusal(this, *services_, *refusal);
    return;
  }
  accept();
}

}  // namespace kestrum
