// What the dialogs ask of the desktop: message boxes and the file, folder, colour and font
// choosers. The standard services open Qt's dialogs; tests give scripted ones, so no test ever
// waits on a modal box. Also the helpers the dialog widgets share. GUI thread only.
#pragma once

#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/dialogs/dialog_model.h"
#include "settings/record.h"

namespace kestrum {

enum class Answer { kYes, kNo, kCancel };

class DialogServices {
 public:
  virtual ~DialogServices() = default;
  // Shows the message (text, caption, icon). For a question: true on Yes.
  virtual bool Message(QWidget* parent, const Refusal& message) = 0;
  // A question that may also be put off: Yes (the default), No and Cancel, which Escape and
  // closing the box give, so the operator goes back to what was asked about.
  virtual Answer Ask(QWidget* parent, const Refusal& question) = 0;
  // The chosen path, or empty when the operator cancelled. filter in Qt's form ("Name (*.x)").
  virtual QString OpenFile(QWidget* parent, const QString& folder, const QString& filter) = 0;
  virtual QString SaveFile(QWidget* parent, const QString& folder, const QString& filter,
                           const QString& defaultSuffix) = 0;
  virtual QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) = 0;
  virtual std::optional<uint32_t> ChooseColor(QWidget* parent, uint32_t initial) = 0;
  virtual std::optional<LogFontW> ChooseFont(QWidget* parent, const LogFontW& initial) = 0;
};

// Qt's message boxes and choosers.
DialogServices& StandardDialogServices();

// A string-table text of the current language.
QString ResText(uint32_t id);
inline QString ToQString(const std::u16string& s) { return QString::fromStdU16String(s); }
inline std::u16string ToU16(const QString& s) { return s.toStdU16String(); }

// Shows a refusal (when it has a text) and moves the focus to its control, found by object name.
// Returns what Message returned.
bool ShowRefusal(QDialog* dialog, DialogServices& services, const Refusal& refusal);

// The record's font as Qt's, and back (the bytes Qt has no notion of are kept from base).
QFont FontFromLogFont(const LogFontW& font);
LogFontW LogFontFromFont(const QFont& font, const LogFontW& base);

// OK (object name "1", the default button) and Cancel ("2") at the right of a row; other widgets
// go in front of them with row->insertWidget. The caller connects the buttons.
struct OkCancelRow {
  QHBoxLayout* row;
  QPushButton* ok;
  QPushButton* cancel;
};
OkCancelRow MakeOkCancelRow(QWidget* parent);

// Limits an edit to rule-like input: at most maxChars (or the text's own length when it is
// longer, so nothing from a file is cut on showing) and the allowed characters.
void SetEditText(QLineEdit* edit, const QString& text, int maxChars);
void SetAllowedChars(QLineEdit* edit, const std::u16string& allowed);
// Typing overwrites the character under the cursor, as a masked edit does, so a full field takes
// new digits without being selected or cleared first; at the end it appends while there is room.
// The layout's characters other than '_' stay where they are: typing steps over them. A selection
// is replaced as usual. What the validator refuses is not typed.
void TypeInPlace(QLineEdit* edit, const std::u16string& layout = {});

}  // namespace kestrum
