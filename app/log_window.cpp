#include "app/log_window.h"

#include <QFontDatabase>
#include <QVBoxLayout>

namespace kestrum {

LogWindow::LogWindow(QWidget* parent) : QDialog(parent), edit_(new QPlainTextEdit(this)) {
  setWindowTitle("Log");
  setModal(false);
  edit_->setReadOnly(true);
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(edit_);
  resize(760, 520);
}

void LogWindow::SetLogText(const QString& text, bool factoryDriver, uint32_t h5InitData,
                           uint32_t h5Length) {
  factoryDriver_ = factoryDriver;
  h5InitData_ = h5InitData;
  h5Length_ = h5Length;
  QString plain = text;
  plain.replace("\r\n", "\n");
  edit_->setPlainText(plain);
}

}  // namespace kestrum
