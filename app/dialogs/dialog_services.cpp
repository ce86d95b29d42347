/*
 * Puts Qt's message boxes and choosers behind the DialogServices interface and supplies the
 * helpers that build and fill the dialogs' widgets. A handler's Refusal goes through ShowRefusal
 * to Message, then the focus moves to the control it names. Colours and fonts are converted
 * between the record's form and Qt's on the way in and out, and a cancelled chooser gives an empty
 * result. For edits, SetAllowedChars installs the validator that the key filter from TypeInPlace
 * consults before it overwrites a character.
 */
#include "app/dialogs/dialog_services.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QFontDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <algorithm>

#include "platform/app_env.h"
#include "platform/text.h"

namespace kestrum {

namespace {

// The sizes and dates of a file list in the window's language: Qt's file model writes them in the
// system's, which a language switch does not change.
class WindowLocaleFiles : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  // Columns 1 and 3 of the file model are the size and the modification date; everything else
  // passes through unchanged. The index belongs to this proxy, so it is mapped to the source
  // before the file model is asked about it.
  QVariant data(const QModelIndex& index, int role) const override {
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files || (index.column() != 1 && index.column() != 3))
      return QIdentityProxyModel::data(index, role);
    const QFileInfo info = files->fileInfo(mapToSource(index));
    if (index.column() == 3) return QLocale().toString(info.lastModified(), QLocale::ShortFormat);
    // Folders show no size.
    return info.isDir() ? QString() : QLocale().formattedDataSize(info.size());
  }
};

// Qt's own file dialog, never the desktop's: that one speaks the desktop's language, not the
// window's.
QString RunFileDialog(QWidget* parent, const QString& title, const QString& folder, const QString& filter,
                      QFileDialog::FileMode mode, QFileDialog::AcceptMode accept, const QString& defaultSuffix) {
  QFileDialog dialog(parent, title, folder, filter);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The proxy works only with Qt's own file list, so the option that selects it is set first. The
  // dialog is the proxy's parent and deletes it.
  dialog.setProxyModel(new WindowLocaleFiles(&dialog));
  dialog.setFileMode(mode);
  if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setAcceptMode(accept);
  dialog.setDefaultSuffix(defaultSuffix);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

class StandardServices : public DialogServices {
 public:
  // Only a question answered Yes returns true; the other icons have just a button to dismiss them
  // and return false.
  bool Message(QWidget* parent, const Refusal& message) override {
    const QString caption = message.caption.empty() ? QString(kApplicationName)
                                                    : QString::fromStdString(message.caption);
    const QString text = QString::fromStdString(message.text);
    switch (message.icon) {
      case MessageIcon::kError:
        QMessageBox::critical(parent, caption, text);
        return false;
      case MessageIcon::kQuestion:
        return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
      case MessageIcon::kInformation:
        QMessageBox::information(parent, caption, text);
        return false;
    }
    return false;
  }
  Answer Ask(QWidget* parent, const Refusal& question) override {
    const QString caption = question.caption.empty() ? QString(kApplicationName)
                                                     : QString::fromStdString(question.caption);
    QMessageBox box(QMessageBox::Question, caption, QString::fromStdString(question.text),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
      case QMessageBox::Yes: return Answer::kYes;
      case QMessageBox::No: return Answer::kNo;
      // Whatever is not a plain Yes or No counts as putting the question off.
      default: return Answer::kCancel;
    }
  }
  QString OpenFile(QWidget* parent, const QString& folder, const QString& filter) override {
    return RunFileDialog(parent, QString(), folder, filter, QFileDialog::ExistingFile, QFileDialog::AcceptOpen, {});
  }
  QString SaveFile(QWidget* parent, const QString& folder, const QString& filter,
                   const QString& defaultSuffix) override {
    return RunFileDialog(parent, QString(), folder, filter, QFileDialog::AnyFile, QFileDialog::AcceptSave,
                         defaultSuffix);
  }
  QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) override {
    return RunFileDialog(parent, title, start, QString(), QFileDialog::Directory, QFileDialog::AcceptOpen, {});
  }
  std::optional<uint32_t> ChooseColor(QWidget* parent, uint32_t initial) override {
    // The record keeps blue in the high byte, so the channels are taken apart first: 0x00FF8000 is
    // red 0, green 128, blue 255.
    const QColor c = QColorDialog::getColor(QColor(ColorRed(initial), ColorGreen(initial), ColorBlue(initial)),
                                            parent, QString(), QColorDialog::DontUseNativeDialog);
    // Cancelling gives an invalid colour, which keeps it apart from a chosen black, whose value is
    // 0.
    if (!c.isValid()) return std::nullopt;
    return MakeColorRef(c.red(), c.green(), c.blue());
  }
  std::optional<LogFontW> ChooseFont(QWidget* parent, const LogFontW& initial) override {
    bool ok = false;
    const QFont font =
        QFontDialog::getFont(&ok, FontFromLogFont(initial), parent, QString(), QFontDialog::DontUseNativeDialog);
    // On cancel getFont still returns a font, the initial one, so only ok tells the two cases
    // apart.
    if (!ok) return std::nullopt;
    return LogFontFromFont(font, initial);
  }
};

}  // namespace

// The one instance is made on the first call and lasts until the program ends. It has no members,
// so all dialogs can share it.
DialogServices& StandardDialogServices() {
  static StandardServices services;
  return services;
}

QString ResText(uint32_t id) { return QString::fromStdString(LoadResString(id)); }

bool ShowRefusal(QDialog* dialog, DialogServices& services, const Refusal& refusal) {
  bool answer = false;
  // The message box is modal, so the focus moves only after the operator has closed it. Without a
  // text no box appears and the result is false.
  if (!refusal.text.empty()) answer = services.Message(dialog, refusal);
  if (refusal.focus != 0) {
    // Widgets carry their control id in decimal as object name, so focus 50007 looks for "50007"
    // at any depth in the dialog. If there is none, the focus stays where it is.
    if (QWidget* w = dialog->findChild<QWidget*>(QString::number(refusal.focus))) w->setFocus();
  }
  return answer;
}

QFont FontFromLogFont(const LogFontW& f) {
  QFont font(QString::fromStdU16String(ReadFixedText(f.lfFaceName, std::size(f.lfFaceName))));
  // Either sign is taken as a size in pixels, so -12 and 12 both give 12; a height of 0 leaves
  // Qt's default size.
  if (f.lfHeight < 0) {
    font.setPixelSize(-f.lfHeight);
  } else if (f.lfHeight > 0) {
    font.setPixelSize(f.lfHeight);
  }
  // A weight of 0 means no preference and keeps Qt's default; others are held to the 1 to 1000
  // that Qt accepts.
  if (f.lfWeight > 0) font.setWeight(static_cast<QFont::Weight>(std::clamp(f.lfWeight, 1, 1000)));
  font.setItalic(f.lfItalic != 0);
  font.setUnderline(f.lfUnderline != 0);
  font.setStrikeOut(f.lfStrikeOut != 0);
  return font;
}

LogFontW LogFontFromFont(const QFont& font, const LogFontW& base) {
  LogFontW f = base;
  // A font set in points reports a pixel size of -1, so the size is worked out at 96 dots per
  // inch: 9 points give 12 pixels, 10 points give 13.33, rounded to 13.
  const int pixels = font.pixelSize() > 0 ? font.pixelSize()
                                          : static_cast<int>(font.pointSizeF() * 96.0 / 72.0 + 0.5);
  // Negative means character height rather than cell height, and FontFromLogFont reads it back as
  // the same number of pixels.
  f.lfHeight = -pixels;
  f.lfWeight = font.weight();
  f.lfItalic = font.italic() ? 1 : 0;
  f.lfUnderline = font.underline() ? 1 : 0;
  f.lfStrikeOut = font.strikeOut() ? 1 : 0;
  WriteFixedText(f.lfFaceName, std::size(f.lfFaceName), font.family().toStdU16String());
  return f;
}

OkCancelRow MakeOkCancelRow(QWidget* parent) {
  OkCancelRow r;
  r.ok = new QPushButton(ResText(kStrOk), parent);
  r.ok->setObjectName("1");
  r.ok->setDefault(true);
  r.cancel = new QPushButton(ResText(kStrCancel), parent);
  r.cancel->setObjectName("2");
  // Otherwise Cancel would take over as the default button while it has the focus, and Enter would
  // press it instead of OK.
  r.cancel->setAutoDefault(false);
  // The layout has no parent yet; the caller has to add it to the dialog's own layout.
  r.row = new QHBoxLayout;
  r.row->addStretch();
  r.row->addWidget(r.ok);
  r.row->addWidget(r.cancel);
  return r;
}

void SetEditText(QLineEdit* edit, const QString& text, int maxChars) {
  // The limit is set before the text because setText cuts to the limit in force. A text of 12 with
  // maxChars 10 raises it to 12; a maxChars of 0 or less means 32767, Qt's own default.
  edit->setMaxLength(std::max<int>(maxChars > 0 ? maxChars : 32767, static_cast<int>(text.size())));
  edit->setText(text);
}

namespace {

// Sees key presses before the edit does: returning true swallows the key, returning false lets the
// edit handle it as usual.
class InPlaceTyping : public QObject {
 public:
  // The edit is the parent, so the filter is deleted with it and edit_ stays valid.
  InPlaceTyping(QLineEdit* edit, QString layout) : QObject(edit), edit_(edit), layout_(std::move(layout)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != edit_ || event->type() != QEvent::KeyPress || edit_->isReadOnly()) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const QString typed = key->text();
    // Backspace, arrows and shortcuts yield no single printable character or carry a modifier, so
    // they stay with the edit.
    if (typed.size() != 1 || !typed[0].isPrint() ||
        (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
      return false;
    if (edit_->hasSelectedText()) return false;  // replaced as usual
    QString text = edit_->text();
    int at = edit_->cursorPosition();
    // Over the template's fixed characters: typing one of them just moves past it.
    while (at < text.size() && at < layout_.size() && layout_[at] != '_' && text[at] == layout_[at]) {
      if (typed[0] == layout_[at]) {
        edit_->setCursorPosition(at + 1);
        return true;
      }
      // With layout "__:__", text "12:34" and the cursor at 2, typing 5 steps over the colon to 3
      // and gives "12:54" with the cursor at 4. Typing a colon there only moves the cursor to 3.
      ++at;
    }
    // A fixed character goes nowhere else.
    if (at < layout_.size() && layout_[at] == '_' && typed[0] != '_' && layout_.contains(typed[0])) return true;
    if (at >= text.size()) {
      // Fixed characters may have been stepped over, so the cursor is moved before the edit
      // inserts the key under its own length limit and validator.
      edit_->setCursorPosition(at);
      return false;  // appended while there is room
    }
    // Changes only the local copy, so a key the validator refuses is swallowed with the edit
    // untouched. An intermediate result is let through, as in normal typing.
    text[at] = typed[0];
    if (const QValidator* v = edit_->validator()) {
      int pos = at + 1;
      if (v->validate(text, pos) == QValidator::Invalid) return true;
    }
    edit_->setText(text);
    edit_->setCursorPosition(at + 1);
    // setText does not emit textEdited, so it is emitted here for whoever listens for the
    // operator's typing.
    emit edit_->textEdited(text);
    return true;
  }

 private:
  QLineEdit* edit_;
  QString layout_;
};

}  // namespace

void TypeInPlace(QLineEdit* edit, const std::u16string& layout) {
  edit->installEventFilter(new InPlaceTyping(edit, QString::fromStdU16String(layout)));
}

void SetAllowedChars(QLineEdit* edit, const std::u16string& allowed) {
  if (allowed.empty()) {
    edit->setValidator(nullptr);
    return;
  }
  // Escaping keeps characters such as ] ^ - literal inside the brackets: "0-9" allows 0, the
  // hyphen and 9, not a range. The star lets the edit be empty.
  const QString pattern = "[" + QRegularExpression::escape(QString::fromStdU16String(allowed)) + "]*";
  // The edit does not take over a validator by itself, so it is given as the parent to delete it.
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
}

}  // namespace kestrum
