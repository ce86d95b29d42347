// The bin table dialog (Qt widgets over BinDialogModel), opened from the settings dialog's
// "Setting" beside "Bin:" on the editing copy. Twenty rows are on screen at a time (ten lines of
// two); the scroll bar moves them two bins per step.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QWidget>
#include <array>

#include "app/dialogs/bin_model.h"
#include "app/dialogs/dialog_services.h"

namespace kestrum {

// A colour swatch: the colour, a black frame and a white one inside it; a click opens the chooser.
class CColorStatic : public QWidget {
  Q_OBJECT
 public:
  explicit CColorStatic(QWidget* parent = nullptr);
  uint32_t Color() const { return color_; }
  void SetColor(uint32_t color);
 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  uint32_t color_ = 0;
};

class CBinDialog : public QDialog {
  Q_OBJECT
 public:
  CBinDialog(SettingsRecord& editing, DialogServices& services, QWidget* parent = nullptr);
  int ScrollPosition() const { return position_; }
  // The row a visible slot shows.
  int RowOfSlot(int slot) const { return 2 * position_ + slot; }

 private:
  static constexpr int kSlots = 2 * kBinLinesShown;
  void ReadSlots();
  void ShowSlots();
  void OnScroll(int value);
  void OnSort();
  void OnOk();
  void OnSwatch(int slot);

  BinDialogModel model_;
  DialogServices* services_;
  int position_ = 0;
  QComboBox* colorMode_;
  QScrollBar* scroll_;
  std::array<QLabel*, kSlots> labels_{};
  std::array<QLineEdit*, kSlots> edits_{};
  std::array<CColorStatic*, kSlots> swatches_{};
};

bool RunBinDialog(QWidget* parent, SettingsRecord& editing, DialogServices* services = nullptr);

}  // namespace kestrum
