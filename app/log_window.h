// The log window: one port's log text, modeless, owned by the main window and reused for every
// later log.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <cstdint>

namespace kestrum {

class LogWindow : public QDialog {
  Q_OBJECT
 public:
  explicit LogWindow(QWidget* parent = nullptr);
  // The text with the settings the H2 and copy-machine lines were written under.
  void SetLogText(const QString& text, bool factoryDriver, uint32_t h5InitData, uint32_t h5Length);
  QString Text() const { return edit_->toPlainText(); }

 private:
  QPlainTextEdit* edit_;
  bool factoryDriver_ = false;
  uint32_t h5InitData_ = 0;
  uint32_t h5Length_ = 0;
};

}  // namespace kestrum
