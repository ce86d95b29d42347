// Scripted desktop services for the widget tests: every message is recorded, every chooser
// returns what the test put in, so no modal box ever waits.
#pragma once

#include <QApplication>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialog_services.h"

namespace kestrum::testing {

// The test sets the answers before it triggers a dialog and reads the recorded texts afterwards.
class FakeServices : public DialogServices {
 public:
  bool Message(QWidget*, const Refusal& message) override {
    messages.push_back(message.text);
    captions.push_back(message.caption);
    // False unless the test sets it, so a question put through Message is declined by default.
    return answerYes;
  }
  Answer Ask(QWidget*, const Refusal& question) override {
    messages.push_back(question.text);
    captions.push_back(question.caption);
    return answer;
  }
  QString OpenFile(QWidget*, const QString& folder, const QString& filter) override {
    openFolders.push_back(folder);
    filters.push_back(filter);
    // Open and save choosers draw on the same queue, so files must be filled in the order in which
    // the dialogs ask.
    return Next(files);
  }
  QString SaveFile(QWidget*, const QString& folder, const QString& filter, const QString&) override {
    saveFolders.push_back(folder);
    filters.push_back(filter);
    return Next(files);
  }
  QString ChooseFolder(QWidget*, const QString&, const QString&) override { return Next(folders); }
  std::optional<uint32_t> ChooseColor(QWidget*, uint32_t) override { return color; }
  std::optional<LogFontW> ChooseFont(QWidget*, const LogFontW&) override { return font; }

  std::vector<std::string> messages, captions;
  std::vector<QString> openFolders, saveFolders, filters;
  std::deque<QString> files, folders;
  std::optional<uint32_t> color;
  std::optional<LogFontW> font;
  bool answerYes = false;
  Answer answer = Answer::kNo;  // what Ask gives

 private:
  static QString Next(std::deque<QString>& q) {
    // An empty queue acts like a chooser the user cancelled: the result is a null string.
    if (q.empty()) return {};
    QString s = q.front();
    q.pop_front();
    return s;
  }
};

inline void EnsureApplication() {
  // Static because QApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "dialog_tests";
  static char* argv[] = {name, nullptr};
  // Has to be set before the application is constructed, which picks its platform then. A value
  // from the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!QApplication::instance()) new QApplication(argc, argv);
}

}  // namespace kestrum::testing
