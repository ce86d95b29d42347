/*
 * Switches Qt's translators and default locale between Chinese and English, which stands in for
 * every other language value. UseQtTexts installs the table-backed translator once per application
 * and loads Qt's catalogue when Chinese is first asked for; later switches just install or remove
 * it. Qt asks the most recently installed translator first, so the table answers only where the
 * catalogue has nothing. The static pointers and flags carry this state from call to call.
 */
#include "app/qt_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <cstdio>
#include <cstring>

#include "platform/app_env.h"

namespace kestrum {
namespace {

// Qt's context, source text and disambiguation of the texts Qt's translation lacks, and the
// string id that holds them in both languages.
struct QtTextEntry {
  const char* context;
  const char* source;
  const char* disambiguation;
  uint32_t id;
};

constexpr QtTextEntry kMissingFromQt[] = {
    {"QAbstractFileIconProvider", "Folder", "All other platforms", 1900146},
    {"QAbstractFileIconProvider", "Drive", nullptr, 1900147},
};

// Null and empty count as equal, so the Drive entry with its null disambiguation matches a lookup
// passing either, while Folder matches only with its exact disambiguation.
bool Same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return (a == nullptr || *a == 0) && (b == nullptr || *b == 0);
  return std::strcmp(a, b) == 0;
}

// Answers from the table in the Chinese window only: in English Qt's own words stand.
class StationQtTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  // A QTranslator with no file loaded reports itself empty, and installTranslator returns false
  // for an empty one without announcing a language change.
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char* disambiguation, int) const override {
    // A null QString means "not found" and lets Qt go on to the next translator or the source
    // text. The language is read at each lookup, so this translator can stay installed in English.
    if (context == nullptr || source == nullptr || GetThreadUiLanguage() != kLangChinese) return {};
    for (const QtTextEntry& e : kMissingFromQt)
      if (Same(e.context, context) && Same(e.source, source) && Same(e.disambiguation, disambiguation))
        return QString::fromStdString(LoadResString(e.id, kLangChinese));
    return {};
  }
};

}  // namespace

QString QtTranslationFile(uint16_t language) {
  if (language != kLangChinese) return {};
  return QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm";
}

void UseQtTexts(uint16_t language) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // Kept per application: a test may make a new one.
  static QPointer<QTranslator> qt;
  static QPointer<QTranslator> own;
  static bool qtInstalled = false;
  static bool saidMissing = false;
  // The translators are children of the application and die with it, which nulls the QPointers. A
  // null own therefore marks a new application, on which nothing is installed yet.
  if (!own) {
    own = new StationQtTexts(app);
    QCoreApplication::installTranslator(own);
    qt = nullptr;
    qtInstalled = false;
  }
  const bool chinese = language == kLangChinese;
  // Set before the catalogue is installed or removed, so widgets reacting to that language change
  // already see the new locale.
  QLocale::setDefault(chinese ? QLocale(QLocale::Chinese, QLocale::China)
                              : QLocale(QLocale::English, QLocale::UnitedStates));
  if (chinese && !qt) {
    auto* translator = new QTranslator(app);
    if (translator->load(QtTranslationFile(kLangChinese))) {
      qt = translator;
    } else {
      // With qt still null, the next switch to Chinese tries the load again; only the message is
      // limited to once.
      delete translator;
      if (!saidMissing)
        std::fprintf(stderr, "kestrum: %s cannot be read (package qt6-translations-l10n): Qt's own texts stay English\n",
                     QtTranslationFile(kLangChinese).toLocal8Bit().constData());
      saidMissing = true;
    }
  }
  if (!qt) return;
  if (chinese && !qtInstalled) qtInstalled = QCoreApplication::installTranslator(qt);
  // removeTranslator returns true on success, hence the negation. The flag keeps repeated calls
  // with the same language from installing the catalogue twice.
  if (!chinese && qtInstalled) qtInstalled = !QCoreApplication::removeTranslator(qt);
}

QString QtText(const char* context, const char* source, const char* disambiguation) {
  return QCoreApplication::translate(context, source, disambiguation);
}

}  // namespace kestrum
