/*
 * Edits a long table of bins through a fixed set of kSlots row widgets. The model holds the whole
 * table and the widgets show the part at position_, so ReadSlots must bring typed values back
 * before scrolling, sorting or checking, and ShowSlots must follow a change of position or order.
 * OnOk reads, validates, may ask about sorting, and calls Store last.
 */
#include "app/dialogs/bin_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrum {

CColorStatic::CColorStatic(QWidget* parent) : QWidget(parent) {
  setFixedSize(36, 20);
  setCursor(Qt::PointingHandCursor);
}

void CColorStatic::SetColor(uint32_t color) {
  color_ = color;
  update();
}

// An outline one pixel wide reaches one pixel past its rectangle's width and height, hence the
// extra -1 on the right and bottom. In a 36 by 20 widget the black frame covers columns 0 to 35
// and the white one, just inside it, 1 to 34.
void CColorStatic::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  p.fillRect(r, QColor(ColorRed(color_), ColorGreen(color_), ColorBlue(color_)));
  p.setPen(Qt::black);
  p.drawRect(r.adjusted(0, 0, -1, -1));
  p.setPen(Qt::white);
  p.drawRect(r.adjusted(1, 1, -2, -2));
}

void CColorStatic::mouseReleaseEvent(QMouseEvent* event) {
  // The release must also fall inside the swatch, so dragging off it cancels the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

CBinDialog::CBinDialog(SettingsRecord& editing, DialogServices& services, QWidget* parent)
    : QDialog(parent), model_(editing), services_(&services) {
  setWindowTitle(ResText(1430000));
  auto* frame = new QGroupBox(this);
  frame->setObjectName(QString::number(kBinFrame));
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(6);
  for (int s = 0; s < kSlots; ++s) {
    const int line = s / 2, column = (s % 2) * 5;
    labels_[s] = new QLabel(frame);
    labels_[s]->setMinimumWidth(labels_[s]->fontMetrics().horizontalAdvance("Bin80") + 4);
    edits_[s] = new QLineEdit(frame);
    // Wide enough for the largest 32-bit unsigned number.
    edits_[s]->setFixedWidth(edits_[s]->fontMetrics().horizontalAdvance("4294967295") + 12);
    SetAllowedChars(edits_[s], u"0123456789");
    auto* mb = new QLabel(ResText(1439003), frame);
    swatches_[s] = new CColorStatic(frame);
    grid->addWidget(labels_[s], line, column);
    grid->addWidget(edits_[s], line, column + 1);
    grid->addWidget(mb, line, column + 2);
    grid->addWidget(swatches_[s], line, column + 3);
    // Captures the slot, not the row; the row is looked up at the click, since scrolling changes
    // it.
    connect(swatches_[s], &CColorStatic::clicked, this, [this, s] { OnSwatch(s); });
  }
  grid->setColumnMinimumWidth(4, 18);  // between the two columns of rows
  scroll_ = new QScrollBar(Qt::Vertical, frame);
  scroll_->setObjectName(QString::number(kBinScroll));
  // The bar counts lines of two rows, not single rows.
  scroll_->setRange(0, kBinMaxScroll);
  scroll_->setPageStep(kBinLinesShown);
  scroll_->setSingleStep(1);
  auto* frameLayout = new QHBoxLayout(frame);
  frameLayout->addLayout(grid);
  frameLayout->addWidget(scroll_);

  auto* sort = new QPushButton(ResText(1431009), this);
  sort->setObjectName(QString::number(kBinSort));
  // Otherwise Enter in a field could press Sort.
  sort->setAutoDefault(false);
  colorMode_ = new QComboBox(this);
  colorMode_->setObjectName(QString::number(kBinColorMode));
  for (uint32_t id : {3050u, 3051u, 3052u}) colorMode_->addItem(ResText(id));
  colorMode_->setCurrentIndex(model_.ColorMode());
  const OkCancelRow okCancel = MakeOkCancelRow(this);
  auto* buttons = okCancel.row;
  auto* ok = okCancel.ok;
  auto* cancel = okCancel.cancel;
  buttons->insertWidget(0, sort);
  buttons->insertSpacing(1, 12);
  buttons->insertWidget(2, new QLabel(ResText(1439001), this));
  buttons->insertWidget(3, colorMode_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame);
  layout->addLayout(buttons);
  // Holds the dialog at the size its layout asks for, so it cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(scroll_, &QScrollBar::valueChanged, this, &CBinDialog::OnScroll);
  connect(sort, &QPushButton::clicked, this, &CBinDialog::OnSort);
  connect(ok, &QPushButton::clicked, this, &CBinDialog::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  ShowSlots();
}

// The rows written to follow from position_, so this must run while it still matches what is on
// screen.
void CBinDialog::ReadSlots() {
  for (int s = 0; s < kSlots; ++s) {
    model_.SetMinText(RowOfSlot(s), ToU16(edits_[s]->text()));
    model_.SetColor(RowOfSlot(s), swatches_[s]->Color());
  }
  model_.SetColorMode(colorMode_->currentIndex());
}

void CBinDialog::ShowSlots() {
  for (int s = 0; s < kSlots; ++s) {
    const int row = RowOfSlot(s);
    labels_[s]->setText(QString("Bin%1").arg(row + 1));
    // The name follows the row, not the slot, and is the same number a refusal's focus carries for
    // that row. It therefore changes with each scroll.
    edits_[s]->setObjectName(QString::number(kBinEditBase + row));
    SetEditText(edits_[s], ToQString(model_.Row(row).minText), kBinEditDigits);
    swatches_[s]->setObjectName(QString("swatch%1").arg(row));
    swatches_[s]->SetColor(model_.Row(row).color);
  }
}

void CBinDialog::OnScroll(int value) {
  const int position = BinDialogModel::ClampScroll(value);
  if (position == position_) return;
  // The order is essential: typed values are saved under the old position before it moves, or they
  // would land in other rows.
  ReadSlots();
  position_ = position;
  ShowSlots();
}

void CBinDialog::OnSwatch(int slot) {
  // With no colour chosen, nothing changes; otherwise the swatch and the model are updated
  // together.
  if (auto color = services_->ChooseColor(this, swatches_[slot]->Color())) {
    swatches_[slot]->SetColor(*color);
    model_.SetColor(RowOfSlot(slot), *color);
  }
}

void CBinDialog::OnSort() {
  ReadSlots();
  // On a refusal the slots are not redrawn, so the fields keep what was typed.
  if (auto refusal = model_.Sort()) {
    ShowRefusal(this, *services_, *refusal);
    return;
  }
  ShowSlots();
}

void CBinDialog::OnOk() {
  ReadSlots();
  if (auto refusal = model_.Validate()) {
    // A bad row may be scrolled away: bring it into view first.
    if (refusal->focus >= kBinEditBase) {
      const int row = refusal->focus - kBinEditBase;
      if (row < 2 * position_ || row >= 2 * position_ + kSlots) scroll_->setValue(row / 2);
    }
    ShowRefusal(this, *services_, *refusal);
    return;
  }
  if (model_.NeedsSortQuestion()) {
    switch (services_->Ask(this, model_.SortQuestion())) {
      case Answer::kCancel:
        return;  // back to the table, nothing stored
      case Answer::kYes:
        model_.Sort();
        ShowSlots();
        break;
      // The table is stored in the order it has now.
      case Answer::kNo:
        break;
    }
  }
  // Reached only after validation and the sort question, so a refusal or Cancel leaves before
  // anything is stored.
  model_.Store();
  accept();
}

// A null services pointer selects the standard ones. True means the dialog was accepted, which
// happens after Store.
bool RunBinDialog(QWidget* parent, SettingsRecord& editing, DialogServices* services) {
  CBinDialog dialog(editing, services ? *services : StandardDialogServices(), parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace kestrum
